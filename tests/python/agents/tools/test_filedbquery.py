"""The SQLite query tool: row texts, input errors, and writes that are not kept."""
import json
import sqlite3

import pytest
from langchain_core.tools import Tool

from quillmere.agents.tools import filedbquery
from quillmere.agents.tools.filedbquery import query_sqlite_generic as query

MISSING = "Error: Input must contain both 'file_path' and 'query' keys."


@pytest.fixture
def db(tmp_path):
    path = str(tmp_path / "t.db")
    con = sqlite3.connect(path)
    con.executescript("CREATE TABLE t (id INTEGER, name TEXT, r REAL); "
                      "INSERT INTO t VALUES (1, 'x', 2.5), (2, NULL, NULL), (3, 'it''s', 0.1);")
    con.commit()
    con.close()
    return path


def ask(path, sql):
    return query(json.dumps({"file_path": path, "query": sql}))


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
    assert ask(db, sql) == expected


def test_memory_database():
    assert ask(":memory:", "SELECT 1") == "[(1,)]"


def test_insert_not_kept_create_table_applied(db):
    assert ask(db, "INSERT INTO t VALUES (9, 'new', 0)") == "[]"
    assert ask(db, "SELECT count(*) FROM t") == "[(3,)]"
    assert ask(db, "INSERT INTO t VALUES (9, 'new', 0) RETURNING id") == "[(9,)]"
    assert ask(db, "SELECT count(*) FROM t WHERE id = 9") == "[(0,)]"
    assert ask(db, "CREATE TABLE u (a)") == "[]"
    assert ask(db, "SELECT name FROM sqlite_master WHERE name = 'u'") == "[('u',)]"


def test_new_file_is_created(tmp_path):
    path = tmp_path / "fresh.db"
    out = ask(str(path), "SELECT * FROM absent_table")
    assert out == "Error executing query: no such table: absent_table" and path.exists()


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
