"""Fixtures of the vector-store tests.

Milvus provider: a configuration given as a mapping, and a fresh provider singleton per
construction. Chroma provider: a fresh singleton (the Chroma client's fixtures, `configure`,
`client_cls` and `chroma_mode`, are shared from tests/python/conftest.py)."""
import logging

import pytest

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



@pytest.fixture
def provider_cls(client_cls):
    from quillmere.vectorstores.providers.huevault import ChromaVectorStoreProvider

    ChromaVectorStoreProvider._instance = None
    yield ChromaVectorStoreProvider
    ChromaVectorStoreProvider._instance = None
