"""One measured run of a Windows program under the benchmark's Wine, and the
client of ready_watch.exe.

Every program starts the same way: `ip netns exec NAME LOADER EXE`, which
execs into the Wine loader (wine64, or the 32-bit wine, which binfmt_misc
hands to qemu-i386 in the same process where the kernel cannot run i386
code), so the process Python starts is the Windows process. Its start is
the moment before the fork; its end is wait4's return, whose rusage gives
the process's peak resident set (ru_maxrss) and its CPU time (user and
system; the wineserver's share is not in it). Under the emulator both
include the emulator's own (its translated code), for the program and its
reference alike."""

import dataclasses
import os
import select
import signal
import subprocess
import tempfile
import threading
import time

# FILETIME (100 ns units since 1601) of the Unix epoch.
_EPOCH_AS_FILETIME = 116444736000000000
_RUN_TIMEOUT = 120  # seconds natively; a run this long has failed
# Untimed pause before each run, so that the last run's end (its windows
# going, the X server catching up) does not fall into the next one.
_SETTLE_SECONDS = 0.2


@dataclasses.dataclass
class Run:
    seconds: float  # resend: start to end; form: start to ready for input
    peak_kib: int  # peak resident set of the process
    cpu_seconds: float  # user and system time of the whole run


class Runner:
    def __init__(self, wine):
        self._wine = wine
        self._timeout = _RUN_TIMEOUT * wine.arch.time_scale
        # What Wine says on stderr, kept for the message of a failed run.
        self._stderr = tempfile.TemporaryFile()

    def close(self):
        self._stderr.close()

    def _start(self, exe):
        argv = self._wine.namespace.command([self._wine.arch.loader, exe])
        self._stderr.seek(0)
        self._stderr.truncate()
        time.sleep(_SETTLE_SECONDS)
        started_ns = time.time_ns()
        started = time.monotonic_ns()
        process = subprocess.Popen(
            argv, env=self._wine.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=self._stderr,
            start_new_session=True)
        return process, started, started_ns

    def _said(self):
        self._stderr.seek(0)
        text = self._stderr.read().decode(errors="replace").strip()
        return f"; stderr: {text[-2000:]}" if text else ""

    def _reap(self, process, what):
        """Waits for the end: (monotonic ns, peak KiB, CPU seconds). Kills
        the process's group and raises when it runs past the time-out or
        fails."""
        timer = threading.Timer(self._timeout, _kill_group, (process,))
        timer.start()
        try:
            _pid, status, usage = os.wait4(process.pid, 0)
        finally:
            timer.cancel()
        ended = time.monotonic_ns()
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            raise RuntimeError(f"{what} exited with {process.returncode}"
                               f"{self._said()}")
        return ended, usage.ru_maxrss, usage.ru_utime + usage.ru_stime

    def resend(self, exe, server, request):
        """A run that resends the pending request; checks that the server
        received it."""
        before = len(server.requests)
        process, started, _ = self._start(exe)
        ended, peak, cpu = self._reap(process, os.path.basename(exe))
        received = server.wait_requests(before + 1, timeout=10)[before:]
        if len(received) != 1 or f"GET {request} ".encode() not in \
                received[0]:
            raise RuntimeError(f"{os.path.basename(exe)}: the server "
                               f"received {received!r}")
        return Run((ended - started) / 1e9, peak, cpu)

    def form(self, exe, watcher, caption, control):
        """A run that shows the form: the time until it is ready for input;
        the watcher then cancels it."""
        watcher.arm(caption, control)
        process, _started, started_ns = self._start(exe)
        try:
            ready_ns = watcher.wait_ready(self._timeout)
        except BaseException as error:
            _kill_group(process)
            process.wait()
            raise RuntimeError(f"{os.path.basename(exe)}: the form was not "
                               f"ready for input: {error}{self._said()}") \
                from error
        _ended, peak, cpu = self._reap(process, os.path.basename(exe))
        return Run((ready_ns - started_ns) / 1e9, peak, cpu)


def _kill_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Watcher:
    """ready_watch.exe running inside the benchmark's Wine: arm() before a
    form is started, wait_ready() for the moment it is ready."""

    def __init__(self, wine, exe):
        self._process = subprocess.Popen(
            wine.namespace.command([wine.arch.loader, exe]), env=wine.env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, start_new_session=True)
        self._buffer = b""
        self._scale = wine.arch.time_scale
        line = self._line(60 * self._scale)
        if line != "started":
            self.close()
            raise RuntimeError(f"ready_watch did not start: {line!r}")

    def _line(self, timeout):
        deadline = time.monotonic() + timeout
        fd = self._process.stdout.fileno()
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise TimeoutError(f"ready_watch said nothing in {timeout} s")
            chunk = os.read(fd, 4096)
            if not chunk:
                raise RuntimeError("ready_watch has ended")
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line.decode("utf-8", "replace").strip()

    def arm(self, caption, control):
        self._process.stdin.write(f"arm {caption} {control}\n".encode())
        self._process.stdin.flush()
        line = self._line(30 * self._scale)
        if line != "armed":
            raise RuntimeError(f"ready_watch: {line!r}")

    def wait_ready(self, timeout):
        """The system time in ns when the form was ready."""
        line = self._line(timeout)
        parts = line.split()
        if len(parts) != 2 or parts[0] != "ready":
            raise RuntimeError(f"ready_watch: {line}")
        return (int(parts[1]) - _EPOCH_AS_FILETIME) * 100

    def close(self):
        if self._process.poll() is None:
            try:
                self._process.stdin.write(b"quit\n")
                self._process.stdin.close()
                self._process.wait(10)
            except (BrokenPipeError, ValueError, subprocess.TimeoutExpired):
                _kill_group(self._process)
                self._process.wait()
        self._process.stdout.close()
