import pytest

from fakes.web_fake import WebFake, allow_loopback, no_network, web  # noqa: F401 (fixtures)


@pytest.fixture
def empty_dynamic_tables():
    """Empties the process's dynamic tool tables for one test and restores them after."""
    from quillmere.agents.tools import latecaller

    tables = (latecaller.dynamic_registry, latecaller.dynamic_info)
    saved = [dict(t) for t in tables]
    for t in tables:
        t.clear()
    yield
    for t, old in zip(tables, saved):
        t.clear()
        t.update(old)


@pytest.fixture
def web2():
    """A second WebFake, on 127.0.0.2."""
    fake = WebFake("127.0.0.2")
    yield fake
    fake.stop()


@pytest.fixture
def config_file(tmp_path, monkeypatch):
    """Writes a TOML configuration for one test: config_file('KEY = "v"')."""
    from quillmere.utils import config as config_mod

    def write(text: str):
        path = tmp_path / "config.toml"
        path.write_text(text)
        monkeypatch.setenv("QM_CONFIG", str(path))
        config_mod._reload()
        return path

    yield write
    monkeypatch.delenv("QM_CONFIG", raising=False)
    config_mod._reload()


@pytest.fixture
def private_tmpdir(tmp_path, monkeypatch):
    """Points the temporary directory at a fresh folder, so what a tool leaves there can be seen."""
    import tempfile

    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setenv("TMPDIR", str(folder))
    monkeypatch.setattr(tempfile, "tempdir", None)
    return folder


@pytest.fixture
def loopback_listener():
    """A loopback TCP listener that records every connection; each gets the reply b"N" to its
    first 8 bytes (a PostgreSQL server without TLS). Yields (port, connections seen)."""
    import socket
    import threading

    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen()
    srv.settimeout(0.2)
    seen, stop = [], threading.Event()

    def serve():
        while not stop.is_set():
            try:
                conn, _ = srv.accept()
            except OSError:
                continue
            seen.append(conn.getpeername())
            try:
                conn.settimeout(2)
                conn.recv(8)
                conn.sendall(b"N")
                conn.recv(1024)
            except OSError:
                pass
            conn.close()

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    yield srv.getsockname()[1], seen
    stop.set()
    t.join()
    srv.close()


# ---------------------------------------------------------------------------
# The memory tools over each provider (`memenv` and `rk` come from the agents' conftest).

@pytest.fixture
def chroma_store(memenv, monkeypatch):
    """The memory layers over the Chroma provider with a local persistent client."""
    from quillmere.vectorstores.providers.huevault import ChromaVectorStoreProvider
    from quillmere.vectorstores.providers.huewire import ChromaDBClient

    monkeypatch.setattr(ChromaDBClient, "_instance", None)
    monkeypatch.setattr(ChromaVectorStoreProvider, "_instance", None)
    ChromaDBClient.as_vectorstore.cache_clear()
    memenv.configure(VECTORSTORE_PROVIDER="chroma", CHROMADB_PERSIST_DIR=str(memenv.tmp / "chroma"))
    yield memenv
    ChromaDBClient.as_vectorstore.cache_clear()


@pytest.fixture(params=["faiss", "chroma"])
def store(request, memenv):
    """The memory layers over each provider in turn."""
    if request.param == "chroma":
        request.getfixturevalue("chroma_store")
    return request.param
