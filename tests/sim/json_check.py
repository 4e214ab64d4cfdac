#!/usr/bin/env python3
"""Validates a JSON document against a JSON Schema, for the simulator's tests.

json_check.py SCHEMA DOCUMENT  prints each place the document breaks the schema (its path and
                               why) and exits 1 when there is one, 0 when it validates.
"""
import json
import sys

import jsonschema


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: json_check.py SCHEMA DOCUMENT")
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    with open(sys.argv[2], encoding="utf-8") as f:
        document = json.load(f)
    validator = jsonschema.Draft202012Validator(schema)
    validator.check_schema(schema)
    errors = sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path))
    for e in errors:
        print("/".join(str(p) for p in e.absolute_path) + ": " + e.message)
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
