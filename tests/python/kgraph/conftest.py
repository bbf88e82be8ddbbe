"""Fixtures of the knowledge-graph tests: a scripted mirror store standing in for
the vector-store registry's default store, and fresh graph singletons."""
import sys
import types

import pytest


class Doc:
    def __init__(self, text, metadata=None, id=None):
        self.page_content = text
        self.metadata = metadata
        self.id = id


class FakeStore:
    """The two store operations the fact graph uses, recorded.

    `hits`, when set, is returned by searches as is (pairs of Doc and score), cut to k;
    otherwise the stored texts, in the order written, are returned (those whose metadata
    equals every filter entry, when a filter is given).
    `add_error` is raised by add_texts after recording the call.
    """

    doc = Doc

    def __init__(self):
        self.added = []
        self.searches = []
        self.hits = None
        self.add_error = None

    def add_texts(self, texts, metadatas=None, ids=None):
        self.added.append((texts, metadatas, ids))
        if self.add_error is not None:
            raise self.add_error
        return ids

    def similarity_search_with_score(self, query, k=4, filter=None):
        self.searches.append((query, k, filter))
        if self.hits is not None:
            return list(self.hits)[:k]
        found = []
        for texts, metas, ids in self.added:
            if all(metas[0].get(key) == value for key, value in (filter or {}).items()):
                found.append((Doc(texts[0], metas[0], ids[0]), 0.5))
        return found[:k]


@pytest.fixture
def store(monkeypatch):
    """A fake store served by a stand-in registry module; every get_store call is counted."""
    fake = FakeStore()
    registry = types.ModuleType("quillmere.vectorstores.factory")

    class VectorStoreFactory:
        calls = []
        fail = None

        @staticmethod
        def get_store(*args, **kwargs):
            VectorStoreFactory.calls.append((args, kwargs))
            if VectorStoreFactory.fail is not None:
                raise VectorStoreFactory.fail
            return fake

    registry.VectorStoreFactory = VectorStoreFactory
    fake.registry = VectorStoreFactory
    monkeypatch.setitem(sys.modules, "quillmere.vectorstores.factory", registry)
    return fake


@pytest.fixture
def graph_cls(monkeypatch):
    from quillmere.kgraph.providers.duckdb_sqlite.factweb import DuckSqliteGraph

    monkeypatch.setattr(DuckSqliteGraph, "_instance", None)
    return DuckSqliteGraph


@pytest.fixture
def graph(graph_cls, store, tmp_path):
    return graph_cls(str(tmp_path / "kg"))
