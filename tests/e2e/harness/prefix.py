"""Wine prefixes: one template per run, made once, and a fresh copy of it for
each test, so that every test starts from the same clean registry."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import time

WORKDIR_PREFIX = "tandrel-e2e-"
# Wine's own fonts (package fonts-wine).
WINE_FONTS = "/usr/share/wine/fonts"


def make_workdir():
    """A private folder for one run's prefixes, named after this process so
    that a later run can tell it is stale."""
    return tempfile.mkdtemp(prefix=f"{WORKDIR_PREFIX}{os.getpid()}-")


def remove_stale_workdirs(arch):
    """Removes what runs that were killed left behind: their persistent
    wineservers, overlay mounts and folders. Folders of live runs stay."""
    removed = []
    for workdir in glob.glob(os.path.join(tempfile.gettempdir(),
                                          WORKDIR_PREFIX + "*")):
        match = re.fullmatch(WORKDIR_PREFIX + r"(\d+)-.*",
                             os.path.basename(workdir))
        if not match or os.path.exists(f"/proc/{match.group(1)}"):
            continue
        for prefix in glob.glob(os.path.join(workdir, "prefix-*", "prefix")):
            subprocess.run([arch.wineserver, "-k"],
                           env={"WINEPREFIX": prefix, "PATH": "/usr/bin:/bin"},
                           stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=60)
            subprocess.run(["umount", "-l", prefix], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=30)
        shutil.rmtree(workdir, ignore_errors=True)
        removed.append(workdir)
    return removed


def wine_environment(arch, prefix, display, home):
    """The whole environment of every Wine process the tests start: nothing
    is inherited (no proxy variables, no caller's WINE settings)."""
    return {
        "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME": home,
        "LANG": "C.UTF-8",
        "DISPLAY": display,
        "WINEPREFIX": prefix,
        "WINEARCH": arch.name,
        "WINESERVER": arch.wineserver,
        "WINEDEBUG": "-all",
        # Without this, wineboot offers to download and install Mono/Gecko.
        "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
    }


def _run(argv, env, timeout, what):
    done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(
            f"{what} failed ({done.returncode}): "
            f"{done.stderr.decode(errors='replace').strip()[-2000:]}")
    return done


def install_wine_fonts(prefix):
    """Copies Wine's own fonts into the prefix's Fonts folder. Debian's Wine
    looks for them beside its data folder, not where fonts-wine puts them,
    so a prefix otherwise has no Marlett (the caption buttons show letters)
    and a wider system face stands in for "MS Sans Serif". From the Fonts
    folder they load as on Windows: the registry's font list names the
    bitmap faces ("MS Sans Serif" = sserife.fon) by file name there, and
    bitmap faces load from nowhere else."""
    if not os.path.isdir(WINE_FONTS):
        raise RuntimeError(f"{WINE_FONTS} is missing: install fonts-wine")
    fonts = os.path.join(prefix, "drive_c", "windows", "Fonts")
    os.makedirs(fonts, exist_ok=True)
    for name in sorted(os.listdir(WINE_FONTS)):
        shutil.copy2(os.path.join(WINE_FONTS, name), fonts)


class TemplatePrefix:
    """A prefix made with `wineboot -i`, with Wine's X11 driver set to
    unmanaged windows (Managed=N: without a window manager, managed windows
    wait 2 s each time one hides) and Wine's own fonts in its Fonts folder.
    Made inside `netns` so that not even start-up can reach the network."""

    def __init__(self, arch, display, workdir, netns):
        self.arch = arch
        self.workdir = workdir
        self.home = os.path.join(workdir, "home")
        self.path = os.path.join(workdir, "template")
        os.makedirs(self.home, exist_ok=True)
        env = wine_environment(arch, self.path, display.name, self.home)
        started = time.monotonic()
        _run(netns.command([arch.loader, "wineboot", "-i"]), env, 300,
             "wineboot -i")
        _run(netns.command([arch.loader, "reg", "add",
                            r"HKCU\Software\Wine\X11 Driver", "/v", "Managed",
                            "/d", "N", "/f"]), env, 120, "reg add Managed=N")
        install_wine_fonts(self.path)
        # Waits until the server has ended, which saves the registry files.
        _run([arch.wineserver, "-w"], env, 120, "wineserver -w")
        self.seconds = time.monotonic() - started

    def clone(self):
        """A writable copy for one test (see PrefixCopy)."""
        return PrefixCopy(self.path, self.workdir)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class PrefixCopy:
    """A copy of the template: an overlay mount over it when the kernel
    allows (instant, and the template's 700 MB are never copied), else a
    plain copy. `path` is the prefix; remove() discards it."""

    def __init__(self, template, workdir):
        self._base = tempfile.mkdtemp(prefix="prefix-", dir=workdir)
        self.path = os.path.join(self._base, "prefix")
        upper = os.path.join(self._base, "upper")
        work = os.path.join(self._base, "work")
        for folder in (self.path, upper, work):
            os.mkdir(folder)
        done = subprocess.run(
            ["mount", "-t", "overlay", "overlay", "-o",
             f"lowerdir={template},upperdir={upper},workdir={work}",
             self.path], stdin=subprocess.DEVNULL, capture_output=True,
            timeout=30)
        self.overlay = done.returncode == 0
        if not self.overlay:
            os.rmdir(self.path)
            shutil.copytree(template, self.path, symlinks=True)

    def remove(self):
        if self.overlay:
            for attempt in range(50):
                done = subprocess.run(["umount", self.path],
                                      stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=30)
                if done.returncode == 0:
                    break
                time.sleep(0.1)
            else:
                subprocess.run(["umount", "-l", self.path],
                               stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=30)
        shutil.rmtree(self._base, ignore_errors=True)
