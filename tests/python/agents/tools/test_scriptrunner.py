"""The script runner tool: fences, outcome selection, clean-up, the child's input,
environment, process group and output bound."""
import glob
import os
import time

import pytest
from langchain_core.tools import Tool

from quillmere.agents.tools import scriptrunner
from quillmere.agents.tools.scriptrunner import execute_python_code as run

PREFIX = "Error running python code: "
FENCE = "```"


@pytest.fixture(autouse=True)
def own_tmp(private_tmpdir):
    """Every script file the tool writes must be gone when it returns."""
    yield private_tmpdir
    assert glob.glob(str(private_tmpdir / "*.py")) == []


def test_module_surface():
    tool = scriptrunner.scriptrunner
    assert type(tool) is Tool and tool.name == "python_code_runner" and tool.func is run
    assert tool.description.startswith("This tool executes Python code that is provided as a string.")
    assert tool.description.endswith("should save a new file and not overwrite the original file.")
    assert run.__doc__ == "Executes Python code stored as a string."


@pytest.mark.parametrize("text,expected", [
    (FENCE + "python\nprint(1)\n" + FENCE, "1\n"),
    ("Here:\n" + FENCE + "python\nprint('a')\n" + FENCE + " and " + FENCE + "python\nprint('b')\n" + FENCE, "a\n"),
    (FENCE + "py\nprint(2)\n" + FENCE, "2\n"),
    (FENCE + "Python\nprint(3)\n" + FENCE, "3\n"),
    (FENCE + "python3\nprint(4)\n" + FENCE, "4\n"),
    (FENCE + FENCE, ""),
    ("print('bare')", "bare\n"),
    ("import sys\nprint('x')\nsys.exit(0)", "x\n"),
    ("import sys\nsys.stderr.write('warn')\nprint('ok')", "ok\n"),
    ("import sys\nsys.exit(3)", ""),
])
def test_outputs(text, expected):
    assert run(text) == expected


@pytest.mark.parametrize("text,needle", [
    ("print('seen')\nraise ValueError('boom')", "ValueError: boom"),
    (FENCE + "python\nprint(1)\n", "SyntaxError"),
])
def test_failures_return_stderr_only(text, needle):
    out = run(text)
    assert needle in out and "seen" not in out and not out.startswith(PREFIX)


def test_script_that_removes_its_own_file():
    assert run("import os, sys\nos.remove(sys.argv[0])\nprint('gone')") == "gone\n"


def test_input_gets_eof():
    out = run("try:\n    input()\nexcept EOFError:\n    print('eof')")
    assert out == "eof\n"


def test_secret_variables_are_not_passed(monkeypatch):
    monkeypatch.setenv("MY_API_KEY", "k1")
    monkeypatch.setenv("db_password", "p1")
    monkeypatch.setenv("SOME_TOKEN_X", "t1")
    monkeypatch.setenv("CLIENT_SECRET", "s1")
    monkeypatch.setenv("PLAIN_SETTING", "visible")
    out = run("import os\nprint(sorted(k for k in os.environ if k in "
              "('MY_API_KEY','db_password','SOME_TOKEN_X','CLIENT_SECRET','PLAIN_SETTING')))")
    assert out == "['PLAIN_SETTING']\n"


def test_child_runs_this_interpreter():
    import sys
    assert run("import sys\nprint(sys.executable)") == sys.executable + "\n"


# Children that leave the script's process group and session: a plain child, one in a session of
# its own, and a daemon made by fork, setsid and fork again (its parent exits at once, so it is
# nobody's child but the launcher's). Each writes its pid into the folder given.
ESCAPES = {
    "child": "p = subprocess.Popen([sys.executable, '-c', SLEEPER, d + '/child'])",
    "new_session": "p = subprocess.Popen([sys.executable, '-c', SLEEPER, d + '/new_session'], start_new_session=True)",
    "daemon": ("pid = os.fork()\n"
               "if pid == 0:\n"
               "    os.setsid()\n"
               "    if os.fork() == 0:\n"
               "        os.execv(sys.executable, [sys.executable, '-c', SLEEPER, d + '/daemon'])\n"
               "    os._exit(0)\n"
               "os.waitpid(pid, 0)"),
}
SLEEPER = ("import os, sys, time\n"
           "open(sys.argv[1] + '.tmp', 'w').write(str(os.getpid()))\n"
           "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
           "time.sleep(60)")


def spawner(folder, kinds=tuple(ESCAPES), tail=""):
    """A script that starts the given escapes, waits until each has written its pid, then runs tail."""
    lines = ["import os, subprocess, sys, time", f"SLEEPER = {SLEEPER!r}", f"d = {str(folder)!r}"]
    lines += [ESCAPES[k] for k in kinds]
    lines.append(f"while len([f for f in os.listdir(d) if not f.endswith('.tmp')]) < {len(kinds)}:\n"
                 "    time.sleep(0.02)")
    return "\n".join(lines) + "\n" + tail


def pids(folder):
    return {f.name: int(f.read_text()) for f in folder.iterdir()}


@pytest.mark.parametrize("kind", list(ESCAPES))
def test_what_the_script_leaves_running_ends_with_it(tmp_path, kind):
    folder = tmp_path / "pids"
    folder.mkdir()
    start = time.monotonic()
    out = run(spawner(folder, (kind,), "print('left')"))
    assert out == "left\n" and time.monotonic() - start < 10
    assert list(pids(folder)) == [kind]
    for pid in pids(folder).values():
        assert_dead(pid)


def assert_dead(pid):
    for _ in range(100):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        # a zombie of an exited parent is reaped by init shortly
        with open(f"/proc/{pid}/stat") as f:
            if f.read().split(") ")[1].startswith("Z"):
                return
        time.sleep(0.05)
    pytest.fail(f"process {pid} survived")


def test_time_limit_kills_the_whole_tree(tmp_path, own_tmp):
    folder = tmp_path / "pids"
    folder.mkdir()
    start = time.monotonic()
    out = run(spawner(folder, tail="print('partial', flush=True)\ntime.sleep(20)"))
    elapsed = time.monotonic() - start
    assert 14 < elapsed < 25
    assert out.startswith(PREFIX) and "timed out after 15 seconds" in out and "\nsubprocess.TimeoutExpired: Command" in out
    assert "partial" not in out
    assert sorted(pids(folder)) == sorted(ESCAPES)
    for pid in pids(folder).values():
        assert_dead(pid)


def test_output_bound():
    start = time.monotonic()
    out = run("import sys\nwhile True:\n    sys.stdout.write('x' * 65536)")
    assert out.startswith(PREFIX) and "10 MiB" in out and len(out) < 100_000
    assert time.monotonic() - start < 14


def test_argument_type():
    with pytest.raises(TypeError, match="has incorrect type"):
        run(None)


def test_host_interrupt_kills_the_tree_and_passes_through(tmp_path, own_tmp):
    import subprocess
    import sys
    folder = tmp_path / "pids"
    folder.mkdir()
    ready = tmp_path / "ready"
    script = spawner(folder, tail=f"open({str(ready)!r}, 'w').close()\ntime.sleep(30)")
    # The host starts with Ctrl-C's usual handling whatever the test process hands down
    # (an ignored or blocked SIGINT is inherited across exec).
    host = ("import os, signal, sys, threading, time\n"
            "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
            "signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})\n"
            "from quillmere.agents.tools.scriptrunner import execute_python_code\n"
            "def interrupt():\n"
            f"    while not os.path.exists({str(ready)!r}):\n"
            "        time.sleep(0.05)\n"
            "    os.kill(os.getpid(), signal.SIGINT)\n"
            "threading.Thread(target=interrupt, daemon=True).start()\n"
            "try:\n"
            f"    execute_python_code({script!r})\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted')\n")
    start = time.monotonic()
    out = subprocess.run([sys.executable, "-c", host], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, TMPDIR=str(own_tmp)))
    assert out.stdout == "interrupted\n", out.stderr
    assert time.monotonic() - start < 12
    assert sorted(pids(folder)) == sorted(ESCAPES)
    for pid in pids(folder).values():
        assert_dead(pid)


def test_exit_status_and_signal_pass_through_the_launcher():
    assert run("import sys\nprint('out')\nsys.stderr.write('err')\nsys.exit(4)") == "err"
    assert run("import os, signal, sys\nsys.stderr.write('killed')\nsys.stderr.flush()\n"
               "os.kill(os.getpid(), signal.SIGKILL)") == "killed"


# A script that stops its launcher (SIGSTOP) and leaves a daemon: once, or with a process of its
# own (below the launcher too) that stops the launcher again and again until it is killed.
STOPPERS = {
    "stopped once": "os.kill(launcher, signal.SIGSTOP)\n",
    "stopped again and again": ("if os.fork() == 0:\n"
                                "    os.setsid()\n"
                                "    open(d + '/stopper', 'w').write(str(os.getpid()))\n"
                                "    while True:\n"
                                "        os.kill(launcher, signal.SIGSTOP)\n"
                                "        time.sleep(0.002)\n"
                                "while not os.path.exists(d + '/stopper'):\n"
                                "    time.sleep(0.02)\n"),
}


@pytest.mark.parametrize("how", list(STOPPERS))
def test_a_stopped_launcher_still_ends_the_tree(tmp_path, how):
    folder = tmp_path / "pids"
    folder.mkdir()
    launcher_state = tmp_path / "launcher"
    tail = ("import signal\n"
            "launcher = os.getppid()\n"
            f"open({str(launcher_state)!r}, 'w').write(str(launcher))\n"
            + STOPPERS[how] + "print('left')")
    start = time.monotonic()
    out = run(spawner(folder, ("daemon",), tail))
    assert out == "left\n" and time.monotonic() - start < 12
    left = pids(folder)
    assert "daemon" in left and ("stopper" in left) == (how != "stopped once")
    for pid in list(left.values()) + [int(launcher_state.read_text())]:
        assert_dead(pid)
