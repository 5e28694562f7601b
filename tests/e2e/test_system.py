"""The whole system: tandrel under Wine registers against the real
registration server (build/native/server/tandrel-server), started on
127.0.0.1:80 inside the test's namespace, where the program's server name
points. The next run resends and gets the same code; the server keeps one
registration with one resend."""

import csv
import io
import os
import re
import secrets
import select
import signal
import subprocess
import time

import pytest

from harness.build import REPO
from harness.tandrel import (ID_AGE, ID_COUNTRY, ID_EMAIL, ID_FIRST_NAME,
                             ID_LAST_NAME, ID_NEWSLETTER, ID_OK, ID_SEX,
                             ID_ZIP, PENDING, RESULT, SHIMMER_KEY, open_form)
from harness.waiting import poll

SERVER = os.path.join(REPO, "build", "native", "server", "tandrel-server")
RUN_S = 60
CODE = re.compile(r"[0-9A-HJKMNP-TV-Z]{4}(-[0-9A-HJKMNP-TV-Z]{4}){3}")


class RegistrationServer:
    """The real server on 127.0.0.1:80 in the test's namespace, SQLite in
    the test's folder. stop() ends it with SIGTERM (it commits everything
    queued first) and returns its exit status; dump() runs --dump."""

    def __init__(self, wine, folder):
        self.database = str(folder / "registrations.sqlite")
        self.log_path = folder / "server.log"
        argv = wine.namespace.command([
            SERVER, "--listen", "127.0.0.1", "--port", "80", "--sqlite",
            self.database, "--token", secrets.token_hex(16)])
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=log, start_new_session=True)
        try:
            self.banner = self._first_line(timeout=30)
        except BaseException:
            self.process.kill()
            self.process.wait()
            raise

    def _first_line(self, timeout):
        fd = self.process.stdout.fileno()
        data = b""
        deadline = time.monotonic() + timeout
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise TimeoutError(f"no banner in {timeout} s: {data!r}, "
                                   f"log {self.log()!r}")
            chunk = os.read(fd, 4096)
            if not chunk:
                raise RuntimeError(f"server ended ({self.process.wait()}): "
                                   f"{data!r}, log {self.log()!r}")
            data += chunk
        return data.split(b"\n", 1)[0].decode()

    def log(self):
        return self.log_path.read_text(errors="replace")

    def stop(self, timeout=30):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        return self.process.returncode

    def dump(self):
        """The stored registrations, one dict a row (texts as latin-1, so
        every byte shows as itself)."""
        done = subprocess.run([SERVER, "--dump", "--sqlite", self.database],
                              capture_output=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return list(csv.DictReader(io.StringIO(done.stdout.decode("latin-1"),
                                               newline="")))


@pytest.fixture
def registration_server(wine, tmp_path):
    if not os.access(SERVER, os.X_OK):
        pytest.fail(f"{SERVER} is not built: run scripts/build.sh",
                    pytrace=False)
    server = RegistrationServer(wine, tmp_path)
    yield server
    server.stop()


ANSWERS = {ID_FIRST_NAME: "Zo\u00eb", ID_LAST_NAME: "Smith & Sons",
           ID_EMAIL: "zoe@example.invalid", ID_ZIP: "SW1A 1AA",
           ID_AGE: "36"}


def test_registers_against_the_real_server_and_resends(wine,
                                                       registration_server):
    assert "listening" in registration_server.banner, \
        registration_server.banner
    wine.set_windows_version("winxp")
    process, form = open_form(wine)
    for control, text in ANSWERS.items():
        wine.driver.set_text(form, control, text)
    wine.driver.select(form, ID_COUNTRY, "United Kingdom")
    wine.driver.select(form, ID_SEX, "Female")
    wine.driver.click(form, ID_NEWSLETTER)
    poll(lambda: wine.driver.control(form, ID_NEWSLETTER)["checked"], bool)
    wine.driver.click(form, ID_OK)
    process.wait(RUN_S)

    pending = wine.reg_get(SHIMMER_KEY, PENDING)
    result = wine.reg_get(SHIMMER_KEY, RESULT)
    assert pending is not None and result is not None, \
        (pending, result, registration_server.log())
    code = result.data.rstrip(b"\0").decode("ascii")
    assert CODE.fullmatch(code), (result, registration_server.log())
    assert process.beeps == 0

    # The next run resends the saved request silently and gets the same code.
    wine.driver.watch_start()
    again = wine.run(wine.tandrel, timeout=RUN_S)
    seen = wine.driver.watch_stop()
    assert seen == [], f"windows shown: {seen}"
    assert again.beeps == 0
    assert wine.reg_values(SHIMMER_KEY) == {
        PENDING: pending, RESULT: ("REG_SZ", code.encode("ascii") + b"\0")}

    assert registration_server.stop() == 0, registration_server.log()
    rows = registration_server.dump()
    assert len(rows) == 1, rows
    row = rows[0]
    assert (row["code"], row["resends"]) == (code, "1"), row
    stored = {field: row[field] for field in (
        "fname", "lname", "zip", "email", "country", "sex", "age", "uname",
        "reg", "ml", "update", "ver", "os")}
    assert stored == {
        "fname": "Zo\u00eb", "lname": "Smith & Sons", "zip": "SW1A 1AA",
        "email": "zoe@example.invalid", "country": "United Kingdom",
        "sex": "Female", "age": "36", "uname": "Unregistered", "reg": "0",
        "ml": "1", "update": "0", "ver": "97", "os": "2000"}, row
