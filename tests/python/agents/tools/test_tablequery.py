"""The PostgreSQL query tool against a throwaway TLS cluster on loopback."""
import os
import time

import psycopg2
import pytest
from langchain_core.tools import StructuredTool
from pydantic import ValidationError

from fakes import waiting

from quillmere.agents.tools import tablequery
from quillmere.agents.tools.tablequery import postgres_query_executor as run

PREFIX = "Error executing query: "


def test_module_surface():
    tool = tablequery.sqlite_tool
    assert type(tool) is StructuredTool and tool.name == "postgres_server_query"
    assert tool.args_schema is tablequery.PostgresInput and len(tool.description) == 518
    assert tool.description.startswith("Executes a SQL query on a Postgres Server database using connection "
                                       "parameters provided in the parameters. Input must include both the SQL "
                                       "query and the connection configuration in the following format:  "
                                       "\"host\": str = \"your_host_url,\n")
    assert "  \"dbname\": str = \"your_dbs_name\", \n" in tool.description
    assert tool.description.endswith("\"query to execute\"Returns the query result as a string. This tool is "
                                     "intended for direct SQL execution where the user provides full context.")
    schema = tablequery.PostgresInput
    assert schema.__doc__ == "Input schema for the postgres_query_executor tool."
    js = schema.model_json_schema()
    assert js["required"] == ["server", "port", "username", "password", "dbname", "query"]
    assert js["properties"]["username"]["description"] == "The username to connect to the DB"


@pytest.fixture(scope="module")
def table(postgres_server):
    con = psycopg2.connect(**postgres_server.connect_kwargs())
    with con, con.cursor() as cur:
        cur.execute("DROP TABLE IF EXISTS items; CREATE TABLE items (id int, name text, ok boolean, r float8);"
                    "INSERT INTO items VALUES (1, 'x', true, 2.5), (2, NULL, false, NULL), (3, 'abc', NULL, 1);"
                    "CREATE OR REPLACE PROCEDURE qm_touch() LANGUAGE sql AS "
                    "$$ UPDATE items SET name = 'called' WHERE id = 1 $$")
    con.close()
    return postgres_server


@pytest.fixture
def trusted(table, monkeypatch):
    """The tool trusts the test server's own certificate (verify-full by default)."""
    monkeypatch.setenv("POSTGRES_SSLROOTCERT", table.cert_path)
    monkeypatch.delenv("POSTGRES_SSLMODE", raising=False)
    return table


def q(pg, sql, **over):
    args = dict(server=pg.host, port=str(pg.port), username=pg.user, password=pg.password, dbname=pg.dbname,
                query=sql)
    args.update(over)
    return run(**args)


@pytest.mark.parametrize("sql,expected", [
    ("SELECT id, name FROM items WHERE id < 3 ORDER BY id", "[(1, 'x'), (2, None)]"),
    ("SELECT ok, r FROM items ORDER BY id", "[(True, 2.5), (False, None), (None, 1.0)]"),
    ("SELECT 5", "[(5,)]"),
    ("SELECT * FROM items WHERE id > 9", "[]"),
    ("SELECT name FROM items WHERE name LIKE 'a%'", "[('abc',)]"),
])
def test_row_texts(trusted, sql, expected):
    assert q(trusted, sql) == expected


ONE = PREFIX + "You can only execute one statement at a time."
REFUSED = (PREFIX + "refused, the PostgreSQL tool runs only a query that returns rows (SELECT, VALUES, TABLE or "
           "WITH ... SELECT without data changes); the server does not take this statement as one: ")


def table_state(pg):
    con = psycopg2.connect(**pg.connect_kwargs())
    with con, con.cursor() as cur:
        cur.execute("SELECT id, name, ok, r FROM items ORDER BY id")
        rows = cur.fetchall()
        cur.execute("SELECT count(*) FROM pg_class WHERE relname LIKE 'qm_%'")
        rows.append(cur.fetchone())
        cur.execute("SELECT current_setting('work_mem'), (SELECT count(*) FROM pg_replication_slots)")
        rows.append(cur.fetchone())
    con.close()
    return rows


# Every statement that is not a row query is refused by the server's parse of it as a subquery,
# before it runs: nothing is written on the server's host, no command runs, the data stays.
@pytest.mark.parametrize("sql,expected", [
    ("INSERT INTO items VALUES (9, 'new'); COMMIT; SELECT 1", ONE),
    ("INSERT INTO items VALUES (9, 'new'); END; SELECT 1", ONE),
    ("END; INSERT INTO items VALUES (9, 'new')", ONE),
    ("COMMIT; START TRANSACTION READ WRITE; INSERT INTO items VALUES (9, 'new'); COMMIT", ONE),
    ("SELECT 1; CREATE TABLE qm_x (a int)", ONE),
    ("INSERT INTO items VALUES (9, 'new') RETURNING id, name", REFUSED + 'syntax error'),
    ("UPDATE items SET name = 'changed' WHERE id = 1", REFUSED + 'syntax error'),
    ("DELETE FROM items", REFUSED + 'syntax error'),
    ("WITH x AS (INSERT INTO items VALUES (9, 'new') RETURNING id) SELECT * FROM x",
     REFUSED + "WITH clause containing a data-modifying statement must be at the top level"),
    ("WITH x AS (DELETE FROM items RETURNING id) SELECT count(*) FROM x",
     REFUSED + "WITH clause containing a data-modifying statement must be at the top level"),
    ("CREATE TABLE qm_x (a int)", REFUSED + 'syntax error'),
    ("SELECT * INTO qm_y FROM items", REFUSED + "SELECT ... INTO is not allowed here"),
    ("DO $$BEGIN INSERT INTO items VALUES (9, 'new'); COMMIT; END$$", REFUSED + 'syntax error'),
    ("EXPLAIN ANALYZE INSERT INTO items VALUES (9, 'new')", REFUSED + 'syntax error'),
    ("COPY (SELECT * FROM items) TO '{dir}/copied.txt'", REFUSED + 'syntax error'),
    ("COPY items TO '{dir}/copied.txt'", REFUSED + 'syntax error'),
    ("COPY (SELECT 1) TO PROGRAM 'touch {dir}/ran'", REFUSED + 'syntax error'),
    ("CALL qm_touch()", REFUSED + 'syntax error'),
    ("SET work_mem = '77MB'", REFUSED + 'syntax error'),
    ("SHOW transaction_read_only", REFUSED + 'syntax error'),
    ("LOCK TABLE items", REFUSED + 'syntax error'),
    ("SELECT 1) AS a; COPY (SELECT 1) TO PROGRAM 'touch {dir}/ran'; SELECT * FROM (SELECT 1",
     PREFIX + 'syntax error at or near ")"'),
])
def test_other_statements_are_refused_and_nothing_changes(trusted, sql, expected):
    before = table_state(trusted)
    out = q(trusted, sql.format(dir=trusted.directory))
    assert out.startswith(expected), out
    assert table_state(trusted) == before
    assert not {"copied.txt", "ran"} & set(os.listdir(trusted.directory))


@pytest.mark.parametrize("sql,expected", [
    ("SELECT current_setting('transaction_read_only')", "[('on',)]"),
    ("SELECT 'a;b', $$c; COMMIT; d$$", "[('a;b', 'c; COMMIT; d')]"),
    ("SELECT 1 /* ; COMMIT; */ ;", "[(1,)]"),
    ("SELECT 1;  \n ;", "[(1,)]"),
    ("SELECT 1 -- a trailing comment", "[(1,)]"),
    ("WITH x AS (SELECT id FROM items WHERE id > 1) SELECT count(*) FROM x", "[(2,)]"),
    ("VALUES (1, 'x')", "[(1, 'x')]"),
    ("TABLE items ORDER BY id LIMIT 1", "[(1, 'x', True, 2.5)]"),
    ("SELECT id FROM items ORDER BY id DESC", "[(3,), (2,), (1,)]"),
    ("SELECT 1, 1", "[(1, 1)]"),
    ("(SELECT 1) UNION ALL (SELECT 2)", "[(1,), (2,)]"),
])
def test_row_queries_run_inside_a_read_only_transaction(trusted, sql, expected):
    assert q(trusted, sql) == expected


def test_nul_in_the_text(trusted):
    assert q(trusted, "SELECT 1\0; COMMIT") == PREFIX + "A string literal cannot contain NUL (0x00) characters."


def test_sql_error_and_bad_password(trusted):
    assert q(trusted, "SELECT * FROM nowhere").startswith(PREFIX + 'relation "nowhere" does not exist')
    out = q(trusted, "SELECT 1", password="wrong")
    assert out.startswith(PREFIX) and "password authentication failed" in out


@pytest.mark.parametrize("mode,root,ok", [
    (None, None, False),            # verify-full against the system roots: self-signed refused
    (None, "cert", True),
    ("verify-ca", "cert", True),
    ("require", None, True),
    ("require", "/nonexistent/roots.pem", True),  # require passes no root file
])
def test_tls_settings(table, monkeypatch, mode, root, ok):
    for key, value in (("POSTGRES_SSLMODE", mode), ("POSTGRES_SSLROOTCERT", root)):
        if value is None:
            monkeypatch.delenv(key, raising=False)
        else:
            monkeypatch.setenv(key, table.cert_path if value == "cert" else value)
    out = q(table, "SELECT 1")
    if ok:
        assert out == "[(1,)]"
    else:
        assert out.startswith(PREFIX) and "certificate verify failed" in out, out


@pytest.mark.parametrize("mode", ["prefer", "disable", "allow", "VERIFY-FULL"])
def test_weaker_modes_refused(trusted, monkeypatch, mode):
    monkeypatch.setenv("POSTGRES_SSLMODE", mode)
    assert q(trusted, "SELECT 1") == (PREFIX + "POSTGRES_SSLMODE must be verify-full, verify-ca or require, not '"
                                      + mode + "'")


def test_server_without_tls(loopback_listener, monkeypatch):
    port, seen = loopback_listener
    monkeypatch.setenv("POSTGRES_SSLMODE", "require")
    out = run("127.0.0.1", str(port), "u", "p", "d", "SELECT 1")
    assert out.startswith(PREFIX) and "SSL" in out and seen


@pytest.mark.parametrize("server", ["", "/tmp", "@abstract", "127.0.0.1,", ",127.0.0.1", "127.0.0.1,/run/pg"])
def test_sockets_refused_unconnected(trusted, server):
    out = q(trusted, "SELECT 1", server=server)
    assert out == PREFIX + "server must name TCP hosts; empty hosts and socket paths are not accepted"


def test_socket_directory_of_a_live_server_is_refused(trusted):
    # The cluster also listens on a socket in its directory; the tool never uses it.
    assert q(trusted, "SELECT 1", server=trusted.directory).startswith(PREFIX + "server must name TCP hosts")


def test_password_file_is_never_read(trusted, tmp_path, monkeypatch):
    (tmp_path / ".pgpass").write_text(f"*:*:*:{trusted.user}:{trusted.password}\n")
    os.chmod(tmp_path / ".pgpass", 0o600)
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("PGPASSFILE", str(tmp_path / ".pgpass"))
    out = q(trusted, "SELECT 1", password="")
    assert out.startswith(PREFIX) and out != "[(1,)]"


def test_schema_refuses_a_numeric_port(loopback_listener):
    port, seen = loopback_listener
    with pytest.raises(ValidationError):
        tablequery.sqlite_tool.invoke({"server": "127.0.0.1", "port": port, "username": "u", "password": "p",
                                       "dbname": "d", "query": "SELECT 1"})
    assert seen == []


def test_argument_types():
    with pytest.raises(TypeError, match="has incorrect type"):
        run("h", 5432, "u", "p", "d", "SELECT 1")


# ---------------------------------------------------------------------------- time limits

LATE = PREFIX + "the query did not finish within the time limit of 1 seconds (SQL_TIMEOUT); it was stopped"


def lock_is_free(pg, con=None):
    own = con is None
    con = con or psycopg2.connect(**pg.connect_kwargs())
    try:
        with con.cursor() as cur:
            cur.execute("LOCK TABLE items IN ACCESS EXCLUSIVE MODE NOWAIT")
        return True
    except psycopg2.errors.LockNotAvailable:
        return False
    finally:
        con.rollback()
        if own:
            con.close()


def in_thread(fn):
    import threading
    box = {}
    t = threading.Thread(target=lambda: box.setdefault("out", fn()))
    t.start()
    return t, box


@pytest.mark.parametrize("sql,expected", [
    ("SELECT 1 FROM pg_sleep(0.2)", "[(1,)]"),
    ("SELECT 1 FROM items, pg_sleep(30) LIMIT 1", LATE),
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r", LATE),
])
def test_statement_time_limit_and_the_lock_is_free_after(trusted, monkeypatch, sql, expected):
    monkeypatch.setenv("SQL_TIMEOUT", "1")
    checker = psycopg2.connect(**trusted.connect_kwargs())
    start = time.monotonic()
    t, box = in_thread(lambda: q(trusted, sql))
    if expected == LATE and "items" in sql:
        # While it runs it holds its lock on the table.
        waiting.wait_for(lambda: not lock_is_free(trusted, checker), timeout=5)
    t.join(30)
    checker.close()
    assert box["out"] == expected
    assert time.monotonic() - start < 6 * waiting.SCALE
    assert lock_is_free(trusted)


def test_lock_wait_time_limit(trusted, monkeypatch):
    monkeypatch.setenv("SQL_TIMEOUT", "1")
    holder = psycopg2.connect(**trusted.connect_kwargs())
    try:
        with holder.cursor() as cur:
            cur.execute("LOCK TABLE items IN ACCESS EXCLUSIVE MODE")
        start = time.monotonic()
        assert q(trusted, "SELECT count(*) FROM items") == LATE
        assert time.monotonic() - start < 6 * waiting.SCALE
    finally:
        holder.rollback()
        holder.close()
    assert q(trusted, "SELECT count(*) FROM items") == "[(3,)]"


def test_a_server_that_stops_answering(trusted, monkeypatch):
    """The backend is stopped mid-query, so the server's own limits cannot act: the call still
    ends at the limit, and the backend, once continued, leaves no lock."""
    import signal
    monkeypatch.setenv("SQL_TIMEOUT", "1")
    t, box = in_thread(lambda: q(trusted, "SELECT 1 FROM items, pg_sleep(5) AS qm_watchdog LIMIT 1"))
    con = psycopg2.connect(**trusted.connect_kwargs())
    con.autocommit = True
    pid = None
    try:
        with con.cursor() as cur:
            found = []

            def backend():
                cur.execute("SELECT pid FROM pg_stat_activity WHERE query LIKE '%AS qm_watchdog%' "
                            "AND pid <> pg_backend_pid()")
                found.extend(r[0] for r in cur.fetchall())
                return found
            waiting.wait_for(backend, timeout=5)
            pid = found[0]
            os.kill(pid, signal.SIGSTOP)
            start = time.monotonic()
            assert "out" not in box  # stopped while the query ran
            t.join(30)
            assert box["out"] == LATE
            assert time.monotonic() - start < 5 * waiting.SCALE
    finally:
        if pid:
            os.kill(pid, signal.SIGCONT)
        con.close()
    waiting.wait_for(lambda: lock_is_free(trusted), timeout=10)


@pytest.fixture
def silent_server():
    """A loopback TCP server that accepts connections and never answers."""
    import socket
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen()
    yield srv.getsockname()[1]
    srv.close()


def test_a_server_that_never_answers(silent_server, monkeypatch):
    monkeypatch.setenv("SQL_TIMEOUT", "1")
    start = time.monotonic()
    out = run("127.0.0.1", str(silent_server), "u", "p", "d", "SELECT 1")
    assert out == LATE
    assert time.monotonic() - start < 6 * waiting.SCALE


@pytest.mark.parametrize("value", ["0", "-3", "soon", "nan"])
def test_time_limit_setting_refused(trusted, monkeypatch, value):
    monkeypatch.setenv("SQL_TIMEOUT", value)
    assert q(trusted, "SELECT 1") == (PREFIX + f"SQL_TIMEOUT must be a positive number of seconds, not '{value}'")
