"""Fixtures of the caching-layer tests: wrappers that are closed after each test, a
recording provider over real FAISS stores (one per organisation), and waiting helpers."""
import sys
import threading
import types

import pytest

from fakes import waiting
from fakes.wrappers import close_caching_wrappers
from langchain_core.documents import Document

from quillmere.cache import stashtier
from quillmere.vectorstores.base import VectorStore

MODULE = "quillmere.cache.stashtier"
DIM = 64


def wait_for(predicate, timeout=10.0, step=0.01):
    """Polls until predicate() is true; fails after timeout seconds."""
    waiting.wait_for(predicate, timeout, step)


def make_faiss(embeddings):
    import faiss
    from langchain_community.docstore.in_memory import InMemoryDocstore
    from langchain_community.vectorstores import FAISS

    return FAISS(embedding_function=embeddings, index=faiss.IndexFlatL2(DIM), docstore=InMemoryDocstore(),
                 index_to_docstore_id={})


class Provider(VectorStore):
    """The provider base over one real FAISS store per organisation (None: the default
    store), recording every call. `fail` holds errors that the next add_documents calls
    raise before writing; `gate`, when set, is waited for inside add_documents."""

    def __init__(self, embeddings):
        super().__init__()
        self.embeddings = embeddings
        self.stores = {}
        self.adds = []      # (ids, allow_update, kwargs) per call
        self.searches = []  # (query, k, kwargs)
        self.deletes = []   # (args, kwargs)
        self.fail = []
        self.gate = None
        self.entered = threading.Event()

    def get_store(self, org_id=None, **kwargs):
        if org_id not in self.stores:
            self.stores[org_id] = make_faiss(self.embeddings)
        return self.stores[org_id]

    def add_documents(self, documents, ids=None, allow_update=False, **kwargs):
        self.adds.append((list(ids or []), allow_update, dict(kwargs)))
        self.entered.set()
        if self.gate is not None:
            assert self.gate.wait(10)
        if self.fail:
            raise self.fail.pop(0)
        return super().add_documents(documents, ids=ids, allow_update=allow_update, **kwargs)

    def similarity_search(self, query, k=4, **kwargs):
        self.searches.append((query, k, dict(kwargs)))
        return super().similarity_search(query, k=k, **kwargs)

    def delete(self, *args, **kwargs):
        self.deletes.append((args, dict(kwargs)))
        ids = args[0] if args else kwargs.pop("ids", None)
        # LangChain's in-memory docstore refuses a delete of which no id exists.
        store = self.get_store(kwargs.get("org_id"))
        if ids is not None and not set(ids) & set(store.index_to_docstore_id.values()):
            return True
        return super().delete(ids, **kwargs)

    def ids(self, org_id=None):
        store = self.stores.get(org_id)
        return sorted(store.index_to_docstore_id.values()) if store else []

    def texts(self, org_id=None):
        store = self.stores.get(org_id)
        if not store:
            return []
        return sorted(store.docstore.search(i).page_content for i in store.index_to_docstore_id.values())


@pytest.fixture
def Doc():
    def make(text, **metadata):
        return Document(page_content=text, metadata=metadata)

    return make


@pytest.fixture
def settings(monkeypatch):
    """Fast flushing, no settings leaking in from the environment."""
    for name in ("QM_CACHE_VS_LOCAL_CAP", "QM_CACHE_Q_CAP", "QM_CACHE_Q_TTL", "QM_CACHE_BATCH"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("QM_CACHE_FLUSH_S", "0.05")
    return monkeypatch


@pytest.fixture
def emb(monkeypatch, hash_embeddings):
    """The shadow index embeds with the hash embeddings (dim 64) instead of OpenAI."""
    monkeypatch.setattr(stashtier.CachingVectorProvider, "_emb", hash_embeddings)
    return hash_embeddings


@pytest.fixture(autouse=True)
def wrappers_of_this_test(monkeypatch):
    """Each test starts with empty wrapper registries; its wrappers end with it."""
    monkeypatch.setattr(stashtier.CachingVectorProvider, "_INSTANCES", {})
    monkeypatch.setattr(stashtier.CachingKGraph, "_INSTANCES", {})
    yield
    close_caching_wrappers(stashtier.CachingVectorProvider, stashtier.CachingKGraph)


@pytest.fixture
def closer():
    """Flush threads to close (bounded) when the test ends."""
    threads = []
    yield threads.append
    for t in threads:
        t.close(timeout=5)


@pytest.fixture
def provider(hash_embeddings):
    return Provider(hash_embeddings)


@pytest.fixture
def wrap(settings, emb, closer, tmp_path):
    """wrap(remote, **kwargs): the caching wrapper of remote, its cache under tmp_path."""

    def make(remote, **kwargs):
        kwargs.setdefault("cache_dir", str(tmp_path / "cache"))
        w = stashtier.CachingVectorProvider(remote, **kwargs)
        closer(w._flusher)
        return w

    return make


@pytest.fixture
def cached(wrap, provider):
    """A wrapper over the recording provider."""
    return wrap(provider)


def flushed(wrapper):
    """True once nothing of the wrapper waits to be written."""
    return not wrapper._inflight and not wrapper._flusher._q


@pytest.fixture
def settle():
    def run(wrapper, timeout=10.0):
        wait_for(lambda: flushed(wrapper), timeout)

    return run


@pytest.fixture
def faiss_store(hash_embeddings):
    """A real FAISS store (LangChain's) over the hash embeddings."""
    return make_faiss(hash_embeddings)


class GateGraph:
    """Passes every call to the graph; upsert_fact waits while `open` is clear and raises
    the errors queued in `fail` first."""

    def __init__(self, graph):
        self.graph = graph
        self.open = threading.Event()
        self.open.set()
        self.fail = []
        self.upserts = []

    def upsert_fact(self, subject, predicate, obj, metadata):
        self.upserts.append((subject, predicate, obj, metadata))
        assert self.open.wait(10)
        if self.fail:
            raise self.fail.pop(0)
        return self.graph.upsert_fact(subject, predicate, obj, metadata)

    def search(self, query, *, user_id, org_id, k=5):
        return self.graph.search(query, user_id=user_id, org_id=org_id, k=k)


@pytest.fixture
def graph(monkeypatch, faiss_store, tmp_path):
    """The real DuckDB fact graph, its mirror a FAISS store handed out by a stand-in registry."""
    registry = types.ModuleType("quillmere.vectorstores.factory")
    registry.VectorStoreFactory = type("VectorStoreFactory", (), {"get_store": staticmethod(lambda: faiss_store)})
    monkeypatch.setitem(sys.modules, "quillmere.vectorstores.factory", registry)
    from quillmere.kgraph.providers.duckdb_sqlite.factweb import DuckSqliteGraph

    monkeypatch.setattr(DuckSqliteGraph, "_instance", None)
    graph = DuckSqliteGraph(str(tmp_path / "data"))
    yield graph
    with graph._conn_lock:  # a flush thread may still be writing its last fact
        graph.conn.close()


@pytest.fixture
def gate(graph):
    return GateGraph(graph)


@pytest.fixture
def kg(settings, closer, tmp_path):
    """kg(remote, **kwargs): the caching graph of remote, its outbox under tmp_path."""

    def make(remote, **kwargs):
        kwargs.setdefault("cache_dir", str(tmp_path / "cache"))
        w = stashtier.CachingKGraph(remote, **kwargs)
        closer(w._flusher)
        return w

    return make


def facts(graph):
    with graph._conn_lock:
        return sorted(graph.conn.execute("SELECT subject, predicate, obj FROM facts").fetchall())


def outbox(wrapper):
    with wrapper._db_lock:
        sql = "SELECT id, subject, predicate, object, meta, tries FROM outbox ORDER BY id"
        return wrapper._db.execute(sql).fetchall()


@pytest.fixture
def read():
    """read.facts(graph), read.outbox(wrapper): what the graph and the outbox hold."""
    return types.SimpleNamespace(facts=facts, outbox=outbox, wait_for=wait_for)
