"""pytest fixtures: loopback fakes of the model services and real servers started for the run.

Fakes (function scope, a fresh server per test, nothing global is set):
  openai_fake, xai_fake  -> OpenAIFake   (.base_url ends in /v1)
  ollama_fake            -> OllamaFake   (.base_url is the origin, as ChatOllama takes it)
  gemini_fake            -> GeminiFake   (.base_url for ChatGoogleGenerativeAI(base_url=...)
                                          or GOOGLE_GEMINI_BASE_URL)
Real servers:
  chroma_server    (session)  ChromaServer: .host .port .url .path .http_client()
  postgres_server  (session)  PostgresServer: .host .port .user .password .dbname
                              .sslrootcert/.cert_path .connect_kwargs() .dsn() .url()
  milvus_lite_uri  (function) path of a fresh Milvus Lite .db file
Helpers:
  tiktoken_offline (function) points TIKTOKEN_CACHE_DIR at a copy of the vendored ranks
  hash_embeddings  (function) a LangChain Embeddings over fakes.embeddings.fake_embedding
"""

from __future__ import annotations

import os
import shutil

import pytest

from .embeddings import RANKS_FILE, make_langchain_embeddings
from .gemini_fake import GeminiFake
from .ollama_fake import OllamaFake
from .openai_fake import OpenAIFake
from .servers import ServerUnavailable, remove_postgres, start_chroma, start_postgres

# tiktoken names its cache entries by the SHA-1 of the ranks file's URL.
CL100K_CACHE_KEY = "9b5ad71b2ce5302211f9c61530b329a4922fc6a4"


def _unavailable(reason: str):
    """A server that cannot run here skips its tests locally but fails them in CI, where a
    missing install step must not pass unnoticed."""
    if os.environ.get("CI"):
        pytest.fail(reason)
    pytest.skip(reason)


@pytest.fixture
def openai_fake():
    with OpenAIFake() as fake:
        yield fake


@pytest.fixture
def xai_fake():
    with OpenAIFake(name="xai") as fake:
        yield fake


@pytest.fixture
def ollama_fake():
    with OllamaFake() as fake:
        yield fake


@pytest.fixture
def gemini_fake():
    with GeminiFake() as fake:
        yield fake


@pytest.fixture(scope="session")
def chroma_server(tmp_path_factory):
    try:
        import chromadb  # noqa: F401
    except ImportError as e:
        _unavailable(f"chromadb is not installed: {e}")
    data = tmp_path_factory.mktemp("chroma-server") / "data"
    data.mkdir()
    try:
        server = start_chroma(str(data))
    except ServerUnavailable as e:
        _unavailable(str(e))
    yield server
    server.stop()


@pytest.fixture(scope="session")
def postgres_server():
    try:
        server = start_postgres()
    except ServerUnavailable as e:
        _unavailable(str(e))
    yield server
    remove_postgres(server)


@pytest.fixture
def milvus_lite_uri(tmp_path):
    return str(tmp_path / "milvus_lite.db")


@pytest.fixture
def tiktoken_offline(tmp_path, monkeypatch):
    """Let tiktoken load cl100k_base from the vendored ranks, never from the network."""
    if not RANKS_FILE.is_file():
        pytest.fail(f"the vendored ranks file is missing: {RANKS_FILE}")
    cache = tmp_path / "tiktoken-cache"
    cache.mkdir()
    shutil.copyfile(RANKS_FILE, cache / CL100K_CACHE_KEY)
    monkeypatch.setenv("TIKTOKEN_CACHE_DIR", str(cache))
    return str(cache)


@pytest.fixture
def hash_embeddings():
    return make_langchain_embeddings(dim=64)
