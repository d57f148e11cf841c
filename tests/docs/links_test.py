#!/usr/bin/env python3
"""Each fact of the documents has one place, and the others link to it: every
link between the README and the guide (doc/*.md) must reach a file and, with
a #fragment, a heading of that file; every path /usr/share/doc/orvokit/X.md
that a manual page, a shipped file or the package's NEWS names must be a file
of the guide; and each block that a test runs (a line <!-- guest: NAME --> or
<!-- hosts: NAME -->) must be in the documents once, with a code block after it.

    links_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

source = pathlib.Path(sys.argv[1])
documents = [source / "README.md"] + sorted((source / "doc").glob("*.md"))


def anchor(heading):
    """The fragment that a Markdown renderer gives a heading, as GitHub does:
    lower case, punctuation other than - and _ dropped, spaces as -."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    text = re.sub(r"(?ms)^```.*?^```", "", path.read_text())
    return {anchor(m) for m in re.findall(r"(?m)^#+ (.*)$", text)}


failures = []
for document in documents:
    text = document.read_text()
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, fragment = target.partition("#")
        file = (document.parent / path) if path else document
        if not file.is_file():
            failures.append(f"{document.relative_to(source)} links to {target}: no such file")
        elif fragment and fragment not in anchors(file):
            failures.append(f"{document.relative_to(source)} links to {target}: no such heading")

guide = {path.name for path in (source / "doc").glob("*.md")}
named = [source / "debian/NEWS", *sorted((source / "man").glob("*.[0-9]")),
         *sorted((source / "conf").iterdir()), *sorted((source / "demo").iterdir())]
for path in named:
    for name in re.findall(r"/usr/share/doc/orvokit/([\w.-]+\.md)", path.read_text()):
        if name not in guide:
            failures.append(f"{path.relative_to(source)} names /usr/share/doc/orvokit/{name}, which doc/ does not hold")

marks = {}
for document in documents:
    lines = document.read_text().split("\n")
    for number, line in enumerate(lines):
        if re.fullmatch(r"<!-- (guest|hosts): [\w-]+ -->", line):
            marks.setdefault(line, []).append(document.relative_to(source))
            after = next((l for l in lines[number + 1:] if l.strip()), "")
            if not after.startswith("    "):
                failures.append(f"{document.relative_to(source)}: no code block after {line}")
for mark, found in marks.items():
    if len(found) > 1:
        failures.append(f"{mark} is in {len(found)} places: {', '.join(map(str, found))}")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
