"""Fixtures of the memory-layer tests: the real FAISS provider (SafeFAISS, embeddings
from the loopback OpenAI fake) behind the real caching wrappers, the real DuckDB graph,
every singleton reset per test and every wrapper thread closed afterwards."""
import json
import logging
import textwrap

import pytest

from fakes.waiting import wait_for
from fakes.wrappers import close_caching_wrappers, close_fact_graph

DIM = 1536  # OpenAIEmbeddings' default model, as the fake answers it


@pytest.fixture
def openai_env(monkeypatch, openai_fake, tiktoken_offline):
    monkeypatch.setenv("OPENAI_BASE_URL", openai_fake.base_url)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    return openai_fake


@pytest.fixture
def config_file(tmp_path, monkeypatch):
    """config(**entries): writes config.toml (top-level keys plus a [FAISS] table) and loads it."""
    from quillmere.utils import config as config_mod

    def write(faiss_index=None, **top):
        body = "".join(f'{k} = "{v}"\n' for k, v in top.items())
        if faiss_index:
            body += textwrap.dedent(f"""
                [FAISS]
                INDEX_PATH = "{faiss_index}"
            """)
        path = tmp_path / "config.toml"
        path.write_text(body)
        monkeypatch.setenv("QM_CONFIG", str(path))
        config_mod._reload()

    for name in ("ORG_ID", "DATA_DIR"):
        monkeypatch.delenv(name, raising=False)
    write()
    yield write
    config_mod._reload()


@pytest.fixture
def layer_env(tmp_path, monkeypatch, openai_env, config_file):
    """The process around a persistent layer: FAISS provider, caching wrappers and graph,
    all fresh, caches under tmp_path, the working directory tmp_path."""
    import faiss
    from langchain_community.docstore.in_memory import InMemoryDocstore

    from quillmere.cache.stashtier import CachingKGraph, CachingVectorProvider
    from quillmere.kgraph.factory import KGraphFactory
    from quillmere.kgraph.providers.duckdb_sqlite.factweb import DuckSqliteGraph
    from quillmere.vectorstores.providers.flatvault import FAISSVectorStoreProvider
    from quillmere.vectorstores.safefaiss import SafeFAISS

    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QM_CACHE_FLUSH_S", "0.05")
    index = tmp_path / "faiss_index"
    SafeFAISS(embedding_function=lambda text: [0.0] * DIM, index=faiss.IndexFlatL2(DIM), docstore=InMemoryDocstore(),
              index_to_docstore_id={}).save_local(str(index))
    config_file(faiss_index=index, CACHE_DIR=tmp_path / "cache", VECTORSTORE_PROVIDER="faiss")
    monkeypatch.setattr(FAISSVectorStoreProvider, "_instance", None)
    monkeypatch.setattr(KGraphFactory, "_instance", None)
    monkeypatch.setattr(DuckSqliteGraph, "_instance", None)
    monkeypatch.setattr(CachingVectorProvider, "_emb", None)
    monkeypatch.setattr(CachingVectorProvider, "_INSTANCES", {})
    monkeypatch.setattr(CachingKGraph, "_INSTANCES", {})
    yield tmp_path
    close_caching_wrappers(CachingVectorProvider, CachingKGraph)
    close_fact_graph(DuckSqliteGraph)


@pytest.fixture
def log(caplog):
    """log(name): (level, message) of the records of that logger so far."""
    caplog.set_level(logging.DEBUG)

    def lines(name):
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == name]

    lines.caplog = caplog
    return lines


# ---------------------------------------------------------------------------
# The user, organisation and global layers and the manager: DATA_DIR under tmp_path,
# the FAISS index in its default folder there, the global layer and the connection
# registry fresh as well.




def toml_text(settings):
    flat, sections = [], {}
    for key, value in settings.items():
        if "." in key:
            section, name = key.split(".", 1)
            sections.setdefault(section, []).append((name, value))
        else:
            flat.append((key, value))
    lines = [f"{k} = {json.dumps(v)}" for k, v in flat]
    for section, items in sections.items():
        lines.append(f"[{section}]")
        lines.extend(f"{k} = {json.dumps(v)}" for k, v in items)
    return "\n".join(lines) + "\n"


class MemEnv:
    """The environment of one test: `data` (DATA_DIR), `configure(**keys)` to change the
    configuration, `provider()` the FAISS provider, `settle()` to wait until both caching
    wrappers have written everything they hold."""

    DIM = 1536  # OpenAIEmbeddings' default model, as the fake answers it

    def __init__(self, tmp_path, cvp, ckg, config_mod):
        self.tmp = tmp_path
        self.data = tmp_path / "data"
        self.index = self.data / "faiss_index"
        self._cvp, self._ckg, self._config = cvp, ckg, config_mod
        self.settings = {}

    def configure(self, **keys):
        for key, value in keys.items():
            key = key.replace("__", ".")
            if value is None:
                self.settings.pop(key, None)
            else:
                self.settings[key] = value
        (self.tmp / "config.toml").write_text(toml_text(self.settings))
        self._config._reload()

    def provider(self):
        from quillmere.vectorstores.factory import VectorStoreFactory

        return VectorStoreFactory.get_provider()

    def wrappers(self):
        return list(self._cvp._INSTANCES.values()), list(self._ckg._INSTANCES.values())

    def settle(self, timeout=15.0):
        vector, graph = self.wrappers()

        def done():
            for w in vector:
                if w._inflight or w._flusher._q:
                    return False
            for g in graph:
                with g._db_lock:
                    if g._db.execute("SELECT count(*) FROM outbox").fetchone()[0]:
                        return False
            return True

        wait_for(done, timeout)

    def stored(self, doc_id):
        """The document the provider's one store holds under doc_id, or None."""
        return self.provider().get_store().docstore.search(doc_id) if self.has(doc_id) else None

    def has(self, doc_id):
        return doc_id in set(self.provider().get_store().index_to_docstore_id.values())


@pytest.fixture
def memenv(tmp_path, monkeypatch, openai_fake, tiktoken_offline):
    import faiss
    from langchain_community.docstore.in_memory import InMemoryDocstore

    from quillmere.agents.memory.commonledger import GlobalMemory
    from quillmere.cache.stashtier import CachingKGraph, CachingVectorProvider
    from quillmere.kgraph.factory import KGraphFactory
    from quillmere.kgraph.providers.duckdb_sqlite.factweb import DuckSqliteGraph
    from quillmere.utils import config as config_mod
    from quillmere.utils.poolkeeper import DuckDBConnectionFactory
    from quillmere.vectorstores.providers.flatvault import FAISSVectorStoreProvider
    from quillmere.vectorstores.safefaiss import SafeFAISS

    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("OPENAI_BASE_URL", openai_fake.base_url)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    monkeypatch.delenv("ORG_ID", raising=False)
    monkeypatch.delenv("DATA_DIR", raising=False)
    for name in ("QM_CACHE_VS_LOCAL_CAP", "QM_CACHE_Q_CAP", "QM_CACHE_Q_TTL", "QM_CACHE_BATCH"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("QM_CACHE_FLUSH_S", "0.05")
    monkeypatch.setenv("QM_CONFIG", str(tmp_path / "config.toml"))
    for cls, name in ((FAISSVectorStoreProvider, "_instance"), (KGraphFactory, "_instance"),
                      (DuckSqliteGraph, "_instance"), (GlobalMemory, "_instance"), (CachingVectorProvider, "_emb")):
        monkeypatch.setattr(cls, name, None)
    monkeypatch.setattr(CachingVectorProvider, "_INSTANCES", {})
    monkeypatch.setattr(CachingKGraph, "_INSTANCES", {})

    from langchain_openai import OpenAIEmbeddings

    from quillmere.agents.memory.chatledger import ThreadMemory

    monkeypatch.setattr(ThreadMemory, "_EMBEDDINGS", OpenAIEmbeddings())  # this test's fake
    env = MemEnv(tmp_path, CachingVectorProvider, CachingKGraph, config_mod)
    SafeFAISS(embedding_function=lambda text: [0.0] * env.DIM, index=faiss.IndexFlatL2(env.DIM),
              docstore=InMemoryDocstore(), index_to_docstore_id={}).save_local(str(env.index))
    env.configure(VECTORSTORE_PROVIDER="faiss", DATA_DIR=str(env.data), CACHE_DIR=str(tmp_path / "cache"))
    yield env
    close_caching_wrappers(CachingVectorProvider, CachingKGraph)
    close_fact_graph(DuckSqliteGraph)
    DuckDBConnectionFactory.close_all()
    (tmp_path / "config.toml").unlink()
    monkeypatch.delenv("QM_CONFIG")
    config_mod._reload()
