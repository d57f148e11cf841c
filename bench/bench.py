#!/usr/bin/env python3
"""Measures SealForm side by side with its floors, in one run, and prints a
table: per-request instructions (callgrind) against a minimal C CGI program,
large posts timed (hyperfine) against sha256sum with peak memory, and
requests per second through lighttpd (wrk). Run it through scripts/bench.

Speed goals are reported here and nowhere else; the test suite runs this
with --quick only to see that it still works."""

import argparse
import datetime
import json
import os
import platform
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

import callgrind
import posts
from webserver import Lighttpd

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1 << 20

# What a web server puts in a CGI program's environment for one post; the
# loader and libc read the environment at start, so the size matters a little.
CGI_ENV = {
    "GATEWAY_INTERFACE": "CGI/1.1",
    "SERVER_SOFTWARE": "lighttpd/1.4.69",
    "SERVER_NAME": "127.0.0.1",
    "SERVER_ADDR": "127.0.0.1",
    "SERVER_PORT": "8080",
    "SERVER_PROTOCOL": "HTTP/1.1",
    "REQUEST_METHOD": "POST",
    "REQUEST_URI": "/cgi-bin/SealForm",
    "REQUEST_SCHEME": "http",
    "SCRIPT_NAME": "/cgi-bin/SealForm",
    "SCRIPT_FILENAME": "/srv/www/cgi-bin/SealForm",
    "DOCUMENT_ROOT": "/srv/www",
    "QUERY_STRING": "",
    "REMOTE_ADDR": "127.0.0.1",
    "REMOTE_PORT": "51234",
    "REDIRECT_STATUS": "200",
    "CONTENT_TYPE": "application/x-www-form-urlencoded",
    "HTTP_HOST": "127.0.0.1:8080",
    "HTTP_USER_AGENT": "Mozilla/5.0 (X11; Linux x86_64)",
    "HTTP_ACCEPT": "text/html,application/xhtml+xml",
    "HTTP_REFERER": "http://127.0.0.1:8080/order.html",
}

GOAL_INSTRUCTIONS = 1.5
AIM_INSTRUCTIONS = 1.25
GOAL_SHA = 4.0
AIM_SHA = 2.0
GOAL_MEMORY = 3.0
GOAL_GROWTH = 4.6
GOAL_WRK = 0.9


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, **kwargs)


def output_of(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True).stdout.strip()
    except OSError:
        return "?"


class Bench:
    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        build = os.path.abspath(args.build_dir)
        self.sealform = os.path.join(build, "sealform", "SealForm")
        self.sealprobe = os.path.join(build, "sealprobe", "SealProbe")
        for program in (self.sealform, self.sealprobe):
            if not os.access(program, os.X_OK):
                sys.exit("bench: %s is missing; build first (scripts/bench does)" % program)
        self.work = tempfile.mkdtemp(prefix="orvo-bench-")
        # The programs run in a folder of their own with the secret beside
        # them, as under a web server.
        self.cgi = os.path.join(self.work, "cgi-bin")
        os.makedirs(self.cgi)
        with open(os.path.join(self.cgi, "ss.txt"), "wb") as f:
            f.write(posts.SECRET + b"\n")
        self.results = {"quick": self.quick}
        self.commands = []

    # --- the order page and the minimal program -----------------------------

    def run_cgi(self, program, body, env_extra=None):
        env = dict(CGI_ENV, CONTENT_LENGTH=str(len(body)), **(env_extra or {}))
        return subprocess.run([program], input=body, capture_output=True, env=env, cwd=self.cgi)

    def build_minimal(self):
        """The floor: a C program that reads the post and writes a fixed page
        as large as SealForm's page for the same order."""
        page = self.run_cgi(self.sealform, posts.ORDER)
        if page.returncode != 0 or not page.stdout.startswith(b"Content-type: text/html\n\n<HTML>"):
            sys.exit("bench: SealForm did not answer the order with its form (status %d)" % page.returncode)
        self.page = page.stdout
        with open(os.path.join(self.work, "page.inc"), "w") as f:
            for i in range(0, len(self.page), 64):
                chunk = self.page[i:i + 64]
                f.write('"' + "".join(chr(b) if 32 <= b < 127 and chr(b) not in '\\"?' else "\\%03o" % b
                                      for b in chunk) + '"\n')
        self.minimal = os.path.join(self.cgi, "minimal-cgi")
        command = ["cc", "-O2", "-I", self.work, "-o", self.minimal, os.path.join(HERE, "minimal-cgi.c")]
        run(command)
        self.commands.append(("build the minimal program", "cc -O2 -o minimal-cgi bench/minimal-cgi.c"))
        answer = self.run_cgi(self.minimal, posts.ORDER)
        if answer.stdout != self.page:
            sys.exit("bench: the minimal program's page differs from SealForm's")
        shutil.copy(self.sealform, self.cgi)
        self.results["page_bytes"] = len(self.page)
        self.results["order_bytes"] = len(posts.ORDER)

    # --- 1. per-request instructions ----------------------------------------

    def callgrind(self, name, argv, body):
        out = os.path.join(self.work, "callgrind." + name)
        command = ["valgrind", "--tool=callgrind", "--dump-before=main", "--dump-after=main",
                   "--callgrind-out-file=" + out] + argv
        env = dict(CGI_ENV, CONTENT_LENGTH=str(len(body)))
        result = subprocess.run(command, input=body, capture_output=True, env=env, cwd=self.cgi)
        if result.returncode != 0:
            sys.exit("bench: %s failed under callgrind:\n%s" % (name, result.stderr.decode(errors="replace")))
        return callgrind.Run(out)

    def instructions(self):
        log("bench: callgrind: minimal program, SealForm, SealProbe")
        runs = {
            "minimal": self.callgrind("minimal", [self.minimal], posts.ORDER),
            "SealForm": self.callgrind("SealForm", [os.path.join(self.cgi, "SealForm")], posts.ORDER),
            "SealProbe": self.callgrind("SealProbe", [self.sealprobe, posts.SECRET.decode()] + posts.ORDER_VALUES,
                                        b""),
        }
        self.commands.append((
            "per-request instructions",
            "CONTENT_LENGTH=%d valgrind --tool=callgrind --dump-before=main --dump-after=main "
            "./SealForm < order  (likewise ./minimal-cgi; SealProbe KEY and the 10 values)" % len(posts.ORDER)))
        floor = runs["minimal"].total
        rows = {}
        binaries = {"minimal": "minimal-cgi", "SealForm": "SealForm", "SealProbe": "SealProbe"}
        for name, r in runs.items():
            program_name = binaries[name]
            rows[name] = {
                "instructions": r.total,
                "x_minimal": r.total / floor,
                "breakdown": r.breakdown(program_name),
                "objects": r.objects(),
                "top": r.top_functions(),
            }
        self.results["instructions"] = rows

        # The same requests by the clock, and what the kernel does for them:
        # through a web server each request is a fork and an exec.
        log("bench: hyperfine: one request of each")
        order = os.path.join(self.work, "order")
        with open(order, "wb") as f:
            f.write(posts.ORDER)
        probe = [self.sealprobe, posts.SECRET.decode()] + posts.ORDER_VALUES
        argvs = {
            "minimal": [self.minimal],
            "SealForm": [os.path.join(self.cgi, "SealForm")],
            "SealProbe": probe,
        }
        length = "CONTENT_LENGTH=%d " % len(posts.ORDER)
        commands = [(name, (length if name != "SealProbe" else "") + " ".join(map(shlex.quote, argv)) +
                     " < %s > /dev/null" % shlex.quote(order)) for name, argv in argvs.items()]
        timed = hyperfine(commands, 30 if self.quick else 300, os.path.join(self.work, "hyperfine-order.json"),
                          self.cgi)
        for name, argv in argvs.items():
            peak, faults = resources(argv, order, self.cgi, {"CONTENT_LENGTH": str(len(posts.ORDER))})
            rows[name].update({"seconds": timed[name], "peak": peak, "faults": faults})
        self.commands.append((
            "per-request time",
            "hyperfine --warmup 1 --runs N 'CONTENT_LENGTH=%d ./SealForm < order > /dev/null' (likewise the others); "
            "/usr/bin/time -f '%%M %%R' for peak memory and minor page faults" % len(posts.ORDER)))

    # --- 2. large posts -----------------------------------------------------

    def large_posts(self):
        sizes = [16 * 1024, 64 * 1024] if self.quick else [1 * MIB, 4 * MIB, 16 * MIB, 64 * MIB]
        runs_for = (lambda size: 3) if self.quick else (lambda size: 20 if size <= 4 * MIB else 10 if size <= 16 * MIB else 5)
        sealform = os.path.join(self.cgi, "SealForm")
        rows = []
        for size in sizes:
            log("bench: large post of %s: hyperfine and peak memory" % human(size))
            path = os.path.join(self.work, "post-%d" % size)
            with open(path, "wb") as f:
                f.write(posts.large_post(size))
            sealform_cmd = "CONTENT_LENGTH=%d %s < %s > /dev/null" % (size, shlex.quote(sealform), shlex.quote(path))
            sha_cmd = "sha256sum < %s > /dev/null" % shlex.quote(path)
            timed = hyperfine([("SealForm", sealform_cmd), ("sha256sum", sha_cmd)], runs_for(size),
                              os.path.join(self.work, "hyperfine-%d.json" % size), self.cgi)
            rows.append({
                "size": size,
                "runs": runs_for(size),
                "sealform_s": timed["SealForm"],
                "sha256sum_s": timed["sha256sum"],
                "sealform_peak": resources([sealform], path, self.cgi, {"CONTENT_LENGTH": str(size)})[0],
                "sha256sum_peak": resources(["sha256sum"], path, self.cgi, {})[0],
            })
            os.remove(path)
        self.commands.append((
            "large posts",
            "hyperfine --warmup 1 --runs N 'CONTENT_LENGTH=SIZE ./SealForm < post > /dev/null' "
            "'sha256sum < post > /dev/null'; peak RSS from wait4() of one more run of each"))
        self.results["large_posts"] = rows

    # --- 3. through a web server --------------------------------------------

    def web_server(self):
        rounds, seconds = (1, 1) if self.quick else (3, 5)
        lua = os.path.join(self.work, "post.lua")
        with open(lua, "w") as f:
            f.write('wrk.method = "POST"\n'
                    'wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\n'
                    'wrk.body = "%s"\n' % posts.ORDER.decode().replace("\\", "\\\\").replace('"', '\\"'))
        totals = {"minimal-cgi": [0, 0.0], "SealForm": [0, 0.0]}
        with Lighttpd(self.work) as server:
            for program in totals:
                status, page = server.post(program, posts.ORDER)
                if status != 200 or page != self.page.split(b"\n\n", 1)[1]:
                    sys.exit("bench: %s through lighttpd gave status %d and an unexpected page" % (program, status))
            # Rounds alternate between the two programs, so that whatever else
            # the machine does falls on both alike.
            for i in range(rounds):
                for program in totals:
                    log("bench: wrk round %d of %d: %s" % (i + 1, rounds, program))
                    requests, duration = wrk(server.url(program), lua, seconds)
                    totals[program][0] += requests
                    totals[program][1] += duration
        self.commands.append((
            "through lighttpd",
            "wrk -t1 -c4 -d%ds -s post.lua http://127.0.0.1:PORT/cgi-bin/{minimal-cgi,SealForm} "
            "(%d rounds, alternating; lighttpd %s with mod_cgi, config bench/lighttpd.conf)"
            % (seconds, rounds, output_of(["lighttpd", "-v"]).split()[0].split("/")[-1])))
        rates = {p: n / t for p, (n, t) in totals.items()}
        self.results["web_server"] = {
            "rounds": rounds, "seconds": seconds,
            "minimal_rps": rates["minimal-cgi"], "sealform_rps": rates["SealForm"],
            "x_minimal": rates["SealForm"] / rates["minimal-cgi"],
        }

    # --- 4. the table, the record and the plot ------------------------------

    def report(self):
        self.results["machine"] = machine()
        self.results["date"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        self.results["commands"] = self.commands
        text = render(self.results)
        out = os.path.abspath(self.args.out)
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "results.md"), "w") as f:
            f.write(render_record(self.results, text))
        with open(os.path.join(out, "results.json"), "w") as f:
            json.dump(self.results, f, indent=1)
        plot(self.results["large_posts"], os.path.join(self.work, "large-posts.dat"),
             os.path.join(out, "large-posts.png"))
        log("bench: wrote %s/results.md, results.json and large-posts.png" % out)
        # The table comes last, so that it shows only when everything worked.
        print(text)


def human(size):
    return "%d MiB" % (size // MIB) if size >= MIB else "%d KiB" % (size // 1024)


def resources(argv, stdin_path, cwd, extra_env):
    """Peak resident memory (bytes) and minor page faults of one run, as GNU
    time reports them. time is a small C program: the memory high-water mark
    that the kernel carries over an exec is its own, not Python's."""
    report = stdin_path + ".time"
    with open(stdin_path, "rb") as stdin:
        result = subprocess.run(["/usr/bin/time", "-f", "%M %R", "-o", report] + argv, stdin=stdin,
                                stdout=subprocess.DEVNULL, cwd=cwd, env=dict(os.environ, **extra_env))
    if result.returncode != 0:
        sys.exit("bench: %s ended with status %d" % (argv[0], result.returncode))
    with open(report) as f:
        peak_kib, faults = f.read().split()[-2:]
    os.remove(report)
    return int(peak_kib) * 1024, int(faults)


def hyperfine(commands, runs, json_out, cwd):
    """Median seconds of each named shell command, timed one after the other."""
    argv = ["hyperfine", "--style", "none", "--warmup", "1", "--runs", str(runs), "--export-json", json_out]
    for name, command in commands:
        argv += ["-n", name, command]
    result = subprocess.run(argv, cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("bench: hyperfine failed:\n" + result.stderr)
    with open(json_out) as f:
        return {r["command"]: r["median"] for r in json.load(f)["results"]}


def wrk(url, lua, seconds):
    result = subprocess.run(["wrk", "-t1", "-c4", "-d%ds" % seconds, "-s", lua, url],
                            capture_output=True, text=True, check=True)
    text = result.stdout
    m = re.search(r"(\d+) requests in ([\d.]+)(us|ms|s|m)\b", text)
    if not m or "Non-2xx" in text or "Socket errors" in text:
        sys.exit("bench: wrk against %s did not run cleanly:\n%s" % (url, text))
    scale = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}[m.group(3)]
    return int(m.group(1)), float(m.group(2)) * scale


def machine():
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        memory = int(f.readline().split()[1]) // (1024 * 1024)
    debian = "?"
    if os.path.exists("/etc/debian_version"):
        with open("/etc/debian_version") as f:
            debian = f.read().strip()
    return {
        "cpu": "%s, %d cores, %d GiB" % (cpu, os.cpu_count(), memory),
        "system": "Debian %s, Linux %s" % (debian, platform.release()),
        "tools": "; ".join([
            output_of(["valgrind", "--version"]),
            output_of(["hyperfine", "--version"]),
            output_of(["wrk", "--version"]).split(" [")[0] if output_of(["which", "wrk"]) else "wrk ?",
            output_of(["lighttpd", "-v"]).split(" (")[0],
            output_of(["cc", "--version"]).splitlines()[0] if output_of(["which", "cc"]) else "cc ?",
            output_of(["sha256sum", "--version"]).splitlines()[0],
        ]),
    }


def verdict(ok):
    return "met" if ok else "NOT MET"


def render(r):
    lines = []
    add = lines.append
    add("SealForm benchmark%s, %s" % (" (quick: tiny sizes, not for figures)" if r["quick"] else "", r["date"]))
    add("")
    ins = r["instructions"]
    floor = ins["minimal"]["instructions"]
    add("1. Per-request instructions (callgrind; a %d-byte 10-field order, a %d-byte page)"
        % (r["order_bytes"], r["page_bytes"]))
    add("   %-22s %14s %10s %12s %10s %12s" % ("program", "instructions", "x minimal", "time (median)",
                                               "x minimal", "page faults"))
    tfloor = ins["minimal"]["seconds"]
    for name, label in (("minimal", "minimal C CGI program"), ("SealForm", "SealForm"), ("SealProbe", "SealProbe")):
        row = ins[name]
        add("   %-22s %14s %10.2f %10.2f ms %10.2f %12d" % (
            label, "{:,}".format(row["instructions"]), row["x_minimal"], row["seconds"] * 1000,
            row["seconds"] / tfloor, row["faults"]))
    add("")
    add("   Where the instructions go (SealForm - minimal = the difference)")
    add("   %-50s %10s %10s %10s %10s" % ("", "minimal", "SealForm", "difference", "SealProbe"))
    shares = {name: dict(ins[name]["breakdown"]) for name in ins}
    # Rows in the order of the run: before main, main, after main.
    phase = {"before": 0, "main:": 1, "after": 2}
    keys = []
    for name in ("minimal", "SealForm", "SealProbe"):
        for k, _ in ins[name]["breakdown"]:
            if k not in keys:
                keys.append(k)
    keys.sort(key=lambda k: phase[k.split()[0]])
    for k in keys:
        a, b, c = (shares[n].get(k, 0) for n in ("minimal", "SealForm", "SealProbe"))
        add("   %-50s %10s %10s %10s %10s" % (k, "{:,}".format(a), "{:,}".format(b), "{:+,}".format(b - a),
                                              "{:,}".format(c)))
    add("   %-50s %10s %10s %10s %10s" % ("total", "{:,}".format(floor), "{:,}".format(ins["SealForm"]["instructions"]),
                                          "{:+,}".format(ins["SealForm"]["instructions"] - floor),
                                          "{:,}".format(ins["SealProbe"]["instructions"])))
    add("")
    lp = r["large_posts"]
    add("2. Large posts (~22-byte fields with escapes; hyperfine medians; peak resident memory)")
    add("   %-8s %5s %11s %11s %11s %13s %11s %9s" % ("post", "runs", "SealForm", "sha256sum", "x sha256sum",
                                                      "x time of 1/4", "peak RSS", "x post"))
    for i, row in enumerate(lp):
        growth = "%.2f" % (row["sealform_s"] / lp[i - 1]["sealform_s"]) if i and row["size"] == 4 * lp[i - 1]["size"] else "-"
        add("   %-8s %5d %10.4fs %10.4fs %11.2f %13s %8.1f MiB %9.2f" % (
            human(row["size"]), row["runs"], row["sealform_s"], row["sha256sum_s"],
            row["sealform_s"] / row["sha256sum_s"], growth, row["sealform_peak"] / MIB,
            row["sealform_peak"] / row["size"]))
    add("")
    w = r["web_server"]
    add("3. Through lighttpd (wrk -t1 -c4, %d round(s) of %d s each, alternating)" % (w["rounds"], w["seconds"]))
    add("   %-22s %14s %11s" % ("program", "requests/s", "x minimal"))
    add("   %-22s %14.0f %11.2f" % ("minimal C CGI program", w["minimal_rps"], 1.0))
    add("   %-22s %14.0f %11.2f" % ("SealForm", w["sealform_rps"], w["x_minimal"]))
    add("")
    if r["quick"]:
        add("Goals: not judged on a quick run (tiny sizes, short runs)")
        return "\n".join(lines)
    add("Goals")
    x = ins["SealForm"]["x_minimal"]
    add("   instructions: SealForm %.2f x minimal; goal <= %.2f: %s; aim <= %.2f: %s"
        % (x, GOAL_INSTRUCTIONS, verdict(x <= GOAL_INSTRUCTIONS), AIM_INSTRUCTIONS, verdict(x <= AIM_INSTRUCTIONS)))
    by_size = {row["size"]: row for row in lp}
    if 16 * MIB in by_size:
        row = by_size[16 * MIB]
        ratio = row["sealform_s"] / row["sha256sum_s"]
        add("   16 MiB post: %.2f x sha256sum; goal <= %.1f: %s; aim <= %.1f: %s"
            % (ratio, GOAL_SHA, verdict(ratio <= GOAL_SHA), AIM_SHA, verdict(ratio <= AIM_SHA)))
    biggest = lp[-1]
    mem = biggest["sealform_peak"] / biggest["size"]
    add("   peak memory at %s: %.2f x the post; goal <= %.1f: %s"
        % (human(biggest["size"]), mem, GOAL_MEMORY, verdict(mem <= GOAL_MEMORY)))
    growths = [lp[i]["sealform_s"] / lp[i - 1]["sealform_s"] for i in range(1, len(lp))]
    if growths:
        add("   4 x the post costs %s x the time; goal <= %.1f: %s"
            % (", ".join("%.2f" % g for g in growths), GOAL_GROWTH, verdict(max(growths) <= GOAL_GROWTH)))
    add("   through lighttpd: %.2f x the minimal program's requests/s; goal >= %.1f: %s"
        % (w["x_minimal"], GOAL_WRK, verdict(w["x_minimal"] >= GOAL_WRK)))
    return "\n".join(lines)


def render_record(r, table):
    m = r["machine"]
    out = ["# Benchmark run of %s" % r["date"], "",
           "- Machine: %s" % m["cpu"],
           "- System: %s" % m["system"],
           "- Tools: %s" % m["tools"], "",
           "Commands:", ""]
    out += ["- %s: `%s`" % (what, command) for what, command in r["commands"]]
    out += ["", "```", table, "```", ""]
    out += ["Most instructions by function (exclusive), SealForm:", "", "```"]
    out += ["%10s  %s" % ("{:,}".format(v), k) for k, v in r["instructions"]["SealForm"]["top"]]
    out += ["```", "", "By object (exclusive):", "", "```"]
    for name in ("minimal", "SealForm", "SealProbe"):
        objects = sorted(r["instructions"][name]["objects"].items(), key=lambda kv: -kv[1])
        out.append("%-10s %s" % (name, ", ".join("%s %s" % (k, "{:,}".format(v)) for k, v in objects)))
    out += ["```", ""]
    return "\n".join(out)


def plot(rows, data, png):
    with open(data, "w") as f:
        for row in rows:
            f.write("%g %g %g\n" % (row["size"] / MIB, row["sealform_s"], row["sha256sum_s"]))
    run(["gnuplot", "-e", "datafile='%s'; outfile='%s'" % (data, png), os.path.join(HERE, "large-posts.gp")])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, help="a built tree (Release)")
    parser.add_argument("--out", required=True, help="where results.md, results.json and the plot go")
    parser.add_argument("--quick", action="store_true", help="tiny sizes and short runs: checks that it works")
    args = parser.parse_args()

    bench = Bench(args)
    try:
        bench.build_minimal()
        bench.instructions()
        bench.large_posts()
        bench.web_server()
        bench.report()
    finally:
        shutil.rmtree(bench.work, ignore_errors=True)


if __name__ == "__main__":
    main()
