"""The caching knowledge graph over the real DuckDB fact graph: set-up, the fact
outbox and its ids, handing rows to the graph with bounded retries, the replay of
rows an earlier process left, concurrent writers, and the reads that pass through."""
import hashlib
import logging
import os
import threading

import duckdb
import pytest

from quillmere.cache.stashtier import CachingKGraph

MODULE = "quillmere.cache.stashtier"


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def messages(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.levelno >= level and r.name == MODULE]


META = {"user_id": "u1", "org_id": "o1"}


# ---------------------------------------------------------------------------
# Set-up


def test_one_wrapper_per_graph_each_with_its_outbox_and_thread(kg, gate, graph, tmp_path):
    first = kg(gate)
    assert kg(gate, cache_dir=str(tmp_path / "other")) is first and not (tmp_path / "other").exists()
    assert first.cache_dir == os.path.join(str(tmp_path / "cache"), "kg")
    assert os.path.isfile(os.path.join(first.cache_dir, "outbox.duckdb"))
    assert first._flusher.name == "KGFlush" and first._flusher.batch_size == 128 and first._flusher.is_alive()
    assert first.remote is gate
    second = kg(graph, cache_dir=str(tmp_path / "second"))
    assert second is not first and second._db is not first._db and second._flusher is not first._flusher
    columns = [r[0] for r in first._db.execute("DESCRIBE outbox").fetchall()]
    assert columns == ["id", "subject", "predicate", "object", "meta", "tries", "created_at"]


def test_default_outbox_path(settings, closer, gate, tmp_path):
    settings.chdir(tmp_path)
    settings.delenv("CACHE_DIR", raising=False)
    w = CachingKGraph(gate, cache_dir="")
    closer(w._flusher)
    assert os.path.isfile("./data/cache/kg/outbox.duckdb")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("positional",), {}, "positional"),
        ((), {"cache_dir": 3}, "Argument 'cache_dir' has incorrect type (expected str, got int)"),
    ],
)
def test_construction_argument_errors(gate, args, kwargs, message):
    with pytest.raises(TypeError) as err:
        CachingKGraph(gate, *args, **kwargs)
    assert message in str(err.value)
    assert id(gate) not in CachingKGraph._INSTANCES


def test_a_bad_flush_setting_fails_the_set_up_until_mended(kg, gate, settings):
    settings.setenv("QM_CACHE_BATCH", "abc")
    with pytest.raises(ValueError, match="QM_CACHE_BATCH"):
        kg(gate)
    failed = CachingKGraph._INSTANCES[id(gate)]
    assert failed._initialized is False and not hasattr(failed, "_flusher")
    assert failed._db.execute("SELECT count(*) FROM outbox").fetchone() == (0,)
    settings.setenv("QM_CACHE_BATCH", "10")
    assert kg(gate) is failed and failed._flusher.batch_size == 10


# ---------------------------------------------------------------------------
# Writes


def test_fact_ids_and_the_stored_metadata(kg, gate, read):
    gate.open.clear()  # nothing reaches the graph yet
    w = kg(gate)
    fid = w.upsert_fact("alice", "likes", "tea", {"user_id": "0", "org_id": ""})
    assert fid == sha('alice|likes|tea|{"org_id": "", "user_id": "0"}')
    [row] = read.outbox(w)
    assert row[1:] == ("alice", "likes", "tea", '{"user_id": "0", "org_id": ""}', 0)
    assert w.upsert_fact("alice", "likes", "tea", {"org_id": "", "user_id": "0"}) == fid
    assert w.upsert_fact("alice", "likes", "tea", {"org_id": "", "user_id": "1"}) != fid
    expected = sha('a|b|c|{"k": "\\u00e9", "n": [1.5, null]}')
    assert w.upsert_fact("a", "b", "c", {"k": "é", "n": [1.5, None]}) == expected
    assert fid != gate.graph._det_id("alice|likes|tea", "0", "")
    gate.open.set()
    read.wait_for(lambda: read.outbox(w) == [])  # written before the graph's connection closes


@pytest.mark.parametrize("meta", [{"when": {1, 2}}, {1: "a", "b": 2}])
def test_metadata_without_json_stores_and_queues_nothing(kg, gate, read, meta):
    w = kg(gate)
    with pytest.raises(TypeError):
        w.upsert_fact("s", "p", "o", meta)
    assert read.outbox(w) == [] and w._flusher._q == []


@pytest.mark.parametrize(
    "args, message",
    [
        ((1, "p", "o", {}), "Argument 'subject' has incorrect type (expected str, got int)"),
        (("s", None, "o", {}), "Argument 'predicate' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_write_argument_kinds(kg, gate, read, args, message):
    w = kg(gate)
    with pytest.raises(TypeError) as err:
        w.upsert_fact(*args)
    assert str(err.value) == message and read.outbox(w) == []


def test_a_fact_reaches_the_graph_after_the_handover(kg, gate, read):
    gate.open.clear()
    w = kg(gate)
    w.upsert_fact("bob", "works_at", "acme", dict(META))
    assert w.search("bob works_at acme", user_id="u1", org_id="o1") == []
    gate.open.set()
    read.wait_for(lambda: read.outbox(w) == [])
    assert read.facts(gate.graph) == [("bob", "works_at", "acme")]
    [hit] = w.search("bob works_at acme", user_id="u1", org_id="o1")
    assert (hit["subject"], hit["predicate"], hit["object"]) == ("bob", "works_at", "acme")


def test_outbox_ids_never_collide_under_concurrent_writers(kg, gate, read):
    w = kg(gate)
    w._clock = lambda: 1_700_000_000.0  # every writer reads the same instant
    errors = []

    def writer(n):
        try:
            for i in range(40):
                w.upsert_fact(f"s{n}", "p", f"o{i}", dict(META))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    read.wait_for(lambda: read.outbox(w) == [])
    assert len(read.facts(gate.graph)) == 240



@pytest.mark.parametrize("reading", [float("inf"), float("-inf"), float("nan"), 1e300, -5.0, 9.3e12])
def test_a_clock_reading_that_is_no_time_still_gives_increasing_ids(kg, gate, read, reading):
    w = kg(gate)
    w._clock = lambda: 1_700_000_000.0
    w.upsert_fact("a", "p", "before", dict(META))
    before = w._last_rid
    w._clock = lambda: reading
    w.upsert_fact("a", "p", "x", dict(META))
    w.upsert_fact("a", "p", "y", dict(META))
    assert w._last_rid == before + 2
    read.wait_for(lambda: read.outbox(w) == [])
    assert len(read.facts(gate.graph)) == 3


@pytest.mark.parametrize("last", [2**63 - 1, 2**70])
def test_outbox_ids_past_their_range_are_refused(kg, gate, read, last):
    w = kg(gate)
    w._last_rid = last
    with pytest.raises(OverflowError, match="outbox ids are exhausted"):
        w.upsert_fact("a", "p", "x", dict(META))
    assert read.outbox(w) == []


@pytest.mark.parametrize("k", [2**62, 2**70])
def test_a_search_through_the_wrapper_takes_any_k(kg, gate, read, k):
    w = kg(gate)
    w.upsert_fact("bob", "works_at", "acme", dict(META))
    read.wait_for(lambda: read.outbox(w) == [])
    [hit] = w.search("bob works_at acme", user_id="u1", org_id="o1", k=k)
    assert (hit["subject"], hit["object"]) == ("bob", "acme")

def test_writes_after_the_stop_are_handed_over_at_once(kg, gate, read):
    w = kg(gate)
    w._flusher.close()
    w.upsert_fact("late", "fact", "x", dict(META))
    assert read.outbox(w) == [] and read.facts(gate.graph) == [("late", "fact", "x")]
    assert gate.upserts[-1][3] == META


# ---------------------------------------------------------------------------
# Handing rows to the graph


def rows_in(w, *facts):
    """Puts rows into the outbox directly (ids 1, 2, ...) and returns their ids."""
    ids = []
    for i, (s, p, o, meta, tries) in enumerate(facts, start=1):
        with w._db_lock:
            w._db.execute("INSERT INTO outbox (id, subject, predicate, object, meta, tries) VALUES (?,?,?,?,?,?)",
                          [i, s, p, o, meta, tries])
        ids.append(i)
    return ids


@pytest.fixture
def idle(kg, gate):
    """A caching graph whose thread never runs: _flush_ids is called by the test."""
    w = kg(gate)
    w._flusher.close()
    return w


def test_flush_ids_hands_each_row_once_and_removes_it(idle, gate, read, caplog):
    rows_in(idle, ("a", "p", "b", '{"user_id": "u1", "org_id": "o1"}', 0),
            ("c", "p", "d", '{"user_id": "u1", "org_id": "o1"}', 0))
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        assert idle._flush_ids([2, 1, 2, 99]) is None
    assert [u[:3] for u in gate.upserts] == [("a", "p", "b"), ("c", "p", "d")]
    assert read.outbox(idle) == [] and read.facts(gate.graph) == [("a", "p", "b"), ("c", "p", "d")]
    assert "_flush_ids: attempting to flush 2 rows from outbox" in messages(caplog)
    assert "_flush_ids: flushed rid=1" in messages(caplog)
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        idle._flush_ids([1])
        idle._flush_ids([])
    assert messages(caplog) == ["_flush_ids: attempting to flush 0 rows from outbox", "_flush_ids: nothing to flush"]


def test_a_row_the_graph_can_never_take_is_logged_as_lost_and_kept(idle, gate, read, caplog):
    rows_in(idle, ("bad", "p", "none meta", "null", 0), ("good", "p", "o", '{"user_id": "u1", "org_id": "o1"}', 0))
    with caplog.at_level(logging.WARNING, logger=MODULE):
        assert idle._flush_ids([1, 2]) is None  # nothing to try again
    assert read.outbox(idle) == [(1, "bad", "p", "none meta", "null", 5)]
    assert read.facts(gate.graph) == [("good", "p", "o")]
    warning = [r for r in caplog.records if r.levelno == logging.WARNING][0]
    assert warning.getMessage().startswith("_flush_ids: failure for rid=1: ") and warning.exc_info
    assert messages(caplog, logging.ERROR) == [
        "_flush_ids: rid=1 ('bad'|'p'|'none meta') lost after 5 failed attempts; the row stays in the outbox"]


def test_a_passing_failure_is_retried_up_to_the_bound(idle, gate, read, monkeypatch, caplog):
    monkeypatch.setattr(CachingKGraph, "_MAX_TRIES", 3)
    meta = '{"user_id": "u1", "org_id": "o1"}'
    rows_in(idle, ("x", "p", "y", meta, 0), ("q", "p", "r", meta, 0))
    gate.fail = [ConnectionError("graph busy")] * 3 + [ConnectionError("graph busy")]
    assert idle._flush_ids([1]) == [1]
    assert idle._flush_ids([1]) == [1]
    with caplog.at_level(logging.ERROR, logger=MODULE):
        assert idle._flush_ids([1]) is None
    assert read.outbox(idle)[0][5] == 3 and "rid=1 ('x'|'p'|'y') lost after 3 failed attempts" in caplog.text
    assert idle._flush_ids([2]) == [2]
    assert idle._flush_ids([2]) is None  # the second attempt lands
    assert read.facts(gate.graph) == [("q", "p", "r")]
    assert [r[0] for r in read.outbox(idle)] == [1]


def test_the_thread_retries_a_passing_failure(kg, gate, read):
    gate.fail = [ConnectionError("graph busy")]
    w = kg(gate)
    w.upsert_fact("retry", "me", "please", dict(META))
    read.wait_for(lambda: read.outbox(w) == [])
    assert read.facts(gate.graph) == [("retry", "me", "please")] and len(gate.upserts) == 2


# ---------------------------------------------------------------------------
# Replay of rows an earlier process left


FUTURE = 9_000_000_000_000_000  # an outbox id beyond today's clock


def test_rows_left_by_an_earlier_process_are_replayed(settings, closer, gate, read, tmp_path, caplog):
    folder = tmp_path / "cache" / "kg"
    folder.mkdir(parents=True)
    con = duckdb.connect(str(folder / "outbox.duckdb"))
    con.execute("CREATE TABLE outbox (id BIGINT PRIMARY KEY, subject TEXT, predicate TEXT, object TEXT, meta TEXT, "
                "tries INT DEFAULT 0, created_at TIMESTAMP DEFAULT now())")
    meta = '{"user_id": "u1", "org_id": "o1"}'
    con.executemany("INSERT INTO outbox (id, subject, predicate, object, meta, tries) VALUES (?,?,?,?,?,?)",
                    [[10, "left", "behind", "one", meta, 0], [11, "left", "behind", "two", meta, 2],
                     [FUTURE, "given", "up", "on", meta, 5]])
    con.close()
    with caplog.at_level(logging.INFO, logger=MODULE):
        w = CachingKGraph(gate, cache_dir=str(tmp_path / "cache"))
        closer(w._flusher)
        read.wait_for(lambda: len(read.outbox(w)) == 1)
    assert read.facts(gate.graph) == [("left", "behind", "one"), ("left", "behind", "two")]
    assert read.outbox(w) == [(FUTURE, "given", "up", "on", meta, 5)]
    assert "CachingKGraph: replaying 2 outbox rows left by an earlier process" in messages(caplog)
    # A new row never takes the id of an old one, even one from a clock that ran ahead.
    w.upsert_fact("new", "row", "x", dict(META))
    assert w._last_rid == FUTURE + 1
    read.wait_for(lambda: ("new", "row", "x") in read.facts(gate.graph))


# ---------------------------------------------------------------------------
# Reads pass straight through


class Recorder:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return name

        return call


def test_reads_pass_their_arguments_through(kg):
    remote = Recorder()
    w = kg(remote)
    assert w.get_neighbours("alice", 3, user_id="u1", unknown=True) == "get_neighbours"
    assert w.purge_expired(days=7) == "purge_expired"
    assert w.search("q", user_id="u1", org_id="o1", k=2.9) == "search"
    assert remote.calls == [
        ("get_neighbours", ("alice", 3), {"user_id": "u1", "unknown": True}),
        ("purge_expired", (), {"days": 7}),
        ("search", ("q",), {"user_id": "u1", "org_id": "o1", "k": 2}),
    ]
    with pytest.raises(TypeError, match="org_id"):
        w.search("q", user_id="u1")
    with pytest.raises(TypeError):
        w.search("q", "u1", "o1")
    assert len(remote.calls) == 3
