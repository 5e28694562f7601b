"""Polling with a deadline, for effects of posted input that arrive a
little later."""

import time


def poll(read, until, timeout=10, interval=0.02):
    """Calls read() until until(value) holds and returns that value; raises
    TimeoutError with the last value read when timeout s pass first."""
    deadline = time.monotonic() + timeout
    while True:
        value = read()
        if until(value):
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"still {value!r} after {timeout} s")
        time.sleep(interval)
