#!/usr/bin/env python3
"""Import benchmark of veltrane-catalogue (python3 standard library only).

Imports an OpenAPI description with `veltrane-catalogue import` into a fresh
directory, several times, and reports the wall time, the CPU time and the
peak RSS of the command (from wait4), the operations imported and skipped
(by reason), and the size of the api.json written. Then it times the same
import with --dry-run.

Without --document it generates a synthetic description shaped like the
published description of a large code-hosting REST API: about 1,000
operations on 600 paths, shared path and query parameters, 800 component
schemas that refer to each other (a few recursively), JSON request bodies
with nested $refs and oneOf alternatives, large response examples, long
descriptions, about 10 MB of pretty-printed JSON (--operations and
--target-mb change the scale). It writes it to a temporary directory
(--keep keeps a copy).
"""

import argparse
import collections
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

WORDS = ("repository issue pull request commit branch tag release asset team member "
         "organization project column card label milestone comment review check run "
         "workflow job artifact secret variable deployment environment hook key gist").split()


def sentence(rng, words):
    return " ".join(rng.choice(WORDS) for _ in range(words)).capitalize() + "."


def paragraph(rng, sentences):
    return " ".join(sentence(rng, rng.randint(6, 16)) for _ in range(sentences))


def schema_name(i):
    return f"resource-{i:04d}"


def make_schema(rng, i, count):
    """A component schema: scalar properties and a few $refs to schemas of a
    lower level (five levels, so an expansion stays within a few thousand
    nodes, as in published descriptions)."""
    level = i * 5 // count
    properties = {}
    refs = 0
    for p in range(rng.randint(8, 24)):
        kind = rng.random()
        name = f"{rng.choice(WORDS)}_{p}"
        if kind < 0.15 and level > 0 and refs < 3:
            refs += 1
            target = rng.randrange(0, level * count // 5)
            properties[name] = {"$ref": f"#/components/schemas/{schema_name(target)}"}
        elif kind < 0.75:
            properties[name] = {"type": rng.choice(["string", "integer", "boolean"]),
                                "description": sentence(rng, 8), "example": "x" * 12}
        elif kind < 0.9:
            properties[name] = {"type": "array", "items": {"type": "string"}}
        else:
            properties[name] = {"type": "object", "nullable": True,
                                "properties": {"id": {"type": "integer"}, "url": {"type": "string"}}}
    if i % 97 == 5:  # a few recursive ones, as trees of comments are
        properties["parent"] = {"$ref": f"#/components/schemas/{schema_name(i)}"}
    return {"title": schema_name(i), "description": sentence(rng, 12), "type": "object",
            "properties": properties, "required": sorted(properties)[:3]}


def example_value(rng, depth=0):
    return {f"{rng.choice(WORDS)}_{k}": (example_value(rng, depth + 1) if depth == 0 and rng.random() < 0.2
                                         else rng.choice(["https://api.example.com/x/y/z", 12345, True]))
            for k in range(rng.randint(6, 14))}


def request_body(rng, schemas):
    properties = {}
    for p in range(rng.randint(2, 14)):
        name = f"{rng.choice(WORDS)}_{p}"
        if rng.random() < 0.1:
            properties[name] = {"$ref": f"#/components/schemas/{schema_name(rng.randrange(schemas))}"}
        else:
            properties[name] = {"type": rng.choice(["string", "integer", "boolean"]),
                                "description": paragraph(rng, 1)}
    schema = {"type": "object", "properties": properties, "required": sorted(properties)[:1]}
    if rng.random() < 0.05:
        schema = {"oneOf": [schema, {"type": "array", "items": {"type": "string"}}]}
    return {"required": True, "content": {"application/json": {"schema": schema}}}


def generate(operations, target_mb, seed=7):
    rng = random.Random(seed)
    schemas = 800
    doc = {"openapi": "3.0.3",
           "info": {"title": "Synthetic code-hosting REST API", "version": "1.1.4"},
           "servers": [{"url": "https://api.example.com"}],
           "components": {"schemas": {}, "parameters": {}, "examples": {},
                          "securitySchemes": {"token": {"type": "http", "scheme": "bearer"}}},
           "security": [{"token": []}],
           "paths": {}}
    for i in range(schemas):
        doc["components"]["schemas"][schema_name(i)] = make_schema(rng, i, schemas)
    shared = {"owner": "path", "repo": "path", "per_page": "query", "page": "query",
              "direction": "query", "since": "query"}
    for name, where in shared.items():
        doc["components"]["parameters"][name] = {
            "name": name, "in": where, "required": where == "path",
            "description": paragraph(rng, 1),
            "schema": {"type": "integer" if name in ("per_page", "page") else "string"}}
    methods = ["get"] * 5 + ["post"] * 2 + ["put", "patch", "delete"]
    made = 0
    p = 0
    while made < operations:
        path = f"/repos/{{owner}}/{{repo}}/{rng.choice(WORDS)}s-{p}"
        if p % 2:
            path += "/{id}"
        item = {}
        for method in rng.sample(methods, rng.randint(1, 3)):
            if method in item or made >= operations:
                continue
            example = f"example-{made}"
            doc["components"]["examples"][example] = {"value": [example_value(rng)]}
            params = [{"$ref": "#/components/parameters/owner"}, {"$ref": "#/components/parameters/repo"}]
            if "{id}" in path:
                params.append({"name": "id", "in": "path", "required": True,
                               "schema": {"type": "integer"}, "description": sentence(rng, 8)})
            if method == "get":
                params += [{"$ref": "#/components/parameters/per_page"},
                           {"$ref": "#/components/parameters/page"}]
            op = {"summary": sentence(rng, 6), "description": paragraph(rng, rng.randint(2, 8)),
                  "tags": [rng.choice(WORDS)], "operationId": f"{rng.choice(WORDS)}s/op-{made}",
                  "parameters": params,
                  "responses": {"200": {"description": "Response", "content": {"application/json": {
                      "schema": {"$ref": f"#/components/schemas/{schema_name(rng.randrange(schemas))}"},
                      "examples": {"default": {"$ref": f"#/components/examples/{example}"}}}}}}}
            if method in ("post", "put", "patch"):
                op["requestBody"] = request_body(rng, schemas)
            item[method] = op
            made += 1
        doc["paths"][path] = item
        p += 1
    text = json.dumps(doc, indent=2)
    # Grow the examples until the text reaches the target size.
    while len(text) < target_mb * 1e6:
        for name, example in list(doc["components"]["examples"].items())[:200]:
            example["value"].append(example_value(rng))
        text = json.dumps(doc, indent=2)
    return text


def measure(command, document, dry_run):
    """One import in a fresh directory: (wall s, cpu s, peak RSS MiB, status, report, store size)."""
    directory = tempfile.mkdtemp(prefix="import-bench-")
    try:
        args = [command, "--dir", directory, "import", document] + (["--dry-run"] if dry_run else [])
        t0 = time.monotonic()
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - t0
        store = os.path.join(directory, "api.json")
        size = os.path.getsize(store) if os.path.exists(store) else 0
        return (wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024,
                os.waitstatus_to_exitcode(status), err.decode(), size)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def skip_reasons(report):
    reasons = collections.Counter()
    for line in report.splitlines():
        if line.startswith("skipped "):
            reason = line.split("): ", 1)[-1] if "): " in line else line.split(": ", 1)[-1]
            reasons[re.sub(r'"[^"]*"|\([^)]*\)|\{[^}]*\}', "…", reason)] += 1
    return reasons


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default="build/bin/veltrane-catalogue")
    parser.add_argument("--document", help="a description to import instead of a synthetic one")
    parser.add_argument("--operations", type=int, default=1000)
    parser.add_argument("--target-mb", type=float, default=10.0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keep", action="store_true", help="keep the synthetic document")
    args = parser.parse_args()
    command = os.path.abspath(args.bin)
    scratch = tempfile.mkdtemp(prefix="import-bench-doc-")
    try:
        document = args.document
        if document is None:
            document = os.path.join(scratch, "synthetic.json")
            with open(document, "w") as f:
                f.write(generate(args.operations, args.target_mb))
        print(f"document: {document} ({os.path.getsize(document) / 1e6:.1f} MB)")
        for dry_run in (False, True):
            runs = [measure(command, document, dry_run) for _ in range(args.repeat)]
            wall = sorted(r[0] for r in runs)[len(runs) // 2]
            cpu = sorted(r[1] for r in runs)[len(runs) // 2]
            rss = max(r[2] for r in runs)
            status, report, size = runs[-1][3], runs[-1][4], runs[-1][5]
            label = "import --dry-run" if dry_run else "import"
            print(f"{label}: exit {status}, wall {wall:.2f} s (median of {len(runs)}), "
                  f"CPU {cpu:.2f} s, peak RSS {rss:.0f} MiB" + ("" if dry_run else f", api.json {size / 1e6:.1f} MB"))
            print("  " + report.splitlines()[0] if report else "  (no report)")
        for reason, n in skip_reasons(report).most_common():
            print(f"  skipped {n}: {reason}")
        if args.keep and args.document is None:
            kept = os.path.join(tempfile.gettempdir(), "synthetic-openapi.json")
            shutil.copy(document, kept)
            print(f"kept {kept}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
