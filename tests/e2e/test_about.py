"""The About box and the form's window chrome, under Wine.

The driver posts the window messages, finds hit-test areas and compares
the program's icon with the screen; form_probe.dll (tests/e2e/tools),
which the driver loads into the program's process, asks the form from
inside what another process cannot: Wine passes no handle answer between
processes (WM_QUERYDRAGICON, WM_GETICON and WM_GETFONT sent from outside
all come back 0), and a window menu exists only in its own process.

What Wine does with the form's window chrome, recorded here:
- The form has no WS_SYSMENU, and Wine gives such a window no window menu
  (GetSystemMenu returns NULL), so the About entry is never appended and a
  right click on the caption or Alt+Space opens nothing.
- A minimised window has an empty client area under Wine (a 160 x 24
  caption bar), so the form's own drawing of its icon when minimised never
  reaches the screen; the icon it answers WM_QUERYDRAGICON with is checked
  from inside instead.

Set TANDREL_E2E_SCREENSHOTS to a folder to have the About test save
form.png and about.png there, each cropped to its window.
"""

import json
import os
import re
import subprocess

import pytest

from harness.tandrel import (FORM_CAPTION, ID_COUNTRY, ID_EMAIL,
                             ID_FIRST_NAME, ID_LAST_NAME, ID_NEWSLETTER,
                             ID_SEX, ID_ZIP, SHIMMER_KEY, open_form)
from harness.waiting import poll

ABOUT_CAPTION = "About tandrel"
RUN_S = 30
WM_SYSCOMMAND = 0x0112
IDM_ABOUTBOX = 0x0010
SC_MINIMIZE, SC_RESTORE, SC_CLOSE = 0xF020, 0xF120, 0xF060
WS_MINIMIZE = 0x20000000
HTCAPTION, HTCLOSE = 2, 20
SS_ICON = 0x3
PROBE_KEY = r"HKCU\Software\TandrelE2E"
# The text statics of the form and the About box.
LABEL_TEXTS = [
    "First Name:", "Last Name:", "E-mail:", "Zip Code:", "Country:", "Age:",
    "Sex:", "United States Only",
    "Thank you for your interest in Lattiscreen.  The following information "
    "is for statistical purposes and we would appreciate a moment of your "
    "time to fill it out",
    "tandrel Version 1.0", "Lattiscreen user registration",
]
# The one label whose static is narrower than its text in the bitmap
# "MS Sans Serif" (the face Wine ships, with Windows' text metrics): "Last
# Name:" takes 54 pixels, its static is 34 dialog units = 51 pixels wide, so
# it wraps after "Last" and the second line is cut off. The template's sizes
# are kept.
NARROWER_THAN_TEXT = {"Last Name:": 54}


class Probe:
    """What the tests below ask of the program's windows: through the
    driver from outside, and through form_probe.dll from inside the
    program's process."""

    def __init__(self, wine):
        self.wine = wine

    def post(self, hwnd, message, wparam, lparam=0):
        self.wine.driver.post(hwnd, message, wparam, lparam)

    def icon_differences(self, hwnd):
        """{"opaque", "differ"}: the program's icon 128 against the screen
        in hwnd's client area."""
        return self.wine.driver.icon_resource(hwnd, self.wine.tandrel, 128)

    def hit_point(self, hwnd, code):
        """(x, y) on the screen in the middle of a hit-test area."""
        return self.wine.driver.hit_point(hwnd, code)

    def form_from_inside(self, pid, timeout=20, caption=FORM_CAPTION):
        """What form_probe.dll reads in the program's process (pid), of its
        window with this caption (the form's unless told)."""
        self.wine.reg_set(PROBE_KEY, "form_caption", caption)
        self.wine.reg_delete(PROBE_KEY, "form_probe")
        dll = "Z:" + self.wine.tool("form_probe.dll").replace("/", "\\")
        self.wine.driver.inject(pid, dll)
        value = poll(lambda: self.wine.reg_get(PROBE_KEY, "form_probe"),
                     lambda value: value is not None, timeout)
        return json.loads(value.data.rstrip(b"\0"))


@pytest.fixture
def probe(wine):
    return Probe(wine)


def wait_focus(wine, caption):
    """Until the X window with exactly this caption has the keyboard focus
    (a screenshot then shows it as the user sees it)."""
    def windows():
        try:
            return wine.xdotool("search", "--name",
                                f"^{re.escape(caption)}$").split()
        except subprocess.CalledProcessError:  # none yet
            return []
    poll(lambda: (wine.xdotool("getwindowfocus").strip(), windows()),
         lambda seen: seen[0] in seen[1])


def state(wine, form):
    """What a person sees of the form: where it is, whether it takes input
    (WS_DISABLED in its style), its entries."""
    dump = wine.driver.dump(form)
    return {"rect": dump["rect"], "caption": dump["caption"],
            "style": hex(dump["style"]),
            "controls": [(c["id"], c["text"], c["checked"],
                          c.get("selection"), c["visible"], c["enabled"])
                         for c in dump["controls"]]}


def fill_in(wine, form, tick=True):
    """Sample entries; the newsletter box ticked (a click: the focus goes
    to the box) unless tick is false."""
    driver = wine.driver
    for control, text in [(ID_FIRST_NAME, "Ada"), (ID_LAST_NAME, "Lovelace"),
                          (ID_EMAIL, "ada@example.invalid"),
                          (ID_ZIP, "02139")]:
        driver.set_text(form, control, text)
    driver.select(form, ID_COUNTRY, "United Kingdom")
    driver.select(form, ID_SEX, "Female")
    if not tick:
        return
    driver.click(form, ID_NEWSLETTER)
    poll(lambda: driver.control(form, ID_NEWSLETTER)["checked"], bool)


def screenshot(wine, caption, rect, name):
    folder = os.environ.get("TANDREL_E2E_SCREENSHOTS")
    if not folder:
        return
    wait_focus(wine, caption)
    left, top, right, bottom = rect
    subprocess.run(["import", "-window", "root", "-crop",
                    f"{right - left}x{bottom - top}+{left}+{top}", "+repage",
                    "-colors", "64", os.path.join(folder, name)],
                   env={"DISPLAY": wine.env["DISPLAY"],
                        "PATH": wine.env["PATH"]}, check=True, timeout=30)


def close_by_ok_button(wine, probe, about):
    wine.driver.click(about, 1)


def close_by_enter(wine, probe, about):
    wine.press_keys(ABOUT_CAPTION, "Return")


def close_by_escape(wine, probe, about):
    wine.press_keys(ABOUT_CAPTION, "Escape")


def close_by_close_box(wine, probe, about):
    x, y = probe.hit_point(about, HTCLOSE)
    wine.xdotool("mousemove", x, y, "click", 1)


CLOSINGS = [close_by_ok_button, close_by_enter, close_by_escape,
            close_by_close_box]


def check_about_box(wine, probe, about, form):
    """Its caption, texts, button and icon, and where it opened."""
    driver = wine.driver
    dump = driver.dump(about["hwnd"])
    assert about["owner"] == form, about
    texts = [(c["class"], c["text"]) for c in dump["controls"]]
    assert ("Static", "tandrel Version 1.0") in texts, dump["controls"]
    buttons = [(c["id"], c["text"]) for c in dump["controls"]
               if c["class"] == "Button"]
    assert buttons == [(1, "OK")], dump["controls"]
    assert dump["default_id"] == 1, dump
    icons = [c for c in dump["controls"]
             if c["class"] == "Static" and c["style"] & 0x1F == SS_ICON]
    assert len(icons) == 1, dump["controls"]
    matched = probe.icon_differences(icons[0]["hwnd"])
    assert matched["opaque"] > 0 and matched["differ"] == 0, matched
    # Centred over the form (to the pixel: odd sizes round either way).
    left, top, right, bottom = dump["rect"]
    f_left, f_top, f_right, f_bottom = driver.dump(form)["rect"]
    assert abs((left + right) - (f_left + f_right)) <= 2, (dump["rect"],
                                                           f_left, f_right)
    assert abs((top + bottom) - (f_top + f_bottom)) <= 2, (dump["rect"],
                                                           f_top, f_bottom)


def test_about_commands_open_the_box_and_leave_the_form_as_it_was(
        wine, probe):
    driver = wine.driver
    process, form = open_form(wine)
    fill_in(wine, form)
    before = state(wine, form)
    screenshot(wine, FORM_CAPTION, before["rect"], "form.png")

    # 0x0020 is not the About command: only the 0x0010 posted after it
    # opens a box (a second one would open inside the first's modal run).
    driver.watch_start()
    probe.post(form, WM_SYSCOMMAND, 0x0020)
    for command in range(IDM_ABOUTBOX, IDM_ABOUTBOX + 16):
        probe.post(form, WM_SYSCOMMAND, command)
        about = driver.wait_window(ABOUT_CAPTION, RUN_S)
        if command == IDM_ABOUTBOX:
            check_about_box(wine, probe, about, form)
            screenshot(wine, ABOUT_CAPTION, about["rect"], "about.png")
            seen = [w for w in driver.watch_stop() if w["hwnd"] != form]
            assert [(w["caption"], w["class"]) for w in seen] == \
                [(ABOUT_CAPTION, "#32770")], seen
        close = CLOSINGS[command % len(CLOSINGS)]
        close(wine, probe, about["hwnd"])
        driver.wait_gone(about["hwnd"], RUN_S)
        assert process.poll() is None, (hex(command), close.__name__)
        assert state(wine, form) == before, (hex(command), close.__name__)

    # The platform's own commands get its default processing: closing ends
    # the form as "Ask me in 30 minutes" does.
    probe.post(form, WM_SYSCOMMAND, SC_CLOSE)
    process.wait(RUN_S)
    assert wine.reg_values(SHIMMER_KEY) == {}
    assert driver.msgboxes() == []


def test_minimised_form_and_window_menu(wine, probe):
    driver = wine.driver
    process, form = open_form(wine)
    pid = driver.wait_window(FORM_CAPTION)["pid"]
    fill_in(wine, form, tick=False)  # the focus stays in the first name
    driver.set_text(form, ID_FIRST_NAME, "")
    before = state(wine, form)

    inside = probe.form_from_inside(pid)
    # Wine makes no window menu for a window without WS_SYSMENU: the About
    # entry has nowhere to go (elsewhere the menu would end with a
    # separator and "&About tandrel...", command 0x0010).
    assert inside["system_menu"] is None, inside
    assert inside["iconic"] == 0 and inside["drag_icon"] != 0, inside

    # A right click on the caption and Alt+Space open nothing then. A key
    # typed afterwards reaching the first-name edit shows that both were
    # handled, and that no menu took the keyboard.
    driver.watch_start()
    x, y = probe.hit_point(form, HTCAPTION)
    wine.xdotool("mousemove", x, y, "click", 3)
    wine.press_keys(FORM_CAPTION, "alt+space", "x")
    poll(lambda: driver.get_text(form, ID_FIRST_NAME), lambda t: t == "x")
    seen = [w for w in driver.watch_stop() if w["hwnd"] != form]
    assert seen == [], f"windows shown: {seen}"
    driver.set_text(form, ID_FIRST_NAME, "")
    assert state(wine, form) == before

    # Minimised (default processing of the command), it answers
    # WM_QUERYDRAGICON with its own icon, the program's icon 128.
    probe.post(form, WM_SYSCOMMAND, SC_MINIMIZE)
    poll(lambda: driver.dump(form)["style"] & WS_MINIMIZE, bool)
    inside = probe.form_from_inside(pid)
    assert inside["iconic"] == 1, inside
    assert inside["drag_icon"] != 0, inside
    assert inside["drag_icon"] == inside["app_icon"] == inside["big_icon"] \
        == inside["small_icon"], inside
    assert inside["drag_icon_width"] == 32, inside

    probe.post(form, WM_SYSCOMMAND, SC_RESTORE)
    poll(lambda: driver.dump(form)["style"] & WS_MINIMIZE, lambda m: not m)
    assert state(wine, form) == before
    assert process.poll() is None


def label_fits(label):
    """Whether a static's text, wrapped as the static wraps it, stays
    inside the static."""
    return (label["wrapped"]["width"] <= label["client"]["width"]
            and label["wrapped"]["height"] <= label["client"]["height"])


def test_labels_fit_and_the_caption_glyphs_exist(wine, probe):
    """The texts of the form and the About box in the fonts they get inside
    the running program: the templates' "MS Sans Serif" is that face, every
    label's text stays inside its static (but the one the template makes
    too narrow), and the caption buttons' glyph face Marlett exists
    (without it the close box shows the letter "r")."""
    process, form = open_form(wine)
    pid = wine.driver.wait_window(FORM_CAPTION)["pid"]
    inside = probe.form_from_inside(pid)
    wine.driver.post(form, WM_SYSCOMMAND, IDM_ABOUTBOX)
    about = wine.driver.wait_window(ABOUT_CAPTION, RUN_S)
    about_inside = probe.form_from_inside(pid, caption=ABOUT_CAPTION)
    faces = (inside["font_face"], about_inside["font_face"],
             inside["marlett"])
    assert faces == ("MS Sans Serif", "MS Sans Serif", "Marlett"), faces
    labels = inside["labels"] + about_inside["labels"]
    texts = [label["text"] for label in labels]
    assert sorted(texts) == sorted(LABEL_TEXTS), texts
    outside = {label["text"]: label["extent"]["width"]
               for label in labels if not label_fits(label)}
    assert outside == NARROWER_THAN_TEXT, [
        (label["text"], label["client"], label["extent"], label["wrapped"])
        for label in labels]
    wine.driver.click(about["hwnd"], 1)
    wine.driver.wait_gone(about["hwnd"], RUN_S)
    wine.driver.click(form, 2)
    process.wait(RUN_S)
