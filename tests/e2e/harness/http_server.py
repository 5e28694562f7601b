"""The registration server's stand-in: an HTTP server on 127.0.0.1:80 inside
the test's network namespace. It records every connection and the raw bytes
of every request, and answers as the test says: a chosen status, headers and
body, or misbehaving (closing without an answer, resetting, never
answering)."""

import dataclasses
import select
import socket
import struct
import threading
import time

DEFAULT_BODY = b"CODE42$tail"
REASONS = {200: "OK", 204: "No Content", 301: "Moved Permanently",
           302: "Found", 400: "Bad Request", 403: "Forbidden",
           404: "Not Found", 500: "Internal Server Error",
           503: "Service Unavailable"}
BEHAVIOURS = ("answer", "close", "reset", "hang")


@dataclasses.dataclass
class Connection:
    """One accepted connection: the peer, the bytes received before the
    server acted (a request, or b"" when the client sent nothing), what the
    server did, and when it was accepted (time.monotonic())."""

    peer: tuple
    accepted_at: float
    raw: bytes = b""
    action: str = ""
    closed_by_client: bool = False


class HttpServer:
    """start() binds and listens before it returns, so the server is ready
    for any program started afterwards. stop() closes everything."""

    def __init__(self, netns, address="127.0.0.1", port=80):
        self._netns = netns
        self.address = address
        self.port = port
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self.connections = []
        self._live = []  # open connections (those of "hang" stay here)
        self._threads = []
        self._stopping = threading.Event()
        self._listener = None
        self.respond()

    # -- what to answer -------------------------------------------------

    def respond(self, status=200, body=DEFAULT_BODY, headers=None,
                reason=None):
        """Answer every request with this status and body. headers: a list
        of (name, value) sent instead of the default Content-Type and
        Content-Length."""
        if isinstance(body, str):
            body = body.encode("latin-1")
        if headers is None:
            headers = [("Content-Type", "text/plain"),
                       ("Content-Length", str(len(body)))]
        reason = reason if reason is not None else REASONS.get(status, "X")
        head = f"HTTP/1.0 {status} {reason}\r\n" + "".join(
            f"{name}: {value}\r\n" for name, value in headers) + "\r\n"
        self.respond_raw(head.encode("latin-1") + body)

    def respond_raw(self, data):
        """Answer every request with exactly these bytes, then close."""
        with self._lock:
            self._behaviour = "answer"
            self._answer = bytes(data)

    def misbehave(self, how):
        """"close": close without answering; "reset": reset the connection
        (RST) without answering; "hang": keep it open, never answer."""
        if how not in BEHAVIOURS[1:]:
            raise ValueError(f"misbehave: one of {BEHAVIOURS[1:]}")
        with self._lock:
            self._behaviour = how

    # -- what was received ------------------------------------------------

    @property
    def requests(self):
        """The raw bytes of every request received, in order (connections
        that sent nothing are left out)."""
        with self._lock:
            return [c.raw for c in self.connections if c.raw]

    def wait_requests(self, count, timeout=20):
        """Waits until at least count requests have been received and
        handled; returns requests. Raises TimeoutError."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while sum(1 for c in self.connections
                      if c.raw and c.action) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(
                        f"{len(self.requests_locked())} of {count} requests "
                        f"arrived in {timeout} s")
                self._changed.wait(left)
            return self.requests_locked()

    def requests_locked(self):
        return [c.raw for c in self.connections if c.raw]

    # -- running ----------------------------------------------------------

    def start(self):
        def bind():
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((self.address, self.port))
            listener.listen(16)
            return listener

        self._listener = self._netns.run_in(bind)
        thread = threading.Thread(target=self._accept_loop, daemon=True,
                                  name="http accept")
        thread.start()
        self._threads.append(thread)
        return self

    def _accept_loop(self):
        while not self._stopping.is_set():
            ready = select.select([self._listener], [], [], 0.05)[0]
            if not ready:
                continue
            try:
                conn, peer = self._listener.accept()
            except OSError:
                continue
            record = Connection(peer, time.monotonic())
            with self._lock:
                self.connections.append(record)
            thread = threading.Thread(target=self._handle,
                                      args=(conn, record), daemon=True,
                                      name="http connection")
            thread.start()
            self._threads.append(thread)

    def _read_request(self, conn, record):
        conn.settimeout(10)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    record.closed_by_client = True
                    break
                data += chunk
        except OSError:
            pass
        return data

    def _handle(self, conn, record):
        with self._lock:
            self._live.append(conn)
        data = self._read_request(conn, record)
        with self._changed:
            behaviour, answer = self._behaviour, self._answer
            if not data:
                behaviour = "nothing received"
            record.raw = data
            record.action = behaviour
            self._changed.notify_all()
        try:
            if behaviour == "answer":
                conn.sendall(answer)
                conn.shutdown(socket.SHUT_WR)
                # Let the client read everything before the socket goes.
                conn.settimeout(5)
                while conn.recv(4096):
                    pass
            elif behaviour == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                struct.pack("ii", 1, 0))
        except OSError:
            pass
        if behaviour != "hang":
            with self._lock:
                self._live.remove(conn)
            conn.close()

    def stop(self):
        self._stopping.set()
        with self._lock:
            for conn in self._live:  # wakes handlers waiting in recv
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for thread in self._threads:
            thread.join(15)
        if self._listener is not None:
            self._listener.close()
        with self._lock:
            for conn in self._live:
                conn.close()
            self._live.clear()
