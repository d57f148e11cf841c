#!/usr/bin/env python3
"""The web-server set-up that the guide (doc/*.md) tells a sysadmin to use
is the very text that the package ships and the tests serve: each such file
must appear in its guide file whole, as one code block, and the commands in
its top comment that enable it must appear there as they are, so that the
guide, the shipped files and the tested configurations cannot drift apart.
The manual pages do not quote the files: each names the installed path of
the files that concern its program, and holds no stale copy of one. Nothing
that the documents give to copy holds a placeholder of the demo's, and no
production file names the sandbox.

    snippets_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

source = pathlib.Path(sys.argv[1])

# A file in the source, the demo or test configuration that serves the same
# text, the guide file that shows it, what the guide says to do with it (its
# installed path, or the line that includes it), its installed path, and the
# manual page that names it.
SNIPPETS = [
    ("demo/apache2-orvokit.conf", "tests/web/apache2.conf.in", "cgi.md",
     "/etc/apache2/conf-available/orvokit.conf",
     "/etc/apache2/conf-available/orvokit.conf", "SealForm.8"),
    ("demo/lighttpd-orvokit.conf", "demo/lighttpd.conf.in", "cgi.md",
     "/etc/lighttpd/conf-available/50-orvokit.conf",
     "/etc/lighttpd/conf-available/50-orvokit.conf", "SealForm.8"),
    # The package's files, which scripts/runtime-layout adapts to the demo's
    # folder, or (lighttpd's, which the demo runs with bin-path instead) the
    # guest tests serve as they are.
    ("conf/nginx-orvokit.conf", "scripts/runtime-layout", "fastcgi.md",
     "include /etc/nginx/snippets/orvokit.conf;",
     "/etc/nginx/snippets/orvokit.conf", "SealForm.8"),
    ("conf/apache2-orvokit-fastcgi.conf", "scripts/runtime-layout", "fastcgi.md",
     "/etc/apache2/conf-available/orvokit-fastcgi.conf",
     "/etc/apache2/conf-available/orvokit-fastcgi.conf", "SealForm.8"),
    ("conf/lighttpd-orvokit-fastcgi.conf", "tests/guest/webservers_test.sh", "fastcgi.md",
     "/etc/lighttpd/conf-available/50-orvokit-fastcgi.conf",
     "/etc/lighttpd/conf-available/50-orvokit-fastcgi.conf", "SealForm.8"),
    ("conf/nginx-orvokit-hosts.conf", "tests/hosts/hosts_test.sh", "hosts.md",
     "include /etc/nginx/snippets/orvokit-hosts.conf;",
     "/etc/nginx/snippets/orvokit-hosts.conf", "SealForm.8"),
    ("conf/nginx-orvokit-trial.conf", "scripts/runtime-layout", "sandbox.md",
     "include /etc/nginx/snippets/orvokit-trial.conf;",
     "/etc/nginx/snippets/orvokit-trial.conf", "OrvoSandbox.8"),
    ("conf/apache2-orvokit-trial.conf", "scripts/runtime-layout", "sandbox.md",
     "/etc/apache2/conf-available/orvokit-trial.conf",
     "/etc/apache2/conf-available/orvokit-trial.conf", "OrvoSandbox.8"),
    ("conf/lighttpd-orvokit-trial.conf", "tests/guest/webservers_test.sh", "sandbox.md",
     "/etc/lighttpd/conf-available/50-orvokit-trial.conf",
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


def signature(snippet):
    """The first line of a file that no other of the files holds: a copy of
    the file, whole or of its top, holds it."""
    others = {line for s in SNIPPETS if s[0] != snippet
              for line in (source / s[0]).read_text().split("\n")}
    return next(line for line in (source / snippet).read_text().split("\n")
                if line.strip() and line not in others)


failures = []
documents, blocks = {}, {}
for path in [source / "README.md"] + sorted((source / "doc").glob("*.md")):
    name = str(path.relative_to(source))
    documents[name] = path.read_text()
    blocks[name] = readme_blocks(documents[name])
for path in sorted((source / "man").glob("*.[0-9]")):
    documents[path.name] = path.read_text()
    blocks[path.name] = man_blocks(documents[path.name])

for snippet, served, guide, use, installed, page in SNIPPETS:
    text = (source / snippet).read_text()
    guide = f"doc/{guide}"
    if text not in blocks[guide]:
        failures.append(f"{guide} does not show {snippet} as a code block of its own")
    if use not in documents[guide]:
        failures.append(f"{guide} does not say {use} for {snippet}")
    for wanted in commands(text):
        if not shown_in_order(wanted, blocks[guide]):
            failures.append(f"{guide} does not give the commands of {snippet}'s top comment: {wanted}")
    # One place for the file's text: the guide file that shows it.
    line = signature(snippet)
    for name, found in blocks.items():
        if name != guide and any(line in block for block in found):
            failures.append(f"{name} copies {snippet} (its line {line.strip()!r}), which {guide} shows")
    if installed not in documents[page]:
        failures.append(f"{page} does not name {installed}, the installed {snippet}")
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
