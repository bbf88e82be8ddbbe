"""The background flush thread: what triggers a flush, failures and items handed back,
stopping (the last pass, bounded waits at exit, writes after the stop) and its log lines."""
import logging
import threading
import time

import pytest

from fakes import waiting

from quillmere.cache.stashtier import _FlushThread

MODULE = "quillmere.cache.stashtier"


def wait_for(predicate, timeout=10.0):
    waiting.wait_for(predicate, timeout, 0.005)


class Recorder:
    """A flush function recording each batch and the thread that ran it; `script` holds
    what the next calls do: an exception to raise, a list to hand back, or a callable."""

    def __init__(self):
        self.batches = []
        self.threads = []
        self.script = []
        self.called = threading.Event()

    def __call__(self, batch):
        self.batches.append(list(batch))
        self.threads.append(threading.current_thread().name)
        self.called.set()
        if self.script:
            step = self.script.pop(0)
            if isinstance(step, BaseException):
                raise step
            if callable(step):
                return step(batch)
            return step
        return None

    @property
    def items(self):
        return [i for b in self.batches for i in b]


@pytest.fixture
def threads():
    made = []

    def make(fn, interval=30.0, batch=100, name="T", start=True):
        t = _FlushThread(name=name, fn_flush_batch=fn, interval_s=interval, batch_size=batch)
        made.append(t)
        if start:
            t.start()
        return t

    yield make
    for t in made:
        t.close(timeout=5)


def test_first_item_goes_at_once_later_ones_wait_for_the_interval_or_the_stop(threads):
    fn = Recorder()
    t = threads(fn, interval=30.0, batch=100)
    assert t.daemon and t.name == "T"
    t.enqueue("first")
    wait_for(lambda: fn.batches == [["first"]])
    for i in range(3):
        t.enqueue(i)
    time.sleep(0.3)
    assert fn.batches == [["first"]]  # neither 100 pending nor 30 s passed
    t.close()
    assert fn.batches == [["first"], [0, 1, 2]] and not t.is_alive()


@pytest.mark.parametrize("stop", [False, True], ids=["idle", "stopping"])
def test_work_put_off_by_the_flush_function_gets_one_call_without_items_once_idle(threads, stop):
    fn = Recorder()
    t = threads(fn, interval=0.05 if not stop else 30.0, batch=1)

    def put_off(batch):
        t._idle_due = True

    fn.script.append(put_off)
    t.enqueue("a")
    if stop:
        wait_for(lambda: fn.batches == [["a"]])
        t.close()
    else:
        wait_for(lambda: len(fn.batches) == 2)
        time.sleep(0.3)  # idle intervals pass: no further calls
    assert fn.batches == [["a"], []] and t._idle_due is False


def test_batch_size_triggers_without_waiting_for_the_interval(threads):
    fn = Recorder()
    t = threads(fn, interval=30.0, batch=5)
    t.enqueue(0)
    wait_for(lambda: len(fn.batches) == 1)
    for i in range(1, 6):
        t.enqueue(i)
    wait_for(lambda: len(fn.batches) == 2)
    assert fn.batches == [[0], [1, 2, 3, 4, 5]]


def test_interval_groups_items_arriving_one_by_one(threads):
    fn = Recorder()
    t = threads(fn, interval=0.5, batch=100)
    t.enqueue(0)
    wait_for(lambda: len(fn.batches) == 1)
    for i in range(1, 6):
        t.enqueue(i)
        time.sleep(0.01)
    wait_for(lambda: len(fn.batches) == 2)
    assert fn.batches[1] == [1, 2, 3, 4, 5]


def test_items_arriving_during_a_flush_go_out_in_the_next_calls_of_at_most_batch_size(threads):
    release = threading.Event()
    fn = Recorder()
    fn.script = [lambda batch: release.wait(10) and None]
    t = threads(fn, interval=30.0, batch=64)
    t.enqueue("slow")
    assert fn.called.wait(5)
    for i in range(200):
        t.enqueue(i)
    release.set()
    # One after another without waiting for the interval, the last one too.
    wait_for(lambda: len(fn.batches) == 5)
    assert fn.batches[1:] == [list(range(0, 64)), list(range(64, 128)), list(range(128, 192)), list(range(192, 200))]


def test_no_items_no_calls(threads):
    fn = Recorder()
    t = threads(fn, interval=0.01)
    time.sleep(0.2)
    t.close()
    assert fn.batches == []


@pytest.mark.parametrize("failure", [RuntimeError("remote down"), ["a"]], ids=["raises", "hands-back"])
def test_a_failed_batch_is_offered_again_with_the_newer_items(threads, caplog, failure):
    """A flush that raises keeps the whole batch; one that hands items back keeps those."""
    fn = Recorder()
    fn.script = [failure]
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        t = threads(fn, interval=0.05)
        t.enqueue("a")
        assert fn.called.wait(5)
        t.enqueue("b")
        wait_for(lambda: len(fn.batches) == 2)
    assert fn.batches == [["a"], ["a", "b"]]
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    if isinstance(failure, Exception):
        assert [r.getMessage() for r in errors] == ["T: flush error: remote down"] and errors[0].exc_info
    else:
        assert errors == [] and "T: 1 items handed back for another attempt" in caplog.text


def test_stop_on_an_idle_thread_ends_it_without_a_flush(threads, caplog):
    fn = Recorder()
    t = threads(fn)
    with caplog.at_level(logging.INFO, logger=MODULE):
        t.stop()
        t.join(5)
        t.stop()
    assert not t.is_alive() and fn.batches == []
    assert [r.getMessage() for r in caplog.records] == ["T: stop requested"] * 2


def test_last_pass_that_fails_drops_its_items_loudly(threads, caplog):
    gate = threading.Event()
    fn = Recorder()
    fn.script = [lambda b: gate.wait(10) and None, RuntimeError("still down")]
    t = threads(fn, interval=30.0)
    t.enqueue("x")
    assert fn.called.wait(5)
    for i in range(3):
        t.enqueue(i)
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        t.stop()
        gate.set()
        t.join(5)
    assert fn.batches[1] == [0, 1, 2] and not t.is_alive()
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == ["T: flush error: still down", "T: stopping with 3 pending items (dropping)"]


def test_last_pass_retries_items_handed_back_until_the_owner_lets_go(threads):
    fn = Recorder()
    fn.script = [lambda b: None, ["x"], ["x"], None]
    t = threads(fn, interval=30.0)
    t.enqueue("first")
    wait_for(lambda: len(fn.batches) == 1)
    t.enqueue("x")
    t.close()
    assert fn.batches == [["first"], ["x"], ["x"], ["x"]]


def test_items_enqueued_after_stop_are_written_at_once_by_the_caller(threads):
    fn = Recorder()
    t = threads(fn)
    t.close()
    t.enqueue("late")
    assert fn.batches == [["late"]]
    assert fn.threads == [threading.current_thread().name]
    assert t._q == []


def test_close_waits_for_the_last_flush(threads):
    fn = Recorder()
    fn.script = [lambda b: None, lambda b: time.sleep(0.3)]
    t = threads(fn, interval=30.0)
    t.enqueue(0)
    wait_for(lambda: len(fn.batches) == 1)
    t.enqueue(1)
    t.close()
    assert fn.batches == [[0], [1]] and not t.is_alive()


def test_close_waits_past_its_timeout_for_the_write_under_way_and_starts_no_other(threads, caplog):
    """A write is never cut off at exit (the interpreter would end the thread inside it):
    past the wait, close waits for the one under way, and no further write starts."""
    release = threading.Event()
    fn = Recorder()
    fn.script = [lambda b: release.wait(20) and None]
    t = threads(fn)
    t.enqueue(0)
    assert fn.called.wait(5)
    t.enqueue(1)
    threading.Timer(0.8, release.set).start()
    with caplog.at_level(logging.INFO, logger=MODULE):
        t.close(timeout=0.2)
    assert release.is_set() and not t.is_alive()
    assert fn.batches == [[0]]
    assert "T: still flushing after 0.2 s at exit; waiting for the write under way" in caplog.text


def test_a_durable_owner_stops_writing_at_the_deadline_and_leaves_the_rest(threads, caplog):
    """Items on disk (an outbox): at close the thread writes batch after batch until the wait
    has passed, finishes the batch under way, ends, and says in one INFO line how many are left."""
    fn = Recorder()
    fn.script = [lambda b: time.sleep(0.1)] * 100
    t = threads(fn, interval=30.0, batch=5, start=False)
    t._durable = True
    t.start()
    for i in range(100):
        t.enqueue(i)
    started = time.monotonic()
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        t.close(timeout=0.5)
    assert not t.is_alive() and time.monotonic() - started < 1.5
    assert all(len(b) <= 5 for b in fn.batches)
    written = len(fn.items)
    assert 0 < written < 100 and fn.items == list(range(written))
    infos = [r.getMessage() for r in caplog.records if "left in the outbox" in r.getMessage()]
    assert infos == [f"T: stopped; {100 - written} writes left in the outbox for the next process"]
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]


@pytest.mark.parametrize("durable", [True, False])
def test_items_handed_back_at_a_stop_wait_for_the_next_process_when_kept_on_disk(threads, caplog, durable):
    fn = Recorder()
    fn.script = [lambda b: None] + [["x"]] * 3
    t = threads(fn, interval=30.0, start=False)
    t._durable = durable
    t.start()
    t.enqueue("first")
    wait_for(lambda: len(fn.batches) == 1)
    t.enqueue("x")
    with caplog.at_level(logging.INFO, logger=MODULE):
        t.close()
    # Kept on disk: one attempt at the stop, then the next process; otherwise more passes.
    assert fn.batches == ([["first"], ["x"]] if durable else [["first"], ["x"], ["x"], ["x"], ["x"]])
    assert ("T: stopped; 1 writes left in the outbox for the next process" in caplog.text) == durable


def test_close_of_a_thread_never_started_writes_its_queue(threads):
    fn = Recorder()
    t = threads(fn, start=False)
    t.enqueue(1)
    t.enqueue(2)
    t.close()
    assert fn.batches == [[1, 2]]


@pytest.mark.parametrize("batch", [0, -1])
def test_batch_size_zero_or_less_flushes_every_pass(threads, batch):
    fn = Recorder()
    t = threads(fn, interval=30.0, batch=batch)
    t.enqueue(0)
    wait_for(lambda: len(fn.batches) == 1)
    t.enqueue(1)
    wait_for(lambda: len(fn.batches) == 2)


def test_log_lines(threads, caplog):
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        kg = threads(Recorder(), name="KGFlush", interval=0.75, batch=128, start=False)
        kg.enqueue(42)
        vs = threads(Recorder(), name="VSFlush", interval=2, batch=64, start=False)
        vs.enqueue(("add", None, "id", True, {}))
    lines = [r.getMessage() for r in caplog.records]
    assert lines == [
        "KGFlush: initialized flusher with interval_s=0.75, batch_size=128",
        "KGFlush: enqueued item=42; q_len=1",
        "VSFlush: initialized flusher with interval_s=2.0, batch_size=64",
        "VSFlush: enqueued item='tuple'; q_len=1",
    ]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"name": 5}, "Argument 'name' has incorrect type (expected str, got int)"),
        ({"interval_s": "1"}, "Argument 'interval_s' has incorrect type (expected float, got str)"),
        ({"batch_size": "8"}, "Argument 'batch_size' has incorrect type (expected int, got str)"),
    ],
)
def test_constructor_argument_errors(kwargs, message):
    args = {"name": "T", "fn_flush_batch": print, "interval_s": 1, "batch_size": 8, **kwargs}
    with pytest.raises(TypeError) as err:
        _FlushThread(**args)
    assert str(err.value) == message


def test_constructor_converts_numbers():
    t = _FlushThread(name="T", fn_flush_batch=print, interval_s=2, batch_size=7.9)
    assert (t.interval_s, t.batch_size) == (2.0, 7) and isinstance(t.interval_s, float)
    assert not t.is_alive()
