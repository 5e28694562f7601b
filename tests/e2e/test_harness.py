"""Checks of the harness itself, against the real Wine: what other tests
rely on (byte-exact registry access, the namespace's name mapping, the
loopback server's behaviours, the Windows version switch)."""

import json

import pytest

from harness import DriverError
from harness.tandrel import USER_AGENT

KEY = r"HKLM\SOFTWARE\TandrelHarnessCheck"


def test_registry_values_round_trip_byte_exact(wine):
    cases = [  # (name, data given, type, stored (type, bytes))
        ("text", "abc", "REG_SZ", ("REG_SZ", b"abc\0")),
        ("empty", "", "REG_SZ", ("REG_SZ", b"\0")),
        ("unterminated", b"abc", "REG_SZ", ("REG_SZ", b"abc")),
        ("high bytes", "caf\u00e9", "REG_SZ", ("REG_SZ", b"caf\xe9\0")),
        ("number", 0x01020304, "REG_DWORD", ("REG_DWORD", b"\4\3\2\1")),
        ("blob", b"\0\1\2", "REG_BINARY", ("REG_BINARY", b"\0\1\2")),
    ]
    for name, data, type_, _ in cases:
        wine.reg_set(KEY, name, data, type_)
    for name, _, _, stored in cases:
        assert wine.reg_get(KEY, name) == stored, name
    assert set(wine.reg_values(KEY)) == {c[0] for c in cases}
    assert wine.reg_delete(KEY, "text") is True
    assert wine.reg_delete(KEY, "text") is False
    assert wine.reg_get(KEY, "text") is None
    assert wine.reg_values(KEY + r"\Missing") is None



def test_server_name_resolves_to_the_loopback_server(wine, http_server):
    answer = wine.driver.http_get(wine.host, 80, "/check?x=1", USER_AGENT)
    assert answer == {"status": 200, "body": b"CODE42$tail"}
    assert http_server.requests[0].startswith(b"GET /check?x=1 HTTP/1.0\r\n"), \
        http_server.requests


@pytest.mark.parametrize("behaviour", ["close", "reset"])
def test_misbehaving_server_gives_no_answer(wine, http_server, behaviour):
    http_server.misbehave(behaviour)
    try:
        answer = wine.driver.http_get(wine.host, 80, "/", USER_AGENT)
    except DriverError as failure:
        answer = failure
    # Wine's WinINet takes a connection closed before any answer for an
    # empty answer with no status; a reset fails the send (12030) or, when
    # it comes first, reads the same as a close.
    assert str(answer) in ("{'status': 0, 'body': b''}",
                           "http_get: HttpSendRequestA (code 12030)")
    assert [(c.action, c.raw[:6]) for c in http_server.connections] == \
        [(behaviour, b"GET / ")]


def test_nothing_listening_refuses_the_connection(wine):
    with pytest.raises(DriverError) as failure:
        wine.driver.http_get(wine.host, 80, "/", USER_AGENT)
    assert failure.value.code == 12029, failure.value  # CANNOT_CONNECT


@pytest.mark.wine_hosts({"HOST": None})
def test_unmapped_server_name_does_not_resolve(wine):
    with pytest.raises(DriverError) as failure:
        wine.driver.http_get(wine.host, 80, "/", USER_AGENT)
    assert failure.value.code == 12007, failure.value  # NAME_NOT_RESOLVED


def test_windows_version_applies_to_later_processes(wine):
    expected = {  # version: (platform id, major, minor)
        "win95": (1, 4, 0),
        "win98": (1, 4, 10),
        "winme": (1, 4, 90),
        "nt351": (2, 3, 51),
        "nt40": (2, 4, 0),
        "win2k": (2, 5, 0),
        "winxp": (2, 5, 1),
        "win10": (2, 6, 2),  # no manifest: capped at 6.2
    }
    seen = {}
    for version in expected:
        wine.set_windows_version(version)
        result = wine.run(wine.build.driver, ["version"])
        info = json.loads(result.stdout)
        seen[version] = (info["platform"], info["major"], info["minor"])
    assert seen == expected
