"""The PostgreSQL query tool against a throwaway TLS cluster on loopback."""
import os

import psycopg2
import pytest
from langchain_core.tools import StructuredTool
from pydantic import ValidationError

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
                    "INSERT INTO items VALUES (1, 'x', true, 2.5), (2, NULL, false, NULL), (3, 'abc', NULL, 1)")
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


def read_only(verb):
    return PREFIX + f"cannot execute {verb} in a read-only transaction"


def table_state(pg):
    con = psycopg2.connect(**pg.connect_kwargs())
    with con, con.cursor() as cur:
        cur.execute("SELECT id, name, ok, r FROM items ORDER BY id")
        rows = cur.fetchall()
        cur.execute("SELECT count(*) FROM pg_class WHERE relname LIKE 'qm_%'")
        rows.append(cur.fetchone())
    con.close()
    return rows


@pytest.mark.parametrize("sql,expected", [
    ("INSERT INTO items VALUES (9, 'new'); COMMIT; SELECT 1", ONE),
    ("INSERT INTO items VALUES (9, 'new'); END; SELECT 1", ONE),
    ("END; INSERT INTO items VALUES (9, 'new')", ONE),
    ("COMMIT; START TRANSACTION READ WRITE; INSERT INTO items VALUES (9, 'new'); COMMIT", ONE),
    ("SELECT 1; CREATE TABLE qm_x (a int)", ONE),
    ("INSERT INTO items VALUES (9, 'new') RETURNING id, name", read_only("INSERT")),
    ("UPDATE items SET name = 'changed' WHERE id = 1", read_only("UPDATE")),
    ("DELETE FROM items", read_only("DELETE")),
    # A statement whose WITH writes is refused as a whole, under its outer verb.
    ("WITH x AS (INSERT INTO items VALUES (9, 'new') RETURNING id) SELECT * FROM x", read_only("SELECT")),
    ("WITH x AS (DELETE FROM items RETURNING id) SELECT count(*) FROM x", read_only("SELECT")),
    ("CREATE TABLE qm_x (a int)", read_only("CREATE TABLE")),
    ("SELECT * INTO qm_y FROM items", read_only("SELECT INTO")),
    ("DO $$BEGIN INSERT INTO items VALUES (9, 'new'); COMMIT; END$$", read_only("INSERT")),
    ("EXPLAIN ANALYZE INSERT INTO items VALUES (9, 'new')", read_only("INSERT")),
])
def test_writes_are_refused_and_nothing_changes(trusted, sql, expected):
    before = table_state(trusted)
    out = q(trusted, sql)
    assert out.startswith(expected), out
    assert table_state(trusted) == before


@pytest.mark.parametrize("sql,expected", [
    ("SHOW transaction_read_only", "[('on',)]"),
    ("SELECT 'a;b', $$c; COMMIT; d$$", "[('a;b', 'c; COMMIT; d')]"),
    ("SELECT 1 /* ; COMMIT; */ ;", "[(1,)]"),
    ("WITH x AS (SELECT id FROM items WHERE id > 1) SELECT count(*) FROM x", "[(2,)]"),
    ("VALUES (1, 'x')", "[(1, 'x')]"),
])
def test_reads_run_inside_a_read_only_transaction(trusted, sql, expected):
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
