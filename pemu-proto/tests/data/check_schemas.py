"""Checks record schemas with an independent validator.

Standard input: one JSON object per line, {"name", "schema", "instances"}.
Every schema must pass the draft 2020-12 meta-schema check and accept each
of its instances. Prints one line per failure and "checked N" at the end;
the exit status is 1 when anything failed.
"""
import json
import sys

from jsonschema import Draft202012Validator

failed = 0
count = 0
for line in sys.stdin:
    entry = json.loads(line)
    count += 1
    try:
        Draft202012Validator.check_schema(entry["schema"])
    except Exception as error:  # noqa: BLE001 - any refusal is a failure
        print("schema of %s: %s" % (entry["name"], str(error).splitlines()[0]))
        failed += 1
        continue
    validator = Draft202012Validator(entry["schema"])
    for instance in entry["instances"]:
        for error in validator.iter_errors(instance):
            print("%s refuses %s: %s" % (entry["name"], json.dumps(instance), error.message))
            failed += 1
print("checked %d" % count)
sys.exit(1 if failed else 0)
