#!/usr/bin/env python3
"""Keeps the functions of lib/ and programs/ short: fails, naming the file,
the line and the length, for every function body over 60 lines.

A heuristic over the text, not a parser: comments, string and raw-string
literals are blanked first, then braces are matched; a brace opens a
function body when the text before it ends in a parameter list (with
`const`, `noexcept`, `override`, a trailing return type...) and it is not
inside another function (lambdas and blocks count with their function).
Tables (initialisers of namespace-level data) are not function bodies and
are never counted. Run by scripts/test.sh (the gcc stage).
"""
import pathlib
import re
import subprocess
import sys

LIMIT = 60
TOP = pathlib.Path(__file__).resolve().parent.parent

SCOPE = re.compile(r"\b(namespace|class|struct|union|enum)\b[^;()]*$")
FUNCTION_HEAD = re.compile(r"\)\s*(const|noexcept|override|final|mutable|->[^{]*|\s)*$")


def blank(source):
    """The source with comments and literals emptied, lines kept."""
    keep_lines = lambda m: "\n" * m.group(0).count("\n")
    source = re.sub(r"//[^\n]*", "", source)
    source = re.sub(r"/\*.*?\*/", keep_lines, source, flags=re.S)
    source = re.sub(r'R"([^(]*)\((.*?)\)\1"', lambda m: '""' + keep_lines(m), source, flags=re.S)
    source = re.sub(r'"(\\.|[^"\\\n])*"', '""', source)
    return re.sub(r"'(\\.|[^'\\\n])*'", "''", source)


def long_functions(path):
    """(line, length) of each function body over LIMIT lines in `path`."""
    found = []
    stack = []  # (kind, first line): kind is "scope", "function" or "inner"
    head = ""
    for number, line in enumerate(blank(path.read_text(errors="replace")).split("\n"), 1):
        for ch in line:
            if ch == "{":
                text = head.strip()
                if stack and stack[-1][0] in ("function", "inner"):
                    kind = "inner"
                elif SCOPE.search(text) or text.endswith('extern ""'):
                    kind = "scope"
                elif FUNCTION_HEAD.search(text):
                    kind = "function"
                else:
                    kind = "scope"  # data, an initialiser list at namespace level
                stack.append((kind, number))
                head = ""
            elif ch == "}":
                if stack:
                    kind, first = stack.pop()
                    if kind == "function" and number - first + 1 > LIMIT:
                        found.append((first, number - first + 1))
                head = ""
            elif ch == ";":
                head = ""
            else:
                head += ch
        head += "\n"
    return found


def main():
    listed = subprocess.run(
        ["git", "ls-files", "lib/*.cpp", "lib/*.h", "programs/*.cpp", "programs/*.h"],
        cwd=TOP, check=True, capture_output=True, text=True).stdout.split()
    failures = [f"{name}:{line}: a function of {length} lines (at most {LIMIT})"
                for name in listed for line, length in long_functions(TOP / name)]
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
