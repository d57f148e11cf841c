#!/usr/bin/env python3
"""orvokit-install-secret at a terminal, as a merchant types the secret: a
pseudo-terminal whose session leader does a shell's job control (the program
in a process group of its own, in the terminal's foreground), so that Ctrl-C
and Ctrl-Z reach it as they do from a shell, and so that a stop really stops
it (the kernel ignores Ctrl-Z in a group that no shell controls). Whatever
ends or stops the program at the hidden prompt, the terminal must echo again
afterwards; when it goes on after Ctrl-Z, echo is off again for the rest of
the secret.

    hidden_prompt.py PROGRAM
"""

import grp
import os
import resource
import select
import signal
import sys
import tempfile
import termios
import threading
import time

PROGRAM = sys.argv[1]
PROMPT = b"New secret (32 characters, not shown): "
SECRET = b"Hidden-Prompt-Secret-0123456789a"
TYPED = b"Typed-Before"
DEADLINE = 10  # seconds for each step
# The race between a SIGCONT (each fg) and the program's way out is a window
# of a few instructions: run it this many times, each run bounded by DEADLINE.
RACE_RUNS = 200


def echoes(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


class Session:
    """The program on a new pseudo-terminal. Its controller reports each
    change of the program's state on a pipe: "stopped N", "continued",
    "exited N" or "signaled N"."""

    def __init__(self, folder, job_control=True):
        os.chmod(folder, 0o750)  # the secret's group may enter it
        self.master, self.slave = os.openpty()
        self.output = b""
        events_read, events_write = os.pipe()
        pids_read, pids_write = os.pipe()
        controller = os.fork()
        if controller == 0:
            try:
                os.close(events_read)
                os.close(pids_read)
                self._control(folder, events_write, pids_write, job_control)
            finally:
                os._exit(0)
        os.close(events_write)
        os.close(pids_write)
        self.controller = controller
        self.events = os.fdopen(events_read, "r")
        self.pid = int(os.read(pids_read, 32).decode())
        os.close(pids_read)

    def _control(self, folder, events, pids, job_control):
        os.setsid()
        os.close(self.master)
        import fcntl
        fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
        # The controller is in the background once the program has the terminal.
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        child = os.fork()
        if child == 0:
            if job_control:
                os.setpgid(0, 0)
                os.tcsetpgrp(self.slave, os.getpid())
            signal.signal(signal.SIGTTOU, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # Ctrl-\ dumps no core here
            for fd in (0, 1, 2):
                os.dup2(self.slave, fd)
            os.close(self.slave)
            group = grp.getgrgid(os.getegid()).gr_name
            os.execv(PROGRAM, [PROGRAM, "-g", group, folder])
        if job_control:
            try:
                os.setpgid(child, child)
            except OSError:
                pass  # the child has made its group, and perhaps exec'd already
            os.tcsetpgrp(self.slave, child)
        else:
            # The program stays in the session leader's group, which no shell
            # controls: the kernel drops a stop for it.
            signal.signal(signal.SIGTSTP, signal.SIG_IGN)
        os.write(pids, str(child).encode())
        while True:
            _, status = os.waitpid(child, os.WUNTRACED | os.WCONTINUED)
            if os.WIFSTOPPED(status):
                event = "stopped %d" % os.WSTOPSIG(status)
            elif os.WIFCONTINUED(status):
                event = "continued"
            elif os.WIFSIGNALED(status):
                event = "signaled %d" % os.WTERMSIG(status)
            else:
                event = "exited %d" % os.WEXITSTATUS(status)
            os.write(events, (event + "\n").encode())
            if not event.startswith(("stopped", "continued")):
                return

    def read_until(self, wanted):
        end = time.monotonic() + DEADLINE
        while wanted not in self.output:
            ready, _, _ = select.select([self.master], [], [], max(0, end - time.monotonic()))
            if not ready:
                raise AssertionError("no %r on the terminal; it shows %r" % (wanted, self.output))
            try:
                self.output += os.read(self.master, 4096)
            except OSError:
                raise AssertionError("the terminal closed before %r; it showed %r" % (wanted, self.output))

    def event(self):
        ready, _, _ = select.select([self.events], [], [], DEADLINE)
        if not ready:
            raise AssertionError("the program neither ended nor stopped")
        return self.events.readline().strip()

    def type(self, data):
        os.write(self.master, data)

    def wait_for_echo(self, wanted):
        end = time.monotonic() + DEADLINE
        while echoes(self.slave) != wanted:
            if time.monotonic() > end:
                raise AssertionError("echo stays %s" % ("off" if wanted else "on"))
            time.sleep(0.01)

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.controller, 0)
        self.events.close()
        # Whatever the program left on the terminal is read before it goes.
        while select.select([self.master], [], [], 0.1)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.output += chunk
        os.close(self.master)
        os.close(self.slave)


def at_the_prompt(folder, job_control=True):
    session = Session(folder, job_control)
    session.read_until(PROMPT)
    assert not echoes(session.slave), "echo is on at the hidden prompt"
    session.type(TYPED)  # part of a secret, typed before the signal
    # The terminal takes typed bytes in a moment of its own: a signal sent
    # before that would find them still to echo, as no person types.
    time.sleep(0.3)
    return session


def ended_by(name, send, signal_number):
    with tempfile.TemporaryDirectory() as folder:
        session = at_the_prompt(folder)
        try:
            send(session)
            event = session.event()
            assert event == "signaled %d" % signal_number, "%s: the program %s" % (name, event)
            assert echoes(session.slave), "%s: the terminal is left without echo" % name
        finally:
            session.close()
        assert TYPED not in session.output, "%s: the typed secret showed: %r" % (name, session.output)
        assert os.listdir(folder) == [], "%s: the folder holds %s" % (name, os.listdir(folder))


def stopped_and_continued():
    with tempfile.TemporaryDirectory() as folder:
        session = at_the_prompt(folder)
        try:
            session.type(b"\x1a")  # Ctrl-Z
            event = session.event()
            assert event == "stopped %d" % signal.SIGTSTP, "Ctrl-Z: the program %s" % event
            assert echoes(session.slave), "Ctrl-Z: the terminal is left without echo while the program is stopped"
            os.kill(session.pid, signal.SIGCONT)  # fg
            assert session.event() == "continued"
            session.wait_for_echo(False)
            # The terminal dropped what was typed before Ctrl-Z, as it does
            # at every Ctrl-C, Ctrl-\ and Ctrl-Z: the whole secret again,
            # which it must not show either.
            session.type(SECRET + b"\n")
            event = session.event()
            assert event == "exited 0", "after Ctrl-Z and fg, the program %s; the terminal shows %r" % (
                event, session.output)
            assert echoes(session.slave), "the terminal is left without echo after the secret"
        finally:
            session.close()
        assert SECRET not in session.output, "the secret showed: %r" % session.output
        with open(os.path.join(folder, "ss.txt"), "rb") as installed:
            assert installed.read() == SECRET, "not the secret typed after fg"


def not_stopped():
    """Ctrl-Z where no shell controls the program (a plain setsid, say): the
    kernel drops the stop, the program reads on, and must not echo."""
    with tempfile.TemporaryDirectory() as folder:
        session = at_the_prompt(folder, job_control=False)
        try:
            session.type(b"\x1a")
            time.sleep(0.3)
            assert not echoes(session.slave), "Ctrl-Z with no shell: echo is on while the secret is typed"
            session.type(SECRET + b"\n")
            event = session.event()
            assert event == "exited 0", "Ctrl-Z with no shell: the program %s; the terminal shows %r" % (
                event, session.output)
            assert echoes(session.slave), "the terminal is left without echo after the secret"
        finally:
            session.close()
        assert SECRET not in session.output, "the secret showed: %r" % session.output


def continued_as_it_ends():
    """SIGCONT arriving again and again while the program puts the terminal
    back and leaves: its handler turns echo off, so it must be gone (and the
    signal held) before the terminal is set back, or the terminal stays
    silent after the program."""
    silent = 0
    with tempfile.TemporaryDirectory() as folder:
        for _ in range(RACE_RUNS):
            session = Session(folder)
            stop = threading.Event()

            def flood():
                while not stop.is_set():
                    try:
                        os.kill(session.pid, signal.SIGCONT)
                    except ProcessLookupError:
                        return

            flooder = threading.Thread(target=flood)
            try:
                session.read_until(PROMPT)
                flooder.start()
                session.type(SECRET + b"\n")
                event = session.event()
                assert event == "exited 0", "with SIGCONT arriving, the program %s; the terminal shows %r" % (
                    event, session.output)
                if not echoes(session.slave):
                    silent += 1
            finally:
                stop.set()
                if flooder.is_alive():
                    flooder.join()
                session.close()
            assert SECRET not in session.output, "the secret showed: %r" % session.output
    assert silent == 0, "SIGCONT as the program ends: %d of %d runs left the terminal without echo" % (
        silent, RACE_RUNS)


def main():
    cases = [
        ("Ctrl-C", lambda s: s.type(b"\x03"), signal.SIGINT),
        ("Ctrl-\\", lambda s: s.type(b"\x1c"), signal.SIGQUIT),
        ("SIGTERM", lambda s: os.kill(s.pid, signal.SIGTERM), signal.SIGTERM),
        ("SIGHUP", lambda s: os.kill(s.pid, signal.SIGHUP), signal.SIGHUP),
    ]
    failures = 0
    for name, send, number in cases:
        try:
            ended_by(name, send, number)
            print("ok: %s at the prompt ends the program, and the terminal echoes again" % name)
        except AssertionError as error:
            failures += 1
            print("FAILED: %s" % error)
    try:
        stopped_and_continued()
        print("ok: Ctrl-Z at the prompt stops the program with echo on; fg turns it off again for the rest")
    except AssertionError as error:
        failures += 1
        print("FAILED: %s" % error)
    try:
        not_stopped()
        print("ok: Ctrl-Z that stops nothing leaves echo off for the rest")
    except AssertionError as error:
        failures += 1
        print("FAILED: %s" % error)
    # AddressSanitizer's or qemu-user's own handling of each signal makes the
    # flood of SIGCONT a livelock (the program runs and never reaches its
    # end); the race is the real program's, so the native release build runs it.
    if os.environ.get("ORVO_NO_SIGNAL_FLOOD") == "1":
        print("skipped under the sanitizers or emulation: SIGCONT as the program ends")
    else:
        try:
            continued_as_it_ends()
            print("ok: SIGCONT as the program ends never leaves the terminal silent (%d runs)" % RACE_RUNS)
        except AssertionError as error:
            failures += 1
            print("FAILED: %s" % error)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
