#!/usr/bin/env python3
"""Checks every exchange the integration tests logged against docs/schema.

The integration tests' harness appends each request line and the worker's reply to the file
named by TOVIR_REPLY_LOG, one JSON object {"request": ..., "reply": ...} per line. ctest resets
the file before the integration tests (`--reset`) and runs this check after them.

Usage: check_replies.py --schema DIR --log FILE [--reset]
"""

import argparse
import collections
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import protocol_check  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--schema", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--reset", action="store_true", help="empty the log and stop")
    args = parser.parse_args()

    if args.reset:
        with open(args.log, "w", encoding="utf-8"):
            pass
        return 0

    schemas = protocol_check.Schemas(args.schema)
    if not os.path.exists(args.log):
        print("no reply log at %s: the integration tests did not run with TOVIR_REPLY_LOG"
              % args.log)
        return 1
    failures = []
    per_op = collections.Counter()
    count = 0
    with open(args.log, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            record = json.loads(line)
            count += 1
            try:
                ops = protocol_check.request_ops(protocol_check.strict_json(record["request"]))
            except ValueError:
                ops = []
            per_op["/".join(ops) or "(not a request)"] += 1
            for problem in protocol_check.check_exchange(schemas, record["request"],
                                                         record["reply"]):
                failures.append("record %d: %s" % (number, problem))

    print("%d replies checked against %s" % (count, args.schema))
    for op, n in sorted(per_op.items()):
        print("  %-40s %d" % (op, n))
    for failure in failures[:50]:
        print("FAIL " + failure)
    if len(failures) > 50:
        print("... and %d more" % (len(failures) - 50))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
