"""The Windows version binding on every Windows version Wine can report:
os_tag_check runs the real GetVersionExA / GetVersion calls and prints the
readings, the operating-system tag and the request text built with them."""

import pytest

from harness.tandrel import OS_TAGS

pytestmark = [pytest.mark.win64, pytest.mark.shared_wine]


def _fields(stdout):
    """{"tag": ..., "request": ..., "readings": the first line}."""
    lines = stdout.decode("latin-1").splitlines()
    fields = {"readings": lines[0] if lines else ""}
    for line in lines:
        for name in ("tag", "request"):
            if line.startswith(name + "="):
                fields[name] = line[len(name) + 1:].rstrip("\r")
    return fields


@pytest.mark.parametrize("version,tag", OS_TAGS.items(), ids=list(OS_TAGS))
def test_tag_of_each_windows_version(wine, version, tag):
    wine.set_windows_version(version)
    result = wine.run(wine.tool("os_tag_check"))
    context = (f"{version}: exit {result.returncode}\n"
               f"stdout: {result.stdout!r}\nstderr: {result.stderr!r}")
    assert result.returncode == 0, context
    fields = _fields(result.stdout)
    assert fields.get("tag") == tag, context
    # The request built over the real binding ends with the same tag; a
    # fresh prefix holds no installation values.
    request = fields.get("request", "")
    assert request.endswith("&uname=Unregistered&reg=0&ml=0&update=0"
                            "&ver=97&os=" + tag), context
    assert request.count("&") == 12, context
