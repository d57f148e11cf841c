#!/usr/bin/env python3
"""The web-server set-up that the README and SealForm(8) tell a merchant to
write is the very text that the tests serve with: each file in demo/ that a
document names must appear there whole, as one code block, so that the
documents and the tested configurations cannot drift apart.

    snippets_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

source = pathlib.Path(sys.argv[1])

# A file a merchant writes, the demo or test configuration that runs the same
# text, and where the documents say to put it.
SNIPPETS = [
    ("demo/apache2-orvokit.conf", "tests/web/apache2.conf.in",
     "/etc/apache2/conf-available/orvokit.conf"),
    ("demo/lighttpd-orvokit.conf", "demo/lighttpd.conf.in",
     "/etc/lighttpd/conf-available/50-orvokit.conf"),
]


def readme_blocks(text):
    """Markdown code blocks indented by four spaces, without the indent."""
    blocks, block = [], []
    for line in text.split("\n") + [""]:
        if line.startswith("    ") or (block and line == ""):
            block.append(line[4:])
        elif block:
            blocks.append("\n".join(block).strip("\n") + "\n")
            block = []
    if block:
        blocks.append("\n".join(block).strip("\n") + "\n")
    return blocks


def man_blocks(text):
    """mdoc literal displays, with roff's escapes read back."""
    blocks = re.findall(r"^\.Bd -literal[^\n]*\n(.*?)^\.Ed$", text, re.S | re.M)
    return [b.replace("\\e", "\\").replace("\\&", "") for b in blocks]


failures = []
readme = (source / "README.md").read_text()
manual = (source / "man/SealForm.8").read_text()
for snippet, served, destination in SNIPPETS:
    text = (source / snippet).read_text()
    if text not in readme_blocks(readme):
        failures.append(f"README.md does not show {snippet} as a code block of its own")
    if text not in man_blocks(manual):
        failures.append(f"man/SealForm.8 does not show {snippet} as a literal display of its own")
    for name, document in (("README.md", readme), ("man/SealForm.8", manual)):
        if destination not in document:
            failures.append(f"{name} does not say to put {snippet} in {destination}")
    config = (source / served).read_text()
    if text not in config and f'Include "@SOURCE@/{snippet}"' not in config:
        failures.append(f"{served} neither holds nor includes {snippet}")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
