"""The benchmark's figures: medians and ratios of the runs, the size and
imports of both builds of the program, BuildSurveyQuery's time; and their
tables."""

import json
import os
import re
import statistics
import subprocess

# The DLLs every Windows installation has; the program may import no other.
WINDOWS_DLLS = {"advapi32.dll", "gdi32.dll", "kernel32.dll", "msvcrt.dll",
                "user32.dll", "wininet.dll", "ws2_32.dll", "wsock32.dll"}
SIZE_GOAL_BYTES = 200 * 1024
RATIO_GOAL = 1.1


def median(runs, value):
    return statistics.median(value(r) for r in runs)


def paired_ratio(results, value):
    """The median of the round-by-round ratios tandrel / reference: the two
    runs of a round ran back to back, so a load that changes over the
    benchmark's length weighs on both alike."""
    return statistics.median(
        value(ours) / value(ref)
        for ours, ref in zip(results["tandrel"], results["reference"]))


def print_runs(title, results, value):
    """Every run's figure, in the order they ran."""
    print(f"-- {title} (each run, in order)")
    for name, runs in results.items():
        figures = " ".join(f"{value(r):.0f}" for r in runs)
        print(f"   {name:<10} {figures}")


def exe_size(repo):
    """{"win32": (bytes, [imported DLLs], [other DLL names in the file]),
    "win64": ...} of tandrel.exe. The other names are the DLLs loaded by
    name at run time, if at all: LoadLibrary's, and whatever the runtime's
    start-up code looks for."""
    found = {}
    for tree, objdump in (("win32", "i686-w64-mingw32-objdump"),
                          ("win64", "x86_64-w64-mingw32-objdump")):
        path = os.path.join(repo, "build", tree, "app", "tandrel.exe")
        if not os.path.isfile(path):
            continue
        headers = subprocess.run([objdump, "-p", path], capture_output=True,
                                 text=True, check=True).stdout
        dlls = re.findall(r"DLL Name: (\S+)", headers)
        with open(path, "rb") as f:
            named = {m.decode("ascii").upper(): m.decode("ascii") for m in
                     re.findall(rb"([A-Za-z0-9_.-]+\.[Dd][Ll][Ll])\0",
                                f.read())}
        imported = {d.upper() for d in dlls}
        later = sorted(n for key, n in named.items() if key not in imported)
        found[tree] = (os.path.getsize(path), dlls, later)
    return found


def query_bench(repo):
    """{benchmark name: (median real ns, median cpu ns, request chars)} of
    build/native/bench/survey_query_bench, or None when it is not built."""
    path = os.path.join(repo, "build", "native", "bench",
                        "survey_query_bench")
    if not os.path.isfile(path):
        return None
    done = subprocess.run(
        [path, "--benchmark_format=json", "--benchmark_repetitions=5",
         "--benchmark_report_aggregates_only=true"],
        capture_output=True, text=True, check=True)
    report = json.loads(done.stdout)
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    found = {}
    for entry in report["benchmarks"]:
        if entry.get("aggregate_name") != "median":
            continue
        unit = scale[entry["time_unit"]]
        found[entry["run_name"]] = (entry["real_time"] * unit,
                                    entry["cpu_time"] * unit,
                                    int(entry.get("request_chars", 0)))
    return found


def _time(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.1f} us"
    return f"{ns:.0f} ns"


def _row(cells, widths):
    return "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"


def _print_table(header, rows):
    widths = [max(len(r[i]) for r in rows + [header])
              for i in range(len(header))]
    print()
    print(_row(header, widths))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print(_row(row, widths))


def print_pairs(arch, resend, form):
    """The table of one build's runs against its references."""
    rows = []

    def pair(label, results, value, unit, digits, goal):
        ours = median(results["tandrel"], value)
        ref = median(results["reference"], value)
        paired = paired_ratio(results, value)
        verdict = ""
        if goal is not None:
            verdict = f"<= {goal} " + ("met" if paired <= goal else "MISSED")
        rows.append([label, f"{ours:.{digits}f} {unit}",
                     f"{ref:.{digits}f} {unit}", f"{ours / ref:.2f}",
                     f"{paired:.2f}", verdict])

    pair("resend run, start to end (median)", resend,
         lambda r: r.seconds * 1e3, "ms", 0, RATIO_GOAL)
    pair("resend run, CPU time (median)", resend,
         lambda r: r.cpu_seconds * 1e3, "ms", 0, None)
    pair("resend run, peak memory (median)", resend,
         lambda r: r.peak_kib / 1024, "MiB", 1, None)
    pair("form ready for input (median)", form,
         lambda r: r.seconds * 1e3, "ms", 0, RATIO_GOAL)
    pair("form run to its end, CPU time (median)", form,
         lambda r: r.cpu_seconds * 1e3, "ms", 0, None)
    pair("form run, peak memory (median)", form,
         lambda r: r.peak_kib / 1024, "MiB", 1, None)

    how = "emulated" if arch.emulator else "native"
    _print_table([f"{arch.tree} ({how})", "tandrel", "reference",
                  "ratio of medians", "paired ratio*", "goal (paired)"],
                 rows)
    print("* the median of the ratios of each round's two runs, which ran "
          "back to back")


def print_builds(size, query):
    """The table of both builds' size and imports, and of the request
    builder's time."""
    rows = []
    for tree, (nbytes, dlls, later) in sorted(size.items()):
        own = all(d.lower() in WINDOWS_DLLS for d in dlls)
        goal = ""
        if tree == "win32":
            goal = (f"<= {SIZE_GOAL_BYTES // 1024} KiB "
                    + ("met" if nbytes <= SIZE_GOAL_BYTES else "MISSED"))
        rows.append([f"tandrel.exe size, {tree}"
                     + (" (shipped)" if tree == "win32" else ""),
                     f"{nbytes} B ({nbytes / 1024:.1f} KiB)", goal])
        rows.append([f"  imports, {tree}", ", ".join(dlls),
                     "Windows' own only" if own else "OTHER DLLs"])
        rows.append([f"  other DLL names, {tree}", ", ".join(later),
                     "see bench/README.md"])
    if query is None:
        rows.append(["BuildSurveyQuery", "not built (native tree)", ""])
    else:
        for name, (real, cpu, chars) in sorted(query.items()):
            label = name.replace("BM_BuildSurveyQuery_", "BuildSurveyQuery, ")
            rows.append([f"{label} ({chars} chars)",
                         f"{_time(real)} (cpu {_time(cpu)})", ""])
    _print_table(["measure", "figure", "goal"], rows)
