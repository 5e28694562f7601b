"""Odd registry values, end to end: the real program under Wine reading
values of the wrong type, of every size around its buffers, and without a
terminator.

The reads do not look at the type: a value reads as its bytes up to the
first NUL. "INET", "Path" and "Path2" are read into 255 bytes: a text of up
to 254 characters reads whole, anything longer (or 255 bytes without a
NUL) reads as the default, and so does an empty text. The pending request
("Registered3") is read whole, however long, and sent as it is.
"EnableAutodial" is read into four bytes: a longer value is left alone, a
shorter non-zero one is put back exactly as it was. Nothing the program
only reads is ever written.

Each case shows how the program read the value by what it did: which way
the run went, what the server received (the request line, "uname" and
"reg", a probe connection or none) and what the registry holds afterwards.
One Wine serves the whole module (each case clears the settings first),
since every Wine start costs seconds."""

import re
import time

import pytest

from harness import RegValue
from harness.listeners import full_listener
from harness.tandrel import (APP_NAME, FORM_CAPTION, ID_CANCEL, ID_EMAIL,
                             ID_FIRST_NAME, ID_LAST_NAME, ID_OK,
                             INSTALLED_KEY, PENDING, RESULT, SETTINGS_KEY,
                             SHIMMER_KEY, open_form)

RUN_S = 30
AUTODIAL_KEY = (r"HKCU\Software\Microsoft\Windows\CurrentVersion"
                r"\Internet Settings")
AUTODIAL = "EnableAutodial"
OFFLINE = "You MUST be connected to the Internet to send this information"
ANSWER = b"OK$tail"  # the server's answer to every request
RESULT_STORED = RegValue("REG_SZ", b"OK\0")


@pytest.fixture
def wine(module_wine):
    """The module's Wine with no settings, no automatic-dialling value and
    no program running (the harness's http_server fixture serves it)."""
    module_wine.reg_delete_key(SETTINGS_KEY)
    module_wine.reg_delete(AUTODIAL_KEY, AUTODIAL)
    yield module_wine
    module_wine.kill_programs()


def values_of(wine):
    """Every value under the program's settings and the automatic-dialling
    value: {(section, name): RegValue}."""
    found = {}
    for section in ("LSShimmer", "INSTALLED"):
        for name, value in (wine.reg_values(
                SETTINGS_KEY + "\\" + section) or {}).items():
            found[(section, name)] = value
    autodial = wine.reg_get(AUTODIAL_KEY, AUTODIAL)
    if autodial is not None:
        found[("autodial", AUTODIAL)] = autodial
    return found


def wait_handled(server, count, timeout=10):
    """The server's connections once `count` of them have been handled."""
    deadline = time.monotonic() + timeout
    while sum(1 for c in server.connections if c.action) < count:
        assert time.monotonic() < deadline, server.connections
        time.sleep(0.02)
    return server.connections


def request_head(raw):
    """What came before the Host header: "GET <object> HTTP/1.0"."""
    return raw.split(b"\r\nHost: ", 1)[0]


# -- the pending request ----------------------------------------------------

def sz(text):
    return ("REG_SZ", text.encode("latin-1") + b"\0")


def request_of(size, terminated=True):
    """A pending request of exactly `size` bytes of data."""
    chars = size - 1 if terminated else size
    text = ("/ls/lsreg.asp?fname=" + "a" * size)[:chars]
    return ("REG_SZ", text.encode("ascii") + (b"\0" if terminated else b""))


FORM = None  # the run shows the form: no pending request was read

PENDING_CASES = [
    # (id, stored (type, data), the object WinINet sends or FORM)
    ("REG_DWORD", ("REG_DWORD", b"/A\0\0"), b"/A"),
    ("REG_DWORD 1", ("REG_DWORD", b"\1\0\0\0"), b"/%01"),
    ("REG_BINARY", ("REG_BINARY", b"/ls/bin?x=1"), b"/ls/bin?x=1"),
    ("REG_EXPAND_SZ", ("REG_EXPAND_SZ", b"/ls/%SystemRoot%?x=1\0"),
     b"/ls/%SystemRoot%?x=1"),  # not expanded
    ("REG_MULTI_SZ", ("REG_MULTI_SZ", b"/ls/a?x=1\0/ls/b?x=2\0\0"),
     b"/ls/a?x=1"),
    ("0 bytes", ("REG_SZ", b""), FORM),
    ("1 byte", ("REG_SZ", b"\0"), FORM),
    ("1 byte, no terminator", ("REG_SZ", b"/"), b"/"),
    *[(f"{size} bytes", request_of(size), request_of(size)[1][:-1])
      for size in (254, 255, 256, 1023, 1024, 1025, 4096, 100_000)],
    *[(f"{size} bytes, no terminator", request_of(size, False),
       request_of(size, False)[1]) for size in (1024, 4096, 100_000)],
    ("text after a NUL", ("REG_SZ", b"/ls/a?x=1\0/ls/b?x=2\0"), b"/ls/a?x=1"),
    # Odd bytes: the program writes every byte outside printable ASCII as
    # %XX, so no line break reaches the request line; WinINet adds a
    # leading "/" and sends the rest as it is.
    ("space", sz("/ls/lsreg.asp?a=b c"), b"/ls/lsreg.asp?a=b%20c"),
    ("CR LF", sz("/ls/lsreg.asp?a=1\r\nX-Added: 1"),
     b"/ls/lsreg.asp?a=1%0D%0AX-Added:%201"),
    ("LF", sz("/ls/lsreg.asp?a=1\nX-Added: 1"),
     b"/ls/lsreg.asp?a=1%0AX-Added:%201"),
    ("tab", sz("/ls/lsreg.asp?a=1\tb"), b"/ls/lsreg.asp?a=1%09b"),
    ("blanks at the end", sz("/ls/lsreg.asp?a=1 \t"),
     b"/ls/lsreg.asp?a=1%20%09"),
    ("control bytes", sz("/ls/lsreg.asp?a=\x01\x1b\x7f"),
     b"/ls/lsreg.asp?a=%01%1B%7F"),
    ("bytes above 127", sz("/ls/lsreg.asp?a=\xe9\x80\xff"),
     b"/ls/lsreg.asp?a=%E9%80%FF"),
    ("# and bad %", sz("/ls/%zz%?a=%#frag"), b"/ls/%zz%?a=%#frag"),
    ("no leading /", sz("ls/lsreg.asp?a=1"), b"/ls/lsreg.asp?a=1"),
    # Sent to the registration server as a path, never to that host.
    ("absolute URL", sz("http://127.0.0.2/ls/lsreg.asp?a=1"),
     b"/http://127.0.0.2/ls/lsreg.asp?a=1"),
]


@pytest.mark.parametrize("value, sent", [pytest.param(v, s, id=i)
                                         for i, v, s in PENDING_CASES])
def test_pending_request_of_any_type_and_size(wine, http_server, value,
                                              sent):
    http_server.respond(200, ANSWER)
    wine.reg_set(SHIMMER_KEY, PENDING, value[1], value[0])
    stored = RegValue(*value)
    if sent is FORM:
        process, form = open_form(wine)
        wine.driver.click(form, ID_CANCEL)
        process.wait(RUN_S)
        assert http_server.connections == []
        assert values_of(wine) == {("LSShimmer", PENDING): stored}
        return

    wine.driver.watch_start()
    run = wine.run(wine.tandrel, timeout=RUN_S)
    seen = wine.driver.watch_stop()
    assert (run.returncode, run.beeps, seen) == (0, 0, []), (run, seen)
    requests = http_server.requests
    assert [request_head(r) for r in requests] == \
        [b"GET " + sent + b" HTTP/1.0"], [r[:300] for r in requests]
    # Read, never written: type and bytes as they were.
    assert values_of(wine) == {("LSShimmer", PENDING): stored,
                               ("LSShimmer", RESULT): RESULT_STORED}


# -- the values the form reads ---------------------------------------------

def open_filled_form(wine):
    """Opens the form and fills in the required fields; returns (process,
    form)."""
    process, form = open_form(wine)
    for control, text in ((ID_FIRST_NAME, "Ann"), (ID_LAST_NAME, "Lee"),
                          (ID_EMAIL, "ann@example.invalid")):
        assert wine.driver.set_text(form, control, text) == text
    return process, form


def sized(first, fill, size, terminated=True):
    """REG_SZ data of exactly `size` bytes: `first`, then `fill` repeated,
    then the terminator when asked for (and there is room)."""
    if size == 0:
        return ("REG_SZ", b"")
    chars = size - 1 if terminated else size
    text = (first + fill * size)[:chars].encode("ascii")
    return ("REG_SZ", text + (b"\0" if terminated else b""))


def size_row(size, terminated=True):
    """All four values `size` bytes long. The three profile values fit
    when they hold at most 254 characters; a longer or empty one reads as
    the default (INET's "0" lets the probe run). Automatic dialling holds
    `size` bytes of 1: up to four are switched off and put back, more
    cannot be read and are left alone."""
    chars = size - 1 if terminated else size
    fits = 0 < chars <= 254
    name = f"{size} bytes" + ("" if terminated else ", no terminator")
    return (name,
            {"INET": sized("L", "x", size, terminated),
             "Path": sized("P", "p", size, terminated),
             "Path2": sized("Q", "q", size, terminated),
             AUTODIAL: ("REG_BINARY", b"\1" * size)},
            not fits,
            ("P" + "p" * (chars - 1)) if fits else "Unregistered",
            ("Q" + "q" * (chars - 1)) if fits else "0")


FORM_CASES = [
    # (id, stored {name: (type, data)}, whether the probe ran, uname, reg
    # as the request carries them). INET starting with "L" skips the probe.
    ("REG_DWORD",
     {"INET": ("REG_DWORD", b"\1\0\0\0"),  # "\x01": the probe runs
      "Path": ("REG_DWORD", b"ABCD"),  # four bytes, no NUL: "ABCD"
      "Path2": ("REG_DWORD", b"\7\0\0\0"),
      AUTODIAL: ("REG_DWORD", b"\1\0\0\0")},
     True, "ABCD", "%07"),
    ("REG_DWORD reading as L and as empty",
     {"INET": ("REG_DWORD", b"L\0\0\0"),
      "Path": ("REG_DWORD", b"\0\0\0\0"),  # empty: the default
      "Path2": ("REG_DWORD", b"32\0\0"),
      AUTODIAL: ("REG_DWORD", b"\0\1\0\0")},
     False, "Unregistered", "32"),
    ("REG_BINARY",
     {"INET": ("REG_BINARY", b"\0L"),  # empty: the default, the probe
      "Path": ("REG_BINARY", b"\1\xff bin"),
      "Path2": ("REG_BINARY", b""),
      AUTODIAL: ("REG_BINARY", b"\1\2\3\4")},
     True, "%01%FF%20bin", "0"),
    ("REG_EXPAND_SZ",
     {"INET": ("REG_EXPAND_SZ", b"%L%\0"),
      "Path": ("REG_EXPAND_SZ", b"%SystemRoot%\\x\0"),  # not expanded
      "Path2": ("REG_EXPAND_SZ", b"%TEMP%\0"),
      AUTODIAL: ("REG_EXPAND_SZ", b"1\0")},
     True, "%25SystemRoot%25%5Cx", "%25TEMP%25"),
    ("REG_MULTI_SZ",
     {"INET": ("REG_MULTI_SZ", b"l\0L\0\0"),  # "l" is not "L"
      "Path": ("REG_MULTI_SZ", b"first\0second\0\0"),
      "Path2": ("REG_MULTI_SZ", b"\0second\0\0"),
      AUTODIAL: ("REG_MULTI_SZ", b"1\0\0")},
     True, "first", "0"),
    *[size_row(size) for size in (0, 1, 2, 4, 5, 254, 255, 256, 1023, 1024,
                                  4096, 100_000)],
    *[size_row(size, terminated=False) for size in (1, 254, 255, 256)],
]

UNAME_REG = re.compile(rb"&uname=([^&]*)&reg=([^&]*)&")


@pytest.mark.parametrize("values, probed, uname, reg",
                         [pytest.param(*row[1:], id=row[0])
                          for row in FORM_CASES])
def test_values_the_form_reads_of_any_type_and_size(wine, http_server,
                                                    values, probed, uname,
                                                    reg):
    http_server.respond(200, ANSWER)
    keys = {"INET": SHIMMER_KEY, "Path": INSTALLED_KEY,
            "Path2": INSTALLED_KEY, AUTODIAL: AUTODIAL_KEY}
    for name, (type_, data) in values.items():
        wine.reg_set(keys[name], name, data, type_)
    before = values_of(wine)

    process, form = open_filled_form(wine)
    wine.driver.click(form, ID_OK)
    wine.driver.wait_gone(form, RUN_S)
    process.wait(RUN_S)

    connections = wait_handled(http_server, 2 if probed else 1)
    expected = [True, False] if probed else [False]  # the probe's is empty
    assert [c.raw == b"" for c in connections] == expected, connections
    assert process.beeps == 0
    (sent,) = http_server.requests
    line = sent.split(b"\r\n", 1)[0]
    found = UNAME_REG.search(line)
    assert found and found.groups() == (uname.encode(), reg.encode()), line
    # Only the pending request and the result were written; the automatic
    # dialling setting is back as it was, type, size and bytes.
    pending = line[len(b"GET "):-len(b" HTTP/1.0")]
    assert values_of(wine) == {
        **before, ("LSShimmer", PENDING): RegValue("REG_SZ", pending + b"\0"),
        ("LSShimmer", RESULT): RESULT_STORED}


OFFLINE_CASES = [
    # (id, INET stored): each reads as text starting with "O"
    ("REG_DWORD", ("REG_DWORD", b"O\0\0\0")),
    ("REG_BINARY", ("REG_BINARY", b"O")),
    ("REG_EXPAND_SZ", ("REG_EXPAND_SZ", b"O%PATH%\0")),
    ("REG_MULTI_SZ", ("REG_MULTI_SZ", b"O\0L\0\0")),
    ("1 byte, no terminator", ("REG_SZ", b"O")),
    ("255 bytes", sized("O", "x", 255)),
    ("254 bytes, no terminator", sized("O", "x", 254, terminated=False)),
]


def test_inet_reading_o_of_any_type_keeps_the_form_offline(wine,
                                                            http_server):
    """One form, sent once per stored "INET": each time the setting reads
    as starting with "O", so the form says it is offline, stays open and
    touches neither the network nor anything stored."""
    wine.reg_set(AUTODIAL_KEY, AUTODIAL, 1, "REG_DWORD")
    process, form = open_filled_form(wine)
    outcomes = {}
    for case, (type_, data) in OFFLINE_CASES:
        wine.reg_set(SHIMMER_KEY, "INET", data, type_)
        before = values_of(wine)
        wine.driver.click(form, ID_OK)
        box = wine.driver.wait_msgbox(APP_NAME, RUN_S)
        wine.driver.click(box["hwnd"], 1)
        wine.driver.wait_gone(box["hwnd"])
        outcomes[case] = (box["text"], process.poll(),
                          values_of(wine) == before)
    expected = {case: (OFFLINE, None, True) for case, _ in OFFLINE_CASES}
    assert outcomes == expected, outcomes
    assert http_server.connections == []
    assert process.beeps == 0
    assert FORM_CAPTION in [w["caption"] for w in wine.driver.windows()]
    wine.driver.click(form, ID_CANCEL)
    process.wait(RUN_S)


AUTODIAL_SWITCHED = [
    # (id, stored (type, data)): read whole into the four-byte field and
    # non-zero, so the probe switches it off in place while it connects.
    ("REG_BINARY, 1 byte", ("REG_BINARY", b"\5")),
    ("REG_SZ \"1\"", ("REG_SZ", b"1\0")),
    ("REG_BINARY, 3 bytes, the last set", ("REG_BINARY", b"\0\0\1")),
    ("REG_DWORD, the high byte set", ("REG_DWORD", b"\0\0\0\1")),
    ("REG_MULTI_SZ \"1\"", ("REG_MULTI_SZ", b"1\0\0")),
]


def test_autodial_of_any_type_and_size_is_zeroed_in_place_and_put_back(
        wine):
    """One form, sent once per stored "EnableAutodial", against a server
    whose queue is full: while the probe waits, the value holds zeros of
    its own type and size; when the server goes, the probe fails, the form
    says it is offline and the value is back, byte for byte."""
    process, form = open_filled_form(wine)
    outcomes = {}
    for case, (type_, data) in AUTODIAL_SWITCHED:
        wine.reg_set(AUTODIAL_KEY, AUTODIAL, data, type_)
        listener, fillers = wine.namespace.run_in(full_listener)
        sockets = [listener] + fillers
        try:
            wine.driver.click(form, ID_OK)
            deadline = time.monotonic() + RUN_S
            during = wine.reg_get(AUTODIAL_KEY, AUTODIAL)
            while during == (type_, data) and time.monotonic() < deadline:
                during = wine.reg_get(AUTODIAL_KEY, AUTODIAL)
        finally:
            for sock in sockets:
                sock.close()
        box = wine.driver.wait_msgbox(APP_NAME, RUN_S)
        wine.driver.click(box["hwnd"], 1)
        wine.driver.wait_gone(box["hwnd"])
        outcomes[case] = (during, box["text"],
                          wine.reg_get(AUTODIAL_KEY, AUTODIAL))
    expected = {case: (RegValue(type_, bytes(len(data))), OFFLINE,
                       RegValue(type_, data))
                for case, (type_, data) in AUTODIAL_SWITCHED}
    assert outcomes == expected, outcomes
    assert process.poll() is None and process.beeps == 0
    wine.driver.click(form, ID_CANCEL)
    process.wait(RUN_S)
