"""Which Wine runs here, and so which build of the program is tested.

The shipped program is the 32-bit build. Where 32-bit Wine cannot run (a
kernel without IA-32 emulation), the same sources built 64-bit are tested in
a 64-bit prefix instead.
"""

import dataclasses
import os
import subprocess

WINE_DIR = "/usr/lib/wine"


@dataclasses.dataclass(frozen=True)
class WineArch:
    """One way of running Wine: prefix kind, loader, server and build tree."""

    name: str  # "win32" or "win64": the prefix's WINEARCH and the build tree
    loader: str  # the Wine loader to start programs with
    wineserver: str
    reason: str  # why this one was chosen, for the run's header

    @property
    def tree(self):
        return self.name

    def describe(self):
        return (f"wine: {self.name} prefix, build/{self.tree} programs, "
                f"{self.loader} ({self.reason})")


def _works(loader):
    try:
        done = subprocess.run([loader, "--version"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return False, str(error)
    detail = (done.stdout or done.stderr).decode(errors="replace").strip()
    return done.returncode == 0, detail


def _server(*names):
    for name in names:
        path = os.path.join(WINE_DIR, name)
        if os.path.exists(path):
            return path
    raise FileNotFoundError(f"no wineserver among {names} in {WINE_DIR}")


def detect_arch():
    """The 32-bit setup when 32-bit Wine runs on this host, else the 64-bit
    one. $TANDREL_E2E_ARCH ("win32" or "win64") forces the choice."""
    forced = os.environ.get("TANDREL_E2E_ARCH")
    loader32 = os.path.join(WINE_DIR, "wine")
    loader64 = os.path.join(WINE_DIR, "wine64")
    if forced not in (None, "", "win32", "win64"):
        raise ValueError(f"TANDREL_E2E_ARCH={forced!r}: use win32 or win64")
    if forced == "win32":
        return WineArch("win32", loader32,
                        _server("wineserver32", "wineserver64", "wineserver"),
                        "forced by TANDREL_E2E_ARCH")
    if forced == "win64":
        return WineArch("win64", loader64,
                        _server("wineserver64", "wineserver"),
                        "forced by TANDREL_E2E_ARCH")
    ok, detail = _works(loader32)
    if ok:
        return WineArch("win32", loader32,
                        _server("wineserver32", "wineserver64", "wineserver"),
                        f"32-bit Wine works: {detail}")
    return WineArch("win64", loader64, _server("wineserver64", "wineserver"),
                    f"32-bit Wine cannot run here: {detail or 'no output'}")
