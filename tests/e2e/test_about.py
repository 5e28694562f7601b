"""The About box and the form's window chrome, under Wine.

Two small Windows helpers are built from the sources below for the Wine
architecture under test: win_probe.exe (posts window messages, finds a
hit-test area, compares the program's icon with the screen, loads a DLL
into a running process) and form_probe.dll, which asks the form from inside
the program's process what another process cannot: Wine passes no handle
answer between processes (WM_QUERYDRAGICON, WM_GETICON and WM_GETFONT sent
from outside all come back 0), and a window menu exists only in its own
process.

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

WIN_PROBE_C = r"""
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static LONG_PTR num(const char *s) { return (LONG_PTR)_strtoi64(s, NULL, 0); }

/* The pixels of icon ID of EXE drawn over black and over white that come
   out the same are the icon's own: counts how many of them the screen
   shows otherwise in the client area of hwnd (drawn at its size). */
static int iconmatch(HWND hwnd, const char *exe, int id) {
  HMODULE mod = LoadLibraryExA(exe, NULL, LOAD_LIBRARY_AS_DATAFILE);
  RECT client;
  GetClientRect(hwnd, &client);
  int w = client.right, h = client.bottom;
  HICON icon = mod ? (HICON)LoadImageA(mod, MAKEINTRESOURCEA(id), IMAGE_ICON,
                                       w, h, 0) : NULL;
  if (!icon || w <= 0 || h <= 0) { printf("null\n"); return 1; }
  HDC screen = GetDC(NULL);
  BITMAPINFO bi;
  memset(&bi, 0, sizeof bi);
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  DWORD *px[3];
  HDC dc[3];
  for (int i = 0; i < 3; ++i) {
    dc[i] = CreateCompatibleDC(screen);
    SelectObject(dc[i], CreateDIBSection(dc[i], &bi, DIB_RGB_COLORS,
                                         (void **)&px[i], NULL, 0));
  }
  RECT all = {0, 0, w, h};
  FillRect(dc[0], &all, GetStockObject(BLACK_BRUSH));
  FillRect(dc[1], &all, GetStockObject(WHITE_BRUSH));
  DrawIconEx(dc[0], 0, 0, icon, w, h, 0, NULL, DI_NORMAL);
  DrawIconEx(dc[1], 0, 0, icon, w, h, 0, NULL, DI_NORMAL);
  POINT origin = {0, 0};
  ClientToScreen(hwnd, &origin);
  BitBlt(dc[2], 0, 0, w, h, screen, origin.x, origin.y, SRCCOPY);
  GdiFlush();
  int opaque = 0, differ = 0;
  for (int i = 0; i < w * h; ++i) {
    DWORD black = px[0][i] & 0xFFFFFF, white = px[1][i] & 0xFFFFFF;
    if (black != white) continue;
    ++opaque;
    differ += black != (px[2][i] & 0xFFFFFF);
  }
  printf("{\"opaque\": %d, \"differ\": %d}\n", opaque, differ);
  ReleaseDC(NULL, screen);
  return 0;
}

static LRESULT hit(HWND hwnd, int x, int y) {
  return SendMessageA(hwnd, WM_NCHITTEST, 0, MAKELPARAM(x, y));
}

/* The centre (screen coordinates) of the area of the window whose hit-test
   code is code, found from its first point scanning rows downwards. */
static int find_hit(HWND hwnd, int code) {
  RECT r;
  GetWindowRect(hwnd, &r);
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.right - 1; x >= r.left; --x) {
      if (hit(hwnd, x, y) != code) continue;
      int left = x, right = x, bottom = y;
      while (left > r.left && hit(hwnd, left - 1, y) == code) --left;
      int mid = (left + right) / 2;
      while (bottom + 1 < r.bottom && hit(hwnd, mid, bottom + 1) == code)
        ++bottom;
      printf("{\"x\": %d, \"y\": %d}\n", mid, (y + bottom) / 2);
      return 0;
    }
  printf("null\n");
  return 1;
}

static int inject(DWORD pid, const char *dll) {
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  if (!process) { printf("OpenProcess %lu\n", GetLastError()); return 1; }
  SIZE_T size = strlen(dll) + 1;
  void *remote = VirtualAllocEx(process, NULL, size, MEM_COMMIT | MEM_RESERVE,
                                PAGE_READWRITE);
  if (!remote || !WriteProcessMemory(process, remote, dll, size, NULL)) {
    printf("VirtualAllocEx/WriteProcessMemory %lu\n", GetLastError());
    return 1;
  }
  FARPROC load = GetProcAddress(GetModuleHandleA("kernel32.dll"),
                                "LoadLibraryA");
  HANDLE thread = CreateRemoteThread(process, NULL, 0,
                                     (LPTHREAD_START_ROUTINE)load, remote, 0,
                                     NULL);
  if (!thread) {
    printf("CreateRemoteThread %lu\n", GetLastError());
    return 1;
  }
  WaitForSingleObject(thread, 20000);
  DWORD loaded = 0;
  GetExitCodeThread(thread, &loaded);
  printf("%s\n", loaded ? "loaded" : "not loaded");
  return loaded ? 0 : 1;
}

static int execute(int argc, char **argv) {
  if (argc == 5 && !strcmp(argv[0], "post"))
    return !PostMessageA((HWND)num(argv[1]), (UINT)num(argv[2]),
                         (WPARAM)num(argv[3]), (LPARAM)num(argv[4]));
  if (argc == 4 && !strcmp(argv[0], "iconmatch"))
    return iconmatch((HWND)num(argv[1]), argv[2], (int)num(argv[3]));
  if (argc == 3 && !strcmp(argv[0], "find_hit"))
    return find_hit((HWND)num(argv[1]), (int)num(argv[2]));
  if (argc == 3 && !strcmp(argv[0], "inject"))
    return inject((DWORD)num(argv[1]), argv[2]);
  printf("usage: post HWND MSG WPARAM LPARAM | iconmatch HWND EXE ID"
         " | find_hit HWND CODE | inject PID DLL\n");
  return 2;
}

/* One command a line on stdin (arguments separated by tabs); each answer
   is the command's output followed by a line "= STATUS". */
int main(void) {
  char line[4096];
  while (fgets(line, sizeof line, stdin)) {
    char *args[8];
    int argc = 0;
    line[strcspn(line, "\r\n")] = '\0';
    for (char *field = strtok(line, "\t"); field && argc < 8;
         field = strtok(NULL, "\t"))
      args[argc++] = field;
    int status = argc ? execute(argc, args) : 2;
    printf("= %d\n", status);
    fflush(stdout);
  }
  return 0;
}
"""

# FORM_CAPTION is defined on the compiler's command line.
FORM_PROBE_C = r"""
#include <windows.h>
#include <stdio.h>
#include <string.h>

static HMODULE self;

/* Writes what the form answers, as one JSON text, to
   HKCU\Software\TandrelE2E "form_probe", then unloads the DLL. */
static DWORD WINAPI probe(void *unused) {
  char out[4096] = "";
  int n = 0;
  HWND form = NULL;
  (void)unused;
  for (HWND w = FindWindowA(NULL, FORM_CAPTION); w;
       w = FindWindowExA(NULL, w, NULL, FORM_CAPTION)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == GetCurrentProcessId()) { form = w; break; }
  }
  if (form) {
    HMENU menu = GetSystemMenu(form, FALSE);
    LRESULT drag = SendMessageA(form, WM_QUERYDRAGICON, 0, 0);
    HICON app = LoadIconA(GetModuleHandleA(NULL), MAKEINTRESOURCEA(128));
    LRESULT big = SendMessageA(form, WM_GETICON, ICON_BIG, 0);
    LRESULT small = SendMessageA(form, WM_GETICON, ICON_SMALL, 0);
    ICONINFO info;
    BITMAP bm;
    memset(&bm, 0, sizeof bm);
    int info_ok = drag && GetIconInfo((HICON)drag, &info);
    if (info_ok) GetObjectA(info.hbmMask, sizeof bm, &bm);
    n += snprintf(out + n, sizeof out - n,
                  "{\"iconic\": %d, \"drag_icon\": %lld, \"app_icon\": %lld,"
                  " \"big_icon\": %lld, \"small_icon\": %lld,"
                  " \"drag_icon_width\": %d, \"system_menu\": ",
                  IsIconic(form), (long long)drag, (long long)(LONG_PTR)app,
                  (long long)big, (long long)small,
                  info_ok ? (int)bm.bmWidth : -1);
    if (!menu) {
      n += snprintf(out + n, sizeof out - n, "null}");
    } else {
      int count = GetMenuItemCount(menu);
      n += snprintf(out + n, sizeof out - n, "[");
      for (int i = 0; i < count && n < (int)sizeof out - 300; ++i) {
        char text[256] = "";
        MENUITEMINFOA item;
        memset(&item, 0, sizeof item);
        item.cbSize = sizeof item;
        item.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING;
        item.dwTypeData = text;
        item.cch = sizeof text;
        GetMenuItemInfoA(menu, i, TRUE, &item);
        for (char *c = text; *c; ++c)
          if (*c == '"' || *c == '\\' || (unsigned char)*c < 0x20) *c = '?';
        n += snprintf(out + n, sizeof out - n, "%s[%d, %u, \"%s\"]",
                      i ? ", " : "", (item.fType & MFT_SEPARATOR) != 0,
                      item.wID, text);
      }
      n += snprintf(out + n, sizeof out - n, "]}");
    }
  } else {
    snprintf(out, sizeof out, "{\"error\": \"no form in this process\"}");
  }
  HKEY key;
  if (RegCreateKeyA(HKEY_CURRENT_USER, "Software\\TandrelE2E", &key) == 0) {
    RegSetValueExA(key, "form_probe", 0, REG_SZ, (const BYTE *)out,
                   (DWORD)strlen(out) + 1);
    RegCloseKey(key);
  }
  FreeLibraryAndExitThread(self, 0);
  return 0;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void *reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    self = instance;
    HANDLE thread = CreateThread(NULL, 0, probe, NULL, 0, NULL);
    if (thread) CloseHandle(thread);
  }
  return TRUE;
}
"""

COMPILERS = {"win32": "i686-w64-mingw32-gcc",
             "win64": "x86_64-w64-mingw32-gcc"}


@pytest.fixture(scope="module")
def helpers(wine_arch, tmp_path_factory):
    """(win_probe.exe, form_probe.dll) built for the Wine under test."""
    folder = tmp_path_factory.mktemp("about-helpers")
    compiler = COMPILERS[wine_arch.name]
    outputs = []
    for name, source, extra in [
            ("win_probe.exe", WIN_PROBE_C, ["-lgdi32", "-luser32"]),
            ("form_probe.dll", FORM_PROBE_C,
             ["-shared", f'-DFORM_CAPTION="{FORM_CAPTION}"', "-luser32",
              "-lgdi32", "-ladvapi32"])]:
        c_file = folder / (name.rsplit(".", 1)[0] + ".c")
        c_file.write_text(source)
        output = folder / name
        argv = [compiler, "-O2", "-Wall", "-static", "-static-libgcc", "-o",
                str(output), str(c_file), *extra]
        done = subprocess.run(argv, capture_output=True, text=True,
                              timeout=120)
        if done.returncode != 0:
            pytest.fail(f"{' '.join(argv)}:\n{done.stderr}", pytrace=False)
        outputs.append(str(output))
    return tuple(outputs)


class Probe:
    """win_probe.exe, one process serving the whole test, and
    form_probe.dll, in the test's Wine."""

    def __init__(self, wine, helpers):
        self.wine = wine
        self.exe, self.dll = helpers
        self._process = subprocess.Popen(
            wine.namespace.command([wine.arch.loader, self.exe]),
            env=wine.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, start_new_session=True, text=True)

    def close(self):
        self._process.stdin.close()
        try:
            self._process.wait(10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._process.stdout.close()

    def _run(self, *args):
        self._process.stdin.write("\t".join(map(str, args)) + "\n")
        self._process.stdin.flush()
        lines = []
        while not (line := self._process.stdout.readline()).startswith("= "):
            assert line, f"win_probe ended ({self._process.poll()}): {lines}"
            lines.append(line.rstrip("\r\n"))
        out = "\n".join(lines)
        assert line.strip() == "= 0", (args, line.strip(), out)
        return out

    def post(self, hwnd, message, wparam, lparam=0):
        self._run("post", hwnd, message, wparam, lparam)

    def icon_differences(self, hwnd):
        """{"opaque", "differ"}: the program's icon 128 against the screen
        in hwnd's client area."""
        return json.loads(self._run("iconmatch", hwnd, self.wine.tandrel,
                                    128))

    def hit_point(self, hwnd, code):
        """(x, y) on the screen in the middle of a hit-test area."""
        point = json.loads(self._run("find_hit", hwnd, code))
        return point["x"], point["y"]

    def form_from_inside(self, pid, timeout=20):
        """What form_probe.dll reads in the program's process (pid)."""
        self.wine.reg_delete(PROBE_KEY, "form_probe")
        dll = "Z:" + self.dll.replace("/", "\\")
        assert self._run("inject", pid, dll) == "loaded"
        value = poll(lambda: self.wine.reg_get(PROBE_KEY, "form_probe"),
                     lambda value: value is not None, timeout)
        return json.loads(value.data.rstrip(b"\0"))


@pytest.fixture
def probe(wine, helpers):
    probe = Probe(wine, helpers)
    yield probe
    probe.close()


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
