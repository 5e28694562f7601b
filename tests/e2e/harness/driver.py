"""Client of e2e_driver.exe, the Win32 program that drives windows and reads
state inside the test's prefix. One driver process serves a whole test:
requests go one a line on its stdin, answers come back as JSON lines.

Window handles are plain ints. Every wait takes a timeout in seconds and
raises DriverError when it runs out."""

import json
import os
import select
import subprocess
import time
import urllib.parse

from harness import registry

# Extra time the client allows beyond a command's own wait, natively.
_MARGIN = 15.0
# How long the driver lets one message sent to another program's window
# wait for its answer, natively.
SEND_TIMEOUT_S = 3.0


class DriverError(Exception):
    """A command failed: `code` is the Windows error or status code the
    driver reported (0 if none)."""

    def __init__(self, message, code=0):
        super().__init__(f"{message} (code {code})" if code else message)
        self.code = code


class Driver:
    def __init__(self, argv, env, time_scale=1):
        """argv starts `e2e_driver.exe serve` (inside the test's namespace);
        the deadlines of the driver's sends and of the answers are
        time_scale times the native ones."""
        argv = [*argv, str(int(SEND_TIMEOUT_S * 1000 * time_scale))]
        self._margin = _MARGIN * time_scale
        self._process = subprocess.Popen(
            argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, start_new_session=True)
        self._buffer = b""

    # -- protocol ---------------------------------------------------------

    def call(self, command, *args, timeout=None):
        """Sends one command and returns its answer (a dict without "ok").
        Raises DriverError when the command fails or the driver does not
        answer within timeout (default: the margin) seconds."""
        fields = [command, *(str(a) if not isinstance(a, bytes) else a
                             for a in args)]
        line = "\t".join(urllib.parse.quote(f, safe="") for f in fields)
        try:
            self._process.stdin.write(line.encode("ascii") + b"\n")
            self._process.stdin.flush()
        except (BrokenPipeError, ValueError):
            raise DriverError(f"driver has exited "
                              f"({self._process.poll()})") from None
        answer = json.loads(self._read_line(timeout or self._margin,
                                            command))
        if not answer.pop("ok"):
            raise DriverError(f"{command}: {answer['error']}", answer["code"])
        return answer

    def _read_line(self, timeout, command):
        deadline = time.monotonic() + timeout
        fd = self._process.stdout.fileno()
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            ready = select.select([fd], [], [], max(left, 0))[0]
            if not ready:
                raise DriverError(f"{command}: driver gave no answer in "
                                  f"{timeout:.0f} s")
            chunk = os.read(fd, 65536)
            if not chunk:
                raise DriverError(f"{command}: driver has exited "
                                  f"({self._process.wait()})")
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line.decode("utf-8")

    def close(self):
        if self._process.poll() is None:
            try:
                self._process.stdin.write(b"quit\n")
                self._process.stdin.close()
                self._process.wait(5)
            except (BrokenPipeError, ValueError, subprocess.TimeoutExpired):
                self._process.kill()
                self._process.wait()
        for pipe in (self._process.stdin, self._process.stdout):
            try:
                pipe.close()
            except (BrokenPipeError, ValueError):
                pass

    # -- windows ----------------------------------------------------------

    def ping(self, timeout=60):
        """Answers once the driver runs (the first Wine process of a fresh
        prefix starts Wine's services, which takes a few seconds)."""
        return self.call("ping", timeout=timeout)

    def windows(self, all=False):
        """Top-level windows: dicts with hwnd, caption, class, visible, pid,
        tid, owner, rect. Visible ones only unless all."""
        return self.call("windows", *(["all"] if all else []))["windows"]

    def wait_window(self, caption, timeout=20):
        """The first visible top-level window with exactly that caption."""
        return self.call("wait_window", caption, int(timeout * 1000),
                         timeout=timeout + self._margin)

    def wait_gone(self, hwnd, timeout=20):
        self.call("wait_gone", hwnd, int(timeout * 1000),
                  timeout=timeout + self._margin)

    def dump(self, hwnd):
        """The window (caption, class, style, exstyle, rect, client_rect,
        work_area, screen, focus_id, active, default_id) and its direct
        children in z-order ("controls": id, class, text, visible, enabled,
        style, exstyle, rect, checked, and for combo boxes items and
        selection)."""
        return self.call("dump", hwnd)

    def control(self, hwnd, control_id):
        """One entry of dump(hwnd)["controls"], by id."""
        for control in self.dump(hwnd)["controls"]:
            if control["id"] == control_id:
                return control
        raise DriverError(f"no control {control_id} in window {hwnd}")

    def set_text(self, hwnd, control_id, text):
        """Replaces an edit's text (WM_SETTEXT); returns the text it then
        holds."""
        return self.call("set_text", hwnd, control_id, text)["text"]

    def get_text(self, hwnd, control_id):
        return self.call("get_text", hwnd, control_id)["text"]

    def select(self, hwnd, control_id, text):
        """Selects the combo box item with exactly that text and notifies
        the dialog (CBN_SELCHANGE); returns the item's index."""
        return self.call("select", hwnd, control_id, text)["index"]

    def click(self, hwnd, control_id):
        """Posts a click to a visible, enabled button; returns at once (poll
        for the effect)."""
        self.call("click", hwnd, control_id)

    def command(self, hwnd, control_id, code=0):
        """Posts WM_COMMAND(control_id, code) to the window, as the control
        with that id would send it (BN_CLICKED is 0)."""
        self.call("command", hwnd, control_id, code)

    def key(self, hwnd, vk):
        """Posts a key press (down and up) to the window's focused control."""
        self.call("key", hwnd, vk)

    def post(self, hwnd, message, wparam, lparam=0):
        """Posts any message to the window; returns at once."""
        self.call("post", hwnd, message, wparam, lparam)

    def hit_point(self, hwnd, code):
        """(x, y) on the screen in the middle of the window's area with
        that hit-test code (WM_NCHITTEST: HTCAPTION 2, HTCLOSE 20, ...)."""
        point = self.call("hit_point", hwnd, code)
        return point["x"], point["y"]

    def focus(self, hwnd):
        """The id of the control that has the keyboard focus, or None."""
        return self.call("focus", hwnd)["focus_id"]

    # -- message boxes ----------------------------------------------------

    def msgboxes(self):
        """Visible message boxes: dicts with hwnd, caption, text, buttons
        [{id, text}], owner, pid, tid, has_icon."""
        return self.call("msgboxes")["msgboxes"]

    def wait_msgbox(self, caption, timeout=20):
        return self.call("wait_msgbox", caption, int(timeout * 1000),
                         timeout=timeout + self._margin)

    def icon(self, hwnd, timeout=5):
        """The standard icon a message box shows, by its pixels: "hand",
        "exclamation", "question", "asterisk", "application" or None."""
        return self.call("icon", hwnd, int(timeout * 1000),
                         timeout=timeout + self._margin)

    def icon_resource(self, hwnd, module, icon_id):
        """{"opaque", "differ"}: icon icon_id of the program file module
        against the screen in hwnd's client area (drawn at its size): the
        icon's own pixels, and how many of them the screen shows
        otherwise."""
        return self.call("icon_resource", hwnd, module, icon_id)

    # -- inside another process -------------------------------------------

    def inject(self, pid, dll):
        """Loads the DLL (a path inside the prefix) into process pid and
        waits until LoadLibraryA has returned there."""
        self.call("inject", pid, dll, timeout=20 + _MARGIN)

    # -- watching ---------------------------------------------------------

    def watch_start(self):
        """Starts noting every top-level window that becomes visible."""
        self.call("watch_start")

    def watch_stop(self):
        """Windows seen visible since watch_start: dicts with hwnd, caption,
        class, pid, first_ms."""
        return self.call("watch_stop")["seen"]

    # -- registry (byte-exact, through the ANSI functions) ----------------

    def reg_get(self, key, name):
        """RegValue(type, data) with data exactly as stored (a string's
        terminator shows only if it was written), or None."""
        root, path = registry.split_key(key)
        answer = self.call("reg_get", root, path, name)
        if not answer["found"]:
            return None
        return registry.RegValue(registry.type_name(answer["type"]),
                                 bytes.fromhex(answer["data"]))

    def reg_get_ansi(self, key, name):
        """RegValue(type, data) as RegQueryValueExA returns it, or None."""
        root, path = registry.split_key(key)
        answer = self.call("reg_get", root, path, name)
        if not answer["found"]:
            return None
        return registry.RegValue(registry.type_name(answer["type"]),
                                 bytes.fromhex(answer["ansi"]))

    def reg_set(self, key, name, data, type_="REG_SZ"):
        root, path = registry.split_key(key)
        raw = registry.encode(data, type_)
        self.call("reg_set", root, path, name, registry.type_number(type_),
                  raw.hex())

    def reg_delete(self, key, name):
        """Whether a value was there to delete."""
        root, path = registry.split_key(key)
        return self.call("reg_delete", root, path, name)["deleted"]

    def reg_values(self, key):
        """{name: RegValue} of the key, or None when the key is missing."""
        root, path = registry.split_key(key)
        answer = self.call("reg_values", root, path)
        if not answer["exists"]:
            return None
        return {v["name"]: registry.RegValue(registry.type_name(v["type"]),
                                             bytes.fromhex(v["data"]))
                for v in answer["values"]}

    def reg_delete_key(self, key):
        root, path = registry.split_key(key)
        return self.call("reg_delete_key", root, path)["deleted"]

    # -- system -----------------------------------------------------------

    def version(self):
        """What GetVersionExA and GetVersion give this driver process (it
        started before any later version change)."""
        return self.call("version")

    def error_text(self, code):
        """The system's text for an error code, looked up as a failed
        internet call's text is (WININET.DLL's messages, then the
        system's)."""
        return self.call("error_text", code)["text"]

    def http_get(self, host, port, path, agent, timeout=60):
        """A reference GET through WinINet with the program's documented
        parameters: {"status", "body" (bytes)}."""
        answer = self.call("http_get", host, port, path, agent,
                           timeout=timeout)
        return {"status": answer["status"],
                "body": bytes.fromhex(answer["body"])}
