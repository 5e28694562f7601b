"""An X display for the program's windows: the caller's own when it can be
reached, otherwise a private Xvfb that picks a free display number itself
(-displayfd), so that runs side by side never collide."""

import ctypes
import os
import re
import select
import signal
import socket
import subprocess
import time


def _local_display_usable(display):
    match = re.fullmatch(r"(?:unix)?:(\d+)(?:\.\d+)?", display or "")
    if not match:
        return False
    path = f"/tmp/.X11-unix/X{match.group(1)}"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        probe.settimeout(2)
        try:
            probe.connect(path)
        except OSError:
            return False
    return True


def _end_with_parent():
    # In the child before exec: SIGTERM when the test run dies, however it
    # dies (PR_SET_PDEATHSIG).
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)


class Display:
    """The display tests run on: `name` is the DISPLAY value. Call close() to
    end a private Xvfb."""

    def __init__(self, name, process=None):
        self.name = name
        self._process = process

    @property
    def private(self):
        return self._process is not None

    @classmethod
    def open(cls, width=1024, height=768, timeout=20):
        """$DISPLAY when it is a local display that accepts connections,
        else a new Xvfb of width x height at 24 bits (the depth the pixel
        comparisons expect)."""
        if _local_display_usable(os.environ.get("DISPLAY")):
            return cls(os.environ["DISPLAY"])
        read_fd, write_fd = os.pipe()
        try:
            process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                 f"{width}x{height}x24", "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_fd,), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                start_new_session=True, preexec_fn=_end_with_parent)
        finally:
            os.close(write_fd)
        try:
            number = b""
            deadline = time.monotonic() + timeout
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                ready, _, _ = select.select([read_fd], [], [], max(left, 0))
                chunk = os.read(read_fd, 64) if ready else b""
                if not chunk:
                    process.kill()
                    err = process.communicate()[1].decode(errors="replace")
                    raise RuntimeError(f"Xvfb did not start: {err.strip()}")
                number += chunk
        finally:
            os.close(read_fd)
        return cls(f":{int(number)}", process)

    def close(self):
        if self._process is not None:
            self._process.terminate()
            try:
                self._process.wait(10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            self._process.stderr.close()
            self._process = None
