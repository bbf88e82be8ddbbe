"""Memory tools: the background save pool (four "memsave" workers created once, handles that
leave the pending set when their save ends, flushes that wait and cancel nothing) and the
save workers' failure lines."""
import logging
import threading

import pytest


@pytest.fixture
def pool(monkeypatch):
    from quillmere.agents.tools import recallkit

    monkeypatch.setattr(recallkit, "_PENDING", set())
    monkeypatch.setattr(recallkit, "_EXECUTOR", None)
    yield recallkit
    if recallkit._EXECUTOR is not None:
        recallkit._EXECUTOR.shutdown(wait=True)


class Gate:
    """Saves that block until released, recording the threads they ran on."""

    def __init__(self):
        self.release = threading.Event()
        self.started = []
        self.lock = threading.Lock()
        self.four = threading.Event()

    def __call__(self, n):
        with self.lock:
            self.started.append((n, threading.current_thread().name))
            if len(self.started) == 4:
                self.four.set()
        assert self.release.wait(30)


def test_flush_before_any_save_makes_no_pool(pool):
    assert pool.flush_memory_saves() is None
    assert pool.flush_memory_saves(0) is None
    assert pool._EXECUTOR is None


def test_four_workers_for_five_saves_and_a_timeout_cancels_nothing(pool):
    gate = Gate()
    for n in range(5):
        assert pool._run_bg("user", gate, n) is None
    assert gate.four.wait(30)
    assert len(pool._PENDING) == 5
    pool.flush_memory_saves(0.2)  # times out: nothing is cancelled
    assert len(pool._PENDING) == 5 and not any(f.cancelled() for f in pool._PENDING)
    assert sorted(n for n, _ in gate.started) == [0, 1, 2, 3]  # the fifth waits for a free worker
    assert all(name.startswith("memsave") for _, name in gate.started)
    ex = pool._EXECUTOR
    gate.release.set()
    pool.flush_memory_saves()
    assert pool._PENDING == set()
    assert sorted(n for n, _ in gate.started) == [0, 1, 2, 3, 4]  # the queued one ran
    assert pool._EXECUTOR is ex and ex._max_workers == 4


def test_a_finished_save_leaves_the_pending_set_at_once(pool):
    done = threading.Event()
    pool._run_bg("org", done.set)
    assert done.wait(30)
    _wait(lambda: not pool._PENDING)


def _wait(predicate):
    import time

    end = time.monotonic() + 30
    while not predicate():
        assert time.monotonic() < end
        time.sleep(0.01)


def test_concurrent_first_saves_share_one_pool(pool):
    barrier = threading.Barrier(8)
    pools = []

    def first_save():
        barrier.wait()
        pool._run_bg("thread", lambda: None)
        pools.append(pool._EXECUTOR)

    threads = [threading.Thread(target=first_save) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({id(p) for p in pools}) == 1


def test_keywords_reach_the_target_and_bad_arguments_are_refused(pool):
    got = []
    pool._run_bg("global", lambda *a, **kw: got.append((a, kw)), 1, name="n", target="t")
    pool.flush_memory_saves()
    assert got == [((1,), {"name": "n", "target": "t"})]
    with pytest.raises(TypeError):
        pool._run_bg(3, lambda: None)
    with pytest.raises(TypeError):
        pool.flush_memory_saves("5")
    assert pool._PENDING == set()


def test_shutdown_waits_for_the_saves_and_stops_the_pool(pool):
    gate = Gate()
    for n in range(6):
        pool._run_bg("user", gate, n)
    threading.Timer(0.2, gate.release.set).start()
    pool._shutdown_executor()
    assert sorted(n for n, _ in gate.started) == list(range(6))
    assert pool._PENDING == set()
    with pytest.raises(RuntimeError):
        pool._EXECUTOR.submit(print)


@pytest.mark.parametrize(
    "worker, args, layer, tool",
    [
        ("_bg_save_thread", ("t", "u", "th", "o"), "ThreadMemory", "save_chatledger"),
        ("_bg_save_user", ("t", "u", "o", 0), "UserMemory", "save_patronledger"),
        ("_bg_save_org", ("t", "o"), "OrgMemory", "save_guildledger"),
        ("_bg_save_global", ("t",), "GlobalMemory", "save_commonledger"),
    ],
)
def test_a_failing_save_is_one_scrubbed_warning(pool, monkeypatch, caplog, worker, args, layer, tool):
    def broken(*a, **kw):
        raise RuntimeError("store down at https://admin:hunter2@db.example/x")

    monkeypatch.setattr(pool, layer, broken)
    with caplog.at_level(logging.DEBUG, logger="quillmere.agents.tools.recallkit"):
        assert getattr(pool, worker)(*args) is None
    assert [(r.levelname, r.getMessage(), r.exc_info) for r in caplog.records] == [
        ("WARNING", f"Background {tool} failed: store down at https://***@db.example/x", None)]


def test_interrupts_pass_through_the_worker(pool, monkeypatch):
    def interrupted(*a, **kw):
        raise KeyboardInterrupt

    monkeypatch.setattr(pool, "OrgMemory", interrupted)
    with pytest.raises(KeyboardInterrupt):
        pool._bg_save_org("t", "o")
