#!/usr/bin/env python3
"""Measures SealForm side by side with its floors, in one run, and prints a
table: per-request instructions (callgrind) against a minimal C CGI program,
large posts timed (hyperfine) against sha256sum with peak memory, requests
per second through lighttpd (wrk), and SealForm as a FastCGI responder
through nginx against a minimal libfcgi responder and against SealForm as
CGI (wrk); SealForm asking an OrvoSealer for its hashes, as CGI and as
FastCGI, beside the same in-process. Run it through scripts/bench.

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
import statistics
import sys
import tempfile

import callgrind
import posts
from webserver import Lighttpd, NginxFastCgi, Sealer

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
GOAL_FASTCGI_X_CGI = 20.0
GOAL_FASTCGI_X_FLOOR = 1.0
FASTCGI_PROCESSES = 2
CONFINEMENT_COST = 0.10  # the most that CGI-mode confinement may cost and be on by default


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
        self.library = os.path.join(build, "orvotools", "libOrvoTools.so")
        self.sealer_program = os.path.join(build, "sealer", "OrvoSealer")
        # The package's build: the same code with Debian's hardening flags.
        self.packaged = None
        if args.package_build_dir:
            self.packaged = os.path.join(os.path.abspath(args.package_build_dir), "sealform", "SealForm")
        for program in (self.sealform, self.sealprobe, self.library, self.sealer_program) + (
                (self.packaged,) if self.packaged else ()):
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
        # The sealer that SealForm asks when ORVO_SEALER names it, as the
        # units set it up; main() starts it before the first measurement.
        self.sealer_socket = os.path.join(self.work, "run", "sealer.sock")
        os.makedirs(os.path.dirname(self.sealer_socket))
        self.asking = {"ORVO_SEALER": self.sealer_socket}
        # Through lighttpd, SealForm-sealer is SealForm with ORVO_SEALER set.
        self.lighttpd_env = {"SealForm-sealer": self.asking}

    def start_sealer(self):
        return Sealer(self.sealer_program, self.sealer_socket, self.cgi,
                      os.path.dirname(os.path.realpath(self.library)))

    # --- the order page and the programs it is measured against -----------

    def run_cgi(self, program, body, more=None):
        env = dict(CGI_ENV, CONTENT_LENGTH=str(len(body)), **(more or {}))
        return subprocess.run([program], input=body, capture_output=True, env=env, cwd=self.cgi)

    def build_floors(self):
        """The floors, built here in plain C: a program that reads the post and
        writes a fixed page as large as SealForm's page for the same order,
        and the same with the secret read and one GenerateHash."""
        page = self.run_cgi(self.sealform, posts.ORDER)
        if page.returncode != 0 or not page.stdout.startswith(b"Content-type: text/html\n\n<HTML>"):
            sys.exit("bench: SealForm did not answer the order with its form (status %d)" % page.returncode)
        self.page = page.stdout
        with open(os.path.join(self.work, "page.inc"), "w") as f:
            for i in range(0, len(self.page), 64):
                f.write(c_string(self.page[i:i + 64]) + "\n")
        with open(os.path.join(self.work, "values.inc"), "w") as f:
            for value in posts.ORDER_VALUES:
                f.write(c_string(value.encode()) + ",\n")
        library = os.path.dirname(os.path.realpath(self.library))
        self.minimal = os.path.join(self.cgi, "minimal-cgi")
        self.minimal_hash = os.path.join(self.cgi, "minimal-hash-cgi")
        run(["cc", "-O2", "-I", self.work, "-o", self.minimal, os.path.join(HERE, "minimal-cgi.c")])
        run(["cc", "-O2", "-I", self.work, "-I", os.path.join(HERE, "..", "include"), "-o", self.minimal_hash,
             os.path.join(HERE, "minimal-hash-cgi.c"), "-L", library, "-lOrvoTools", "-Wl,-rpath," + library])
        self.commands.append(("build the floors", "cc -O2 -o minimal-cgi bench/minimal-cgi.c; "
                              "cc -O2 -o minimal-hash-cgi bench/minimal-hash-cgi.c -lOrvoTools"))
        for program in (self.minimal, self.minimal_hash):
            answer = self.run_cgi(program, posts.ORDER)
            if answer.returncode != 0 or answer.stdout != self.page:
                sys.exit("bench: %s did not write SealForm's page" % program)
        # The programs open the library by name through a run path relative
        # to themselves ($ORIGIN/../orvotools in the build tree): beside their
        # copies, that folder is the build's own.
        os.symlink(library, os.path.join(self.work, "orvotools"))
        shutil.copy(self.sealform, self.cgi)
        self.sealform = os.path.join(self.cgi, "SealForm")
        shutil.copy(self.sealform, os.path.join(self.cgi, "SealForm-sealer"))
        # As CGI, asking the sealer must give the page that SealForm gives
        # alone; where it does not, the table says why and leaves it out.
        answer = self.run_cgi(self.sealform, posts.ORDER, self.asking)
        self.cgi_sealer_failure = None
        if answer.returncode != 0 or answer.stdout != self.page:
            self.cgi_sealer_failure = answer.stderr.decode(errors="replace").strip() or "status %d" % answer.returncode
            log("bench: SealForm as CGI asking the sealer gave another page: %s" % self.cgi_sealer_failure)
            self.lighttpd_env = {}
        self.results["cgi_sealer_failure"] = self.cgi_sealer_failure
        if self.packaged:
            # Its build-tree run path, relative to it, names the package
            # build's own library: its copy goes in a folder of its own with
            # that library's folder beside.
            packaged = os.path.join(self.work, "package", "cgi-bin")
            os.makedirs(packaged)
            os.symlink(os.path.join(os.path.dirname(os.path.dirname(self.packaged)), "orvotools"),
                       os.path.join(self.work, "package", "orvotools"))
            shutil.copy(self.packaged, os.path.join(packaged, "SealForm-packaged"))
            self.packaged = os.path.join(packaged, "SealForm-packaged")
            answer = self.run_cgi(self.packaged, posts.ORDER)
            if answer.returncode != 0 or answer.stdout != self.page:
                sys.exit("bench: the packaged SealForm did not write SealForm's page")
        self.results["page_bytes"] = len(self.page)
        self.results["order_bytes"] = len(posts.ORDER)

    def programs(self):
        """Each program that answers the order: its name and command line."""
        return [
            ("minimal", [self.minimal]),
            ("minimal+hash", [self.minimal_hash]),
            ("SealForm", [self.sealform]),
        ] + ([("SealForm packaged", [self.packaged])] if self.packaged else []) + [
        ] + ([] if self.cgi_sealer_failure else [("SealForm sealer", [self.sealform])]) + [
            ("SealProbe", [self.sealprobe, posts.SECRET.decode()] + posts.ORDER_VALUES),
        ]

    def program_env(self, name):
        """More of a program's environment: SealForm sealer asks the sealer."""
        return self.asking if name == "SealForm sealer" else {}

    # --- 1. per-request cost ------------------------------------------------

    def callgrind(self, name, argv, stdin_path, extra_env):
        out = os.path.join(self.work, "callgrind." + name)
        command = ["valgrind", "--tool=callgrind", "--dump-before=main", "--dump-after=main",
                   "--callgrind-out-file=" + out] + argv
        with open(stdin_path, "rb") as stdin:
            result = subprocess.run(command, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    env=dict(CGI_ENV, **extra_env), cwd=self.cgi)
        if result.returncode != 0:
            sys.exit("bench: %s failed under callgrind:\n%s" % (name, result.stderr.decode(errors="replace")))
        return callgrind.Run(out)

    def per_request(self):
        order = os.path.join(self.work, "order")
        with open(order, "wb") as f:
            f.write(posts.ORDER)
        length = {"CONTENT_LENGTH": str(len(posts.ORDER))}
        rows = {}
        for name, argv in self.programs():
            log("bench: callgrind: %s" % name)
            r = self.callgrind(name.replace(" ", "-"), argv, order, dict(length, **self.program_env(name)))
            rows[name] = {
                "instructions": r.total,
                "breakdown": r.breakdown(os.path.basename(argv[0])),
                "objects": r.objects(),
                "top": r.top_functions(),
            }
        floor = rows["minimal"]["instructions"]
        for row in rows.values():
            row["x_minimal"] = row["instructions"] / floor
        self.commands.append((
            "per-request instructions",
            "CONTENT_LENGTH=%d valgrind --tool=callgrind --dump-before=main --dump-after=main ./SealForm < order "
            "(likewise the floors; SealProbe KEY and the order's 10 values), with a web server's CGI environment; "
            "SealForm sealer: the same with ORVO_SEALER naming an OrvoSealer (its own process, not counted)"
            % len(posts.ORDER)))

        # What the kernel does for each: through a web server every request is
        # a fork and an exec, and page faults are much of their cost. (Their
        # time is in section 3: a few milliseconds cannot be timed apart from
        # the shell that hyperfine needs to give them their input.)
        for name, argv in self.programs():
            peak, faults = resources(argv, order, self.cgi, dict(length, **self.program_env(name)))
            rows[name].update({"peak": peak, "faults": faults})
        self.commands.append(("per-request memory", "/usr/bin/time -f '%M %R' for peak memory and minor page faults"))
        self.results["instructions"] = rows

    # --- 2. large posts -----------------------------------------------------

    def large_posts(self):
        sizes = [16 * 1024, 64 * 1024] if self.quick else [1 * MIB, 4 * MIB, 16 * MIB, 64 * MIB]

        def runs_for(size):
            return 3 if self.quick else 20 if size <= 4 * MIB else 10 if size <= 16 * MIB else 5

        rows = []
        for size in sizes:
            log("bench: large post of %s: hyperfine and peak memory" % human(size))
            path = os.path.join(self.work, "post-%d" % size)
            with open(path, "wb") as f:
                f.write(posts.large_post(size))
            length = {"CONTENT_LENGTH": str(size)}
            sealform_cmd = "CONTENT_LENGTH=%d %s < %s > /dev/null" % (
                size, shlex.quote(self.sealform), shlex.quote(path))
            sha_cmd = "sha256sum < %s > /dev/null" % shlex.quote(path)
            timed = hyperfine([("SealForm", sealform_cmd), ("sha256sum", sha_cmd)], runs_for(size),
                              os.path.join(self.work, "hyperfine-%d.json" % size), self.cgi)
            peak, faults = resources([self.sealform], path, self.cgi, length)
            row = {
                "size": size,
                "runs": runs_for(size),
                "sealform_s": timed["SealForm"]["median"],
                "sha256sum_s": timed["sha256sum"]["median"],
                "sealform_cpu": timed["SealForm"]["user"] + timed["SealForm"]["system"],
                "sha256sum_cpu": timed["sha256sum"]["user"] + timed["sha256sum"]["system"],
                "sealform_peak": peak,
                "sealform_faults": faults,
                "sha256sum_peak": resources(["sha256sum"], path, self.cgi, {})[0],
            }
            if size == sizes[0]:
                # Instructions tell the work apart from the waiting: memory,
                # page faults and the machine's other load are not in them.
                log("bench: callgrind: SealForm and sha256sum on the %s post" % human(size))
                form = self.callgrind("large-SealForm", [self.sealform], path, length)
                sha = self.callgrind("large-sha256sum", [shutil.which("sha256sum")], path, {})
                self.results["large_instructions"] = {
                    "size": size, "sealform": form.total, "sha256sum": sha.total,
                    "top": form.top_functions(14)}
            rows.append(row)
            os.remove(path)
        self.commands.append((
            "large posts",
            "hyperfine --warmup 1 --runs N 'CONTENT_LENGTH=SIZE ./SealForm < post > /dev/null' "
            "'sha256sum < post > /dev/null'; /usr/bin/time -f '%M %R' for peak memory and page faults; "
            "callgrind on the smallest post"))
        self.results["large_posts"] = rows

    # --- 3. through a web server --------------------------------------------

    def post_lua(self):
        """wrk's script that posts the order, written once."""
        lua = os.path.join(self.work, "post.lua")
        if not os.path.exists(lua):
            with open(lua, "w") as f:
                f.write('wrk.method = "POST"\n'
                        'wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\n'
                        'wrk.body = "%s"\n' % posts.ORDER.decode().replace("\\", "\\\\").replace('"', '\\"'))
        return lua

    def rates_through_lighttpd(self, served, rounds, seconds, what):
        """Requests per second, one figure a round, of each program in served
        ({name: file in cgi-bin}) through lighttpd with mod_cgi, once each has
        answered with SealForm's page. Many short rounds, each program in
        turn: the other work on this machine comes in bursts, and a ratio
        within one round sees the same."""
        lua = self.post_lua()
        rates = {name: [] for name in served}
        with Lighttpd(self.work, self.lighttpd_env) as server:
            for program in served.values():
                status, page = server.post(program, posts.ORDER)
                if status != 200 or page != self.page.split(b"\n\n", 1)[1]:
                    sys.exit("bench: %s through lighttpd gave status %d and an unexpected page" % (program, status))
            for i in range(rounds):
                log("bench: %s: wrk round %d of %d" % (what, i + 1, rounds))
                for name, program in served.items():
                    requests, duration = wrk(server.url(program), lua, seconds)
                    rates[name].append(requests / duration)
        return rates

    def web_server(self):
        rounds, seconds = (1, 1) if self.quick else (8, 2)
        served = {"minimal": "minimal-cgi", "minimal+hash": "minimal-hash-cgi", "SealForm": "SealForm"}
        if not self.cgi_sealer_failure:
            served["SealForm sealer"] = "SealForm-sealer"
        rates = self.rates_through_lighttpd(served, rounds, seconds, "through lighttpd")
        self.commands.append((
            "through lighttpd",
            "wrk -t1 -c4 -d%ds -s post.lua http://127.0.0.1:PORT/cgi-bin/{minimal-cgi,minimal-hash-cgi,SealForm,"
            "SealForm-sealer} (%d rounds, alternating; lighttpd with mod_cgi, config bench/lighttpd.conf; "
            "SealForm-sealer: SealForm with ORVO_SEALER set by mod_setenv)" % (seconds, rounds)))
        self.results["web_server"] = {
            "rounds": rounds, "seconds": seconds,
            "rps": {name: statistics.median(r) for name, r in rates.items()},
            "x_minimal": {name: statistics.median(a / b for a, b in zip(r, rates["minimal"]))
                          for name, r in rates.items()},
        }

    # --- 4. FastCGI through nginx -------------------------------------------

    def build_fastcgi_floor(self):
        """The FastCGI floor, built here in plain C against libfcgi: per request
        it reads the post and writes the fixed page that minimal-cgi writes."""
        self.minimal_fcgi = os.path.join(self.cgi, "minimal-fcgi")
        run(["cc", "-O2", "-I", self.work, "-o", self.minimal_fcgi, os.path.join(HERE, "minimal-fcgi.c"), "-lfcgi"])
        self.commands.append(("build the FastCGI floor", "cc -O2 -o minimal-fcgi bench/minimal-fcgi.c -lfcgi"))

    def fastcgi_server(self):
        """SealForm as FastCGI and the FastCGI floor through nginx, and SealForm
        as CGI through lighttpd, in turn within each round, as in section 3.
        SealForm sealer is SealForm as its units run it: asking the sealer for
        each hash (ORVO_SEALER), a round trip on a Unix socket per order."""
        self.build_fastcgi_floor()
        rounds, seconds = (1, 1) if self.quick else (8, 2)
        lua = self.post_lua()
        page = self.page.split(b"\n\n", 1)[1]
        names = ("minimal-fcgi", "SealForm sealer", "SealForm", "SealForm counted", "SealForm CGI")
        rates = {name: [] for name in names}
        programs = {"minimal-fcgi": self.minimal_fcgi, "SealForm-sealer": self.sealform, "SealForm": self.sealform,
                    "SealForm-counted": self.sealform}
        # As orvo-sealform@.service sets them, the counters file in the run folder.
        counted = {"ORVO_COUNTERS": os.path.join(self.work, "run", "sealform.counters"), "ORVO_INSTANCE": "{i}",
                   "ORVO_HEALTH_PATH": "/orvokit/sealform/health", "ORVO_METRICS_PATH": "/orvokit/sealform/metrics"}
        environments = {"SealForm-counted": counted, "SealForm-sealer": self.asking}
        with NginxFastCgi(self.work, programs, FASTCGI_PROCESSES, environments) as nginx, \
                Lighttpd(self.work, self.lighttpd_env) as lighttpd:
            urls = {"minimal-fcgi": nginx.url("minimal-fcgi"), "SealForm": nginx.url("SealForm"),
                    "SealForm sealer": nginx.url("SealForm-sealer"),
                    "SealForm counted": nginx.url("SealForm-counted"), "SealForm CGI": lighttpd.url("SealForm")}
            for name, answer in (("minimal-fcgi", nginx.post("minimal-fcgi", posts.ORDER)),
                                 ("SealForm sealer", nginx.post("SealForm-sealer", posts.ORDER)),
                                 ("SealForm", nginx.post("SealForm", posts.ORDER)),
                                 ("SealForm counted", nginx.post("SealForm-counted", posts.ORDER)),
                                 ("SealForm CGI", lighttpd.post("SealForm", posts.ORDER))):
                if answer != (200, page):
                    sys.exit("bench: %s gave status %d and an unexpected page" % (name, answer[0]))
            for i in range(rounds):
                log("bench: FastCGI wrk round %d of %d" % (i + 1, rounds))
                for name in names:
                    requests, duration = wrk(urls[name], lua, seconds)
                    rates[name].append(requests / duration)
            # After every round: each responder at its largest.
            rss = {name: nginx.peak_rss_kib(name) for name in programs}
        self.commands.append((
            "FastCGI through nginx",
            "wrk -t1 -c4 -d%ds -s post.lua http://127.0.0.1:PORT/fcgi/{minimal-fcgi,SealForm-sealer,SealForm} "
            "(nginx, one process, config bench/nginx.conf; %d responders of each on one Unix socket; "
            "SealForm-sealer's with ORVO_SEALER naming the OrvoSealer that the bench started) and "
            "http://127.0.0.1:PORT/fcgi/SealForm-counted (the same program with the units' counters file and "
            "paths) and http://127.0.0.1:PORT/cgi-bin/SealForm (lighttpd, mod_cgi); %d rounds, in turn"
            % (seconds, FASTCGI_PROCESSES, rounds)))
        self.results["fastcgi"] = {
            "rounds": rounds, "seconds": seconds, "processes": FASTCGI_PROCESSES,
            "rps": {name: statistics.median(r) for name, r in rates.items()},
            "x_floor": statistics.median(a / b for a, b in zip(rates["SealForm"], rates["minimal-fcgi"])),
            "x_cgi": statistics.median(a / b for a, b in zip(rates["SealForm"], rates["SealForm CGI"])),
            "sealer_x_floor": statistics.median(a / b for a, b in zip(rates["SealForm sealer"], rates["minimal-fcgi"])),
            "sealer_x_cgi": statistics.median(a / b for a, b in zip(rates["SealForm sealer"], rates["SealForm CGI"])),
            "sealer_x_in_process": statistics.median(
                a / b for a, b in zip(rates["SealForm sealer"], rates["SealForm"])),
            "sealer_peak_rss_kib": self.sealer.peak_rss_kib(),
            "x_uncounted": statistics.median(a / b for a, b in zip(rates["SealForm counted"], rates["SealForm"])),
            "peak_rss_kib": rss,
        }

    # --- 5. confinement in CGI mode ----------------------------------------

    def confinement(self):
        """SealForm confined and unconfined side by side: the same sources
        built once more with -DORVO_CONFINE_CGI=OFF, both counted by callgrind
        and both served by lighttpd with wrk, in turn, beside the minimal
        program. Installing the filter costs the kernel time at every start,
        which callgrind cannot see; requests per second can."""
        source = os.path.join(HERE, "..")
        build = os.path.join(self.work, "build-unconfined")
        log("bench: building SealForm with CGI-mode confinement off")
        run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DORVO_CONFINE_CGI=OFF", "-DBUILD_TESTING=OFF"], stdout=subprocess.DEVNULL)
        run(["cmake", "--build", build, "--target", "SealForm"], stdout=subprocess.DEVNULL)
        unconfined = os.path.join(self.cgi, "SealForm-unconfined")
        shutil.copy(os.path.join(build, "sealform", "SealForm"), unconfined)
        self.commands.append(("confinement", "cmake -DORVO_CONFINE_CGI=OFF, then SealForm and SealForm-unconfined "
                              "under callgrind and through lighttpd (wrk -t1 -c4), in turn"))

        order = os.path.join(self.work, "order")
        length = {"CONTENT_LENGTH": str(len(posts.ORDER))}
        counts = {}
        for name, program in (("confined", self.sealform), ("unconfined", unconfined)):
            log("bench: callgrind: SealForm %s" % name)
            counts[name] = self.callgrind("confinement-" + name, [program], order, length).total

        rounds, seconds = (1, 1) if self.quick else (10, 2)
        served = {"minimal": "minimal-cgi", "confined": "SealForm", "unconfined": "SealForm-unconfined"}
        rates = self.rates_through_lighttpd(served, rounds, seconds, "confinement")
        self.results["confinement"] = {
            "rounds": rounds, "seconds": seconds,
            "instructions": counts,
            "rps": {name: statistics.median(r) for name, r in rates.items()},
            "confined_x_unconfined": statistics.median(a / b for a, b in zip(rates["confined"], rates["unconfined"])),
        }

    # --- 6. across hosts --------------------------------------------------

    def hosts(self):
        """SealForm on one application host and on two behind nginx, the hosts
        made of network namespaces (bench/hosts.sh), in turn within each
        round. Needs root; skipped without it."""
        if os.geteuid() != 0:
            log("bench: across hosts: skipped, network namespaces need root")
            self.results["hosts"] = None
            return
        rounds, seconds = (1, 1) if self.quick else (8, 2)
        files = {}
        for name, data in (("order", posts.ORDER), ("page", self.page.split(b"\n\n", 1)[1]),
                           ("secret", posts.SECRET + b"\n")):
            files[name] = os.path.join(self.work, "hosts-" + name)
            with open(files[name], "wb") as f:
                f.write(data)
        out = os.path.join(self.work, "hosts")
        log("bench: across hosts: %d round(s)" % rounds)
        run(["bash", os.path.join(HERE, "hosts.sh"), self.sealform, files["secret"], files["order"],
             files["page"], self.post_lua(), str(FASTCGI_PROCESSES), str(rounds), str(seconds), out])
        rates = {"one": [], "two": []}
        for name in rates:
            for i in range(1, rounds + 1):
                with open(os.path.join(out, "%s-%d.txt" % (name, i))) as f:
                    requests, duration = parse_wrk(f.read(), name + " host(s)")
                rates[name].append(requests / duration)
        self.commands.append((
            "across hosts",
            "bench/hosts.sh: wrk -t1 -c4 -d%ds -s post.lua through nginx (conf/nginx-orvokit-hosts.conf) in a "
            "network namespace, upstream of one and of two namespaces with %d responders each (spawn-fcgi on "
            "TCP); %d rounds, in turn" % (seconds, FASTCGI_PROCESSES, rounds)))
        self.results["hosts"] = {
            "rounds": rounds, "seconds": seconds, "processes": FASTCGI_PROCESSES,
            "rps": {name: statistics.median(r) for name, r in rates.items()},
            "two_x_one": statistics.median(b / a for a, b in zip(rates["one"], rates["two"])),
        }

    # --- 7. the table, the record and the plot ------------------------------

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


def c_string(data):
    return '"' + "".join(chr(b) if 32 <= b < 127 and chr(b) not in '\\"?' else "\\%03o" % b for b in data) + '"'


def div(a, b):
    """a / b, or nan where b is nothing: a quick run's tiny posts can take
    less time than hyperfine's correction for the shell, or less CPU time
    than the kernel's tick."""
    return a / b if b > 0 else float("nan")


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
    """hyperfine's figures (median, user, system, ...) for each named shell
    command, timed one after the other."""
    argv = ["hyperfine", "--style", "none", "--warmup", "1", "--runs", str(runs), "--export-json", json_out]
    for name, command in commands:
        argv += ["-n", name, command]
    result = subprocess.run(argv, cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("bench: hyperfine failed:\n" + result.stderr)
    with open(json_out) as f:
        return {r["command"]: r for r in json.load(f)["results"]}


def wrk(url, lua, seconds):
    result = subprocess.run(["wrk", "-t1", "-c4", "-d%ds" % seconds, "-s", lua, url],
                            capture_output=True, text=True, check=True)
    return parse_wrk(result.stdout, url)


def parse_wrk(text, url):
    """wrk's count of requests and the seconds they took, from its output."""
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


def n(value):
    return "{:,}".format(value)


LABELS = {
    "minimal": "minimal C CGI program",
    "minimal+hash": "minimal + GenerateHash",
    "SealForm": "SealForm",
    "SealForm packaged": "SealForm, package flags",
    "SealForm sealer": "SealForm, asking a sealer",
    "SealProbe": "SealProbe",
}


def render(r):
    lines = []
    add = lines.append
    add("SealForm benchmark%s, %s" % (" (quick: tiny sizes, not for figures)" if r["quick"] else "", r["date"]))
    add("")
    ins = r["instructions"]
    add("1. Per request (a %d-byte 10-field order, a %d-byte page; instructions by callgrind)"
        % (r["order_bytes"], r["page_bytes"]))
    add("   %-24s %13s %10s %12s %10s" % ("program", "instructions", "x minimal", "page faults", "peak RSS"))
    for name, row in ins.items():
        add("   %-24s %13s %10.2f %12d %6.1f MiB" % (
            LABELS[name], n(row["instructions"]), row["x_minimal"], row["faults"], row["peak"] / MIB))
    if "SealForm packaged" in ins:
        # The package is built with dpkg-buildflags (stack protector,
        # fortified calls, full RELRO with bindnow): what those cost.
        p, s = ins["SealForm packaged"]["instructions"], ins["SealForm"]["instructions"]
        add("   the package's hardening flags cost %s instructions (%+.1f%%) over the Release build"
            % ("{:+,}".format(p - s), 100.0 * (p - s) / s))
        diffs = sorted(((dict(ins["SealForm packaged"]["breakdown"]).get(k, 0) - v, k)
                        for k, v in ins["SealForm"]["breakdown"]), key=lambda d: -abs(d[0]))
        for d, k in diffs[:3]:
            if d:
                add("      %-46s %9s" % (k, "{:+,}".format(d)))
    add("")
    add("   Where the instructions go (before main by the loader's steps, in main by whose code runs)")
    add("   %-46s %9s %9s %9s %10s %9s %9s" % ("", "minimal", "+hash", "SealForm", "SealForm -", "asking a", "SealProbe"))
    add("   %-46s %9s %9s %9s %10s %9s %9s" % ("", "", "", "", "minimal", "sealer", ""))
    shares = {name: dict(row["breakdown"]) for name, row in ins.items()}
    phase = {"before": 0, "main:": 1, "after": 2}
    keys = []
    for row in ins.values():
        keys += [k for k, _ in row["breakdown"] if k not in keys]
    keys.sort(key=lambda k: phase[k.split()[0]])
    columns = ("minimal", "minimal+hash", "SealForm", "SealForm sealer", "SealProbe")
    for k in keys:
        a, h, s, q, p = (shares.get(name, {}).get(k, 0) for name in columns)
        if a or h or s or q or p:
            add("   %-46s %9s %9s %9s %10s %9s %9s" % (k, n(a), n(h), n(s), "{:+,}".format(s - a), n(q), n(p)))
    a, h, s, q, p = (ins.get(name, {}).get("instructions", 0) for name in columns)
    add("   %-46s %9s %9s %9s %10s %9s %9s" % ("total", n(a), n(h), n(s), "{:+,}".format(s - a), n(q), n(p)))
    if r.get("cgi_sealer_failure"):
        add("   SealForm as CGI asking a sealer: left out, its page was not SealForm's page:")
        add("      " + r["cgi_sealer_failure"])
    add("")
    lp = r["large_posts"]
    add("2. Large posts (~22-byte fields with escapes; hyperfine medians, and user+system CPU means)")
    add("   %-7s %4s %9s %9s %8s %8s %7s %9s %8s %7s" % (
        "post", "runs", "SealForm", "sha256sum", "x sha", "x sha", "growth", "peak RSS", "x post", "faults"))
    add("   %-7s %4s %9s %9s %8s %8s %7s %9s %8s %7s" % (
        "", "", "(wall)", "(wall)", "(wall)", "(CPU)", "(4x)", "", "", ""))
    for i, row in enumerate(lp):
        growth = "%.2f" % div(row["sealform_s"], lp[i - 1]["sealform_s"]) if i and row["size"] == 4 * lp[i - 1]["size"] else "-"
        add("   %-7s %4d %8.4fs %8.4fs %8.2f %8.2f %7s %5.1f MiB %8.2f %7d" % (
            human(row["size"]), row["runs"], row["sealform_s"], row["sha256sum_s"],
            div(row["sealform_s"], row["sha256sum_s"]), div(row["sealform_cpu"], row["sha256sum_cpu"]), growth,
            row["sealform_peak"] / MIB, row["sealform_peak"] / row["size"], row["sealform_faults"]))
    li = r["large_instructions"]
    add("   instructions on the %s post (callgrind): SealForm %s, sha256sum %s: %.2f x" % (
        human(li["size"]), n(li["sealform"]), n(li["sha256sum"]), li["sealform"] / li["sha256sum"]))
    add("")
    w = r["web_server"]
    add("3. Through lighttpd (wrk -t1 -c4; %d round(s) of %d s, the programs in turn; medians)"
        % (w["rounds"], w["seconds"]))
    add("   %-24s %13s %10s" % ("program", "requests/s", "x minimal"))
    for name, rate in w["rps"].items():
        add("   %-24s %13.0f %10.2f" % (LABELS[name], rate, w["x_minimal"][name]))
    add("")
    render_fastcgi(r["fastcgi"], add)
    c = r["confinement"]
    add("5. Confinement in CGI mode (SealForm built with and without it; wrk -t1 -c4, %d round(s) of %d s, in turn)"
        % (c["rounds"], c["seconds"]))
    add("   %-24s %13s %13s" % ("program", "instructions", "requests/s"))
    add("   %-24s %13s %13.0f" % ("minimal C CGI program", n(ins["minimal"]["instructions"]), c["rps"]["minimal"]))
    for name in ("unconfined", "confined"):
        add("   %-24s %13s %13.0f" % ("SealForm, " + name, n(c["instructions"][name]), c["rps"][name]))
    add("   confined / unconfined requests/s (median of the rounds' ratios): %.3f" % c["confined_x_unconfined"])
    add("")
    h = r["hosts"]
    if h is None:
        add("6. Across hosts: skipped (network namespaces need root)")
    else:
        add("6. Across hosts (nginx, upstream of network namespaces on this machine's cores; wrk -t1 -c4; "
            "%d responders a host; %d round(s) of %d s, in turn; medians)" % (h["processes"], h["rounds"], h["seconds"]))
        add("   %-28s %13s" % ("application hosts", "requests/s"))
        add("   %-28s %13.0f" % ("one", h["rps"]["one"]))
        add("   %-28s %13.0f" % ("two", h["rps"]["two"]))
        add("   two / one (median of the rounds' ratios): %.2f" % h["two_x_one"])
    add("")
    if r["quick"]:
        add("Goals: not judged on a quick run (tiny sizes, short runs)")
        return "\n".join(lines)
    add("Goals")
    x = ins["SealForm"]["x_minimal"]
    add("   instructions: SealForm %.2f x minimal; goal <= %.2f: %s; aim <= %.2f: %s"
        % (x, GOAL_INSTRUCTIONS, verdict(x <= GOAL_INSTRUCTIONS), AIM_INSTRUCTIONS, verdict(x <= AIM_INSTRUCTIONS)))
    if "SealForm packaged" in ins:
        x = ins["SealForm packaged"]["x_minimal"]
        add("   instructions, package flags: SealForm %.2f x minimal; goal <= %.2f: %s"
            % (x, GOAL_INSTRUCTIONS, verdict(x <= GOAL_INSTRUCTIONS)))
    by_size = {row["size"]: row for row in lp}
    if 16 * MIB in by_size:
        row = by_size[16 * MIB]
        ratio = row["sealform_s"] / row["sha256sum_s"]
        add("   16 MiB post: %.2f x sha256sum (CPU time %.2f x); goal <= %.1f: %s; aim <= %.1f: %s"
            % (ratio, row["sealform_cpu"] / row["sha256sum_cpu"], GOAL_SHA, verdict(ratio <= GOAL_SHA),
               AIM_SHA, verdict(ratio <= AIM_SHA)))
    # A process holds about a MiB before it reads anything (the per-request
    # peak above); the goal is about what the post adds.
    base = ins["SealForm"]["peak"]
    worst = max((row["sealform_peak"] - base) / row["size"] for row in lp)
    add("   peak memory: at most %.2f x the post above the %.1f MiB that a small request takes; goal <= %.1f: %s"
        % (worst, base / MIB, GOAL_MEMORY, verdict(worst <= GOAL_MEMORY)))
    growths = [lp[i]["sealform_s"] / lp[i - 1]["sealform_s"] for i in range(1, len(lp))]
    add("   4 x the post costs %s x the time; goal <= %.1f: %s"
        % (", ".join("%.2f" % g for g in growths), GOAL_GROWTH, verdict(max(growths) <= GOAL_GROWTH)))
    add("   through lighttpd: %.2f x the minimal program's requests/s; goal >= %.1f: %s"
        % (w["x_minimal"]["SealForm"], GOAL_WRK, verdict(w["x_minimal"]["SealForm"] >= GOAL_WRK)))
    goals_fastcgi(r["fastcgi"], add)
    ratio = c["confined_x_unconfined"]
    add("   confinement in CGI mode costs %.1f%% of the requests/s; on by default if <= %d%%: %s"
        % (100 * (1 - ratio), round(100 * CONFINEMENT_COST), verdict(1 - ratio <= CONFINEMENT_COST)))
    return "\n".join(lines)


FASTCGI_LABELS = {
    "minimal-fcgi": "minimal libfcgi (FastCGI)",
    "SealForm sealer": "SealForm FastCGI, sealer",
    "SealForm": "SealForm FastCGI, in-process",
    "SealForm counted": "SealForm FastCGI, counted",
    "SealForm CGI": "SealForm as CGI, lighttpd",
}


def render_fastcgi(f, add):
    add("4. FastCGI through nginx (wrk -t1 -c4; %d responders each; %d round(s) of %d s, in turn; medians)"
        % (f["processes"], f["rounds"], f["seconds"]))
    add("   %-28s %13s" % ("server and program", "requests/s"))
    for name, rate in f["rps"].items():
        add("   %-28s %13.0f" % (FASTCGI_LABELS[name], rate))
    if "peak_rss_kib" in f:
        add("   peak RSS of a responder: SealForm %d KiB, the FastCGI floor %d KiB"
            % (f["peak_rss_kib"]["SealForm"], f["peak_rss_kib"]["minimal-fcgi"]))
    if "sealer_x_floor" in f:
        add("   SealForm FastCGI asking the sealer: %.2f x the FastCGI floor, %.1f x SealForm as CGI, "
            "%.2f x in-process (medians of the rounds' ratios)"
            % (f["sealer_x_floor"], f["sealer_x_cgi"], f["sealer_x_in_process"]))
        add("   peak RSS of the sealer: %d KiB" % f["sealer_peak_rss_kib"])
    add("   SealForm FastCGI in-process: %.2f x the FastCGI floor, %.1f x SealForm as CGI" % (f["x_floor"], f["x_cgi"]))
    if "x_uncounted" in f:
        add("   with the counters file and monitoring paths: %.3f x without them (goal >= 0.98)" % f["x_uncounted"])
    add("")


def goals_fastcgi(f, add):
    # Judged on SealForm as its units run it, asking the sealer.
    x_cgi, x_floor = f.get("sealer_x_cgi", f["x_cgi"]), f.get("sealer_x_floor", f["x_floor"])
    add("   FastCGI through nginx, asking the sealer: %.1f x SealForm as CGI; goal >= %.0f: %s"
        % (x_cgi, GOAL_FASTCGI_X_CGI, verdict(x_cgi >= GOAL_FASTCGI_X_CGI)))
    add("   FastCGI through nginx, asking the sealer: %.2f x the minimal libfcgi responder; goal >= %.1f: %s"
        % (x_floor, GOAL_FASTCGI_X_FLOOR, verdict(x_floor >= GOAL_FASTCGI_X_FLOOR)))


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
    out += ["%10s  %s" % (n(v), k) for k, v in r["instructions"]["SealForm"]["top"]]
    out += ["```", "", "Most instructions by function (exclusive), SealForm on the %s post:" %
            human(r["large_instructions"]["size"]), "", "```"]
    out += ["%13s  %s" % (n(v), k) for k, v in r["large_instructions"]["top"]]
    out += ["```", "", "By object (exclusive):", "", "```"]
    for name in r["instructions"]:
        objects = sorted(r["instructions"][name]["objects"].items(), key=lambda kv: -kv[1])
        out.append("%-13s %s" % (name, ", ".join("%s %s" % (k, n(v)) for k, v in objects)))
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
    parser.add_argument("--package-build-dir", help="scripts/package's build tree, measured beside it")
    parser.add_argument("--out", required=True, help="where results.md, results.json and the plot go")
    parser.add_argument("--quick", action="store_true", help="tiny sizes and short runs: checks that it works")
    args = parser.parse_args()

    bench = Bench(args)
    try:
        with bench.start_sealer() as bench.sealer:
            bench.build_floors()
            bench.per_request()
            bench.large_posts()
            bench.web_server()
            bench.fastcgi_server()
            bench.confinement()
            bench.hosts()
        bench.report()
    finally:
        shutil.rmtree(bench.work, ignore_errors=True)


if __name__ == "__main__":
    main()
