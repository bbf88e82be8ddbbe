"""The SQL Server query tool: its connection string, input errors, and real ODBC runs in child
processes (unixODBC reads its driver table once per process) on the PostgreSQL driver."""
import glob
import json
import os
import subprocess
import sys

import psycopg2
import pytest
from langchain_core.tools import Tool

from quillmere.agents.tools import odbcquery
from quillmere.agents.tools.odbcquery import sql_query_executor as run

PREFIX = "Error executing query: "
DRIVER = "ODBC Driver 17 for SQL Server"


def test_module_surface():
    tool = odbcquery.sqlite_tool
    assert type(tool) is Tool and tool.name == "odbcquery" and tool.func is run
    lines = tool.description.split("\n")
    assert len(tool.description) == 654 and len(lines) == 11
    assert lines[3] == '  "server": "hostname\\\\SQLEXPRESS",'
    assert lines[8] == '  "trust": boolean on whether to use TrustServerCertificate  "query": "query to execute"}'
    assert lines[10].startswith("Note: database can be optional if the user is creating the database in the "
                                "query.Returns the query result as a string.")


class Recorder:
    """Stands in for the ODBC binding: records connection strings, answers with fixed rows."""

    def __init__(self, drivers=(DRIVER,), rows=((1, "x"),)):
        self.strings, self._drivers, self.rows, self.closed, self.rolled_back = [], list(drivers), rows, 0, 0
        self.login_timeouts, self.query_timeouts, self.cancelled = [], [], 0

    def drivers(self):
        return list(self._drivers)

    def connect(self, conn_str, *args, **kwargs):
        assert not args and list(kwargs) == ["timeout"]
        self.strings.append(conn_str)
        self.login_timeouts.append(kwargs["timeout"])
        rec = self

        class Cursor:
            def execute(self, query):
                assert query == "SELECT 1"

            def fetchall(self):
                return [list(r) for r in rec.rows]  # rows that are not tuples print as tuples

            def cancel(self):
                rec.cancelled += 1

        class Conn:
            def cursor(self):
                return Cursor()

            def rollback(self):
                rec.rolled_back += 1
                rec.query_timeouts.append(self.timeout)

            def close(self):
                rec.closed += 1
        return Conn()


@pytest.fixture
def recorder(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(odbcquery, "pyodbc", rec)
    return rec


def cfg(**over):
    base = {"driver": DRIVER, "server": "db1", "username": "sa", "password": "pw", "database": "sales",
            "trust": True, "query": "SELECT 1"}
    base.update(over)
    return json.dumps({k: v for k, v in base.items() if v is not ...})


@pytest.mark.parametrize("over,expected", [
    ({}, "DRIVER={ODBC Driver 17 for SQL Server};SERVER=db1;UID=sa;PWD=pw;DATABASE=sales;"
         "TrustServerCertificate=Yes;"),
    ({"database": "", "trust": False}, "DRIVER={ODBC Driver 17 for SQL Server};SERVER=db1;UID=sa;PWD=pw;"),
    ({"database": None, "trust": "false"}, "DRIVER={ODBC Driver 17 for SQL Server};SERVER=db1;UID=sa;PWD=pw;"),
    ({"trust": 1}, "DRIVER={ODBC Driver 17 for SQL Server};SERVER=db1;UID=sa;PWD=pw;DATABASE=sales;"),
    ({"server": "db1,1433", "username": 7, "password": True, "database": 0},
     "DRIVER={ODBC Driver 17 for SQL Server};SERVER=db1,1433;UID=7;PWD=True;TrustServerCertificate=Yes;"),
    ({"password": "a;b=c", "username": "{x}", "database": " d "},
     "DRIVER={ODBC Driver 17 for SQL Server};SERVER=db1;UID={{x}}};PWD={a;b=c};DATABASE={ d };"
     "TrustServerCertificate=Yes;"),
])
def test_connection_strings(recorder, over, expected):
    assert run(cfg(**over)) == "[(1, 'x')]"
    assert recorder.strings == [expected]
    assert recorder.rolled_back == recorder.closed == 1
    assert recorder.login_timeouts == recorder.query_timeouts == [30] and recorder.cancelled == 0


@pytest.mark.parametrize("value,seconds", [("1", 1), ("0.2", 1), ("2.5", 3), ("45", 45)])
def test_login_and_query_time_limits(recorder, monkeypatch, value, seconds):
    monkeypatch.setenv("SQL_TIMEOUT", value)
    assert run(cfg()) == "[(1, 'x')]"
    assert recorder.login_timeouts == recorder.query_timeouts == [seconds]


@pytest.mark.parametrize("value", ["0", "soon"])
def test_time_limit_setting_refused_unconnected(recorder, monkeypatch, value):
    monkeypatch.setenv("SQL_TIMEOUT", value)
    assert run(cfg()) == PREFIX + f"SQL_TIMEOUT must be a positive number of seconds, not '{value}'"
    assert recorder.strings == []


@pytest.mark.parametrize("text,message", [
    ("{}", PREFIX + "'driver'"),
    (cfg(trust=...), PREFIX + "'trust'"),
    (cfg(database=...), PREFIX + "'database'"),
    (cfg(query=..., server=...), PREFIX + "'server'"),
    ("[1, 2]", PREFIX + "list indices must be integers or slices, not str"),
    ("plain words", PREFIX + "Expecting value: line 1 column 1 (char 0)"),
    (cfg(driver="PostgreSQL Unicode"), PREFIX + "ODBC driver 'PostgreSQL Unicode' is not installed"),
    (cfg(driver="/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so"),
     PREFIX + "ODBC driver '/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so' is not installed"),
])
def test_refused_unconnected(recorder, text, message):
    assert run(text) == message
    assert recorder.strings == []


def test_argument_type():
    with pytest.raises(TypeError, match="has incorrect type"):
        run(None)


# ---------------------------------------------------------------------------- real ODBC runs

PSQLODBC = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so"
CHILD = (
    "import json, sys\n"
    "from quillmere.agents.tools.odbcquery import sql_query_executor\n"
    "for text in json.load(sys.stdin):\n"
    "    print(json.dumps(sql_query_executor(text)))\n")


def run_in_child(inputs, sysini, **env):
    full = dict(os.environ, ODBCSYSINI=str(sysini), **env)
    out = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(inputs), capture_output=True, text=True,
                         timeout=120, env=full)
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


@pytest.fixture(scope="module")
def odbc_role(postgres_server):
    """A role the PostgreSQL ODBC driver can log in as: it speaks no TLS unless told, so this role
    alone gets a hostnossl line."""
    if not os.path.exists(PSQLODBC):
        pytest.skip("the PostgreSQL ODBC driver is not installed")
    hba = os.path.join(postgres_server.directory, "data", "pg_hba.conf")
    with open(hba) as f:
        rules = f.read()
    with open(hba, "w") as f:
        f.write("hostnossl all odbc_tester 127.0.0.1/32 scram-sha-256\n" + rules)
    con = psycopg2.connect(**postgres_server.connect_kwargs())
    con.autocommit = True
    with con.cursor() as cur:
        cur.execute("DROP TABLE IF EXISTS odbc_items; DROP ROLE IF EXISTS odbc_tester;"
                    "CREATE ROLE odbc_tester LOGIN PASSWORD 'odbc-pw';"
                    "CREATE TABLE odbc_items (id int, name text);"
                    "INSERT INTO odbc_items VALUES (1, 'x'), (2, NULL);"
                    "GRANT ALL ON odbc_items TO odbc_tester; SELECT pg_reload_conf()")
    con.close()
    yield postgres_server
    with open(hba, "w") as f:
        f.write(rules)


@pytest.fixture
def sysini(tmp_path):
    (tmp_path / "odbcinst.ini").write_text(f"[{DRIVER}]\nDriver={PSQLODBC}\n")
    return tmp_path


def pg_cfg(server, **over):
    base = {"driver": DRIVER, "server": "127.0.0.1", "username": "odbc_tester", "password": "odbc-pw",
            "database": server.dbname, "trust": False, "query": "SELECT id, name FROM odbc_items ORDER BY id"}
    base.update(over)
    return json.dumps(base)


def test_real_driver_rows_and_writes_not_kept(odbc_role, sysini):
    s = odbc_role
    out = run_in_child([
        pg_cfg(s),
        pg_cfg(s, query="SELECT id FROM odbc_items WHERE id > 9"),
        pg_cfg(s, query="UPDATE odbc_items SET name = 'changed' WHERE id = 1"),
        pg_cfg(s, query="INSERT INTO odbc_items VALUES (9, 'new') RETURNING id, name"),
        pg_cfg(s),
        pg_cfg(s, password="wrong"),
        pg_cfg(s, driver="PostgreSQL Unicode"),
        pg_cfg(s, driver=PSQLODBC),
        "[1, 2]",
    ], sysini, PGPORT=str(s.port))
    assert out[0] == "[(1, 'x'), (2, None)]"
    assert out[1] == "[]"
    assert out[2].startswith(PREFIX) and "No results" in out[2]
    assert out[3] == "[(9, 'new')]"
    assert out[4] == "[(1, 'x'), (2, None)]"  # neither the update nor the insert was kept
    assert out[5].startswith(PREFIX) and "password authentication failed" in out[5]
    assert out[6] == PREFIX + "ODBC driver 'PostgreSQL Unicode' is not installed"
    assert out[7] == PREFIX + f"ODBC driver '{PSQLODBC}' is not installed"
    assert out[8] == PREFIX + "list indices must be integers or slices, not str"


FREETDS = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so"


@pytest.mark.skipif(not os.path.exists(FREETDS) and not os.environ.get("CI"), reason="FreeTDS is not installed")
def test_special_characters_arrive_whole_over_freetds(tmp_path):
    from fakes.tds_login import TdsLoginRecorder

    (tmp_path / "odbcinst.ini").write_text(f"[{DRIVER}]\nDriver={FREETDS}\n")
    # FreeTDS reads a doubled "}" inside braces as two, so no value here holds one.
    values = [("sa;x=1", "p;w=d{1", "db;name"), ("{user", "pass{word", "plain"), (" edge ", "=;{", "d=b")]
    with TdsLoginRecorder() as fake:
        inputs = [json.dumps({"driver": DRIVER, "server": f"127.0.0.1,{fake.port}", "username": u,
                              "password": p, "database": d, "trust": False, "query": "SELECT 1"})
                  for u, p, d in values]
        out = run_in_child(inputs, tmp_path, TDSVER="7.4")
    assert all(o.startswith(PREFIX) for o in out), out
    assert fake.errors == [] and [tuple(x.values()) for x in fake.logins] == values


LATE = PREFIX + "the query did not finish within the time limit of 1 seconds (SQL_TIMEOUT); it was stopped"


def test_real_driver_time_limits(odbc_role, sysini):
    """The driver's query time-out stops a long statement, which then holds no lock; a query that
    ends in time answers (the PostgreSQL driver has no login time-out and connects without one)."""
    import time

    s = odbc_role
    start = time.monotonic()
    out = run_in_child([pg_cfg(s, query="SELECT 1 FROM pg_sleep(0.2)"),
                        pg_cfg(s, query="SELECT 1 FROM odbc_items, pg_sleep(30) LIMIT 1")],
                       sysini, PGPORT=str(s.port), SQL_TIMEOUT="1")
    assert out == ["[(1,)]", LATE]
    assert time.monotonic() - start < 15
    con = psycopg2.connect(**s.connect_kwargs())
    with con, con.cursor() as cur:
        cur.execute("LOCK TABLE odbc_items IN ACCESS EXCLUSIVE MODE NOWAIT")
    con.close()


@pytest.mark.skipif(not os.path.exists(FREETDS) and not os.environ.get("CI"), reason="FreeTDS is not installed")
def test_login_time_limit_over_freetds(tmp_path):
    """A SQL Server that accepts the connection and never answers: the login ends at the limit."""
    import socket
    import time

    (tmp_path / "odbcinst.ini").write_text(f"[{DRIVER}]\nDriver={FREETDS}\n")
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen()
    try:
        text = json.dumps({"driver": DRIVER, "server": f"127.0.0.1,{silent.getsockname()[1]}", "username": "sa",
                           "password": "pw", "database": "d", "trust": False, "query": "SELECT 1"})
        start = time.monotonic()
        out = run_in_child([text], tmp_path, TDSVER="7.4", SQL_TIMEOUT="2")
        assert out == [LATE.replace("limit of 1 ", "limit of 2 ")]
        assert time.monotonic() - start < 15
    finally:
        silent.close()
