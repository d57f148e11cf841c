"""Throw-away web servers on free loopback ports, for as long as a with-block
runs: lighttpd serving CGI programs from a folder of their own, nginx
passing requests to FastCGI responders on Unix sockets, and the sealer that
either may ask for hashes."""

import os
import pwd
import socket
import subprocess
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def _start(argv, port):
    """Starts a server; the process once it answers on port, else None."""
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and process.poll() is None:
        if _answers(port):
            return process
        time.sleep(0.05)
    _end(process)
    return None


def _end(process):
    if process and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Sealer:
    """OrvoSealer as its units run it: a listening Unix socket on its standard
    input, the working directory holding ss.txt, the clients allowed by user
    name. library_dir: where the loader finds libOrvoTools.so.1 (a build
    tree's sealer has no run path to it, as the tests run it)."""

    def __init__(self, program, socket_path, workdir, library_dir):
        self.program = program
        self.path = socket_path
        self.workdir = workdir
        self.library_dir = library_dir
        self.process = None

    def __enter__(self):
        with socket.socket(socket.AF_UNIX) as listener:
            if os.path.exists(self.path):
                os.unlink(self.path)
            listener.bind(self.path)
            os.chmod(self.path, 0o600)
            listener.listen(1024)
            env = {"PATH": "/usr/bin:/bin", "LD_LIBRARY_PATH": self.library_dir,
                   "ORVO_SEALER_CLIENTS": pwd.getpwuid(os.getuid()).pw_name}
            self.process = subprocess.Popen([self.program], stdin=listener.fileno(), stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, cwd=self.workdir, env=env)
        return self

    def __exit__(self, *exc):
        _end(self.process)
        self.process = None

    def peak_rss_kib(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            return max(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


class Lighttpd:
    """Serves root/cgi-bin/* as CGI programs on http://127.0.0.1:port/.
    environments: more of a program's CGI environment, {file: {setting: value}}."""

    def __init__(self, root, environments=None):
        self.root = root
        self.environments = environments or {}
        self.port = None
        self.process = None

    def __enter__(self):
        with open(os.path.join(HERE, "lighttpd.conf")) as f:
            template = f.read()
        # The port is free when probed but may be taken before lighttpd binds
        # it (other programs test on this machine too): then try another.
        for _ in range(5):
            self.port = _free_port()
            conf = os.path.join(self.root, "lighttpd.conf")
            with open(conf, "w") as f:
                f.write(template.replace("@PORT@", str(self.port)).replace("@ROOT@", self.root))
                for program, settings in self.environments.items():
                    f.write('$HTTP["url"] == "/cgi-bin/%s" {\n    setenv.add-environment = (%s)\n}\n' % (
                        program, ", ".join('"%s" => "%s"' % kv for kv in settings.items())))
            self.process = subprocess.Popen(["lighttpd", "-D", "-f", conf],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and self.process.poll() is None:
                if _answers(self.port):
                    return self
                time.sleep(0.05)
            self._stop()
        raise RuntimeError("lighttpd did not start; see %s/error.log" % self.root)

    def __exit__(self, *exc):
        self._stop()

    def _stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def url(self, program):
        return "http://127.0.0.1:%d/cgi-bin/%s" % (self.port, program)

    def post(self, program, body):
        request = urllib.request.Request(self.url(program), data=body, headers={
            "Content-Type": "application/x-www-form-urlencoded"})
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, response.read()


class NginxFastCgi:
    """nginx on http://127.0.0.1:port/fcgi/NAME, passing to `processes` FastCGI
    responders of each program, all of one program on one socket, working in
    root/cgi-bin (where ss.txt is). environments: more of a program's
    responders' environment, {name: {setting: value}}, "{i}" in a value
    standing for the responder's number from 1 (an instance's name)."""

    def __init__(self, root, programs, processes, environments=None):
        self.root = root
        self.programs = programs  # {name: path}
        self.environments = environments or {}
        self.processes = processes
        self.port = None
        self.process = None
        self.responders = []
        self.responders_of = {}  # {name: [Popen]}

    def __enter__(self):
        run = os.path.join(self.root, "run")
        os.makedirs(run, exist_ok=True)
        try:
            for name, path in self.programs.items():
                # As spawn-fcgi -F does: one listening socket, handed to each
                # responder as its standard input.
                with socket.socket(socket.AF_UNIX) as listener:
                    socket_path = os.path.join(run, name + ".sock")
                    if os.path.exists(socket_path):
                        os.unlink(socket_path)
                    listener.bind(socket_path)
                    os.chmod(socket_path, 0o600)
                    listener.listen(1024)
                    for i in range(self.processes):
                        more = {k: v.replace("{i}", str(i + 1)) for k, v in self.environments.get(name, {}).items()}
                        self.responders.append(subprocess.Popen(
                            [path], stdin=listener.fileno(), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, cwd=os.path.join(self.root, "cgi-bin"),
                            env=dict(os.environ, **more)))
                        self.responders_of.setdefault(name, []).append(self.responders[-1])
            with open(os.path.join(HERE, "nginx.conf")) as f:
                template = f.read()
            for _ in range(5):
                self.port = _free_port()
                conf = os.path.join(self.root, "nginx.conf")
                with open(conf, "w") as f:
                    f.write(template.replace("@PORT@", str(self.port)).replace("@ROOT@", self.root))
                self.process = _start(["nginx", "-p", self.root, "-e", os.path.join(self.root, "nginx-error.log"),
                                       "-c", conf], self.port)
                if self.process:
                    return self
            raise RuntimeError("nginx did not start; see %s/nginx-error.log" % self.root)
        except BaseException:
            self.__exit__()
            raise

    def __exit__(self, *exc):
        _end(self.process)
        self.process = None
        for responder in self.responders:
            _end(responder)
        self.responders = []

    def url(self, name):
        return "http://127.0.0.1:%d/fcgi/%s" % (self.port, name)

    def peak_rss_kib(self, name):
        """The largest peak resident memory (VmHWM) among the program's responders."""
        peaks = []
        for responder in self.responders_of[name]:
            with open("/proc/%d/status" % responder.pid) as f:
                peaks += [int(line.split()[1]) for line in f if line.startswith("VmHWM:")]
        return max(peaks)

    def post(self, name, body):
        request = urllib.request.Request(self.url(name), data=body, headers={
            "Content-Type": "application/x-www-form-urlencoded"})
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, response.read()
