"""Wine processes started by a test: stdout on a pipe, stderr on a pseudo
terminal. Wine's Beep writes "\\a" to stderr only when stderr is a terminal,
so the terminal is how a test hears beeps."""

import dataclasses
import os
import subprocess
import threading
import time
import tty


@dataclasses.dataclass
class RunResult:
    """A finished process: exit status, output and the beeps it made."""

    returncode: int
    stdout: bytes
    stderr: bytes
    beeps: int
    beep_times: list  # time.monotonic() of each beep


class WineProcess:
    """A running program. wait() returns its exit status; kill() ends it.
    `beeps` counts the beeps so far, `beep_times` holds when each was
    heard (time.monotonic())."""

    def __init__(self, argv, env, description):
        self.description = description
        master, slave = os.openpty()
        tty.setraw(slave)  # bytes pass as written: no "\r\n" rewriting
        try:
            self._popen = subprocess.Popen(
                argv, env=env, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=slave, start_new_session=True)
        except BaseException:
            os.close(master)
            raise
        finally:
            os.close(slave)
        self.pid = self._popen.pid
        self._stdout = bytearray()
        self._stderr = bytearray()
        self.beep_times = []
        self._lock = threading.Lock()
        self._readers = [
            threading.Thread(target=self._read_terminal, args=(master,),
                             daemon=True),
            threading.Thread(target=self._read_pipe,
                             args=(self._popen.stdout,), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read_terminal(self, master):
        try:
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO: every writer has closed the terminal
                    break
                if not chunk:
                    break
                now = time.monotonic()
                with self._lock:
                    self._stderr += chunk
                    self.beep_times += [now] * chunk.count(b"\a")
        finally:
            os.close(master)

    def _read_pipe(self, pipe):
        with pipe:
            for chunk in iter(lambda: pipe.read1(4096), b""):
                with self._lock:
                    self._stdout += chunk

    @property
    def beeps(self):
        with self._lock:
            return len(self.beep_times)

    @property
    def stdout(self):
        with self._lock:
            return bytes(self._stdout)

    @property
    def stderr(self):
        with self._lock:
            return bytes(self._stderr)

    @property
    def returncode(self):
        return self._popen.returncode

    def poll(self):
        """The exit status, or None while it runs."""
        return self._popen.poll()

    def wait(self, timeout=30):
        """Waits for the end and for all of its output; raises
        subprocess.TimeoutExpired if it is still running after timeout s."""
        code = self._popen.wait(timeout)
        # What the process wrote is in the pipe and terminal buffers by now;
        # the readers end at once unless a child (a Wine service it started)
        # keeps them open, so they get a short time only.
        deadline = time.monotonic() + 0.5
        for reader in self._readers:
            reader.join(max(0, deadline - time.monotonic()))
        return code

    def kill(self):
        if self._popen.poll() is None:
            self._popen.kill()
            self._popen.wait()

    def result(self):
        """A RunResult of the finished process."""
        with self._lock:
            return RunResult(self._popen.returncode, bytes(self._stdout),
                             bytes(self._stderr), len(self.beep_times),
                             list(self.beep_times))

    def __repr__(self):
        return f"<WineProcess {self.description} pid={self.pid}>"
