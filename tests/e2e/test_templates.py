"""The form's and the About box's dialog templates as compiled into the
program file: every control's class, id, style, position and size, and the
dialogs' own header, against what they are meant to be. The resource
compiler fills in defaults of its own (a style given on a statement
replaces the statement's default style; some statements drop the size), so
the script alone does not show what the program gets. No Wine needed."""

import pytest

from harness.build import BuildOutputs
from harness.templates import CLASS_ORDINALS, dialog_template

# Window, dialog and control styles.
WS_POPUP, WS_CHILD, WS_VISIBLE = 0x80000000, 0x40000000, 0x10000000
WS_CAPTION, WS_BORDER, WS_SYSMENU = 0x00C00000, 0x00800000, 0x00080000
WS_VSCROLL, WS_GROUP, WS_TABSTOP = 0x00200000, 0x00020000, 0x00010000
DS_MODALFRAME, DS_SETFONT = 0x80, 0x40
WS_EX_APPWINDOW = 0x40000
ES_AUTOHSCROLL = 0x80
CBS_DROPDOWNLIST, CBS_SORT = 0x3, 0x100
BS_PUSHBUTTON, BS_DEFPUSHBUTTON = 0x0, 0x1
BS_AUTOCHECKBOX, BS_MULTILINE = 0x3, 0x2000
SS_LEFT, SS_ICON, SS_NOPREFIX = 0x0, 0x3, 0x80

CHILD = WS_CHILD | WS_VISIBLE
EDIT = CHILD | WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP
COMBO = CHILD | CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP
CHECK = CHILD | BS_AUTOCHECKBOX | BS_MULTILINE | WS_TABSTOP
LABEL = CHILD | SS_LEFT | WS_GROUP

FORM_TEXT = ("Thank you for your interest in Lattiscreen.  The following "
             "information is for statistical purposes and we would "
             "appreciate a moment of your time to fill it out")

# (class, id, text, (x, y, w, h), style), in template order.
FORM_CONTROLS = [
    ("Edit", 1001, "", (59, 35, 92, 12), EDIT),
    ("Edit", 1002, "", (59, 50, 92, 12), EDIT),
    ("Edit", 1003, "", (59, 64, 92, 12), EDIT),
    ("Edit", 1004, "", (59, 79, 92, 12), EDIT),
    ("ComboBox", 1005, "", (59, 92, 92, 68), COMBO),
    ("ComboBox", 1007, "", (59, 108, 92, 68), COMBO),
    ("Edit", 1006, "", (59, 124, 92, 12), EDIT),
    ("Button", 1009, "I would like to receive Orvane's newsletter",
     (164, 99, 137, 20), CHECK),
    ("Button", 1010,
     "Yes, I would like to be automatically notified of updates.",
     (164, 118, 138, 23), CHECK),
    ("Button", 1, "Send Information", (45, 146, 81, 22),
     CHILD | BS_DEFPUSHBUTTON | WS_TABSTOP),
    ("Button", 2, "Ask me in 30 minutes", (188, 146, 81, 22),
     CHILD | BS_PUSHBUTTON | WS_TABSTOP),
    ("Static", -1, "First Name:", (19, 36, 36, 8), LABEL),
    ("Static", -1, "Last Name:", (19, 51, 34, 8), LABEL),
    ("Static", -1, "E-mail:", (19, 65, 22, 8), LABEL),
    ("Static", -1, "Zip Code:", (19, 81, 36, 8), LABEL),
    ("Static", -1, "Country:", (19, 95, 36, 8), LABEL),
    ("Static", -1, "Age:", (19, 124, 36, 8), LABEL),
    ("Static", -1, "Sex:", (19, 111, 36, 8), LABEL),
    # Hidden: no WS_VISIBLE.
    ("Button", 3, "Do not ask me again", (221, 44, 81, 22),
     WS_CHILD | BS_PUSHBUTTON | WS_TABSTOP),
    ("Static", -1, "United States Only", (154, 81, 84, 9), LABEL),
    ("Static", -1, FORM_TEXT, (20, 9, 274, 21), LABEL),
]

ABOUT_CONTROLS = [
    # The icon resource 128 by ordinal, at the size it is meant to have.
    ("Static", -1, 128, (11, 17, 20, 20), CHILD | SS_ICON),
    ("Static", -1, "tandrel Version 1.0", (40, 10, 119, 8),
     LABEL | SS_NOPREFIX),
    ("Static", -1, "Lattiscreen user registration", (40, 25, 119, 8),
     LABEL),
    ("Button", 1, "OK", (178, 7, 32, 14),
     CHILD | BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP),
]

# template id: (extended, style, exstyle, (x, y, w, h), caption,
#               font (points, weight, italic, charset, face), controls)
TEMPLATES = {
    102: (True, WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_MODALFRAME
          | DS_SETFONT, WS_EX_APPWINDOW, (0, 0, 315, 176),
          "Lattiscreen User Information [0.97]",
          (8, 0, 0, 1, "MS Sans Serif"), FORM_CONTROLS),
    100: (False, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME
          | DS_SETFONT, 0, (0, 0, 217, 55), "About tandrel",
          (8, 0, 0, 0, "MS Sans Serif"), ABOUT_CONTROLS),
}


def describe(control):
    """A control's values; a class named by string is matched without
    regard to case, as the platform matches it ("BUTTON" is "Button")."""
    names = {name.upper(): name for name in CLASS_ORDINALS.values()}
    class_name = control.class_name
    if isinstance(class_name, str):
        class_name = names.get(class_name.upper(), class_name)
    return (class_name, control.id, control.text, control.rect,
            hex(control.style), hex(control.exstyle))


@pytest.mark.parametrize("tree", ["win32", "win64"])
@pytest.mark.parametrize("template_id", sorted(TEMPLATES),
                         ids=lambda i: f"template {i}")
def test_compiled_template_is_as_meant(tree, template_id):
    exe = BuildOutputs(tree).tandrel
    template = dialog_template(exe, template_id)
    extended, style, exstyle, rect, caption, font, controls = \
        TEMPLATES[template_id]
    header = (template.extended, hex(template.style), hex(template.exstyle),
              template.help_id, template.rect, template.menu,
              template.class_name, template.caption, template.font)
    assert header == (extended, hex(style), hex(exstyle), 0, rect, "", "",
                      caption, font)
    actual = [describe(c) for c in template.controls]
    expected = [(cls, cid, text, at, hex(st), hex(0))
                for cls, cid, text, at, st in controls]
    # Control by control, so that a difference names its control.
    for index, (got, want) in enumerate(zip(actual, expected)):
        assert got == want, f"control {index + 1}"
    assert len(actual) == len(expected), actual
