"""Figures of the end-to-end harness's own costs, printed (no pass or fail):
template prefix, per-test Wine set-up and tear-down, driver round trip,
reading the form, and the program's two kinds of run.

    /usr/bin/python3 tests/e2e/bench_harness.py [ROUNDS]
"""

import shutil
import statistics
import sys
import time

from harness import (BuildOutputs, Display, HttpServer, NetNamespace,
                     TemplatePrefix, Wine, detect_arch)
from harness import prefix as prefix_module
from harness.tandrel import (ID_CANCEL, PENDING, SHIMMER_KEY, open_form)


def timed(figures, name, action):
    started = time.monotonic()
    result = action()
    figures.setdefault(name, []).append(time.monotonic() - started)
    return result


def main(rounds):
    arch = detect_arch()
    print(arch.describe())
    build = BuildOutputs(arch.tree)
    build.check()
    display = Display.open()
    workdir = prefix_module.make_workdir()
    figures = {}
    try:
        netns = NetNamespace({})
        try:
            template = timed(figures, "template prefix (wineboot -i)",
                             lambda: TemplatePrefix(arch, display, workdir,
                                                    netns))
        finally:
            netns.delete()
        for _ in range(rounds):
            wine = timed(figures, "Wine: prefix copy, namespace, server",
                         lambda: Wine(arch, build, display, template))
            try:
                timed(figures, "first driver start (Wine's services)",
                      lambda: wine.driver)
                pings = 50
                started = time.monotonic()
                for _ in range(pings):
                    wine.driver.ping()
                figures.setdefault("driver round trip", []).append(
                    (time.monotonic() - started) / pings)
                process, hwnd = timed(figures, "program start to form",
                                      lambda: open_form(wine))
                timed(figures, "dump of the form",
                      lambda: wine.driver.dump(hwnd))
                wine.driver.click(hwnd, ID_CANCEL)
                timed(figures, "cancel to process end",
                      lambda: process.wait(30))
                server = HttpServer(wine.namespace).start()
                wine.reg_set(SHIMMER_KEY, PENDING, "/ls/lsreg.asp?x=1")
                timed(figures, "resend run (200 answer)",
                      lambda: wine.run(wine.tandrel))
                server.stop()
            finally:
                timed(figures, "Wine tear-down", wine.close)
    finally:
        display.close()
        shutil.rmtree(workdir, ignore_errors=True)
    print(f"{'figure':45} {'median':>9} {'max':>9}  (s, {rounds} rounds)")
    for name, values in figures.items():
        print(f"{name:45} {statistics.median(values):9.4f} "
              f"{max(values):9.4f}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 3)
