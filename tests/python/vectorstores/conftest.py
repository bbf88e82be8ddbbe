"""Fixtures of the vector-store tests.

Milvus provider: a configuration given as a mapping, and a fresh provider singleton per
construction. Chroma client and provider: the configuration file, fresh singletons, and the
two modes of the client (a local directory, or the session's Chroma server)."""
import json
import logging

import pytest

from quillmere.utils import config as config_mod

VAULTMILL = "quillmere.vectorstores.providers.vaultmill"


class MappingConfig:
    """Stands in for Config: get() answers from `values`; keys in `failing` raise."""

    values: dict = {}
    failing: frozenset = frozenset()

    def get(self, key, default=None):
        if key in self.failing:
            raise RuntimeError(f"cannot read {key}")
        return self.values.get(key, default)


@pytest.fixture(scope="session")
def mapping_config():
    return MappingConfig


@pytest.fixture
def vaultmill(monkeypatch):
    import importlib

    mod = importlib.import_module(VAULTMILL)
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)  # the hash fallback unless a test sets a key
    yield mod
    mod.MilvusVectorStoreProvider._instance = None


@pytest.fixture
def make_provider(vaultmill, monkeypatch):
    """make_provider(settings, failing=()) -> a newly constructed provider over those settings."""

    def make(settings=None, failing=()):
        cfg = type("Cfg", (MappingConfig,), {"values": dict(settings or {}), "failing": frozenset(failing)})
        monkeypatch.setattr(vaultmill, "Config", cfg)
        vaultmill.MilvusVectorStoreProvider._instance = None
        return vaultmill.MilvusVectorStoreProvider()

    return make


@pytest.fixture
def milvus_log(caplog):
    """Records of the provider's logger from DEBUG up."""
    caplog.set_level(logging.DEBUG, logger=VAULTMILL)

    def records(level=None):
        return [r for r in caplog.records if r.name == VAULTMILL and (level is None or r.levelname == level)]

    return records



def _toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    return json.dumps(value)


def _toml(values, prefix=""):
    scalars = [f"{k} = {_toml_value(v)}" for k, v in values.items() if not isinstance(v, dict)]
    out = []
    if scalars:
        out += ([f"[{prefix}]"] if prefix else []) + scalars + [""]
    for key, sub in values.items():
        if isinstance(sub, dict):
            out.append(_toml(sub, f"{prefix}.{key}" if prefix else key))
    return "\n".join(out)


@pytest.fixture
def configure(tmp_path, monkeypatch):
    """configure(CHROMA={"URL": ...}, CHROMADB_PERSIST_DIR=...) writes the configuration file
    (sections as TOML tables) and makes the next Config() read it; the environment variables the
    Chroma modules read are cleared for the test."""
    for var in ("QM_CONFIG", "CHROMADB_PERSIST_DIR", "CHROMA_COLLECTION_NAME"):
        monkeypatch.delenv(var, raising=False)
    work = tmp_path / "cwd"
    work.mkdir()
    monkeypatch.chdir(work)
    path = tmp_path / "qm-config.toml"

    def write(**values):
        path.write_text(_toml(values))
        monkeypatch.setenv("QM_CONFIG", str(path))
        config_mod._reload()

    config_mod._reload()
    yield write
    config_mod._reload()


@pytest.fixture
def client_cls():
    """ChromaDBClient with no instance and an empty store memo, before and after the test."""
    from quillmere.vectorstores.providers.huewire import ChromaDBClient

    def reset():
        ChromaDBClient._instance = None
        ChromaDBClient.as_vectorstore.cache_clear()

    reset()
    yield ChromaDBClient
    reset()


@pytest.fixture
def provider_cls(client_cls):
    from quillmere.vectorstores.providers.huevault import ChromaVectorStoreProvider

    ChromaVectorStoreProvider._instance = None
    yield ChromaVectorStoreProvider
    ChromaVectorStoreProvider._instance = None


def wipe(server):
    client = server.http_client()
    for collection in client.list_collections():
        client.delete_collection(collection.name)


@pytest.fixture(params=["local", "remote"])
def chroma_mode(request, configure, client_cls, tmp_path):
    """Configures the client for a fresh local directory, or for the session's server with every
    collection removed first; yields the mode's name."""
    if request.param == "local":
        configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    else:
        server = request.getfixturevalue("chroma_server")
        wipe(server)
        configure(CHROMA={"URL": server.url})
    return request.param
