#!/usr/bin/python3
"""Benchmarks of tandrel.exe itself, against minimal reference programs.

For each build of the program, the shipped PE32 in a 32-bit prefix (under
qemu-i386 where the kernel cannot run i386 code) and the 64-bit build in a
64-bit prefix, the program and its references being built alike and run
under the same Wine: one warm Wine server in a private network namespace
whose hosts file maps the program's server name to 127.0.0.1 (a loopback
HTTP server answers 200 there), alternating the two programs of each pair,
round after round:

  resend  tandrel.exe with a pending request stored, against
          reference_resend.exe (the same registry read, WinINet GET and
          registry write in plain Win32): wall time from process start to
          process end;
  form    tandrel.exe with no pending request, against reference_form.exe
          (the same dialog template shown with DialogBoxParam): time from
          process start until the form is visible with the focus on the
          first-name field, seen by bench/watch/ready_watch.exe, which then
          cancels the form.

Peak memory of every run is the process's peak resident set (ru_maxrss of
the Wine process, from wait4 when it ends), and its CPU time comes from the
same place: the same way for all four. One table per build. Then the size
and imports of both builds' tandrel.exe, and BuildSurveyQuery's time under
Google Benchmark (build/native). Prints medians and ratios; asserts
nothing. A run that did not do its work (non-zero exit, no request at the
server, the form never ready) stops the benchmark, since its figures would
mean nothing.

Usage: bench/run.py [--rounds N] [--warmup N] [--build win32|win64]
(as root; after scripts/build.sh; bench/run.sh does both)
"""

import argparse
import os
import signal
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import (BuildOutputs, HttpServer, standalone_wine,  # noqa: E402
                     wine32_runs, wine_arch)
from harness import tandrel as program  # noqa: E402

import figures  # noqa: E402
from runs import Runner, Watcher  # noqa: E402

# A pending request as the form would have saved it for the main job's
# sample answers.
PENDING_REQUEST = (
    "/ls/lsreg.asp?fname=Ada&lname=Lovelace&zip=02139"
    "&email=ada%40example.invalid&country=United%20Kingdom&sex=Male&age=36"
    "&uname=Unregistered&reg=0&ml=1&update=0&ver=97&os=2000")
EXPECTED_RESULT = b"CODE42"  # the loopback server's answer before "$"
BUILDS = ("win32", "win64")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=15,
                        help="measured runs of each program (default 15)")
    parser.add_argument("--warmup", type=int, default=2,
                        help="unmeasured runs of each program first "
                             "(default 2)")
    parser.add_argument("--build", choices=BUILDS, action="append",
                        help="measure only this build (repeatable; "
                             "default: both)")
    return parser.parse_args()


def reference(build, name):
    path = os.path.join(build.root, "bench", "reference", name + ".exe")
    if not os.path.isfile(path):
        raise SystemExit(f"bench: {path} is not built: run scripts/build.sh")
    return path


def check_result(wine, who):
    """The run stored the server's answer; the value is removed again."""
    value = wine.reg_get(program.SHIMMER_KEY, program.RESULT)
    stored = value.data.rstrip(b"\0") if value else None
    if stored != EXPECTED_RESULT:
        raise RuntimeError(f"{who} stored {program.RESULT}={stored!r}, "
                           f"not {EXPECTED_RESULT!r}")
    wine.reg_delete(program.SHIMMER_KEY, program.RESULT)


def bench_resend(wine, server, runner, pair, args):
    """Alternating resend runs of both programs; {name: [Run]}."""
    program.store_pending(wine, PENDING_REQUEST)
    for name, exe in pair:  # each stores the answer: checked once here
        wine.reg_delete(program.SHIMMER_KEY, program.RESULT)
        runner.resend(exe, server, PENDING_REQUEST)
        check_result(wine, name)
    for _ in range(args.warmup):
        for _name, exe in pair:
            runner.resend(exe, server, PENDING_REQUEST)
    results = {name: [] for name, _ in pair}
    for i in range(args.rounds):
        for name, exe in (pair if i % 2 == 0 else pair[::-1]):
            results[name].append(runner.resend(exe, server,
                                               PENDING_REQUEST))
    return results


def bench_form(wine, runner, watcher, pair, args):
    """Alternating form starts of both programs; {name: [Run]}."""
    wine.reg_delete(program.SHIMMER_KEY, program.PENDING)
    wine.reg_delete(program.SHIMMER_KEY, program.RESULT)
    for _ in range(args.warmup):
        for _name, exe in pair:
            runner.form(exe, watcher, program.FORM_CAPTION,
                        program.ID_FIRST_NAME)
    results = {name: [] for name, _ in pair}
    for i in range(args.rounds):
        for name, exe in (pair if i % 2 == 0 else pair[::-1]):
            results[name].append(runner.form(exe, watcher,
                                             program.FORM_CAPTION,
                                             program.ID_FIRST_NAME))
    stored = wine.reg_values(program.SHIMMER_KEY) or {}
    if program.PENDING in stored or program.RESULT in stored:
        raise RuntimeError(f"cancelled forms stored values: {list(stored)}")
    return results


def archs(wanted):
    """The WineArch of each build to measure. Without a choice, a PE32 that
    cannot run here is left out, saying why; asked for, it stops the run."""
    found = []
    chosen = "asked for" if wanted else "both builds are measured"
    for name in wanted or BUILDS:
        if name == "win32":
            ok, detail = wine32_runs()
            if not ok:
                why = f"32-bit Wine cannot run here: {detail}"
                if wanted:
                    raise SystemExit(f"bench: {why}")
                print(f"bench: the PE32 is not measured: {why}")
                continue
            found.append(wine_arch("win32", f"32-bit Wine works: {detail}"))
        else:
            found.append(wine_arch("win64", chosen))
    return found


def measure(arch, args):
    """Both pairs of one build under one Wine; prints their runs and
    table."""
    build = BuildOutputs(arch.tree)
    build.check()
    resend_pair = [("tandrel", build.tandrel),
                   ("reference", reference(build, "reference_resend"))]
    form_pair = [("tandrel", build.tandrel),
                 ("reference", reference(build, "reference_form"))]
    watcher_exe = os.path.join(build.root, "bench", "watch",
                               "ready_watch.exe")

    print(f"== {arch.describe()}")
    with standalone_wine(arch, "tandrel-bench") as setup:
        wine = setup.wine
        wine.driver  # Wine's services are up before anything is timed
        server = HttpServer(wine.namespace).start()
        watcher = runner = None
        try:
            watcher = Watcher(wine, watcher_exe)
            runner = Runner(wine)
            load = os.getloadavg()
            print(f"rounds: {args.rounds} of each program, alternating, "
                  f"after {args.warmup} unmeasured; load average "
                  f"{load[0]:.1f} (1 min) at the start")
            resend = bench_resend(wine, server, runner, resend_pair, args)
            form = bench_form(wine, runner, watcher, form_pair, args)
        finally:
            if runner is not None:
                runner.close()
            if watcher is not None:
                watcher.close()
            server.stop()

    load = os.getloadavg()
    print(f"load average {load[0]:.1f} (1 min) at the end, "
          f"{os.cpu_count()} cores")
    figures.print_runs("resend, wall ms", resend, lambda r: r.seconds * 1e3)
    figures.print_runs("form ready, ms", form, lambda r: r.seconds * 1e3)
    figures.print_pairs(arch, resend, form)
    print()


def main():
    args = parse_args()
    for arch in archs(args.build):
        measure(arch, args)
    print("== both builds: tandrel.exe; BuildSurveyQuery (native)")
    figures.print_builds(figures.exe_size(REPO), figures.query_bench(REPO))
    return 0


def _terminate(signum, _frame):
    raise SystemExit(128 + signum)  # runs the clean-up above


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, _terminate)
    sys.exit(main())
