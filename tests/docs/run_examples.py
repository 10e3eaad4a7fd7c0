#!/usr/bin/env python3
"""Runs every example of docs/protocol.md against real workers and compares the replies.

The examples are the fenced blocks whose info string is `session`. In them:

  NAME> LINE     a request line sent to the worker NAME (the line feed is added)
  NAME< LINE     the reply line that worker must answer with (without its line feed)
  (indented)     a continuation: appended to the line above without its leading white space
  (blank)        ignored

A placeholder ${name} stands for one whole JSON value. In a reply, a name seen for the first
time takes the value found there, and a name seen before must match its value; in a request it
is replaced by its value. ${token} is the token of the worker addressed. Replies must match
byte for byte once placeholders are filled in, so member order and compactness are checked.

Each worker NAME is started on first use with its own empty vault directory and its own token;
after an ok reply to `shutdown` it must exit with status 0, and a later NAME> line starts it
again on the same vault directory. Every exchange is also checked against docs/schema, and every
one of the 25 commands must appear in at least one example answered with ok (unless --partial:
a document that shows some commands only, such as docs/guide.md).

Usage: run_examples.py --worker PATH --doc docs/protocol.md --schema docs/schema [--partial]
"""

import argparse
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import protocol_check  # noqa: E402

PLACEHOLDER = re.compile(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}")
LINE = re.compile(r"^([a-z][a-z0-9_]*)([<>]) (.*)$")
SENTINEL = "\u0001placeholder:"


class ExampleError(Exception):
    pass


def read_examples(path):
    """[(doc line number, worker name, request text, reply text)] in document order."""
    steps = []
    pending = None  # [line number, name, direction, text]
    lines = []
    in_block = False
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            text = raw.rstrip("\n")
            if not in_block:
                if text.strip() == "```session":
                    in_block = True
                continue
            if text.strip() == "```":
                in_block = False
                continue
            if not text.strip():
                continue
            if text[0] in " \t":
                if not lines:
                    raise ExampleError("line %d: continuation without a line above" % number)
                lines[-1][3] += text.lstrip(" \t")
                continue
            match = LINE.match(text)
            if not match:
                raise ExampleError("line %d: not NAME> or NAME< : %s" % (number, text[:80]))
            lines.append([number, match.group(1), match.group(2), match.group(3)])
    if in_block:
        raise ExampleError("an example block is not closed")
    for number, name, direction, text in lines:
        if direction == ">":
            if pending is not None:
                raise ExampleError("line %d: request without a reply" % pending[0])
            pending = [number, name, text]
        else:
            if pending is None or pending[1] != name:
                raise ExampleError("line %d: reply without a request of %s" % (number, name))
            steps.append((pending[0], name, pending[2], text))
            pending = None
    if pending is not None:
        raise ExampleError("line %d: request without a reply" % pending[0])
    return steps


class Worker:
    def __init__(self, binary, scratch, name):
        self.binary = binary
        self.dir = os.path.join(scratch, name)
        self.token = secrets.token_hex(32)  # 64 characters
        self.proc = None
        self.port = None

    def start(self):
        self.proc, self.port = protocol_check.start_worker(self.binary, self.dir, self.token)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def request(self, line):
        text = protocol_check.exchange(self.port, line)
        if not text.endswith("\n") or "\n" in text[:-1]:
            raise ExampleError("the reply is not one line: %r" % text[:200])
        return text[:-1]

    def wait_exit(self):
        try:
            return self.proc.wait(timeout=10)
        finally:
            self.proc = None

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None


def fill(text, bindings, token):
    def value(match):
        name = match.group(1)
        if name == "token":
            return protocol_check.canonical(token)
        if name not in bindings:
            raise ExampleError("${%s} is used before a reply gave it a value" % name)
        return protocol_check.canonical(bindings[name])
    return PLACEHOLDER.sub(value, text)


def match(template, actual, bindings, token, where="value"):
    if isinstance(template, str) and template.startswith(SENTINEL):
        name = template[len(SENTINEL):]
        expected = token if name == "token" else bindings.get(name)
        if name != "token" and name not in bindings:
            bindings[name] = actual
            return
        if expected != actual:
            raise ExampleError("${%s} at %s is %s, expected %s" % (
                name, where, protocol_check.canonical(actual)[:80],
                protocol_check.canonical(expected)[:80]))
        return
    if type(template) is not type(actual):
        raise ExampleError("%s: %s instead of %s" % (where, protocol_check.canonical(actual)[:80],
                                                     protocol_check.canonical(template)[:80]))
    if isinstance(template, dict):
        if list(template) != list(actual):
            raise ExampleError("%s: members %s instead of %s" % (where, list(actual),
                                                                 list(template)))
        for key in template:
            match(template[key], actual[key], bindings, token, where + "." + key)
    elif isinstance(template, list):
        if len(template) != len(actual):
            raise ExampleError("%s: %d elements instead of %d" % (where, len(actual),
                                                                  len(template)))
        for i, (t, a) in enumerate(zip(template, actual)):
            match(t, a, bindings, token, "%s[%d]" % (where, i))
    elif template != actual:
        raise ExampleError("%s: %s instead of %s" % (where, protocol_check.canonical(actual)[:80],
                                                     protocol_check.canonical(template)[:80]))


def compare_reply(pattern, actual_text, bindings, token):
    """Binds new placeholders from `actual_text` and checks it against `pattern`."""
    template = protocol_check.strict_json(
        PLACEHOLDER.sub(lambda m: protocol_check.canonical(SENTINEL + m.group(1)), pattern))
    actual = protocol_check.strict_json(actual_text)
    match(template, actual, bindings, token, "reply")
    expected_text = fill(pattern, bindings, token)
    if expected_text != actual_text:
        raise ExampleError("the reply differs from the documented one:\n  documented: %s\n"
                           "  received:   %s" % (expected_text[:300], actual_text[:300]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", required=True)
    parser.add_argument("--doc", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--partial", action="store_true",
                        help="do not require an ok example of every command")
    args = parser.parse_args()

    schemas = protocol_check.Schemas(args.schema)
    steps = read_examples(args.doc)
    if not steps:
        print("FAIL %s has no examples" % args.doc)
        return 1
    ops = schemas.ops
    answered_ok = set()
    scratch = tempfile.mkdtemp(prefix="tovir-doc-examples-")
    workers = {}
    bindings = {}
    try:
        for number, name, request_pattern, reply_pattern in steps:
            worker = workers.setdefault(name, Worker(args.worker, scratch, name))
            try:
                if not worker.running():
                    worker.start()
                request_text = fill(request_pattern, bindings, worker.token)
                reply_text = worker.request(request_text)
                compare_reply(reply_pattern, reply_text, bindings, worker.token)
                problems = protocol_check.check_exchange(schemas, request_text, reply_text)
                if problems:
                    raise ExampleError("; ".join(problems))
                request = protocol_check.strict_json(request_text)
                request_ops = protocol_check.request_ops(request)
                if reply_text.startswith('{"ok":true'):
                    answered_ok.update(request_ops)
                    if request_ops[:1] == ["shutdown"]:
                        status = worker.wait_exit()
                        if status != 0:
                            raise ExampleError("exit status %d after shutdown" % status)
            except (ExampleError, ValueError, OSError) as e:
                print("FAIL docs example at %s:%d (%s): %s" % (args.doc, number, name, e))
                return 1
        missing = [] if args.partial else [op for op in ops if op not in answered_ok]
        if missing:
            print("FAIL no example answered with ok for: " + ", ".join(missing))
            return 1
        print("%d example requests of %s answered as documented" % (len(steps), args.doc))
        return 0
    finally:
        for worker in workers.values():
            worker.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except ExampleError as e:
        print("FAIL " + str(e))
        sys.exit(1)
