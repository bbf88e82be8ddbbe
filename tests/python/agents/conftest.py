"""Fixtures shared by the agent tests: the memory layers' environment of the layer tests (real
FAISS provider, caching wrappers, DuckDB, the OpenAI fake for embeddings) and the memory tool
module with its state fresh for each test."""
import importlib.util
import pathlib

import pytest

_spec = importlib.util.spec_from_file_location(
    "_agents_memory_fixtures", pathlib.Path(__file__).resolve().parent / "memory" / "conftest.py")
_memory = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_memory)
memenv = _memory.memenv  # a fixture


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
