#!/usr/bin/env python3
"""Keeps `tovir-ctl help`, docs/protocol.md, docs/schema and the worker in agreement.

`tovir-ctl help` is generated from the command table the worker decodes with, so it is the
reference here:

- `tovir-ctl help` lists the 25 commands (`--help` and `-h` print the same); docs/protocol.md has one section per command, in the
  same order, with the same members and kinds, and the same object and positional forms that
  `tovir-ctl help OP` prints; requests.json defines each command with the same members;
- each section's list of errors names exactly the error texts responses.json allows for it;
- a real worker, with its vault locked, decodes every command built from the help's members in
  both forms, refuses it with a member missing or one too many, and answers as the section says
  about the vault (`Vault:`) and about nesting in `conversation` (`In conversation:`).

Usage: check_reference.py --ctl PATH --worker PATH --doc docs/protocol.md --schema docs/schema
"""

import argparse
import json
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

VAULT_LOCKED = '{"error":"Operation(\\"vault locked\\")","ok":false}'
INVALID_MESSAGE = '{"error":"InvalidMessage","ok":false}'
WRITE_ERRORS = ["CapacityReached", 'Operation("vault serialization")',
                'Operation("vault temporary file")', 'Operation("vault write")',
                'Operation("vault atomic replacement")', "Poisoned"]
# A value of each kind that decodes (the nested command asks for the vault, so that a
# `conversation` probe reaches the vault check).
SAMPLES = {"text": "abc", "flag": False, "count": 0, "bytes": [], "command": ["status"]}

# Commands at the edges of decoding, as raw JSON text: the schema must accept exactly those the
# worker accepts (with the right token).
EDGE_COMMANDS = [
    '{"op":"ping","x":1,"x":[1.5e3,{"y":1,"y":2}]}',
    '{"op":"ping","op":"ping"}',
    '{"\\u006fp":"ping"}',
    '{"op":"status","\\u006fp":"status"}',
    '{"op":"ping","x":"\\ud800"}',
    '["ping",1]',
    '["ping"]',
    '{"op":"send","text":"a","text":"b"}',
    '{"op":"send","text":"\\ud83d\\ude00"}',
    '{"op":"observe_peer_epoch","epoch":18446744073709551615}',
    '{"op":"observe_peer_epoch","epoch":18446744073709551616}',
    '{"op":"observe_peer_epoch","epoch":1e2}',
    '{"op":"observe_peer_epoch","epoch":-0}',
    '{"op":"observe_peer_epoch","epoch":"1"}',
    '{"op":"receive","frame":[]}',
    '{"op":"receive","frame":[0,255]}',
    '{"op":"receive","frame":[1.0]}',
    '{"op":"receive","frame":[256]}',
    '{"op":"select_conversation","create":true,"peer":"bob"}',
    '{"op":"select_conversation","peer":"bob","create":"true"}',
    '["conversation","bob",{"op":"send","text":"x"}]',
    '{"op":"conversation","peer":"bob","command":["conversation","bob",["ping","x"]]}',
    '{"op":"conversation","peer":"bob","command":{"op":"status","x":1,"x":2}}',
    '{"op":"conversation","peer":"bob","command":{"op":"send","text":"x","text":"y"}}',
]

failures = []


def fail(message):
    failures.append(message)


def help_table(ctl):
    """[(op, [(member, kind)], summary)] as `tovir-ctl help` lists them."""
    run = subprocess.run([ctl, "help"], capture_output=True, text=True, env={}, check=False)
    if run.returncode != 0:
        sys.exit("tovir-ctl help failed with status %d: %s" % (run.returncode, run.stderr))
    lines = run.stdout.splitlines()
    start = lines.index("Commands, with their members in order (name:kind):") + 1
    table = []
    for i in range(start, len(lines)):
        line = lines[i]
        if not line.startswith("  ") or line.startswith("      "):
            continue
        fields = line.split()
        members = [tuple(f.split(":")) for f in fields[1:]]
        summary = lines[i + 1].strip() if i + 1 < len(lines) else ""
        table.append((fields[0], members, summary))
    return table


def help_forms(ctl, op):
    run = subprocess.run([ctl, "help", op], capture_output=True, text=True, env={}, check=False)
    forms = {}
    for line in run.stdout.splitlines():
        for name in ("object form:", "positional form:", "tovir-ctl:"):
            if line.startswith(name):
                forms[name] = line[len(name):].strip()
    return run.returncode, forms


def doc_sections(path):
    """{op: section} for every `### `op`` section of the commands part of the reference."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    part = text.split("\n## 10. The commands\n", 1)[1].split("\n## 11.", 1)[0]
    sections = {}
    order = []
    for chunk in re.split(r"\n### ", "\n" + part)[1:]:
        heading, _, body = chunk.partition("\n")
        match = re.fullmatch(r"`([a-z_]+)`", heading.strip())
        if not match:
            fail("section heading %r is not a command" % heading)
            continue
        op = match.group(1)
        order.append(op)
        sections[op] = parse_section(op, body)
    return order, sections


def parse_section(op, body):
    section = {"members": [], "errors": [], "bullets": {}}
    lines = body.splitlines()
    if "**Members**: none." not in lines:
        try:
            start = lines.index("**Members**")
        except ValueError:
            fail("%s: no **Members** table" % op)
            start = len(lines)
        for line in lines[start + 1:]:
            if not line.startswith("|"):
                if section["members"]:
                    break
                continue
            cells = [c.strip() for c in line.strip("|").split("|")]
            member = re.fullmatch(r"`([a-z_]+)`", cells[0])
            if member:
                section["members"].append((member.group(1), cells[1]))
    for line in lines:
        bullet = re.match(r"^- (Object form|Positional form|In `conversation`|Vault|"
                          r"Writes the vault|Value): (.*)$", line)
        if bullet:
            section["bullets"][bullet.group(1)] = bullet.group(2)
    errors_at = [i for i, line in enumerate(lines) if line.startswith("**Errors**")]
    if not errors_at:
        fail("%s: no **Errors** list" % op)
        return section
    if lines[errors_at[0]].endswith("none."):
        return section
    items = []
    for line in lines[errors_at[0] + 1:]:
        if line.startswith("```"):
            break
        item = re.match(r"^\d+\. (.*)$", line)
        if item:
            items.append(item.group(1))
        elif items and line.startswith("   "):
            items[-1] += " " + line.strip()
    for text in items:
        if text.startswith("The write errors"):
            section["errors"] += WRITE_ERRORS
            continue
        names = re.match(r"^((?:`[^`]+`(?:, )?)+):", text)
        if names:
            section["errors"] += re.findall(r"`([^`]+)`", names.group(1))
    return section


def code(text):
    match = re.fullmatch(r"`(.*)`", text or "")
    return match.group(1) if match else None


def schema_members(defn):
    """[(member, kind)] from a command's positional form in requests.json."""
    for form in defn["oneOf"]:
        if form.get("type") == "array":
            items = form["prefixItems"][1:]
            return [None if "$ref" not in i else i["$ref"].rsplit("/", 1)[1] for i in items]
    return None


def check_documents(ctl, doc, schemas):
    table = help_table(ctl)
    ops = [op for op, _, _ in table]
    if len(ops) != 25 or len(set(ops)) != 25:
        fail("tovir-ctl help lists %d commands, expected 25 distinct ones" % len(ops))
    order, sections = doc_sections(doc)
    if order != ops:
        fail("the command sections of %s are %s; tovir-ctl help lists %s" % (doc, order, ops))
    req_defs = schemas.requests["$defs"]
    res_defs = schemas.responses["$defs"]
    schema_ops = [r["$ref"].rsplit("/", 1)[1] for r in req_defs["command"]["oneOf"]]
    if schema_ops != ops:
        fail("requests.json defines the commands %s; tovir-ctl help lists %s" % (schema_ops, ops))
    for op, members, _ in table:
        section = sections.get(op)
        if section is None:
            continue
        if section["members"] != members:
            fail("%s: the document's members %s differ from tovir-ctl help's %s"
                 % (op, section["members"], members))
        status, forms = help_forms(ctl, op)
        if status != 0:
            fail("tovir-ctl help %s failed with status %d" % (op, status))
        for doc_name, help_name in (("Object form", "object form:"),
                                    ("Positional form", "positional form:")):
            if code(section["bullets"].get(doc_name)) != forms.get(help_name):
                fail("%s: the document's %s %r differs from tovir-ctl help's %r"
                     % (op, doc_name.lower(), section["bullets"].get(doc_name),
                        forms.get(help_name)))
        if op in req_defs:
            kinds = schema_members(req_defs[op])
            if kinds != [k for _, k in members]:
                fail("%s: requests.json's positional form has kinds %s, tovir-ctl help %s"
                     % (op, kinds, [k for _, k in members]))
            objects = [f for f in req_defs[op]["oneOf"] if f.get("type") == "object"]
            names = objects[0]["required"][1:] if objects else None
            if names != [m for m, _ in members]:
                fail("%s: requests.json's object form requires %s, tovir-ctl help lists %s"
                     % (op, names, [m for m, _ in members]))
        else:
            fail("requests.json has no definition of %s" % op)
        errors_def = res_defs.get("conversationErrors" if op == "conversation" else op, {})
        allowed = set()
        for alt in errors_def.get("oneOf", [errors_def]):
            allowed |= set(alt.get("properties", {}).get("error", {}).get("enum", []))
        if set(section["errors"]) != allowed:
            fail("%s: the document lists the errors %s, responses.json allows %s"
                 % (op, sorted(set(section["errors"])), sorted(allowed)))
        for bullet in ("Object form", "Positional form", "In `conversation`", "Vault",
                       "Writes the vault", "Value"):
            if bullet not in section["bullets"]:
                fail("%s: the section has no '- %s:' line" % (op, bullet))
    # `--help` and `-h` are `help`: the same text and status, with or without an op.
    for asked in (["--help"], ["-h"], ["--help", "send"], ["-h", "conversation"]):
        plain = subprocess.run([ctl, "help"] + asked[1:], capture_output=True, text=True, env={},
                               check=False)
        flag = subprocess.run([ctl] + asked, capture_output=True, text=True, env={}, check=False)
        if (flag.returncode, flag.stdout) != (0, plain.stdout) or flag.stderr:
            fail("tovir-ctl %s: status %d, stderr %r; expected the text of tovir-ctl help%s and "
                 "status 0" % (" ".join(asked), flag.returncode, flag.stderr[:200],
                               "".join(" " + a for a in asked[1:])))
    unknown = subprocess.run([ctl, "help", "no_such_op"], capture_output=True, text=True,
                             env={}, check=False)
    if unknown.returncode != 2 or unknown.stdout or "unknown op" not in unknown.stderr:
        fail("tovir-ctl help no_such_op: status %d, stdout %r, stderr %r"
             % (unknown.returncode, unknown.stdout, unknown.stderr))
    return table, sections


def start_worker(binary, directory, token):
    return protocol_check.start_worker(binary, directory, token)


def exchange(port, line):
    return protocol_check.exchange(port, line, timeout=60).rstrip("\n")


def probe_worker(binary, table, sections, schemas):
    """Every command against a worker whose vault is locked; shutdown last."""
    scratch = tempfile.mkdtemp(prefix="tovir-doc-reference-")
    token = secrets.token_hex(32)
    proc, port = start_worker(binary, os.path.join(scratch, "vault"), token)

    def send(command, what):
        line = json.dumps([token, command], separators=(",", ":"))
        reply = exchange(port, line)
        for problem in protocol_check.check_exchange(schemas, line, reply):
            fail("%s: %s" % (what, problem))
        return reply

    try:
        for command in EDGE_COMMANDS:
            for line in ('{"auth":%s,"command":%s}' % (json.dumps(token), command),
                         '[%s,%s]' % (json.dumps(token), command)):
                reply = exchange(port, line)
                try:
                    valid = not schemas.request_problems(protocol_check.strict_json(line))
                except ValueError:
                    valid = False
                if valid == (reply == protocol_check.REFUSAL):
                    fail("the schema %s %s, the worker answers %s"
                         % ("accepts" if valid else "refuses", line, reply))
        for envelope in ('{"auth":%s,"auth":%s,"command":{"op":"ping"}}',
                         '[%s,{"op":"ping"},%s]'):
            line = envelope % (json.dumps(token), json.dumps(token))
            if exchange(port, line) != protocol_check.REFUSAL:
                fail("the worker accepts the envelope " + line)
        for op, members, _ in sorted(table, key=lambda t: t[0] == "shutdown"):
            section = sections.get(op, {"bullets": {}})
            values = [SAMPLES[kind] for _, kind in members]
            positional = send([op] + values, op + " (positional form)")
            if positional == protocol_check.REFUSAL:
                fail("%s: the worker refuses the positional form built from tovir-ctl help" % op)
            vault = section["bullets"].get("Vault")
            if vault == "unlocked" and positional != VAULT_LOCKED:
                fail("%s: the document says it needs an unlocked vault, but with the vault "
                     "locked the worker answers %s" % (op, positional))
            if vault in ("not needed", "locked") and positional in (VAULT_LOCKED,):
                fail("%s: the document says the vault is %s, but the worker answers %s"
                     % (op, vault, positional))
            if vault == "not needed" and not positional.startswith('{"ok":true'):
                fail("%s: needs no vault, but the worker answers %s" % (op, positional))
            if op == "shutdown":
                if proc.wait(timeout=10) != 0:
                    fail("shutdown: the worker did not exit with status 0")
                break
            obj = {"op": op}
            obj.update({name: SAMPLES[kind] for name, kind in members})
            if send(obj, op + " (object form)") != positional:
                fail("%s: the object form is answered differently from the positional form" % op)
            if members:
                if send([op] + values[:-1], op + " without its last member") \
                        != protocol_check.REFUSAL:
                    fail("%s: the worker accepts the command without its last member" % op)
                if send(dict(obj, zz_extra=1), op + " with an extra member") \
                        != protocol_check.REFUSAL:
                    fail("%s: the worker accepts an extra member" % op)
            elif send(dict(obj, zz_extra=1), op + " with an extra member") != positional:
                fail("%s: a command without members does not ignore an extra member" % op)
            nested = send(["conversation", "abc", [op] + values], op + " in conversation")
            inside = section["bullets"].get("In `conversation`")
            expected = VAULT_LOCKED if inside == "yes" else INVALID_MESSAGE
            if nested != expected:
                fail("%s: the document says In conversation: %s, but nested in conversation "
                     "with the vault locked the worker answers %s" % (op, inside, nested))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ctl", required=True)
    parser.add_argument("--worker", required=True)
    parser.add_argument("--doc", required=True)
    parser.add_argument("--schema", required=True)
    args = parser.parse_args()
    schemas = protocol_check.Schemas(args.schema)
    table, sections = check_documents(args.ctl, args.doc, schemas)
    probe_worker(args.worker, table, sections, schemas)
    for failure in failures:
        print("FAIL " + failure)
    if not failures:
        print("tovir-ctl help, %s, %s and the worker agree on %d commands"
              % (args.doc, args.schema, len(table)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
