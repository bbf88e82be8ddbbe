"""The quillmere command."""
import os
import subprocess
import sys

import pytest

LAUNCHER = os.path.join(os.path.dirname(sys.executable), "quillmere")


def run(*args, **kw):
    return subprocess.run([LAUNCHER, *args], capture_output=True, text=True, timeout=120, **kw)


@pytest.mark.parametrize(
    "args, rc, err",
    [
        (["run", "quillmere.no_such_module"], 2, "quillmere: no module named quillmere.no_such_module\n"),
        (["run", "utils.config"], 2, "quillmere: module quillmere.utils.config has no command line\n"),
        (["bogus"], 2, "usage: quillmere"),
    ],
)
def test_launcher_outcomes(args, rc, err):
    out = run(*args)
    assert out.returncode == rc
    assert out.stderr.startswith(err)


def test_help():
    out = run("--help")
    assert out.returncode == 0 and "quillmere run <module>" in out.stdout


def test_module_entry_runs_as_main(tmp_path):
    # A module with a command line sees itself as the program: its __name__-based
    # names read "__main__", and its exit status is the command's.
    pkg = tmp_path / "qmtestpkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "tool.py").write_text(
        "import sys\n"
        "import quillmere._launcher as L\n"
        "def __qm_main__():\n"
        "    print(L.main_module, sys.argv)\n"
        "    return 3\n"
    )
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    out = run("run", "qmtestpkg.tool", "--flag", "x", env=env)
    assert out.returncode == 3, out.stderr
    assert out.stdout == "qmtestpkg.tool ['qmtestpkg.tool', '--flag', 'x']\n"


def test_missing_import_inside_a_module_is_not_hidden(tmp_path):
    (tmp_path / "qmbroken.py").write_text("import qm_definitely_missing_dep\n")
    out = run("run", "qmbroken", env=dict(os.environ, PYTHONPATH=str(tmp_path)))
    assert out.returncode == 1
    assert "ModuleNotFoundError: No module named 'qm_definitely_missing_dep'" in out.stderr
