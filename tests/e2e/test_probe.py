"""The connectivity probe over the real Windows bindings: probe_check runs
the probe exactly as the form does (the program's socket class, the
registry under HKEY_CURRENT_USER, the machine's profile store) against the
build's server name, which the test's namespace maps to 127.0.0.1."""

import time

import pytest

from harness import RegValue
from harness.listeners import full_listener

AUTODIAL_KEY = (r"HKCU\Software\Microsoft\Windows\CurrentVersion"
                r"\Internet Settings")
SHIMMER_KEY = r"HKLM\SOFTWARE\Orvane\Lattiscreen\LS5.ini\LSShimmer"
AUTODIAL_ON = RegValue("REG_DWORD", b"\x01\x00\x00\x00")
AUTODIAL_OFF = RegValue("REG_DWORD", b"\x00\x00\x00\x00")


def run_probe(wine):
    """probe_check's answer, "true" or "false"."""
    result = wine.run(wine.tool("probe_check"), timeout=60)
    context = (f"exit {result.returncode}\nstdout: {result.stdout!r}\n"
               f"stderr: {result.stderr!r}")
    assert result.returncode == 0, context
    return result.stdout.decode("ascii").strip(), context


def settled_connections(server, count, timeout=10):
    """The server's connections once `count` of them have been handled."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done = [c for c in server.connections if c.action]
        if len(done) >= count:
            return done
        time.sleep(0.02)
    return [c for c in server.connections if c.action]


CASES = [
    # INET stored (None: absent), a server listening, the answer
    pytest.param(None, True, "true", id="server listening"),
    pytest.param(None, False, "false", id="nothing listening"),
    pytest.param(None, True, "false", id="name does not resolve",
                 marks=pytest.mark.wine_hosts({"HOST": None})),
    # the setting is read from the machine's profile store and settles it
    pytest.param("L", False, "true", id="INET L, nothing listening"),
    pytest.param("O", True, "false", id="INET O, server listening"),
]


@pytest.mark.parametrize("inet,listening,expected", CASES)
def test_probe_answer_and_autodial_put_back(request, wine, inet, listening,
                                            expected):
    server = request.getfixturevalue("http_server") if listening else None
    wine.reg_set(AUTODIAL_KEY, "EnableAutodial", 1, "REG_DWORD")
    if inet is not None:
        wine.reg_set(SHIMMER_KEY, "INET", inet)

    answer, context = run_probe(wine)

    assert answer == expected, context
    assert wine.reg_get(AUTODIAL_KEY, "EnableAutodial") == AUTODIAL_ON
    if server is not None:
        probed = expected == "true" and inet is None
        connections = settled_connections(server, 1 if probed else 0)
        if probed:
            # One connection, closed by the probe without a byte sent.
            assert [(c.raw, c.closed_by_client) for c in connections] == [
                (b"", True)], connections
        else:
            assert server.connections == [], server.connections


def test_autodial_is_off_while_the_connection_is_tried(wine):
    """A listener whose queue is full holds the probe in its wait for the
    connect notification until the test drains the queue: meanwhile the
    setting reads zero, afterwards one again."""
    wine.reg_set(AUTODIAL_KEY, "EnableAutodial", 1, "REG_DWORD")

    listener, fillers = wine.namespace.run_in(full_listener)
    accepted = []
    try:
        probe = wine.start(wine.tool("probe_check"))
        deadline = time.monotonic() + 30
        during = None
        while time.monotonic() < deadline and probe.poll() is None:
            during = wine.reg_get(AUTODIAL_KEY, "EnableAutodial")
            if during == AUTODIAL_OFF:
                break
        still_waiting = probe.poll() is None
        assert during == AUTODIAL_OFF, (during, probe.stdout, probe.stderr)
        assert still_waiting, (probe.stdout, probe.stderr)

        # Drain the queue until the probe has its answer.
        listener.setblocking(False)
        deadline = time.monotonic() + 60
        while probe.poll() is None and time.monotonic() < deadline:
            try:
                accepted.append(listener.accept()[0])
            except BlockingIOError:
                time.sleep(0.05)
        probe.wait(5)
        result = probe.result()
        assert result.returncode == 0, result
        assert result.stdout.decode("ascii").strip() == "true", result
        assert wine.reg_get(AUTODIAL_KEY, "EnableAutodial") == AUTODIAL_ON
    finally:
        for sock in fillers + accepted + [listener]:
            sock.close()
