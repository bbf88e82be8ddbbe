"""The SQLite query tool: row texts, input errors, and a file that no statement can change."""
import json
import os
import pathlib
import sqlite3
import time

import pytest
from langchain_core.tools import Tool

from fakes import waiting

from quillmere.agents.tools import filedbquery
from quillmere.agents.tools.filedbquery import query_sqlite_generic as query

MISSING = "Error: Input must contain both 'file_path' and 'query' keys."


@pytest.fixture(params=["delete", "wal"])
def db(tmp_path, request):
    """The test table in a database with a rollback journal, and in one in WAL mode (whose
    connections keep -wal and -shm files beside it while they are open)."""
    path = str(tmp_path / "t.db")
    con = sqlite3.connect(path)
    con.execute(f"PRAGMA journal_mode = {request.param}")
    con.executescript("CREATE TABLE t (id INTEGER, name TEXT, r REAL); "
                      "INSERT INTO t VALUES (1, 'x', 2.5), (2, NULL, NULL), (3, 'it''s', 0.1);")
    con.commit()
    con.close()
    return path


def ask(path, sql):
    return query(json.dumps({"file_path": path, "query": sql}))


def snapshot(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir()}


def test_module_surface():
    tool = filedbquery.sqlite_tool
    assert type(tool) is Tool and tool.name == "filedbquery" and tool.func is query
    assert tool.description == ("Executes a SQL query on a SQLite database. Input must be a JSON string with keys "
                                "'file_path' (the database file path) and 'query' (the SQL query to execute). "
                                "Returns the query result as a string.")
    assert len(tool.description) == 195


@pytest.mark.parametrize("sql,expected", [
    ("SELECT id, name FROM t WHERE id < 3 ORDER BY id", "[(1, 'x'), (2, None)]"),
    ("SELECT name FROM t WHERE id = 3", "[(\"it's\",)]"),
    ("SELECT r FROM t ORDER BY id", "[(2.5,), (None,), (0.1,)]"),
    ("SELECT * FROM t WHERE id > 9", "[]"),
    ("SELECT x'00ff'", "[(b'\\x00\\xff',)]"),
])
def test_row_texts(db, sql, expected):
    folder = pathlib.Path(db).parent
    before = snapshot(folder)
    assert ask(db, sql) == expected
    assert snapshot(folder) == before  # no -wal or -shm left behind


def test_memory_database():
    assert ask(":memory:", "SELECT 1") == "[(1,)]"


REFUSED = "Error executing query: refused, the SQLite tool only reads: "


@pytest.mark.parametrize("sql,expected", [
    ("INSERT INTO t VALUES (9, 'new', 0)", REFUSED + "INSERT into t"),
    ("INSERT INTO t VALUES (9, 'new', 0) RETURNING id", REFUSED + "INSERT into t"),
    ("REPLACE INTO t VALUES (1, 'y', 0)", REFUSED + "INSERT into t"),
    ("WITH x AS (SELECT 9) INSERT INTO t SELECT *, 'w', 0 FROM x", REFUSED + "INSERT into t"),
    ("WITH x AS (SELECT 1) UPDATE t SET name = 'w' WHERE id IN x", REFUSED + "UPDATE of t"),
    ("WITH x AS (SELECT 1) DELETE FROM t WHERE id IN x", REFUSED + "DELETE from t"),
    ("UPDATE t SET name = 'w'", REFUSED + "UPDATE of t"),
    ("DELETE FROM t", REFUSED + "DELETE from t"),
    ("CREATE TABLE u (a)", REFUSED + "a change of the schema"),
    ("CREATE TEMP TABLE u (a)", REFUSED + "a change of the schema"),
    ("CREATE VIEW v AS SELECT 1", REFUSED + "a change of the schema"),
    ("DROP TABLE t", REFUSED + "a change of the schema"),
    ("ALTER TABLE t ADD COLUMN z", REFUSED + "a change of the schema"),
    ("ATTACH '{dir}/other.db' AS o", REFUSED + "ATTACH of a database file (ATTACH, VACUUM)"),
    ("VACUUM INTO '{dir}/copy.db'", REFUSED + "ATTACH of a database file (ATTACH, VACUUM)"),
    ("VACUUM", REFUSED + "ATTACH of a database file (ATTACH, VACUUM)"),
    ("PRAGMA user_version = 7", REFUSED + "PRAGMA user_version = 7"),
    ("PRAGMA main.application_id = 7", REFUSED + "PRAGMA application_id = 7"),
    ("PRAGMA journal_mode = WAL", REFUSED + "PRAGMA journal_mode = WAL"),
    ("PRAGMA writable_schema = ON", REFUSED + "PRAGMA writable_schema = ON"),
    ("PRAGMA query_only = OFF", REFUSED + "PRAGMA query_only = OFF"),
    ("PRAGMA optimize", REFUSED + "PRAGMA optimize"),
    ("PRAGMA wal_checkpoint", REFUSED + "PRAGMA wal_checkpoint"),
    ("BEGIN", REFUSED + "the transaction statement BEGIN"),
    ("SAVEPOINT s", REFUSED + "SAVEPOINT"),
    ("ANALYZE", REFUSED + "ANALYZE"),
    ("SELECT load_extension('/tmp/x.so')", REFUSED + "the function load_extension()"),
    ("SELECT fts3_tokenizer('simple')", REFUSED + "the function fts3_tokenizer()"),
    ("INSERT INTO t VALUES (9, 'a', 0); COMMIT; SELECT 1", REFUSED + "INSERT into t"),
    ("SELECT 1; COMMIT", "Error executing query: You can only execute one statement at a time."),
    ("SELECT 1; PRAGMA user_version = 7", "Error executing query: You can only execute one statement at a time."),
    ("UPDATE sqlite_master SET sql = 'x'", "Error executing query: table sqlite_master may not be modified"),
])
def test_writes_are_refused_and_the_folder_unchanged(db, sql, expected):
    folder = os.path.dirname(db)
    before = snapshot(pathlib.Path(folder))
    assert ask(db, sql.replace("{dir}", folder)) == expected
    assert snapshot(pathlib.Path(folder)) == before


@pytest.mark.parametrize("sql,expected", [
    ("WITH x(n) AS (SELECT 2) SELECT name FROM t, x WHERE id = n", "[(None,)]"),
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT * FROM r",
     "[(1,), (2,), (3,)]"),
    ("PRAGMA user_version", "[(0,)]"),
    ("PRAGMA table_info(t)", "[(0, 'id', 'INTEGER', 0, None, 0), (1, 'name', 'TEXT', 0, None, 0), "
                             "(2, 'r', 'REAL', 0, None, 0)]"),
    ("SELECT name FROM pragma_table_info('t') ORDER BY cid", "[('id',), ('name',), ('r',)]"),
    ("SELECT name FROM sqlite_master", "[('t',)]"),
    ("SELECT json_extract('{\"a\": 2}', '$.a'), upper('x')", "[(2, 'X')]"),
    ("EXPLAIN QUERY PLAN SELECT * FROM t WHERE id = 1", "[(2, 0, 0, 'SCAN t')]"),
    ("SELECT 1; -- a trailing comment", "[(1,)]"),
])
def test_reads_still_run(db, sql, expected):
    assert ask(db, sql) == expected


def test_missing_file_is_not_created(tmp_path):
    path = tmp_path / "fresh.db"
    assert ask(str(path), "SELECT 1") == "Error executing query: unable to open database file"
    assert not path.exists()


@pytest.mark.parametrize("name", ["a?mode=rwc", "b#x", "c%3Fmode=rw", "file:d.db?mode=rwc", "e .db"])
def test_path_text_cannot_change_the_open_mode(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    assert ask(name, "SELECT 1") == "Error executing query: unable to open database file"
    assert list(tmp_path.iterdir()) == []
    con = sqlite3.connect(tmp_path / name)  # the name is the file's own
    con.execute("CREATE TABLE z (a)")
    con.commit()
    con.close()
    assert ask(name, "SELECT count(*) FROM z") == "[(0,)]"
    assert ask(name, "INSERT INTO z VALUES (1)") == REFUSED + "INSERT into z"


@pytest.mark.parametrize("text", [
    json.dumps({"file_path": "x.db"}),
    json.dumps({"file_path": "", "query": "SELECT 1"}),
    json.dumps({"file_path": "x.db", "query": None}),
    json.dumps({"file_path": 0, "query": "SELECT 1"}),
    "[1, 2]", "null", "true", '"text"',
])
def test_missing_keys_touch_nothing(tmp_path, monkeypatch, text):
    monkeypatch.chdir(tmp_path)
    assert query(text) == MISSING
    assert list(tmp_path.iterdir()) == []


def test_other_errors(db, tmp_path):
    assert query("plain words").startswith("Error parsing input JSON: Expecting value")
    assert ask(db, "SELECT 1; SELECT 2") == "Error executing query: You can only execute one statement at a time."
    assert ask(str(tmp_path / "no" / "dir.db"), "SELECT 1") == "Error executing query: unable to open database file"
    out = query(json.dumps({"file_path": db, "query": 5}))
    assert out.startswith("Error executing query: ")


def test_tool_and_argument_type(db):
    assert filedbquery.sqlite_tool.invoke(json.dumps({"file_path": db, "query": "SELECT 7"})) == "[(7,)]"
    with pytest.raises(TypeError, match="has incorrect type"):
        query(None)


def test_a_writer_s_open_wal_is_read_and_kept(tmp_path):
    """A writer holds the WAL database open with commits not yet in the main file: the read sees
    them, the writer's -wal and -shm stay (they are its own), and its later commits are kept."""
    path = str(tmp_path / "w.db")
    writer = sqlite3.connect(path, isolation_level=None)
    writer.execute("PRAGMA journal_mode = WAL")
    writer.execute("PRAGMA wal_autocheckpoint = 0")
    writer.execute("CREATE TABLE t (a)")
    writer.execute("INSERT INTO t VALUES (1), (2)")
    assert sorted(os.listdir(tmp_path)) == ["w.db", "w.db-shm", "w.db-wal"]
    assert ask(path, "SELECT count(*) FROM t") == "[(2,)]"
    assert sorted(os.listdir(tmp_path)) == ["w.db", "w.db-shm", "w.db-wal"]
    writer.execute("INSERT INTO t VALUES (3)")
    assert ask(path, "SELECT count(*) FROM t") == "[(3,)]"
    writer.close()
    assert sorted(os.listdir(tmp_path)) == ["w.db"]
    assert ask(path, "SELECT sum(a) FROM t") == "[(6,)]"
    assert sorted(os.listdir(tmp_path)) == ["w.db"]


# ---------------------------------------------------------------------------- time limits

LATE = "Error executing query: the query did not finish within the time limit of 1 seconds (SQL_TIMEOUT); it was stopped"
ENDLESS = "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r"


def lock_is_free(path):
    con = sqlite3.connect(path, timeout=0, isolation_level=None)
    try:
        con.execute("BEGIN EXCLUSIVE")
        con.execute("ROLLBACK")
        return True
    except sqlite3.OperationalError:
        return False
    finally:
        con.close()


@pytest.mark.parametrize("sql,expected", [
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 100000) SELECT count(*) FROM r",
     "[(100000,)]"),
    (ENDLESS, LATE),
    ("SELECT count(*) FROM t AS a, t AS b, (" + ENDLESS + ")", LATE),
])
def test_statement_time_limit(db, monkeypatch, sql, expected):
    monkeypatch.setenv("SQL_TIMEOUT", "1")
    folder = pathlib.Path(db).parent
    before = snapshot(folder)
    start = time.monotonic()
    assert ask(db, sql) == expected
    assert time.monotonic() - start < 5 * waiting.SCALE
    assert lock_is_free(db) and snapshot(folder) == before


def test_wait_for_a_locked_file_is_bounded(tmp_path, monkeypatch):
    monkeypatch.setenv("SQL_TIMEOUT", "1")
    path = str(tmp_path / "l.db")
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("CREATE TABLE t (a)")
    holder.execute("BEGIN EXCLUSIVE")
    start = time.monotonic()
    assert ask(path, "SELECT count(*) FROM t") == LATE
    assert time.monotonic() - start < 5 * waiting.SCALE
    holder.execute("ROLLBACK")
    holder.close()
    assert ask(path, "SELECT count(*) FROM t") == "[(0,)]"


@pytest.mark.parametrize("value", ["0", "-1", "soon", "inf"])
def test_time_limit_setting_refused(db, monkeypatch, value):
    monkeypatch.setenv("SQL_TIMEOUT", value)
    assert ask(db, "SELECT 1") == ("Error executing query: SQL_TIMEOUT must be a positive number of seconds, "
                                   f"not '{value}'")
