"""Overlaps the set-up and tear-down of the per-test Wines with the tests
themselves: while a test runs, the next test's Wine (prefix copy,
namespace, wineserver, driver with Wine's services started) is made, and
the previous one is taken down, on worker threads. Each test still gets a
Wine nobody used before."""

import concurrent.futures
import sys


class WinePool:
    def __init__(self, factory):
        """factory() makes a ready Wine (it must start its driver)."""
        self._factory = factory
        self._executor = concurrent.futures.ThreadPoolExecutor(
            max_workers=2, thread_name_prefix="wine-pool")
        self._next = None
        self._closing = []

    def _make(self):
        wine = self._factory()
        wine.driver  # starts Wine's services
        return wine

    def take(self):
        """A fresh Wine; starts making the one after it."""
        ready = self._next or self._executor.submit(self._make)
        self._next = self._executor.submit(self._make)
        return ready.result()

    def give_back(self, wine):
        """Takes the used Wine down in the background."""
        self._closing.append(self._executor.submit(wine.close))

    def close(self):
        """Takes down the spare and waits for every tear-down."""
        if self._next is not None:
            try:
                self._next.result().close()
            except Exception as error:  # the spare was never used
                print(f"wine pool: spare failed: {error}", file=sys.stderr)
            self._next = None
        for closing in self._closing:
            try:
                closing.result()
            except Exception as error:
                print(f"wine pool: tear-down failed: {error}",
                      file=sys.stderr)
        self._closing.clear()
        self._executor.shutdown(wait=True)
