"""Reads callgrind's output files: instruction counts per function, per
object and per phase of a run (before main, main, after main).

The benchmark runs each program under
    valgrind --tool=callgrind --dump-before=main --dump-after=main
so that one run leaves three files: OUT.1 (loader and libc start-up, up to
main), OUT.2 (main itself) and OUT (exit: destructors, flushing, unmapping).
"""

import os
import re
from collections import defaultdict

_NAMED = re.compile(r"^\((\d+)\)(?: (.*))?$")


class Profile:
    """One callgrind file: exclusive and inclusive Ir per (object, function)."""

    def __init__(self):
        self.total = 0
        self.exclusive = defaultdict(int)  # (object, function) -> Ir
        self.calls = defaultdict(int)  # (object, function) -> Ir of the calls it makes

    def inclusive(self, key):
        return self.exclusive.get(key, 0) + self.calls.get(key, 0)

    def by_object(self):
        sums = defaultdict(int)
        for (obj, _), ir in self.exclusive.items():
            sums[obj] += ir
        return dict(sums)

    def find(self, pattern):
        """The inclusive Ir of the functions whose names match pattern, summed;
        the pattern should name functions that do not call each other."""
        rx = re.compile(pattern)
        return sum(self.inclusive(k) for k in set(self.exclusive) | set(self.calls) if rx.fullmatch(k[1]))


def _resolve(table, text):
    """Callgrind compresses names: "(7) name" defines id 7, "(7)" uses it."""
    m = _NAMED.match(text)
    if not m:
        return text
    ident, name = m.group(1), m.group(2)
    if name is not None:
        table[ident] = name
        return name
    return table.get(ident, "(%s)" % ident)


def read_profile(path):
    profile = Profile()
    objects, functions, files = {}, {}, {}
    obj = fn = None
    call_pending = False
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            head = line[0]
            if head.isdigit() or head in "+-*":
                parts = line.split()
                ir = int(parts[1]) if len(parts) > 1 else 0
                if call_pending:
                    profile.calls[(obj, fn)] += ir
                    call_pending = False
                else:
                    profile.exclusive[(obj, fn)] += ir
                continue
            key, _, value = line.partition("=")
            if key == "ob":
                obj = _resolve(objects, value)
            elif key == "fn":
                fn = _resolve(functions, value)
            elif key in ("fl", "fi", "fe", "cfi", "cfl"):
                _resolve(files, value)
            elif key == "cob":
                _resolve(objects, value)
            elif key == "cfn":
                _resolve(functions, value)
            elif key == "calls":
                call_pending = True
            elif line.startswith("summary:"):
                profile.total = int(line.split(":")[1])
    return profile


def short_object(path):
    name = os.path.basename(path or "?")
    if name.startswith("ld-linux"):
        return "ld.so"
    if name.startswith("libc.so"):
        return "libc"
    if name.startswith("vgpreload"):
        return "valgrind preload"
    return name


class Run:
    """The three files of one run, read as phases."""

    def __init__(self, out_file):
        # A program without a main symbol (a stripped one) leaves one file.
        split = os.path.exists(out_file + ".1")
        self.before = read_profile(out_file + ".1") if split else Profile()
        self.main = read_profile(out_file + ".2") if split else Profile()
        self.after = read_profile(out_file)

    @property
    def total(self):
        return self.before.total + self.main.total + self.after.total

    def breakdown(self, program_name):
        """Named shares of the run in Ir; they add up to the total. Before main
        by what the loader does, main by the object whose code runs."""
        b, m = self.before, self.main
        rows = [
            ("before main: loading the shared objects", b.find(r"_dl_map_object_deps")),
            ("before main: relocation, symbol lookup", b.find(r"_dl_relocate_object")),
            ("before main: symbol version checks", b.find(r"_dl_check_all_versions")),
            ("before main: shared-object constructors", b.find(r"_dl_init")),
            ("before main: libc start, program constructors", b.find(r"__libc_start_main.*")),
        ]
        rows.append(("before main: the rest (ld.so, libc set-up)", b.total - sum(v for _, v in rows)))
        in_main = defaultdict(int)
        for obj, ir in m.by_object().items():
            name = short_object(obj)
            if name == "ld.so":
                in_main["main: first-call symbol binding (ld.so)"] += ir
            elif name == "libc":
                in_main["main: libc (read, write, malloc, strings)"] += ir
            elif name == program_name:
                in_main["main: the program's own code"] += ir
            elif name.startswith("libOrvoTools"):
                in_main["main: libOrvoTools (the hash)"] += ir
            else:
                in_main["main: other (vDSO, valgrind preload)"] += ir
        rows += sorted(in_main.items())
        rows.append(("after main: exit", self.after.total))
        return rows

    def objects(self):
        sums = defaultdict(int)
        for p in (self.before, self.main, self.after):
            for k, v in p.by_object().items():
                sums[short_object(k)] += v
        return dict(sums)

    def top_functions(self, count=12):
        sums = defaultdict(int)
        for p in (self.before, self.main, self.after):
            for (obj, fn), v in p.exclusive.items():
                sums["%s [%s]" % (fn, short_object(obj))] += v
        return sorted(sums.items(), key=lambda kv: -kv[1])[:count]
