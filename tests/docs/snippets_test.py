#!/usr/bin/env python3
"""The web-server set-up that the README and the manual pages tell a
sysadmin to use is the very text that the package ships and the tests serve:
each such file must appear in the README and in its manual page whole, as one
code block, and the commands in its top comment that enable it must appear
in both as they are, so that the documents, the shipped files and the tested
configurations cannot drift apart. Nothing that the documents give to copy
holds a placeholder of the demo's, and no production file names the sandbox.

    snippets_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

source = pathlib.Path(sys.argv[1])

# A file in the source, the demo or test configuration that serves the same
# text, where the documents say to put it, and the manual page that shows it.
SNIPPETS = [
    ("demo/apache2-orvokit.conf", "tests/web/apache2.conf.in",
     "/etc/apache2/conf-available/orvokit.conf", "SealForm.8"),
    ("demo/lighttpd-orvokit.conf", "demo/lighttpd.conf.in",
     "/etc/lighttpd/conf-available/50-orvokit.conf", "SealForm.8"),
    # The package's files, which scripts/runtime-layout adapts to the demo's
    # folder, or (lighttpd's, which the demo runs with bin-path instead) the
    # guest tests serve as they are.
    ("conf/nginx-orvokit.conf", "scripts/runtime-layout",
     "include /etc/nginx/snippets/orvokit.conf;", "SealForm.8"),
    ("conf/apache2-orvokit-fastcgi.conf", "scripts/runtime-layout",
     "/etc/apache2/conf-available/orvokit-fastcgi.conf", "SealForm.8"),
    ("conf/lighttpd-orvokit-fastcgi.conf", "tests/guest/webservers_test.sh",
     "/etc/lighttpd/conf-available/50-orvokit-fastcgi.conf", "SealForm.8"),
    ("conf/nginx-orvokit-hosts.conf", "tests/hosts/hosts_test.sh",
     "include /etc/nginx/snippets/orvokit-hosts.conf;", "SealForm.8"),
    ("conf/nginx-orvokit-trial.conf", "scripts/runtime-layout",
     "include /etc/nginx/snippets/orvokit-trial.conf;", "OrvoSandbox.8"),
    ("conf/apache2-orvokit-trial.conf", "scripts/runtime-layout",
     "/etc/apache2/conf-available/orvokit-trial.conf", "OrvoSandbox.8"),
    ("conf/lighttpd-orvokit-trial.conf", "tests/guest/webservers_test.sh",
     "/etc/lighttpd/conf-available/50-orvokit-trial.conf", "OrvoSandbox.8"),
]
PRODUCTION = [s[0] for s in SNIPPETS if "trial" not in s[0]]
PLACEHOLDERS = ("@RUNTIME@", "@PORT@", "@SOURCE@", "@ORVO_")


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


def commands(text):
    """The commands that a file's top comment gives ("#   command"), up to
    its first line that is not a comment: each run of them is one group."""
    groups, group = [], []
    for line in text.split("\n"):
        if not line.startswith("#"):
            break
        if line.startswith("#   "):
            group.append(line[4:])
        elif group:
            groups.append(group)
            group = []
    return groups + ([group] if group else [])


def shown_in_order(wanted, blocks):
    """Whether one block holds the commands as consecutive lines, each line
    read without a prompt ("# ") or a trailing comment."""
    wanted = [line.strip() for line in wanted]
    for block in blocks:
        lines = [re.sub(r"\s+#\s.*$", "", re.sub(r"^# (?=\S)", "", line)).strip() for line in block.split("\n")]
        for start in range(len(lines)):
            if lines[start:start + len(wanted)] == wanted:
                return True
    return False


failures = []
readme = (source / "README.md").read_text()
blocks = {"README.md": readme_blocks(readme)}
documents = {"README.md": readme}
for page in ("SealForm.8", "OrvoSandbox.8"):
    documents[page] = (source / "man" / page).read_text()
    blocks[page] = man_blocks(documents[page])

for snippet, served, destination, page in SNIPPETS:
    text = (source / snippet).read_text()
    for name in ("README.md", page):
        if text not in blocks[name]:
            failures.append(f"{name} does not show {snippet} as a code block of its own")
        if destination not in documents[name]:
            failures.append(f"{name} does not say {destination} for {snippet}")
        for wanted in commands(text):
            if not shown_in_order(wanted, blocks[name]):
                failures.append(f"{name} does not give the commands of {snippet}'s top comment: {wanted}")
    config = (source / served).read_text()
    if (text not in config and f'Include "@SOURCE@/{snippet}"' not in config
            and pathlib.Path(snippet).name not in config):
        failures.append(f"{served} neither holds nor uses {snippet}")
    if snippet.startswith("conf/") and any(p in text for p in PLACEHOLDERS):
        failures.append(f"{snippet} holds a placeholder; the package ships it as it is")

# The sandbox answers "OrderHash is valid" to whoever asks: never on a live shop.
for snippet in PRODUCTION:
    for line in (source / snippet).read_text().split("\n"):
        if not line.lstrip().startswith("#") and re.search("sandbox", line, re.I):
            failures.append(f"{snippet}, a production file, names the sandbox: {line.strip()}")

for name, found in blocks.items():
    for block in found:
        for placeholder in PLACEHOLDERS:
            if placeholder in block:
                failures.append(f"{name} gives a block to copy with {placeholder} in it:\n{block}")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
