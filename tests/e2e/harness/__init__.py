"""Harness for the end-to-end tests: the real program under Wine, in a fresh
prefix and a network namespace of its own per test, driven through a Win32
driver program, talking to a loopback HTTP server.

The pytest fixtures that put these together are in tests/e2e/conftest.py;
harness.standalone puts them together for scripts that run without pytest
(the main job, the benchmarks).
"""

from harness.arch import WineArch, detect_arch, wine32_runs, wine_arch
from harness.build import BuildOutputs, BuildMissing
from harness.display import Display
from harness.driver import Driver, DriverError
from harness.http_server import HttpServer
from harness.netns import NetNamespace
from harness.prefix import TemplatePrefix
from harness.processes import RunResult, WineProcess
from harness.registry import RegValue
from harness.standalone import StandaloneWine, standalone_wine
from harness.wine import Wine, WINDOWS_VERSIONS

__all__ = [
    "BuildMissing", "BuildOutputs", "Display", "Driver", "DriverError",
    "HttpServer", "NetNamespace", "RegValue", "RunResult", "StandaloneWine",
    "TemplatePrefix", "WINDOWS_VERSIONS", "Wine", "WineArch", "WineProcess",
    "detect_arch", "standalone_wine", "wine32_runs", "wine_arch",
]
