"""Host facilities, errors, logging, threads and awaitables of the toolkit."""
import asyncio
import errno
import gc
import inspect
import logging
import os
import re
import subprocess
import sys
import threading
import time
import weakref

import pytest

probe = pytest.importorskip("interop_probe")


def test_exc_info_log_line_from_cpp(caplog):
    caplog.set_level(logging.ERROR, logger="quillmere.probe")
    probe.log_exc()
    (rec,) = caplog.records
    assert rec.name == "quillmere.probe" and rec.levelno == logging.ERROR
    assert rec.getMessage().startswith("parse failed: Expecting property name")
    assert rec.exc_info[0].__name__ == "JSONDecodeError"
    assert "Traceback" in caplog.text and "JSONDecodeError" in caplog.text


def test_log_arguments_are_lazy(caplog):
    caplog.set_level(logging.INFO, logger="quillmere.probe")
    assert probe.lazy_args_formatted() is False
    assert caplog.records == []


def test_ordinary_catch_lets_other_base_exceptions_through():
    def boom(exc):
        def f():
            raise exc

        return f

    seen = probe.absorb(boom(ValueError("v")))
    assert len(seen) == 1 and isinstance(seen[0], ValueError)
    seen = probe.absorb_cpp()
    assert isinstance(seen[0], RuntimeError) and str(seen[0]) == "cpp failure"
    for exc in (KeyboardInterrupt, SystemExit, GeneratorExit):
        with pytest.raises(exc):
            probe.absorb(boom(exc()))


def test_chained_cause_and_traceback_text():
    def inner():
        raise KeyError("k")

    with pytest.raises(RuntimeError, match="wrapped") as err:
        probe.chain(inner)
    assert isinstance(err.value.__cause__, KeyError)
    assert err.value.__cause__.__traceback__ is not None
    text = probe.traceback_text(inner)
    assert text.startswith("Traceback") and "in inner" in text and text.rstrip().endswith("KeyError: 'k'")



class _Local:
    pass


def _chain_swallowed(fn):
    try:
        probe.chain(fn)
    except RuntimeError:
        pass


@pytest.mark.parametrize(
    "catch",
    [probe.absorb, probe.traceback_text, _chain_swallowed],
    ids=["catch_ordinary", "format_exception", "raise_from"],
)
def test_caught_exceptions_release_their_frames(catch):
    refs = []

    def fails():
        local = _Local()
        refs.append(weakref.ref(local))
        try:
            raise ValueError("with a local")
        except ValueError:
            raise  # a re-raised exception already carries its traceback

    for _ in range(3):
        catch(fails)
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


def test_oserror_carries_errno_text():
    with pytest.raises(FileNotFoundError) as err:
        probe.oserror("/no/such")
    assert err.value.errno == errno.ENOENT and err.value.filename == "/no/such"
    assert str(err.value) == f"[Errno {errno.ENOENT}] {os.strerror(errno.ENOENT)}: '/no/such'"


def test_host_semantics():
    assert probe.json_roundtrip({"b": "é", "a": [1, 2.5, None]}) == (
        '{"a": [1, 2.5, null], "b": "é"}',
        {"a": [1, 2.5, None], "b": "é"},
    )
    assert probe.parse_number(" 42 ") == (42, 42.0)
    with pytest.raises(ValueError, match="invalid literal for int"):
        probe.parse_number("4.5")
    assert probe.reprs("x'") == ('"x\'"', "x'", "str")


def test_module_facilities(tmp_path):
    src = tmp_path / "probe_loaded.py"
    src.write_text("VALUE = 'loaded'\n")
    fresh, loaded, x, ns_name, path = probe.module_ops("probe_loaded", str(src))
    assert sys.modules["probe_loaded_fresh"] is fresh
    assert sys.modules["probe_loaded"] is loaded and loaded.VALUE == "loaded"
    assert (x, ns_name) == (42, "probe_ns")
    assert path is sys.path
    bad = tmp_path / "probe_bad.py"
    bad.write_text("raise ImportError('nope')\n")
    with pytest.raises(ImportError, match="nope"):
        probe.module_ops("probe_bad", str(bad))
    assert "probe_bad" not in sys.modules


def test_thread_pool_futures():
    names = probe.pool_map(lambda x: (x * 2, threading.current_thread().name), [1, 2, 3])
    assert [n[0] for n in names] == [2, 4, 6]
    assert all(n[1].startswith("probe") for n in names)


def test_gil_is_released_around_native_work():
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        probe.release_gil(200)
    finally:
        stop.set()
        t.join()
    assert len(ticks) > 20


def test_thread_subclass_with_cpp_run_logs(caplog):
    caplog.set_level(logging.INFO, logger="quillmere.probe")
    w = probe.Worker(name="probe-worker", daemon=True)
    assert isinstance(w, threading.Thread) and w.daemon
    w.start()
    w.join(5)
    assert w.result == "done"
    assert [r.getMessage() for r in caplog.records] == ["worker probe-worker ran on probe-worker"]
    assert caplog.records[0].threadName == "probe-worker"


def test_async_function_is_a_coroutine_function():
    assert inspect.iscoroutinefunction(probe.add_one_later)
    assert asyncio.iscoroutinefunction(probe.add_one_later)

    async def forty_one():
        await asyncio.sleep(0)
        return 41

    assert asyncio.run(probe.add_one_later(forty_one())) == 42

    async def main():
        task = asyncio.create_task(probe.add_one_later(asyncio.sleep(0.01, result=1)))
        return await asyncio.gather(task, probe.add_one_later(forty_one()))

    assert asyncio.run(main()) == [2, 42]

    async def fails():
        raise ValueError("inner")

    with pytest.raises(ValueError, match="inner"):
        asyncio.run(probe.add_one_later(fails()))


async def _fails():
    await asyncio.sleep(0)
    raise ValueError("inner")


async def _returns(value):
    await asyncio.sleep(0)
    return value


@pytest.mark.parametrize("inner, recover, result, log", [
    (lambda: _returns(7), False, 7, ["ok"]),
    (_fails, False, ValueError, ["failed:ValueError"]),
    (_fails, True, -1, ["failed:ValueError", "recovered"]),
])
def test_awaitable_failure_handler_sees_how_the_awaited_ended(inner, recover, result, log):
    seen = []
    if result is ValueError:
        with pytest.raises(ValueError, match="inner"):
            asyncio.run(probe.guarded_await(inner(), seen, recover))
    else:
        assert asyncio.run(probe.guarded_await(inner(), seen, recover)) == result
    assert seen == log


def test_awaitable_failure_handler_sees_cancellation_and_close():
    seen = []

    async def main():
        task = asyncio.create_task(probe.guarded_await(asyncio.sleep(10), seen, True))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    # A cancellation is no ordinary error: the handler hears of it and it is not recovered.
    assert seen == ["failed:CancelledError"]

    closed = []
    aw = probe.guarded_await(_returns(1), closed)
    aw.send(None)  # suspended inside the awaited coroutine
    aw.close()
    assert closed == ["failed:GeneratorExit"]
    unstarted = []
    probe.guarded_await(_returns(1), unstarted).close()
    assert unstarted == []

@pytest.mark.parametrize(
    "reenter",
    [lambda c: c.send(None), lambda c: c.throw(KeyError("k")), lambda c: c.close(), next],
    ids=["send", "throw", "close", "next"],
)
def test_awaitable_refuses_reentry_from_the_code_it_awaits(reenter):
    box = {}
    refused = []

    class Reentering:
        def __await__(self):  # its generator is held by the outer awaitable only
            try:
                reenter(box["outer"])
            except ValueError as exc:
                refused.append(str(exc))
            yield
            return 41

    box["outer"] = probe.add_one_later(Reentering())
    assert asyncio.run(box["outer"]) == 42
    assert refused == ["coroutine already executing"]


PRINT_AND_EXIT = """
import sys
sys.path.insert(0, {path!r})
import interop_probe
interop_probe.register_exit("at exit")
interop_probe.say("to stdout")
interop_probe.say("to stderr", err=1)
"""


def test_printing_and_exit_hooks_in_a_subprocess():
    out = subprocess.run(
        [sys.executable, "-c", PRINT_AND_EXIT.format(path=os.path.dirname(probe.__file__))],
        capture_output=True, text=True, timeout=60,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout == "to stdout\nat exit\n"
    assert out.stderr == "to stderr\n"


BLOCK_AT_EXIT = """
import sys, threading, time, types
sys.path.insert(0, {path!r})
import interop_probe

class SlowFinaliser:
    # Runs while the interpreter clears its modules, after finalisation began, and lets
    # the blocked thread wake meanwhile.
    def __del__(self, sleep=time.sleep):
        sleep(1.5)

def blocked(started):
    marker = []
    started.set()
    interop_probe.block_at_exit(marker, 0.5)

started = threading.Event()
threading.Thread(target=blocked, args=(started,), daemon=True).start()
started.wait()
time.sleep(0.1)
sys.modules["slow_finaliser"] = types.ModuleType("slow_finaliser")
sys.modules["slow_finaliser"].keep = SlowFinaliser()
"""


def test_daemon_thread_ended_at_exit_inside_a_blocking_call_releases_nothing():
    # The thread wakes after finalisation began; CPython ends it by unwinding its stack
    # without the GIL. Neither the blocking call nor the function's argument holders may
    # release a reference then: the marker's count after exit is what the call held.
    out = subprocess.run(
        [sys.executable, "-c", BLOCK_AT_EXIT.format(path=os.path.dirname(probe.__file__))],
        capture_output=True, text=True, timeout=60,
    )
    assert out.returncode == 0, out.stderr
    held, after = (int(n) for n in re.fullmatch(r"refs in call (\d+), after exit (\d+)\n", out.stdout).groups())
    assert after == held


def test_print_goes_through_sys_stdout(capsys):
    probe.say("captured")
    assert capsys.readouterr().out == "captured\n"


def test_module_initialisation_errors_reach_the_importer_unwrapped():
    with pytest.raises(ModuleNotFoundError) as err:
        import interop_broken  # noqa: F401
    assert err.value.name == "qm_no_such_dependency"
    assert err.value.__cause__ is None
    assert "interop_broken" not in sys.modules
