"""Which way a run goes: the form when no pending request is stored (or the
stored one reads as empty), a silent resend when one is."""

import pytest

from harness.tandrel import (FORM_CAPTION, ID_CANCEL, PENDING, RESULT,
                             SETTINGS_KEY, SHIMMER_KEY, open_form)

pytestmark = [pytest.mark.win64, pytest.mark.shared_wine]
RUN_S = 30


def nothing_stored(wine):
    pass


def only_other_values(wine):
    wine.reg_set(SHIMMER_KEY, RESULT, "OLDRESULT")
    wine.reg_set(SETTINGS_KEY + r"\INSTALLED", "Path", "C:\\Lattiscreen")


def empty_text(wine):
    wine.reg_set(SHIMMER_KEY, PENDING, "")  # b"\0"


def zero_length(wine):
    wine.reg_set(SHIMMER_KEY, PENDING, b"")


def nul_first(wine):
    wine.reg_set(SHIMMER_KEY, PENDING, b"\0/ls/lsreg.asp?fname=x\0")


@pytest.mark.parametrize("stored", [
    nothing_stored,     # a first run: not even the key exists
    only_other_values,  # the host product's values, no pending request
    empty_text,         # "" with its terminator
    zero_length,        # a value with no data at all
    nul_first,          # text after a leading NUL does not count
])
def test_form_shown_when_no_pending_request_reads(wine, http_server, stored):
    stored(wine)
    before = wine.reg_values(SHIMMER_KEY)
    process, hwnd = open_form(wine)
    wine.driver.click(hwnd, ID_CANCEL)
    process.wait(RUN_S)
    assert http_server.connections == []
    assert wine.reg_values(SHIMMER_KEY) == (before or {})


def test_pending_request_resent_without_any_window(wine, http_server):
    wine.reg_set(SHIMMER_KEY, PENDING, "/ls/lsreg.asp?fname=Ann")
    wine.driver.watch_start()
    result = wine.run(wine.tandrel, timeout=RUN_S)
    seen = wine.driver.watch_stop()
    assert seen == [], f"windows shown: {seen}"
    assert len(http_server.requests) == 1, http_server.requests
    assert http_server.requests[0].startswith(
        b"GET /ls/lsreg.asp?fname=Ann HTTP/1.0\r\n"), http_server.requests
    assert result.beeps == 0
    # The form never came up: there is no window with its caption now.
    assert [w for w in wine.driver.windows() if w["caption"] == FORM_CAPTION] \
        == []
