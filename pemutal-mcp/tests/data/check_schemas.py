"""Checks tool input schemas and argument rows with python3-jsonschema.

Input (standard input): {"tools": [tools/list entries], "rows": [[tool, arguments], ...],
"direct": [[schema, value], ...]}.
Output: one line per schema problem ("schema <tool>: <error>"), then one line
per row and then per direct row, "accept" or "refuse".
"""
import json
import sys

import jsonschema

data = json.load(sys.stdin)
schemas = {}
for tool in data["tools"]:
    schema = tool["inputSchema"]
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
    except jsonschema.exceptions.SchemaError as error:
        print("schema %s: %s" % (tool["name"], error.message))
    schemas[tool["name"]] = schema
for name, arguments in data["rows"]:
    schema = json.loads(json.dumps(schemas[name]))
    if name in ("spawn_agent", "schedule_agent"):
        schema["properties"]["kind"].pop("enum", None)
    valid = jsonschema.Draft202012Validator(schema).is_valid(arguments)
    print("accept" if valid else "refuse")
for schema, value in data.get("direct", []):
    valid = jsonschema.Draft202012Validator(schema).is_valid(value)
    print("accept" if valid else "refuse")
