#!/usr/bin/env python3
"""Keeps the error tables of docs/guide.md in agreement with `tovir-ctl help` and docs/schema.

The guide's section "What each error means" has a table of the errors many commands share and,
for every command, a subsection `#### `op`` that says "No errors.", or names the shared groups it
gets ("Also: the vault errors, the write errors.") and has a table of its own errors. Checked:

- the subsections are the commands `tovir-ctl help` lists, in its order;
- the errors of each subsection (its own rows and its groups) are exactly those responses.json
  allows for the command (for `conversation`, those of `conversationErrors`), which the reference
  lists and the worker answers (check_reference.py and the examples keep those three in step);
- the shared table describes exactly the refusal and the errors of the two groups;
- every row says what the error means, whether retrying helps (Yes, No or After ...) and what
  to show the user;
- every link of the guide to a heading, its own or one of protocol.md, leads to one.

Usage: check_guide.py --ctl PATH --guide docs/guide.md --schema docs/schema
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_reference  # noqa: E402
import protocol_check  # noqa: E402

VAULT_ERRORS = ['Operation("vault locked")', "Poisoned"]
GROUPS = {
    "the vault errors": VAULT_ERRORS,
    "the write errors": check_reference.WRITE_ERRORS,
}
REFUSAL = "local_authentication_required"
SECTION = "What each error means"
RETRY = re.compile(r"^(Yes|No|After)\b")

failures = []


def fail(message):
    failures.append(message)


def table_rows(lines):
    """The body rows of the first Markdown table in `lines`, as lists of stripped cells."""
    rows = []
    for line in lines:
        if line.startswith("|"):
            rows.append([c.strip() for c in line.strip().strip("|").split("|")])
        elif rows:
            break
    return rows[2:] if len(rows) >= 2 else []


def row_errors(cell):
    return re.findall(r"`([^`]+)`", cell)


def check_row(where, cells, columns):
    if len(cells) != columns or not all(cells):
        fail("%s: a row needs %d filled cells: %s" % (where, columns, " | ".join(cells)))
        return
    if not RETRY.match(cells[-2]):
        fail("%s: the retry cell %r does not start with Yes, No or After" % (where, cells[-2]))


def error_section(text):
    match = re.search(r"^## \d+\. " + re.escape(SECTION) + r"\n(.*?)(?=^## )", text,
                      re.S | re.M)
    if not match:
        sys.exit("the guide has no section '%s'" % SECTION)
    return match.group(1)


def check_shared(section):
    part = section.split("### Errors shared by many commands\n", 1)
    if len(part) != 2:
        fail("no subsection 'Errors shared by many commands'")
        return
    listed = []
    for cells in table_rows(part[1].split("\n### ", 1)[0].splitlines()):
        check_row("shared errors", cells, 5)
        listed += row_errors(cells[0])
    expected = {REFUSAL} | set(VAULT_ERRORS) | set(check_reference.WRITE_ERRORS)
    if sorted(listed) != sorted(expected):
        fail("the shared table lists %s; expected each of %s once" % (sorted(listed),
                                                                       sorted(expected)))


def check_commands(section, ops, responses):
    chunks = re.split(r"^#### ", section, flags=re.M)[1:]
    order = []
    for chunk in chunks:
        heading, _, body = chunk.partition("\n")
        match = re.fullmatch(r"`([a-z_]+)`", heading.strip())
        if not match:
            fail("error subsection %r is not a command" % heading)
            continue
        op = match.group(1)
        order.append(op)
        errors = set()
        lines = body.splitlines()
        no_errors = "No errors." in lines
        for line in lines:
            if line.startswith("Also: "):
                for group, members in GROUPS.items():
                    if group in line:
                        errors |= set(members)
                named = re.sub(r"\([^)]*\)", "", line[len("Also: "):]).split(". ")[0]
                for part in re.split(r", | and ", named.rstrip(".")):
                    if part.strip() and part.strip() not in GROUPS:
                        fail("%s: 'Also:' names %r, which is not a group of errors" % (op, part))
        rows = table_rows(lines)
        for cells in rows:
            check_row(op, cells, 4)
            named = row_errors(cells[0])
            if not named:
                fail("%s: the row %r names no error" % (op, cells[0]))
            errors |= set(named)
        if no_errors and (errors or rows):
            fail("%s: says 'No errors.' but lists %s" % (op, sorted(errors)))
        definition = responses.get("conversationErrors" if op == "conversation" else op, {})
        allowed = set()
        for alt in definition.get("oneOf", [definition]):
            allowed |= set(alt.get("properties", {}).get("error", {}).get("enum", []))
        if errors != allowed:
            fail("%s: the guide gives the errors %s; the reference and the schema %s"
                 % (op, sorted(errors), sorted(allowed)))
    if order != ops:
        fail("the guide's error subsections are %s; tovir-ctl help lists %s" % (order, ops))


def slug(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped, blanks
    as hyphens."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(text):
    return {slug(h) for h in re.findall(r"^#{1,6} (.*)$", text, re.M)}


def check_links(text, directory):
    """Links to a heading of the guide or of another document beside it must lead to one."""
    for page, target in re.findall(r"\]\(([a-z_]+\.md)?#([^)]+)\)", text):
        if page:
            with open(os.path.join(directory, page), encoding="utf-8") as f:
                found = target in anchors(f.read())
        else:
            found = target in anchors(text)
        if not found:
            fail("the link %s#%s leads to no heading" % (page, target))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ctl", required=True)
    parser.add_argument("--guide", required=True)
    parser.add_argument("--schema", required=True)
    args = parser.parse_args()
    schemas = protocol_check.Schemas(args.schema)
    ops = [op for op, _, _ in check_reference.help_table(args.ctl)]
    with open(args.guide, encoding="utf-8") as f:
        text = f.read()
    section = error_section(text)
    check_shared(section)
    check_commands(section, ops, schemas.responses["$defs"])
    check_links(text, os.path.dirname(os.path.abspath(args.guide)))
    for failure in failures:
        print("FAIL " + failure)
    if not failures:
        print("the error tables of %s agree with tovir-ctl help and %s on %d commands"
              % (args.guide, args.schema, len(ops)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
