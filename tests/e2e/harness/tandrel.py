"""What the tests know of the program under test: its window, controls,
registry keys and texts."""

APP_NAME = "tandrel"  # caption of its message boxes
FORM_CAPTION = "Lattiscreen User Information [0.97]"

MAKER_KEY = r"HKLM\SOFTWARE\Orvane"
SETTINGS_KEY = MAKER_KEY + r"\Lattiscreen\LS5.ini"
SHIMMER_KEY = SETTINGS_KEY + r"\LSShimmer"
INSTALLED_KEY = SETTINGS_KEY + r"\INSTALLED"
PENDING = "Registered3"  # the pending request
RESULT = "Registered"  # the registration result

ID_OK = 1  # "Send Information"
ID_CANCEL = 2  # "Ask me in 30 minutes"
ID_DO_NOT_ASK = 3  # hidden "Do not ask me again"
ID_FIRST_NAME = 1001
ID_LAST_NAME = 1002
ID_EMAIL = 1003
ID_ZIP = 1004
ID_COUNTRY = 1005
ID_AGE = 1006
ID_SEX = 1007
ID_NEWSLETTER = 1009
ID_UPDATES = 1010
EDIT_IDS = (ID_FIRST_NAME, ID_LAST_NAME, ID_EMAIL, ID_ZIP, ID_AGE)

COUNTRIES = ("Australia", "Austria", "Canada", "China", "France", "Germany",
             "Greece", "Japan", "Other", "Other Country in Asia",
             "Other EU Country", "Other Far East Country", "Turkey",
             "United Kingdom", "United States")
SEXES = ("Female", "Male", "Rather Not Say")

USER_AGENT = "My Session"
SERVER_PORT = 80

# The operating-system tag a request carries, by the Windows version Wine
# reports.
OS_TAGS = {
    "win95": "95",
    "win98": "98",
    "winme": "98",   # 4.90: the minor byte is 10 or more
    "nt351": "",     # nothing after "&os="
    "nt40": "NT4",
    "win2k": "2000",
    "winxp": "2000",
    "win10": "2000",
}


def forget_program_state(wine):
    """Ends the programs a case left running and removes what they and the
    case stored (the host product's keys, the Windows version), so that the
    next case meets the Wine as a fresh one."""
    wine.kill_programs()
    wine.reg_delete_key(MAKER_KEY)
    wine.reg_delete(r"HKCU\Software\Wine", "Version")
    wine.windows_version = None


def open_form(wine, timeout=20):
    """Starts the program with whatever the registry holds and waits for
    its form; returns (process, hwnd of the form)."""
    process = wine.start(wine.tandrel)
    try:
        window = wine.driver.wait_window(FORM_CAPTION, timeout)
    except Exception:
        process.kill()
        raise
    return process, window["hwnd"]


def store_pending(wine, request, raw=None):
    """Stores a pending request as REG_SZ: the text plus NUL, or exactly
    the bytes raw when given."""
    wine.reg_set(SHIMMER_KEY, PENDING, raw if raw is not None else request)
