"""The start-up check: in process, and as a program through the launcher."""
import os
import subprocess
import sys

import pytest

from quillmere import bootstrap

LAUNCHER = os.path.join(os.path.dirname(sys.executable), "quillmere")
MISSING_LINE = "[Quillmere] Missing env vars: ['OPENAI_API_KEY']\n"


def test_module_shape():
    assert bootstrap.__all__ == ["run"]


@pytest.mark.parametrize("value", ["sk-test", ""])
def test_present_variable_passes_silently(monkeypatch, capsys, value):
    monkeypatch.setenv("OPENAI_API_KEY", value)
    assert bootstrap.run() is None
    assert capsys.readouterr() == ("", "")


def test_missing_variable_exits_with_one_line(monkeypatch, capsys):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    with pytest.raises(SystemExit) as err:
        bootstrap.run()
    assert err.value.code == 1
    assert capsys.readouterr() == ("", MISSING_LINE)


def test_missing_line_is_written_once(monkeypatch):
    writes = []

    class Stream:
        def write(self, text):
            writes.append(text)

        def flush(self):
            pass

    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    monkeypatch.setattr(sys, "stderr", Stream())
    with pytest.raises(SystemExit):
        bootstrap.run()
    assert writes == [MISSING_LINE]


def launch(*args, key=None):
    env = {k: v for k, v in os.environ.items() if k != "OPENAI_API_KEY"}
    if key is not None:
        env["OPENAI_API_KEY"] = key
    return subprocess.run([LAUNCHER, *args], capture_output=True, text=True, timeout=120, env=env)


@pytest.mark.parametrize(
    "key, rc, out, err",
    [
        ("sk-test", 0, "Quillmere bootstrap completed successfully.\n", ""),
        ("", 0, "Quillmere bootstrap completed successfully.\n", ""),
        (None, 1, "", MISSING_LINE),
    ],
)
def test_as_program(key, rc, out, err):
    res = launch("run", "quillmere.bootstrap", key=key)
    assert (res.returncode, res.stdout, res.stderr) == (rc, out, err)
