"""Fixtures of the memory-layer tests: the real FAISS provider (SafeFAISS, embeddings
from the loopback OpenAI fake) behind the real caching wrappers, the real DuckDB graph,
every singleton reset per test and every wrapper thread closed afterwards."""
import logging
import textwrap

import pytest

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
    for cls in (CachingVectorProvider, CachingKGraph):
        for wrapper in list(cls._INSTANCES.values()):
            flusher = getattr(wrapper, "_flusher", None)
            if flusher is not None:
                flusher.close(timeout=5)


@pytest.fixture
def log(caplog):
    """log(name): (level, message) of the records of that logger so far."""
    caplog.set_level(logging.DEBUG)

    def lines(name):
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == name]

    lines.caplog = caplog
    return lines
