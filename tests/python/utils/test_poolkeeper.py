"""The DuckDB connection registry: one connection per path text, its log lines,
retries after a failed open, close_all, and statements serialised through locked()."""
import logging
import pathlib
import threading

import duckdb
import pytest

from quillmere.utils import poolkeeper
from quillmere.utils.poolkeeper import DuckDBConnectionFactory as F

LOGGER = "quillmere.utils.poolkeeper"
# Small per-user files: statements run on the calling thread, no pools of DuckDB's own.
NO_POOLS = {"threads": 1, "async_threads": 0}


@pytest.fixture
def reg(caplog):
    F.close_all()
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    caplog.clear()
    yield F
    F.close_all()


def lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def opens(monkeypatch):
    """Records every duckdb.connect call the registry makes."""
    calls = []
    real = duckdb.connect

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(duckdb, "connect", spy)
    return calls


def test_class_state_and_logger():
    assert isinstance(F._connections, dict)
    assert type(F._lock) is type(threading.Lock())
    assert poolkeeper.logger.name == LOGGER


def test_one_connection_per_path_text(reg, tmp_path, caplog, opens):
    path = str(tmp_path / "a 100%s.duckdb")
    first = reg.get_connection(path)
    assert reg.get_connection(path) is first
    assert reg.get_connection(db_path=path, read_only=True) is first  # the mode of a registered path is ignored
    assert opens == [((path,), {"read_only": False, "config": NO_POOLS})]
    assert lines(caplog) == [("INFO", "Opening new DuckDB connection to " + path)]
    assert list(reg._connections) == [path]
    assert caplog.records[0].msg == "Opening new DuckDB connection to " + path  # composed in full


def test_key_is_the_text_as_given(reg, tmp_path, monkeypatch, opens):
    monkeypatch.chdir(tmp_path)
    plain = reg.get_connection("x.duckdb")
    dotted = reg.get_connection("./x.duckdb")
    assert plain is not dotted and list(reg._connections) == ["x.duckdb", "./x.duckdb"]
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    assert reg.get_connection("x.duckdb") is plain  # not resolved again in the new directory
    assert len(opens) == 2


@pytest.mark.parametrize("value, expected", [("yes", True), (None, False), (0, False), ([1], True)])
def test_read_only_by_truth(reg, tmp_path, opens, value, expected):
    path = str(tmp_path / "ro.duckdb")
    duckdb.connect(path).close()  # read-only opens need an existing file
    opens.clear()
    reg.get_connection(path, read_only=value)
    assert opens[0][1] == {"read_only": expected, "config": NO_POOLS}


@pytest.mark.parametrize("bad", [pathlib.Path("x.duckdb"), None, 3, b"x.duckdb"])
def test_path_must_be_text(reg, caplog, opens, bad):
    with pytest.raises(TypeError, match=r"Argument 'db_path' has incorrect type \(expected str, got "):
        reg.get_connection(bad)
    assert opens == [] and lines(caplog) == [] and reg._connections == {}


def test_failed_open_logs_reraises_and_is_retried(reg, tmp_path, caplog):
    path = str(tmp_path / "missing" / "db.duckdb")
    with pytest.raises(duckdb.Error) as first:
        reg.get_connection(path)
    assert lines(caplog) == [("INFO", "Opening new DuckDB connection to " + path),
                             ("ERROR", f"Failed to connect to DuckDB at {path}: {first.value}")]
    assert reg._connections == {}
    caplog.clear()
    (tmp_path / "missing").mkdir()
    conn = reg.get_connection(path)  # tried again, and now it opens
    assert conn.execute("SELECT 1").fetchone() == (1,)
    assert lines(caplog) == [("INFO", "Opening new DuckDB connection to " + path)]


def test_concurrent_first_requests_open_once(reg, tmp_path, monkeypatch):
    real = duckdb.connect
    calls = []
    entered = threading.Event()

    def slow(*args, **kwargs):
        calls.append(args)
        entered.set()
        threading.Event().wait(0.2)  # the others arrive while this open is under way
        return real(*args, **kwargs)

    monkeypatch.setattr(duckdb, "connect", slow)
    path = str(tmp_path / "c.duckdb")
    got = []
    threads = [threading.Thread(target=lambda: got.append(reg.get_connection(path))) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(calls) == 1 and len(got) == 8 and all(c is got[0] for c in got)


class FailingClose:
    def close(self):
        raise RuntimeError("disk gone")


def test_close_all_sweeps_in_order_and_empties_in_place(reg, tmp_path, caplog):
    assert reg.close_all() is None and lines(caplog) == []  # empty: nothing to say
    a, c = str(tmp_path / "a.duckdb"), str(tmp_path / "c.duckdb")
    conn_a = reg.get_connection(a)
    reg._connections["b-path"] = FailingClose()
    conn_c = reg.get_connection(c)
    mapping = reg._connections
    caplog.clear()
    reg.close_all()
    assert lines(caplog) == [("INFO", "Closed DuckDB connection to " + a),
                             ("WARNING", "Error closing connection to b-path: disk gone"),
                             ("INFO", "Closed DuckDB connection to " + c)]
    assert reg._connections is mapping and mapping == {}
    for closed in (conn_a, conn_c):
        with pytest.raises(duckdb.ConnectionException):
            closed.execute("SELECT 1")
    caplog.clear()
    again = reg.get_connection(a)
    assert again is not conn_a and again.execute("SELECT 1").fetchone() == (1,)
    assert lines(caplog) == [("INFO", "Opening new DuckDB connection to " + a)]


def test_locked_serialises_statements_on_one_connection(reg, tmp_path):
    path = str(tmp_path / "shared.duckdb")
    with reg.locked(path) as conn:
        assert conn is reg.get_connection(path)
        conn.execute("CREATE TABLE t (worker INTEGER, n INTEGER)")
    errors = []

    def work(worker):
        try:
            for n in range(50):
                with reg.locked(path) as c:
                    c.execute("INSERT INTO t VALUES (?, ?)", [worker, n])
                with reg.locked(path) as c:
                    assert c.execute("SELECT count(*) FROM t WHERE worker = ?", [worker]).fetchone() == (n + 1,)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(w,)) for w in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    with reg.locked(path) as conn:
        assert conn.execute("SELECT count(*) FROM t").fetchone() == (400,)


def test_locked_after_close_all_reopens(reg, tmp_path):
    path = str(tmp_path / "r.duckdb")
    with reg.locked(path) as conn:
        conn.execute("CREATE TABLE t (x INTEGER)")
    reg.close_all()
    with reg.locked(path) as conn:
        assert conn.execute("SELECT count(*) FROM t").fetchone() == (0,)


def test_close_all_waits_for_a_statement_in_progress(reg, tmp_path):
    path = str(tmp_path / "w.duckdb")
    inside, release, done = threading.Event(), threading.Event(), []

    def hold():
        with reg.locked(path) as conn:
            inside.set()
            release.wait(5)
            done.append(conn.execute("SELECT 42").fetchone())

    t = threading.Thread(target=hold)
    t.start()
    assert inside.wait(5)
    closer = threading.Thread(target=reg.close_all)
    closer.start()
    closer.join(0.2)
    assert closer.is_alive()  # waits for the path's lock
    release.set()
    t.join(5)
    closer.join(5)
    assert done == [(42,)] and reg._connections == {}


def test_at_most_max_open_connections_stay_open_and_a_closed_one_opens_again_at_its_use(reg, tmp_path, monkeypatch):
    monkeypatch.setattr(F, "_MAX_OPEN", 3)
    paths = [str(tmp_path / f"u{i}.duckdb") for i in range(5)]
    for i, path in enumerate(paths[:3]):
        with reg.locked(path) as conn:
            conn.execute("CREATE TABLE t AS SELECT ? AS v", [i])
    with reg.locked(paths[0]):  # a statement in progress keeps its connection open
        held = reg.get_connection(paths[0])
        reg.get_connection(paths[2])
        reg.get_connection(paths[1])  # the least recently used now: paths[0] (held), then paths[2]
        for path in paths[3:]:
            reg.get_connection(path)
    assert list(reg._connections) == [paths[0], paths[3], paths[4]]
    assert reg.get_connection(paths[0]) is held
    with reg.locked(paths[2]) as conn:  # opened again, its data kept
        assert conn.execute("SELECT v FROM t").fetchall() == [(2,)]
    assert len(reg._connections) == 3
