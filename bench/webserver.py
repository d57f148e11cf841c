"""A throw-away lighttpd on a free loopback port, serving CGI programs from
a folder of their own, for as long as a with-block runs."""

import os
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


class Lighttpd:
    """Serves root/cgi-bin/* as CGI programs on http://127.0.0.1:port/."""

    def __init__(self, root):
        self.root = root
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
