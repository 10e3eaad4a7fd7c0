"""Checks request and response lines of the worker's protocol against docs/schema.

Shared by the documentation tests: the runner of the examples in docs/protocol.md, the check of
the replies the integration tests received, and the check of `tovir-ctl help`.

The JSON reader here is as strict as the worker's: fractions and exponents (even 1.0), NaN and
Infinity, and texts holding a lone surrogate are refused, and repeated member names are refused
where the worker refuses them (everywhere but in the ignored members of a command without
members), so that "valid by the schema" means "decodes in the worker".
"""

import decimal
import json
import os
import socket
import sys

try:
    import jsonschema
except ImportError:  # pragma: no cover - a setup problem, reported plainly
    sys.exit("python3-jsonschema is missing: run scripts/setup.sh")

REFUSAL = '{"error":"local_authentication_required","ok":false}'

# The commands that `conversation` may wrap; any other one is answered with InvalidMessage.
ALLOWED_IN_CONVERSATION = {
    "status", "request_contact", "key_package", "saved_welcome", "pending",
    "delete_local_history", "observe_peer_epoch", "bind_peer_epoch", "prepare_readd", "inspect",
    "invite", "join", "send", "receive", "receipt_handed",
}


class NotStrictJson(ValueError):
    pass


class _Object(dict):
    """A JSON object that remembers which of its member names were repeated."""
    repeated = frozenset()


def _object(pairs):
    out = _Object()
    repeated = set()
    for key, value in pairs:
        if key in out:
            repeated.add(key)
        out[key] = value
    if repeated:
        out.repeated = frozenset(repeated)
    return out


def _plain_integer(text):
    """Only digits make an integer: a sign (even in -0) makes a Decimal, which is no integer."""
    return decimal.Decimal(text) if text.startswith("-") else int(text)


def _no_constants(name):
    raise NotStrictJson("not JSON: " + name)


def _utf8_only(value):
    """Raises when a text anywhere in `value` holds a lone surrogate."""
    if isinstance(value, str):
        try:
            value.encode("utf-8")
        except UnicodeEncodeError as e:
            raise NotStrictJson("lone surrogate") from e
    elif isinstance(value, list):
        for v in value:
            _utf8_only(v)
    elif isinstance(value, dict):
        for k, v in value.items():
            _utf8_only(k)
            _utf8_only(v)


def strict_json(text):
    """Parses `text` as the worker does. Fractions, exponents and signed numbers become
    Decimal, which the schema's "integer" refuses. Raises NotStrictJson or ValueError."""
    value = json.loads(text, object_pairs_hook=_object, parse_float=decimal.Decimal,
                       parse_int=_plain_integer, parse_constant=_no_constants)
    _utf8_only(value)
    return value


def canonical(value):
    """The worker's form of a JSON value: compact, members in ascending byte order."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


BYTE_ITEMS = {"type": "integer", "minimum": 0, "maximum": 255}


def _items(validator, items, instance, schema):
    """Draft 2020-12 `items`, with byte strings (the schema's `bytes`) checked in one pass: a
    reply can hold megabytes of them, which per-item validation takes minutes over."""
    if items == BYTE_ITEMS and isinstance(instance, list):
        prefix = len(schema.get("prefixItems", []))
        for index, item in enumerate(instance[prefix:], prefix):
            if type(item) is not int or not 0 <= item <= 255:
                yield jsonschema.ValidationError(
                    "item %d of a byte string is %r, not an integer 0-255" % (index, item))
                return
        return
    yield from jsonschema.Draft202012Validator.VALIDATORS["items"](validator, items, instance,
                                                                  schema)


Validator = jsonschema.validators.extend(jsonschema.Draft202012Validator, {"items": _items})


class Schemas:
    def __init__(self, schema_dir):
        with open(os.path.join(schema_dir, "requests.json"), encoding="utf-8") as f:
            self.requests = json.load(f)
        with open(os.path.join(schema_dir, "responses.json"), encoding="utf-8") as f:
            self.responses = json.load(f)
        for root in (self.requests, self.responses):
            jsonschema.Draft202012Validator.check_schema(root)
        self._request = Validator(self.requests)
        self._cache = {}
        self._by_op = {}
        # The 25 ops, in protocol order.
        self.ops = [r["$ref"].rsplit("/", 1)[1]
                    for r in self.requests["$defs"]["command"]["oneOf"]]

    def _validator(self, refs):
        key = tuple(refs)
        if key not in self._cache:
            schema = {"anyOf": [{"$ref": "#/$defs/" + r} for r in refs],
                      "$defs": self.responses["$defs"]}
            self._cache[key] = Validator(schema)
        return self._cache[key]

    def memberless(self, op):
        defn = self.requests["$defs"].get(op) if isinstance(op, str) else None
        return defn is not None and any(f.get("type") == "object" and
                                        "additionalProperties" not in f for f in defn["oneOf"])

    def _repeats_refused(self, command):
        """True when the worker refuses `command` for a repeated member name."""
        nested = None
        if isinstance(command, dict):
            op = command.get("op")
            if "op" in command.repeated or (command.repeated and not self.memberless(op)):
                return True
            nested = command.get("command") if op == "conversation" else None
        elif isinstance(command, list) and len(command) == 3 and command[0] == "conversation":
            nested = command[2]
        return nested is not None and self._repeats_refused(nested)

    def _request_validator(self, request):
        """The validator of the request's envelope narrowed to the command its op names: the
        commands' definitions differ in their `op` constant, so at most one can match, and
        checking that one alone is the same check as the schema's, only faster."""
        ops = request_ops(request)
        if not ops or ops[0] not in self.ops:
            return self._request
        if ops[0] not in self._by_op:
            top = {k: v for k, v in self.requests.items() if k != "$defs"}
            narrowed = json.loads(json.dumps(top).replace('"#/$defs/command"',
                                                          '"#/$defs/%s"' % ops[0]))
            narrowed["$defs"] = self.requests["$defs"]
            self._by_op[ops[0]] = Validator(narrowed)
        return self._by_op[ops[0]]

    def request_problems(self, request):
        problems = [e.message for e in self._request_validator(request).iter_errors(request)]
        if isinstance(request, dict):
            if request.repeated or self._repeats_refused(request.get("command")):
                problems.append("a repeated member name")
        elif isinstance(request, list) and len(request) == 2:
            if self._repeats_refused(request[1]):
                problems.append("a repeated member name")
        return problems

    def reply_problems(self, ops, reply):
        """Problems of `reply` as the reply to a request whose op (and nested op) is `ops`."""
        if not ops:
            refs = [name for name in self.responses["$defs"] if name in self.requests["$defs"]
                    and name != "command"]
        elif ops[0] == "conversation":
            refs = ["refusal", "conversationErrors"]
            if len(ops) > 1 and ops[1] in ALLOWED_IN_CONVERSATION:
                refs.append(ops[1])
        else:
            refs = [ops[0]]
        errors = list(self._validator(refs).iter_errors(reply))
        if not errors:
            return []
        best = jsonschema.exceptions.best_match(errors)
        return ["reply to %s does not match the schema: %s" % ("/".join(ops) or "?", best.message)]


def command_ops(command):
    """The op of a decoded command and, for `conversation`, of its nested command."""
    if isinstance(command, dict):
        op = command.get("op")
        nested = command.get("command")
    elif isinstance(command, list) and command:
        op = command[0]
        nested = command[2] if op == "conversation" and len(command) > 2 else None
    else:
        return []
    ops = [op] if isinstance(op, str) else []
    if op == "conversation" and nested is not None:
        ops += command_ops(nested)[:1]
    return ops


def request_ops(request):
    command = None
    if isinstance(request, dict):
        command = request.get("command")
    elif isinstance(request, list) and len(request) == 2:
        command = request[1]
    return command_ops(command)


def check_exchange(schemas, request_text, reply_text):
    """Everything wrong with one request line and its reply line, as a list of texts.

    - The reply is strict JSON in the worker's exact form (compact, members in byte order).
    - A request the schema refuses must be answered with the refusal: the schema is never
      stricter than the worker.
    - Any other reply matches the schema's reply to the request's command (for `conversation`,
      its own errors or the reply of the nested command).
    """
    problems = []
    try:
        reply = strict_json(reply_text)
    except ValueError as e:
        return ["reply is not JSON (%s): %s" % (e, reply_text[:200])]
    try:
        reply_form = canonical(reply)
    except TypeError:  # a fraction or a signed number
        reply_form = None
    if reply_form != reply_text:
        problems.append("reply is not in the worker's compact, ordered form: " + reply_text[:200])

    try:
        request = strict_json(request_text)
        request_valid = not schemas.request_problems(request)
    except ValueError:
        request, request_valid = None, False
    if not request_valid:
        if reply_text != REFUSAL:
            problems.append("the schema refuses a request the worker accepted: %s -> %s"
                            % (request_text[:200], reply_text[:200]))
        return problems
    problems += schemas.reply_problems(request_ops(request), reply)
    return problems


def start_worker(binary, directory, token):
    """Starts the worker on `directory` with port 0 and returns (process, port): the port it
    announces in its one line on standard output, which also says that it listens."""
    import subprocess
    proc = subprocess.Popen([binary, "0", directory],
                            env=dict(os.environ, TOVIR_CORE_TOKEN=token),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    line = proc.stdout.readline()
    proc.stdout.close()
    try:
        return proc, json.loads(line)["port"]
    except (ValueError, KeyError, TypeError):
        proc.kill()
        proc.wait()
        sys.exit("the worker did not start: %r" % line)


def exchange(port, line, timeout=120):
    """Sends one request line to the worker on `port` and returns everything it wrote back before
    closing the connection, as text."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(line.encode("utf-8") + b"\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.decode("utf-8")
