"""The user information form, as a person meets it: what it shows on
opening, closing it without sending, and the hidden "Do not ask me again"
command."""

import pytest

from harness.tandrel import (COUNTRIES, EDIT_IDS, FORM_CAPTION, ID_AGE,
                             ID_CANCEL, ID_COUNTRY, ID_DO_NOT_ASK, ID_EMAIL,
                             ID_FIRST_NAME, ID_LAST_NAME, ID_NEWSLETTER, ID_OK,
                             ID_SEX, ID_UPDATES, ID_ZIP, PENDING, RESULT,
                             SETTINGS_KEY, SEXES, SHIMMER_KEY, open_form)
from harness.waiting import poll

pytestmark = pytest.mark.shared_wine
PROCESS_END_S = 30  # a deadline, not a wait


def controls_by_id(dump):
    return {c["id"]: c for c in dump["controls"]}


def settings_written(wine):
    """Every value under the program's settings key, section by section
    (sections the program only read exist and are empty)."""
    return {section: wine.reg_values(SETTINGS_KEY + "\\" + section)
            for section in ("LSShimmer", "INSTALLED")}


def test_form_on_opening(wine, http_server):
    process, hwnd = open_form(wine)
    dump = wine.driver.dump(hwnd)
    controls = controls_by_id(dump)

    assert dump["caption"] == FORM_CAPTION
    assert dump["class"] == "#32770"
    for control_id in EDIT_IDS:
        assert controls[control_id]["text"] == "", controls[control_id]
    country, sex = controls[ID_COUNTRY], controls[ID_SEX]
    assert tuple(country["items"]) == COUNTRIES
    assert tuple(sex["items"]) == SEXES
    assert (country["selection"], country["text"]) == (14, "United States")
    assert (sex["selection"], sex["text"]) == (1, "Male")
    for box in (ID_NEWSLETTER, ID_UPDATES):
        assert controls[box]["checked"] == 0, controls[box]
    assert dump["focus_id"] == ID_FIRST_NAME
    assert dump["default_id"] == ID_OK
    assert controls[ID_OK]["text"] == "Send Information"
    assert controls[ID_CANCEL]["text"] == "Ask me in 30 minutes"
    hidden = controls[ID_DO_NOT_ASK]
    assert (hidden["text"], hidden["visible"]) == \
        ("Do not ask me again", False)

    # Centred in the work area (to the pixel: odd sizes round either way).
    left, top, right, bottom = dump["rect"]
    area_left, area_top, area_right, area_bottom = dump["work_area"]
    assert abs((left + right) - (area_left + area_right)) <= 2, dump
    assert abs((top + bottom) - (area_top + area_bottom)) <= 2, dump

    # Opening alone stores nothing and sends nothing.
    assert settings_written(wine) == {"LSShimmer": {}, "INSTALLED": None}
    assert process.poll() is None
    assert http_server.connections == []


def fill_in_everything(wine, hwnd):
    entries = {ID_FIRST_NAME: "Ann", ID_LAST_NAME: "Lee",
               ID_EMAIL: "ann@example.invalid", ID_ZIP: "12345",
               ID_AGE: "42"}
    for control_id, text in entries.items():
        assert wine.driver.set_text(hwnd, control_id, text) == text
    wine.driver.select(hwnd, ID_COUNTRY, "Japan")
    wine.driver.select(hwnd, ID_SEX, "Rather Not Say")
    for box in (ID_NEWSLETTER, ID_UPDATES):
        wine.driver.click(hwnd, box)
    # The clicks are posted: they take effect a little later.
    poll(lambda: [wine.driver.control(hwnd, b)["checked"]
                  for b in (ID_NEWSLETTER, ID_UPDATES)],
         lambda checked: checked == [1, 1])
    assert wine.driver.control(hwnd, ID_COUNTRY)["text"] == "Japan"


def close_with_cancel_button(wine, hwnd):
    wine.driver.click(hwnd, ID_CANCEL)


def close_with_escape_key(wine, hwnd):
    wine.press_keys(FORM_CAPTION, "Escape")


@pytest.mark.parametrize("close", [close_with_cancel_button,
                                   close_with_escape_key],
                         ids=["ask-me-later button", "Escape key"])
@pytest.mark.parametrize("entries", [False, True],
                         ids=["untouched", "after entries"])
def test_closing_without_sending_stores_nothing(wine, http_server, close,
                                                entries):
    process, hwnd = open_form(wine)
    if entries:
        fill_in_everything(wine, hwnd)
    close(wine, hwnd)
    process.wait(PROCESS_END_S)  # the run ends with the form
    assert settings_written(wine) == {"LSShimmer": {}, "INSTALLED": None}
    assert http_server.connections == []
    assert process.beeps == 0


def test_do_not_ask_command_stores_result_1_and_ends(wine, http_server):
    process, hwnd = open_form(wine)
    # The button is hidden: only its command reaches the form.
    wine.driver.command(hwnd, ID_DO_NOT_ASK)
    process.wait(PROCESS_END_S)
    assert wine.reg_values(SHIMMER_KEY) == {RESULT: ("REG_SZ", b"1\0")}
    assert wine.reg_get(SHIMMER_KEY, PENDING) is None
    # No validation, probe or request: nothing reached the server.
    assert http_server.connections == []
    assert process.beeps == 0
