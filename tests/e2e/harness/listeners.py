"""Listeners that misbehave at the TCP level."""

import socket


def full_listener(port=80):
    """A listener on 127.0.0.1:port whose queue is full: a new connection
    attempt waits (its SYN is dropped) until the queue drains or the
    listener goes. Call it inside a namespace (NetNamespace.run_in).
    Returns (listener, fillers); the caller closes them all."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(0)
    fillers = []
    for _ in range(3):  # one queued, the others' handshakes held back
        filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        filler.setblocking(False)
        try:
            filler.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(filler)
    return listener, fillers
