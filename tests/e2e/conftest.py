"""Fixtures of the end-to-end tests: the real program under Wine.

Session: the arch choice (printed once), the build check, an X display, a
template prefix. Per test: `wine` (fresh prefix copy, own network namespace,
warm wineserver inside it, the driver) and `http_server` (loopback HTTP
server in that namespace). See harness/ for the objects' methods.

`--windows-versions=win95,nt40,...` (or "all") runs every test that uses
Wine once under each of those Windows versions, in place of the version
the test asks for with its windows_version marker."""

import shutil

import pytest

from harness import (BuildMissing, BuildOutputs, Display, HttpServer,
                     NetNamespace, TemplatePrefix, Wine, WINDOWS_VERSIONS,
                     detect_arch)
from harness import netns as netns_module
from harness import prefix as prefix_module
from harness.pool import WinePool
from harness.tandrel import forget_program_state

_ARCH_KEY = pytest.StashKey()


def pytest_addoption(parser):
    parser.addoption(
        "--windows-versions", metavar="V,V,...", default="",
        help="run every test that uses Wine under each of these Windows "
        f"versions ({', '.join(WINDOWS_VERSIONS)}, or all), in place of the "
        "one its windows_version marker asks for")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "wine_hosts(mapping): hosts-file entries of the test's "
        "namespace, {name: address}; None leaves a name out (so "
        "{HOST: None} makes the program's server name unresolvable)")
    config.addinivalue_line(
        "markers", "windows_version(name): the Windows version the test's "
        "Wine reports from the start (else Wine's default)")
    config.addinivalue_line(
        "markers", "win64: also run on the 64-bit build by the test command "
        "(every test runs on the shipped 32-bit one)")
    config.addinivalue_line(
        "markers", "shared_wine: the module's cases share one Wine "
        "(module_wine) and its wine fixture, cleared between cases of the "
        "program's keys and the Windows version; a case with a wine_hosts "
        "marker still gets its own")
    _matrix_versions(config)  # a wrong name fails before anything starts


def _matrix_versions(config):
    text = config.getoption("--windows-versions")
    if not text:
        return []
    names = list(WINDOWS_VERSIONS) if text == "all" else text.split(",")
    unknown = [n for n in names if n not in WINDOWS_VERSIONS]
    if unknown:
        raise pytest.UsageError(f"--windows-versions: unknown {unknown}; "
                                f"use {', '.join(WINDOWS_VERSIONS)} or all")
    return names


def pytest_generate_tests(metafunc):
    versions = _matrix_versions(metafunc.config)
    if versions and "windows_version" in metafunc.fixturenames:
        metafunc.parametrize("windows_version", versions, scope="module")


def pytest_sessionstart(session):
    arch = detect_arch()
    session.config.stash[_ARCH_KEY] = arch
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None:
        reporter.write_line(arch.describe())
        versions = _matrix_versions(session.config)
        if versions:
            reporter.write_line("every test under each of: "
                                + ", ".join(versions))


@pytest.fixture(scope="session")
def wine_arch(request):
    """The WineArch this run uses (win32 where 32-bit Wine runs, else
    win64)."""
    return request.config.stash[_ARCH_KEY]


@pytest.fixture(scope="session")
def e2e_build(wine_arch):
    """BuildOutputs of the tree under test, after checking that both
    Windows trees are built."""
    try:
        for tree in ("win32", "win64"):
            BuildOutputs(tree).check()
    except BuildMissing as missing:
        pytest.fail(str(missing), pytrace=False)
    return BuildOutputs(wine_arch.tree)


@pytest.fixture(scope="session")
def x_display():
    """The X display (the caller's, or a private Xvfb)."""
    display = Display.open()
    yield display
    display.close()


@pytest.fixture(scope="session")
def wine_template(wine_arch, e2e_build, x_display):
    """A template prefix made once per run, in a private work folder."""
    netns_module.remove_stale()
    prefix_module.remove_stale_workdirs(wine_arch)
    workdir = prefix_module.make_workdir()
    netns = NetNamespace({})
    try:
        template = TemplatePrefix(wine_arch, x_display, workdir, netns)
    except BaseException:
        netns.delete()
        shutil.rmtree(workdir, ignore_errors=True)
        raise
    netns.delete()
    yield template
    shutil.rmtree(workdir, ignore_errors=True)


@pytest.fixture(scope="module")
def windows_version(request):
    """The Windows version every Wine of the module reports: the matrix
    run's (--windows-versions), else None (each test's marker, or Wine's
    default)."""
    return getattr(request, "param", None)


def _apply_windows_version(request, wine, matrix_version):
    marker = request.node.get_closest_marker("windows_version")
    version = matrix_version or (marker.args[0] if marker else None)
    if version is not None:
        wine.set_windows_version(version)


@pytest.fixture(scope="session")
def wine_pool(wine_arch, e2e_build, x_display, wine_template):
    """Makes each next test's Wine while the current test runs."""
    pool = WinePool(lambda: Wine(wine_arch, e2e_build, x_display,
                                 wine_template))
    yield pool
    pool.close()


@pytest.fixture
def wine(request, wine_arch, e2e_build, x_display, wine_template, wine_pool,
         windows_version):
    """A Wine of this test's own (see harness.wine.Wine): wine.run/start,
    wine.tandrel, wine.tool(name), wine.reg_get/reg_set/reg_delete/
    reg_values, wine.set_windows_version, wine.windows_version,
    wine.driver, wine.netns, wine.host. The program's server name maps to
    127.0.0.1 unless a wine_hosts marker says otherwise (the key "HOST"
    stands for it); the Windows version is the windows_version marker's
    (or the matrix run's). In a module marked shared_wine, the module's
    Wine, cleared for the case."""
    marker = request.node.get_closest_marker("wine_hosts")
    if marker is None and request.node.get_closest_marker("shared_wine"):
        # Wine's start in a new prefix (its services, the desktop) costs
        # more than a case of these modules, several times more when the
        # 32-bit code is emulated.
        instance = request.getfixturevalue("module_wine")
        forget_program_state(instance)
        _apply_windows_version(request, instance, windows_version)
        try:
            yield instance
        finally:
            instance.kill_programs()
        return
    if marker is None:
        instance = wine_pool.take()
        try:
            _apply_windows_version(request, instance, windows_version)
            yield instance
        finally:
            wine_pool.give_back(instance)
        return
    host = e2e_build.server_host()
    host_map = {host if name == "HOST" else name: address
                for name, address in marker.args[0].items()}
    instance = Wine(wine_arch, e2e_build, x_display, wine_template,
                    host_map)
    try:
        instance.driver  # starts Wine's services before the test's clock
        _apply_windows_version(request, instance, windows_version)
        yield instance
    finally:
        instance.close()


@pytest.fixture(scope="module")
def module_wine(wine_arch, e2e_build, x_display, wine_template,
                windows_version):
    """One Wine shared by a module's cases (the server's host name mapped to
    127.0.0.1), for modules of many cheap cases; each module clears what its
    cases leave behind. Reports the matrix run's Windows version, if any."""
    instance = Wine(wine_arch, e2e_build, x_display, wine_template)
    try:
        instance.driver  # Wine's services started before any case
        if windows_version is not None:
            instance.set_windows_version(windows_version)
        yield instance
    finally:
        instance.close()


@pytest.fixture
def http_server(wine):
    """The registration server's stand-in on 127.0.0.1:80 inside the test's
    namespace, listening before the test starts anything. Answers 200
    "CODE42$tail" until told otherwise (respond, respond_raw, misbehave)."""
    server = HttpServer(wine.namespace).start()
    try:
        yield server
    finally:
        server.stop()
