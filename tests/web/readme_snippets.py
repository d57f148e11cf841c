#!/usr/bin/env python3
"""The server snippets that the README quotes are the files that the tests
run: each must appear in the README exactly, indented as a code block.
  readme_snippets.py SOURCE_DIR"""
import sys

source = sys.argv[1]
readme = open(source + "/README.md").read()
failed = False
for name, start, end in (("demo/nginx-fastcgi.conf.in", None, None),
                         ("demo/apache2-fastcgi.conf.in", None, None),
                         ("demo/lighttpd-fastcgi.conf.in", "fastcgi.server", "\n)\n")):
    text = open(source + "/" + name).read()
    if start:
        text = text[text.index(start):text.index(end, text.index(start)) + 2]
    block = "\n".join("    " + line if line else "" for line in text.rstrip("\n").split("\n"))
    if block not in readme:
        print("README.md does not quote %s as it is" % name)
        failed = True
sys.exit(1 if failed else 0)
