#!/usr/bin/python3
"""The main job: the whole system on this machine.

Starts the registration server where the unchanged program reaches it (a
private network namespace whose hosts file maps the program's server name to
127.0.0.1, port 80), runs tandrel under Wine, and prints what was stored on
both sides. On a real $DISPLAY the form waits for you; without one it runs on
a private Xvfb, is filled in with sample answers, saved as a screenshot and
sent. A second run then resends the saved request silently, as every later
start of the host product does. Last, the maker's console opens on this
machine's loopback (its address and token are printed, a screenshot of it
goes to out/console.png); with a terminal it stays open until Enter.
"""

import os
import re
import select
import signal
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from harness import detect_arch, standalone_wine  # noqa: E402
from harness import tandrel as program  # noqa: E402

SERVER = os.path.join(REPO, "build", "native", "server", "tandrel-server")
OUT = os.path.join(REPO, "out")

SAMPLE = {
    program.ID_FIRST_NAME: "Ada",
    program.ID_LAST_NAME: "Lovelace",
    program.ID_EMAIL: "ada@example.invalid",
    program.ID_ZIP: "02139",
    program.ID_AGE: "36",
}


def start_server(wine, database, token_file):
    """The registration server inside the program's namespace; returns once
    it accepts connections."""
    server = subprocess.Popen(
        wine.namespace.command([SERVER, "--listen", "127.0.0.1", "--port",
                                "80", "--sqlite", database, "--token-file",
                                token_file]),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    line = server.stdout.readline()
    if "listening" not in line:
        server.kill()
        raise RuntimeError(f"the server did not start: {line!r}")
    print(line.strip())
    return server


def open_console(database, token_file):
    """The server again, now outside the namespace, on loopback: the
    console on port 8081 (or any free one), its registration port on any
    free one. Returns the process and the console's address."""
    for port in ("8081", "0"):
        server = subprocess.Popen(
            [SERVER, "--listen", "127.0.0.1", "--port", "0", "--admin-port", port,
             "--sqlite", database, "--token-file", token_file],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True)
        lines = [server.stdout.readline(), server.stdout.readline()]
        found = re.search(r"console on (\S+)", "".join(lines))
        if found:
            return server, found[1]
        server.kill()
        server.wait()
    raise RuntimeError("the console did not start")


def console_screenshot(url, token, path):
    """The console's first page in headless Chromium, as a PNG."""
    with tempfile.TemporaryDirectory(prefix="tandrel-chromium-") as profile:
        done = subprocess.run(
            ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
             "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--hide-scrollbars",
             f"--user-data-dir={profile}", "--window-size=1280,900",
             f"--screenshot={path}",
             url.replace("://", f"://maker:{token}@", 1)],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    print(f"screenshot: {path}" if done.returncode == 0 and os.path.exists(path)
          else f"no screenshot of the console (chromium: {done.returncode})")


def screenshot(display, path):
    subprocess.run(["import", "-window", "root", path],
                   env=dict(os.environ, DISPLAY=display.name), check=False,
                   timeout=30)
    print(f"screenshot: {path}")


def fill_and_send(wine, display):
    """Fills the form with the sample answers as a person would, saves a
    screenshot, and presses "Send Information"."""
    process, form = program.open_form(wine)
    driver = wine.driver
    for control, text in SAMPLE.items():
        driver.set_text(form, control, text)
    driver.select(form, program.ID_COUNTRY, "United Kingdom")
    driver.click(form, program.ID_NEWSLETTER)
    screenshot(display, os.path.join(OUT, "tandrel-form.png"))
    driver.click(form, program.ID_OK)
    return process


def show_registry(wine, title):
    print(f"-- {title}")
    for name in (program.PENDING, program.RESULT):
        value = wine.reg_get(program.SHIMMER_KEY, name)
        shown = value.data.rstrip(b"\0").decode("latin-1") if value else None
        print(f"   {name} = {shown!r}")


def main():
    os.makedirs(OUT, exist_ok=True)
    arch = detect_arch()
    print(arch.describe())
    database = os.path.join(OUT, "registrations.sqlite")
    token_file = os.path.join(OUT, "admin-token")
    token = os.urandom(16).hex()
    with open(os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(token + "\n")
    with standalone_wine(arch, "tandrel-main") as setup:
        display, wine = setup.display, setup.wine
        server = start_server(wine, database, token_file)
        try:
            if display.private:
                process = fill_and_send(wine, display)
            else:
                print("Fill in the form on your display and press "
                      "\"Send Information\" (or close it).")
                process = wine.start(wine.tandrel)
            process.wait(timeout=None if not display.private else 120)
            show_registry(wine, "after the form")

            again = wine.run(wine.tandrel, timeout=120)
            show_registry(wine, f"after a second run (exit "
                          f"{again.returncode}): the saved request is "
                          "resent without a window")
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait(30)

    print("-- what the registration server stored")
    dump = subprocess.run([SERVER, "--dump", "--sqlite", database],
                          capture_output=True, text=True, errors="replace")
    print(dump.stdout, end="")
    if dump.returncode != 0:
        print(dump.stderr, end="", file=sys.stderr)
        return 1

    console, url = open_console(database, token_file)
    try:
        console_screenshot(url, token, os.path.join(OUT, "console.png"))
        print(f"-- the maker's console: {url}\n"
              f"   token (the password; any user name): {token} (also in {token_file})")
        if sys.stdin.isatty():
            print("   open it in a browser on this machine; press Enter to stop it")
            select.select([sys.stdin], [], [])
        else:
            print("   to open it again: " + " ".join([
                SERVER, "--port", "0", "--admin-port", "8081", "--sqlite", database,
                "--token-file", token_file]))
    finally:
        console.send_signal(signal.SIGTERM)
        console.wait(30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
