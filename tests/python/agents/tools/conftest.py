import pytest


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
# The memory tools: the memory layers' environment (real FAISS provider, caching
# wrappers, DuckDB, the OpenAI fake for embeddings) and the tool module's state
# fresh for each test.

def _memory_fixtures():
    import importlib.util
    import pathlib

    path = pathlib.Path(__file__).resolve().parents[1] / "memory" / "conftest.py"
    spec = importlib.util.spec_from_file_location("_memory_layer_fixtures", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_mem = _memory_fixtures()
memenv = _mem.memenv
wait_for = _mem.wait_for


@pytest.fixture
def rk(memenv, monkeypatch):
    """The memory tool module with empty layer caches and no save pool; the thread layer
    embeds through the OpenAI fake. Pending saves are waited for afterwards."""
    from langchain_openai import OpenAIEmbeddings

    from quillmere.agents.memory.chatledger import ThreadMemory
    from quillmere.agents.tools import recallkit

    monkeypatch.setattr(ThreadMemory, "_EMBEDDINGS", OpenAIEmbeddings())
    for name in ("_USER_MEM_CACHE", "_THREAD_MEM_CACHE", "_ORG_MEM_CACHE"):
        monkeypatch.setattr(recallkit, name, {})
    monkeypatch.setattr(recallkit, "_PENDING", set())
    monkeypatch.setattr(recallkit, "_EXECUTOR", None)
    yield recallkit
    recallkit.flush_memory_saves(60)
    if recallkit._EXECUTOR is not None:
        recallkit._EXECUTOR.shutdown(wait=True)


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
