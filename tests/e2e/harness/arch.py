"""Which Wine runs here, and so which build of the program is tested.

The shipped program is the 32-bit build. On a kernel without IA-32
emulation 32-bit Wine runs through qemu-i386 registered for i386 programs
(scripts/enable-wine32.sh); where it cannot run at all, the same sources
built 64-bit are tested in a 64-bit prefix instead.
"""

import dataclasses
import glob
import os
import subprocess

WINE_DIR = "/usr/lib/wine"
BINFMT_DIR = "/proc/sys/fs/binfmt_misc"
# Emulated, a Wine process takes three to five times the CPU it takes
# natively (its start, a resend run), and longer still on a busy machine.
EMULATED_TIME_SCALE = 5
# What a binfmt_misc entry for i386 ELF programs matches on (its "magic").
_I386_ELF_MAGIC = "7f454c4601010100000000000000000002000300"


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

    @property
    def emulator(self):
        """The program that runs 32-bit Wine's i386 code (qemu-i386 through
        binfmt_misc), or None when it runs natively or is 64-bit."""
        return i386_emulator() if self.name == "win32" else None

    @property
    def time_scale(self):
        """How much longer than natively things take here: the factor the
        harness's own deadlines (not waits) are stretched by."""
        return EMULATED_TIME_SCALE if self.emulator else 1

    def describe(self):
        build = ("the shipped PE32" if self.name == "win32"
                 else "the 64-bit build")
        runs = (f"through {self.emulator}" if self.emulator
                else "natively")
        return (f"wine: {build} (build/{self.tree}) in a {self.name} prefix, "
                f"{self.loader} {runs} ({self.reason})")


def i386_emulator():
    """The interpreter of an enabled binfmt_misc entry for i386 ELF
    programs, or None."""
    for entry in sorted(glob.glob(os.path.join(BINFMT_DIR, "*"))):
        try:
            with open(entry, encoding="ascii", errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        fields = dict(line.partition(" ")[::2] for line in lines)
        if lines[:1] == ["enabled"] and \
                fields.get("magic") == _I386_ELF_MAGIC:
            return fields.get("interpreter")
    return None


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


def _server32():
    # The 64-bit server serves 32-bit prefixes too, and Debian's own wrapper
    # prefers it; where the 32-bit code is emulated it also keeps the
    # server, which every Wine call goes through, native (twice as fast).
    return _server("wineserver64", "wineserver32", "wineserver")


def wine_arch(name, reason):
    """The WineArch of prefix kind and build tree `name` ("win32" or
    "win64"); `reason` is why it was chosen, for the run's header."""
    if name == "win32":
        return WineArch("win32", os.path.join(WINE_DIR, "wine"), _server32(),
                        reason)
    if name == "win64":
        return WineArch("win64", os.path.join(WINE_DIR, "wine64"),
                        _server("wineserver64", "wineserver"), reason)
    raise ValueError(f"no Wine for {name!r}: use win32 or win64")


def wine32_runs():
    """(True, its version) when 32-bit Wine answers here, else (False, what
    it said)."""
    ok, detail = _works(os.path.join(WINE_DIR, "wine"))
    return ok, detail or "no output"


def detect_arch():
    """The 32-bit setup when 32-bit Wine runs on this host, else the 64-bit
    one. $TANDREL_E2E_ARCH ("win32" or "win64") forces the choice."""
    forced = os.environ.get("TANDREL_E2E_ARCH")
    if forced not in (None, "", "win32", "win64"):
        raise ValueError(f"TANDREL_E2E_ARCH={forced!r}: use win32 or win64")
    if forced:
        return wine_arch(forced, "forced by TANDREL_E2E_ARCH")
    ok, detail = wine32_runs()
    if ok:
        return wine_arch("win32", f"32-bit Wine works: {detail}")
    return wine_arch("win64", f"32-bit Wine cannot run here: {detail}")
