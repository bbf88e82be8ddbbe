"""Real servers started for a test run: Chroma's own server and a throwaway PostgreSQL
cluster.  Both bind to 127.0.0.1, keep their data in a fresh temporary directory, are waited
on with bounded polls and are stopped (and their directories removed) afterwards."""

from __future__ import annotations

import dataclasses
import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request
from pathlib import Path
from typing import Optional

from .base import wait_until


class ServerUnavailable(RuntimeError):
    """The program a server needs is not installed here (the fixture skips)."""


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _stop_process(proc: subprocess.Popen, sig: int = signal.SIGTERM, timeout: float = 20.0):
    if proc.poll() is not None:
        return
    try:
        proc.send_signal(sig)
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)


def _log_tail(path: Path, limit: int = 4000) -> str:
    try:
        return path.read_text(errors="replace")[-limit:]
    except OSError:
        return ""


# --------------------------------------------------------------------------- Chroma


@dataclasses.dataclass
class ChromaServer:
    host: str
    port: int
    path: str  # the server's data directory
    process: Optional[subprocess.Popen] = None
    log_path: Optional[Path] = None

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}"

    def http_client(self, **kwargs):
        """A ``chromadb.HttpClient`` for this server (telemetry off)."""
        import chromadb
        from chromadb.config import Settings

        kwargs.setdefault("settings", Settings(anonymized_telemetry=False))
        return chromadb.HttpClient(host=self.host, port=self.port, **kwargs)

    def heartbeat(self) -> bool:
        for api in ("v2", "v1"):
            try:
                with urllib.request.urlopen(f"{self.url}/api/{api}/heartbeat", timeout=2) as r:
                    if r.status == 200:
                        return True
            except (urllib.error.URLError, OSError):
                continue
        return False

    def stop(self):
        if self.process is not None:
            _stop_process(self.process)


def _chroma_command() -> list:
    exe = Path(sys.executable).parent / "chroma"
    if exe.exists():
        return [str(exe)]
    found = shutil.which("chroma")
    if found:
        return [found]
    try:
        import chromadb.cli.cli  # noqa: F401
    except ImportError as e:
        raise ServerUnavailable(f"chromadb is not installed: {e}") from e
    return [sys.executable, "-c", "import sys; from chromadb.cli.cli import app; "
            "sys.argv[0] = 'chroma'; app()"]


def start_chroma(data_dir: str, timeout: float = 60.0) -> ChromaServer:
    """Run ``chroma run --path DATA --host 127.0.0.1 --port P`` and wait for its heartbeat."""
    cmd = _chroma_command()
    port = free_port()
    log_path = Path(data_dir).parent / "chroma-server.log"
    env = dict(os.environ, ANONYMIZED_TELEMETRY="False", CHROMA_TELEMETRY="False")
    server = ChromaServer("127.0.0.1", port, data_dir, log_path=log_path)
    with open(log_path, "wb") as log:
        server.process = subprocess.Popen(
            cmd + ["run", "--path", data_dir, "--host", "127.0.0.1", "--port", str(port)],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
            start_new_session=True)

    def ready():
        if server.process.poll() is not None:
            raise RuntimeError(f"chroma exited with {server.process.returncode}:\n"
                               + _log_tail(log_path))
        return server.heartbeat()

    try:
        wait_until(ready, timeout, interval=0.2, what="the chroma server's heartbeat")
    except BaseException:
        server.stop()
        raise
    return server


# --------------------------------------------------------------------------- PostgreSQL


@dataclasses.dataclass
class PostgresServer:
    host: str
    port: int
    user: str
    password: str
    dbname: str
    sslrootcert: str  # the server's self-signed certificate (use as the client's root cert)
    directory: str
    process: Optional[subprocess.Popen] = None

    @property
    def cert_path(self) -> str:
        return self.sslrootcert

    def connect_kwargs(self, sslmode: str = "require", **extra) -> dict:
        """Keyword arguments for ``psycopg2.connect``."""
        kw = {"host": self.host, "port": self.port, "user": self.user,
              "password": self.password, "dbname": self.dbname, "sslmode": sslmode}
        if sslmode in ("verify-ca", "verify-full"):
            kw["sslrootcert"] = self.sslrootcert
        kw.update(extra)
        return kw

    def dsn(self, sslmode: str = "require") -> str:
        """A libpq key/value connection string."""
        return " ".join(f"{k}={v}" for k, v in self.connect_kwargs(sslmode).items())

    def url(self, sslmode: str = "require") -> str:
        return (f"postgresql://{self.user}:{self.password}@{self.host}:{self.port}/"
                f"{self.dbname}?sslmode={sslmode}")

    def stop(self):
        if self.process is not None:
            _stop_process(self.process, signal.SIGINT)  # fast shutdown


def postgres_bindir() -> str:
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                   key=lambda p: int(p.split("/")[4]) if p.split("/")[4].isdigit() else 0)
    if found:
        return os.path.dirname(found[-1])
    initdb = shutil.which("initdb")
    if initdb:
        return os.path.dirname(initdb)
    raise ServerUnavailable("PostgreSQL server binaries (initdb) are not installed")


def _as_postgres_user() -> dict:
    """Popen arguments that run a program as the ``postgres`` OS user when we are root (the
    server refuses to run as root); none when we already are an unprivileged user.  The
    process itself then runs under that user, so signals reach the server directly."""
    if os.geteuid() != 0:
        return {}
    try:
        import pwd
        pw = pwd.getpwnam("postgres")
    except KeyError as e:
        raise ServerUnavailable("there is no 'postgres' OS user to run the server") from e
    return {"user": pw.pw_uid, "group": pw.pw_gid, "extra_groups": [],
            "env": dict(os.environ, HOME=pw.pw_dir or "/tmp")}


def start_postgres(user: str = "quillmere", password: str = "quillmere-test-pw",
                   dbname: str = "quillmere", timeout: float = 60.0) -> PostgresServer:
    """initdb a fresh cluster in a temporary directory, turn TLS on with a self-signed
    certificate, listen on 127.0.0.1 only (TLS required, password auth), create ``dbname``."""
    bindir = postgres_bindir()
    if shutil.which("openssl") is None:
        raise ServerUnavailable("openssl is needed for the server certificate")
    as_pg = _as_postgres_user()
    # A directory of its own directly under the temp root: pytest's tmp dirs are 0700 root's,
    # which the postgres user cannot enter.
    base = tempfile.mkdtemp(prefix="qm-pg-")
    data = os.path.join(base, "data")
    cert, key = os.path.join(base, "server.crt"), os.path.join(base, "server.key")
    pwfile = os.path.join(base, "pw")
    log_path = os.path.join(base, "postgres.log")
    server = None
    try:
        with open(pwfile, "w") as f:
            f.write(password + "\n")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
             "-keyout", key, "-out", cert],
            check=True, capture_output=True, timeout=60)
        os.chmod(key, 0o600)
        os.chmod(pwfile, 0o600)
        if as_pg:
            for p in (base, cert, key, pwfile):
                shutil.chown(p, "postgres", "postgres")
        os.chmod(base, 0o700)
        subprocess.run(
            [os.path.join(bindir, "initdb"), "-D", data, "-U", user, f"--pwfile={pwfile}",
             "--auth=scram-sha-256", "-E", "UTF8", "--no-locale", "--no-sync"],
            check=True, capture_output=True, timeout=120, cwd=base, **as_pg)
        os.unlink(pwfile)
        port = free_port()
        with open(os.path.join(data, "postgresql.conf"), "a") as f:
            f.write(f"\nlisten_addresses = '127.0.0.1'\nport = {port}\n"
                    f"unix_socket_directories = '{base}'\n"
                    f"ssl = on\nssl_cert_file = '{cert}'\nssl_key_file = '{key}'\n"
                    "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
                    "max_connections = 50\nshared_buffers = 32MB\n")
        with open(os.path.join(data, "pg_hba.conf"), "w") as f:
            f.write("local all all scram-sha-256\n"
                    "hostssl all all 127.0.0.1/32 scram-sha-256\n"
                    "hostnossl all all 127.0.0.1/32 reject\n")
        log = open(log_path, "ab")
        if as_pg:
            shutil.chown(log_path, "postgres", "postgres")
        proc = subprocess.Popen([os.path.join(bindir, "postgres"), "-D", data],
                                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                start_new_session=True, cwd=base, **as_pg)
        log.close()
        server = PostgresServer("127.0.0.1", port, user, password, dbname, cert, base, proc)
        env = dict(os.environ, PGPASSWORD=password, PGSSLMODE="require", PGCONNECT_TIMEOUT="2")

        def ready():
            if proc.poll() is not None:
                raise RuntimeError(f"postgres exited with {proc.returncode}:\n"
                                   + _log_tail(Path(log_path)))
            r = subprocess.run([os.path.join(bindir, "pg_isready"), "-h", "127.0.0.1",
                                "-p", str(port), "-U", user, "-d", "postgres", "-t", "2"],
                               capture_output=True, timeout=10)
            return r.returncode == 0

        wait_until(ready, timeout, interval=0.2, what="postgres to accept connections")
        subprocess.run([os.path.join(bindir, "createdb"), "-h", "127.0.0.1", "-p", str(port),
                        "-U", user, dbname], check=True, capture_output=True, env=env,
                       timeout=60)
        return server
    except BaseException:
        if server is not None:
            server.stop()
        shutil.rmtree(base, ignore_errors=True)
        raise


def remove_postgres(server: PostgresServer):
    server.stop()
    shutil.rmtree(server.directory, ignore_errors=True)
