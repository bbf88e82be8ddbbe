"""Milvus provider against Milvus Lite (a local database file): stores per organisation, the
scoped and filtered search with its over-fetch, failures, the OpenAI embedding route through the
loopback fake, and the self-test command line."""
import hashlib
import importlib
import logging
import math
import os
import socket
import subprocess
import sys

import pytest
from langchain_core.documents import Document

from fakes.scope_cases import FILTER_WHERE, FILTER_WHERE_DOCS, ORG, ROLE_LEVELS, role_metadata, visible_at_two

VAULTMILL = "quillmere.vectorstores.providers.vaultmill"
LAUNCHER = os.path.join(os.path.dirname(sys.executable), "quillmere")


def texts(docs):
    return [d.page_content for d in docs]


# --------------------------------------------------------------------------- one organisation's documents

DOCS = {
    "d1": {"org_id": "acme", "user_id": "u1", "role_level": 1, "topic": "alpha", "score": 2, "flag": True,
           "tags": ["red", "blue"]},
    "d2": {"org_id": "acme", "user_id": "u2", "role_level": "3", "topic": "beta", "score": 2.0, "flag": False},
    "d3": {"org_id": "acme", "user_id": "0", "role_level": 5, "topic": "gamma", "score": "2", "source": "london"},
    "d4": {"org_id": "acme", "user_id": None, "topic": "alpha", "score": 7},
    "d5": {"org_id": "acme", "user_id": "u1", "role_level": 2, "topic": "delta", "score": 10, "flag": 1},
    # another tenant's item that ended up in this collection: no search of acme may return it
    "x1": {"org_id": "other", "user_id": "u1", "topic": "alpha", "score": 2},
}
ALL = {"d1", "d2", "d3", "d4", "d5"}


@pytest.fixture(scope="module")
def acme(tmp_path_factory, mapping_config):
    mod = importlib.import_module(VAULTMILL)
    db = tmp_path_factory.mktemp("milvus") / "acme.db"
    with pytest.MonkeyPatch.context() as mp:
        mp.delenv("OPENAI_API_KEY", raising=False)
        mp.setattr(mod, "Config", type("Cfg", (mapping_config,),
                                       {"values": {"MILVUS.URI": str(db), "MILVUS.FALLBACK_DIM": 8}}))
        mod.MilvusVectorStoreProvider._instance = None
        provider = mod.MilvusVectorStoreProvider()
        mod.MilvusVectorStoreProvider._instance = None
    docs = [Document(page_content=name, metadata=md) for name, md in DOCS.items() if name != "x1"]
    assert provider.add_documents(docs, ids=list(DOCS)[:-1], org_id="acme") == list(DOCS)[:-1]
    # the provider refuses another tenant's item for acme: put it into the collection directly
    provider.get_store("acme").add_documents([Document(page_content="x1", metadata=DOCS["x1"])], ids=["x1"])
    return provider


def found(provider, **kwargs):
    return set(texts(provider.similarity_search("anything", k=50, org_id="acme", **kwargs)))


@pytest.mark.parametrize(
    "filt, expected",
    [
        # equality by text forms: the printed value of each side (a missing key prints as None)
        ({"topic": "alpha"}, {"d1", "d4"}),
        ({"score": 2}, {"d1", "d3"}),          # 5 matches "5"
        ({"score": "2"}, {"d1", "d3"}),
        ({"score": 2.0}, {"d2"}),              # 2 does not match 2.0
        ({"flag": True}, {"d1"}),
        ({"flag": "True"}, {"d1"}),            # True matches "True"
        ({"flag": 1}, {"d5"}),                 # True does not match 1
        ({"tags": ["red", "blue"]}, {"d1"}),
        ({"tags": "['red', 'blue']"}, {"d1"}),
        ({"user_id": None}, {"d4"}),           # None matches a None value, the text "None" and no entry
        ({"user_id": "None"}, {"d4"}),
        ({"source": None}, {"d1", "d2", "d4", "d5"}),
        ({"missing": None}, ALL),
        ({"missing": "x"}, set()),
        ({"topic": "alpha", "score": 7}, {"d4"}),
        ({"role_level": "3"}, {"d2"}),
        ({"role_level": 3}, {"d2"}),
        ({"role_level": 2.0}, set()),
        # operators of text forms
        ({"topic": {"$eq": "beta"}}, {"d2"}),
        ({"score": {"$eq": 2}}, {"d1", "d3"}),
        ({"topic": {"$ne": "alpha"}}, {"d2", "d3", "d5"}),
        ({"source": {"$ne": "london"}}, {"d1", "d2", "d4", "d5"}),
        ({"user_id": {"$ne": "u1"}}, {"d2", "d3", "d4"}),
        ({"topic": {"$in": ["alpha", "beta"]}}, {"d1", "d2", "d4"}),
        ({"topic": {"$nin": ["alpha", "beta"]}}, {"d3", "d5"}),
        ({"role_level": {"$in": [1, 2]}}, {"d1", "d5"}),
        ({"score": {"$in": [2]}}, {"d1", "d3"}),
        ({"user_id": {"$in": "0u"}}, {"d3"}),  # a text operand is iterated: "0" and "u"
        ({"tags": {"$contains": "blue"}}, {"d1"}),
        ({"tags": {"$contains": "blu"}}, {"d1"}),  # a substring of the printed list
        ({"source": {"$contains": "on"}}, ALL),  # "london", and "None" where there is no source
        ({"score": {}}, ALL),                  # an empty operator mapping holds
        ({"topic": {"$eq": "beta", "$ne": "beta"}}, set()),
        # comparisons compare numbers with numbers, text with text; role levels in text as integers
        ({"score": {"$gt": 2}}, {"d4", "d5"}),
        ({"score": {"$gte": 2}}, {"d1", "d2", "d4", "d5"}),
        ({"score": {"$lt": 7}}, {"d1", "d2"}),
        ({"score": {"$lte": 7}}, {"d1", "d2", "d4"}),
        ({"topic": {"$gt": "beta"}}, {"d3", "d5"}),
        ({"role_level": {"$lte": 3}}, {"d1", "d2", "d5"}),
        ({"score": {"$gte": 2, "$lt": 10}}, {"d1", "d2", "d4"}),
        # combinators, nested, and keys beside them
        ({"$or": [{"topic": "beta"}, {"$and": [{"topic": "alpha"}, {"score": {"$gt": 5}}]}]}, {"d2", "d4"}),
        ({"$not": {"topic": "alpha"}}, {"d2", "d3", "d5"}),
        ({"$not": {"$or": [{"user_id": "u1"}, {"score": {"$gt": 5}}]}}, {"d2", "d3"}),
        ({"$and": [{"user_id": "u1"}], "topic": "delta"}, {"d5"}),
        ({"$or": [{"topic": "alpha"}, {"topic": "beta"}], "score": 2}, {"d1"}),
        ({"$and": [{"user_id": "u"}, {"role_level": {"$lte": 3}}]}, set()),
        ({"$and": [{"user_id": "u1"}, {"role_level": {"$lte": 3}}]}, {"d1", "d5"}),
        ({"$or": []}, set()),
        ({"$and": []}, ALL),
        ({"$and": [{}, None]}, ALL),
        ({"$not": {}}, set()),
        ({}, ALL),
        # an operator nobody knows, or a malformed part, matches nothing, even under $not
        ({"topic": {"$regex": "a"}}, set()),
        ({"topic": {"a": 1}}, set()),
        ({"$not": {"topic": {"$bogus": 1}}}, set()),
        ({"$or": [{"topic": "alpha"}, {"$where": "1"}]}, set()),
        ({"score": {"$in": 2}}, set()),
        ({"$and": [{"topic": "alpha"}, "score = 2"]}, set()),
    ],
)
def test_filter_evaluation(acme, filt, expected):
    assert found(acme, filter=filt) == expected
    assert found(acme, where=filt) == expected


def test_unknown_operator_is_logged(acme, caplog):
    caplog.set_level(logging.WARNING, logger="quillmere.vectorstores.filtering")
    assert found(acme, filter={"topic": {"$regex": "a"}}) == set()
    assert any("unknown operator '$regex'" in r.getMessage() for r in caplog.records if r.levelname == "WARNING")


def test_results_carry_their_metadata(acme):
    (doc,) = acme.similarity_search("x", k=50, org_id="acme", filter={"topic": "delta"})
    assert doc.page_content == "d5" and doc.metadata == DOCS["d5"]


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        # user: the user's own documents and the organisation's shared ones ("0" or none)
        ({"user_id": "u1"}, {"d1", "d3", "d4", "d5"}),
        ({"user_id": "u2"}, {"d2", "d3", "d4"}),
        ({"user_id": "0"}, {"d3", "d4"}),
        # role: a document's level (absent 0, text as integer) must not exceed the caller's
        ({"caller_role_level": 2}, {"d1", "d4", "d5"}),
        ({"caller_role_level": "3"}, {"d1", "d2", "d4", "d5"}),
        ({"caller_role_level": 0}, {"d4"}),
        ({"user_id": "u1", "caller_role_level": 1}, {"d1", "d4"}),
        # scope keywords hold beside "$and", "$or" and "$not" in the caller's filter
        ({"filter": {"$or": [{"topic": "alpha"}, {"topic": "beta"}]}, "user_id": "u1"}, {"d1", "d4"}),
        ({"filter": {"$not": {"topic": "gamma"}}, "user_id": "u2"}, {"d2", "d4"}),
        ({"filter": {"$and": [{"score": {"$gte": 0}}]}, "caller_role_level": 1}, {"d1", "d4"}),
        # the caller's filter holds in full beside the scope
        ({"filter": {"user_id": "u1"}, "user_id": "u2"}, set()),
        # further keywords are further terms; one naming an entry of the filter replaces it
        ({"topic": "alpha"}, {"d1", "d4"}),
        ({"topic": {"$in": ["alpha", "beta"]}}, {"d1", "d2", "d4"}),
        ({"filter": {"topic": "beta"}, "topic": "alpha"}, {"d1", "d4"}),
        ({"filter": {"topic": "beta", "score": 2.0}, "topic": "alpha"}, set()),
        ({"filter": {"$or": [{"score": 2}, {"score": 7}]}, "topic": "alpha"}, {"d1", "d4"}),
        ({"where": {"topic": "beta"}, "topic": "alpha"}, {"d1", "d4"}),
        # "where" stands in for an empty "filter" and plays no part beside a non-empty one
        ({"filter": {}, "where": {"topic": "beta"}}, {"d2"}),
        ({"filter": {"score": 2}, "where": {"topic": "beta"}}, {"d1", "d3"}),
    ],
)
def test_scope_and_extra_terms(acme, kwargs, expected):
    assert found(acme, **kwargs) == expected


@pytest.fixture(scope="module")
def fw(acme):
    """The filter/where documents of organisation ORG and the role-level documents of "roles"."""
    docs = [Document(page_content=name, metadata=md) for name, md in FILTER_WHERE_DOCS.items()]
    acme.add_documents(docs, ids=list(FILTER_WHERE_DOCS), org_id=ORG)
    docs = [Document(page_content=name, metadata=role_metadata(level, org_id="roles")) for name, level, _ in ROLE_LEVELS]
    acme.add_documents(docs, ids=[f"role-{name}" for name, _, _ in ROLE_LEVELS], org_id="roles")
    return acme


@pytest.mark.parametrize("kwargs, expected", FILTER_WHERE)
def test_filter_and_where(fw, kwargs, expected):
    assert set(texts(fw.similarity_search("anything", k=50, org_id=ORG, **kwargs))) == expected


def test_role_levels(fw):
    assert set(texts(fw.similarity_search("x", k=50, org_id="roles", caller_role_level=2))) == visible_at_two()
    assert len(fw.similarity_search("x", k=50, org_id="roles")) == len(ROLE_LEVELS)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"filter": "user_id = u"}, TypeError),
        ({"filter": [{"user_id": "u"}]}, TypeError),
        ({"filter": ""}, TypeError),
        ({"where": ["x"]}, TypeError),
        ({"filter": {"day": __import__("datetime").date(2024, 1, 1)}}, TypeError),
        ({"caller_role_level": "high"}, ValueError),
        ({"org_id": 5}, TypeError),
    ],
)
def test_malformed_searches_are_refused(acme, kwargs, error):
    kwargs.setdefault("org_id", "acme")
    with pytest.raises(error):
        acme.similarity_search("x", k=4, **kwargs)


@pytest.mark.parametrize("query, k", [(None, 4), (b"x", 4), ("x", "4"), ("x", None)])
def test_query_and_k_types(acme, query, k):
    with pytest.raises(TypeError, match="has incorrect type"):
        acme.similarity_search(query, k, org_id="acme")


def test_k_takes_numbers(acme):
    assert len(acme.similarity_search("x", 2.9, org_id="acme")) == 2
    assert acme.similarity_search("x", 0, org_id="acme") == []
    assert acme.similarity_search("x", -3, org_id="acme") == []


# --------------------------------------------------------------------------- stores per organisation


@pytest.fixture
def lite(make_provider, milvus_lite_uri):
    """A provider over a fresh Milvus Lite file, hash embeddings of dimension 8."""
    return make_provider({"MILVUS.URI": milvus_lite_uri, "MILVUS.FALLBACK_DIM": 8})


def test_hits_carry_their_stored_id(lite):
    """A hit names the document it is, so a delete by that id removes it."""
    lite.add_documents([Document(page_content=t, metadata={"org_id": "acme"}) for t in ("alpha note", "beta note")],
                       ids=["a1", "b1"], org_id="acme")
    hits = lite.similarity_search("alpha note", k=2, org_id="acme")
    assert sorted((d.page_content, d.id) for d in hits) == [("alpha note", "a1"), ("beta note", "b1")]
    assert all("id" not in d.metadata for d in hits)
    lite.delete(ids=[d.id for d in hits if d.page_content == "alpha note"], org_id="acme")
    assert texts(lite.similarity_search("alpha note", k=2, org_id="acme")) == ["beta note"]


def test_stores_per_scope(lite, milvus_log):
    from langchain_milvus import Milvus

    g = lite.get_store()
    assert isinstance(g, Milvus)
    assert lite.get_store(None) is g and lite.get_store("") is g and lite.get_store(org_id="global") is g
    acme = lite.get_store("acme", k=5)
    assert acme is not g and lite.get_store(org_id="acme") is acme
    assert lite._collection_names == {"global": "quillmere_global_hash", "acme": "quillmere_acme_hash"}
    assert (g.collection_name, acme.collection_name) == ("quillmere_global_hash", "quillmere_acme_hash")
    messages = [r.getMessage() for r in milvus_log()]
    assert messages.count("MilvusVectorStoreProvider reusing store org=global collection=quillmere_global_hash") == 3
    assert [m for m in messages if "connecting" in m] == [
        f"MilvusVectorStoreProvider: connecting collection=quillmere_global_hash host={lite._connection_args['uri']}",
        f"MilvusVectorStoreProvider: connecting collection=quillmere_acme_hash host={lite._connection_args['uri']}"]
    with pytest.raises(TypeError, match="Argument 'org_id' has incorrect type"):
        lite.get_store(5)
    with pytest.raises(TypeError):
        lite.get_store("a", "b")
    assert set(lite._milvus_stores) == {"global", "acme"}


def test_writes_land_in_the_organisations_collection(lite):
    lite.add_documents([Document(page_content="kept", metadata={"org_id": "north-wing"})], ids=["n1"],
                       org_id="north-wing")
    name = lite._collection_names["north-wing"]
    assert name == "quillmere_north_wing_" + hashlib.sha256(b"north-wing").hexdigest()[:16] + "_hash"
    store = lite.get_store("north-wing")
    assert store.client.has_collection(name)
    assert store.client.get(name, ids=["n1"], output_fields=["text"])[0]["text"] == "kept"
    assert texts(lite.similarity_search("kept", org_id="north-wing")) == ["kept"]
    assert lite.similarity_search("kept", org_id="north_wing") == []  # another organisation, another collection


def test_existing_ids_are_refused_on_a_real_collection(lite):
    def rows():
        store = lite.get_store("acme")
        got = store.client.query(store.collection_name, filter='id != ""', output_fields=["id", "text"])
        return sorted((r["id"], r["text"]) for r in got)

    docs = [Document(page_content=t, metadata={"org_id": "acme"}) for t in ("alpha", "beta")]
    assert lite.add_documents(docs, ids=["a", "b"], org_id="acme") == ["a", "b"]
    with pytest.raises(ValueError, match="already exist") as err:
        lite.add_documents([Document(page_content="gamma"), Document(page_content="beta 2")], ids=["c", "b"],
                           org_id="acme", allow_update=False)
    assert "'b'" in str(err.value)
    assert rows() == [("a", "alpha"), ("b", "beta")]
    lite.add_documents([Document(page_content="beta 2")], ids=["b"], org_id="acme", allow_update=True)
    assert rows() == [("a", "alpha"), ("b", "beta 2")]
    lite.delete(ids=["a"], org_id="acme")
    assert rows() == [("b", "beta 2")]


def test_the_global_collection_admits_only_items_without_an_organisation(lite):
    items = [
        Document(page_content="global fact", metadata={"scope": "global"}),
        Document(page_content="acme fact", metadata={"user_id": "u1", "org_id": "acme"}),
        Document(page_content="other fact", metadata={"org_id": "other"}),
        Document(page_content="global too", metadata={"org_id": "global"}),
    ]
    lite.add_documents(items, ids=["g1", "f1", "f2", "g2"])
    for kwargs in ({}, {"org_id": None}, {"org_id": ""}, {"org_id": "global"}, {"user_id": "u1"}):
        assert sorted(texts(lite.similarity_search("fact", k=10, **kwargs))) == ["global fact", "global too"]


# --------------------------------------------------------------------------- over-fetch and cut


class AngleEmbeddings:
    """The text "n<i>" lies at angle i/50 from the query's direction: the store ranks n0, n1, n2, ..."""

    def embed_query(self, text):
        return self._vec(text)

    def embed_documents(self, texts):
        return [self._vec(t) for t in texts]

    @staticmethod
    def _vec(text):
        a = int(text[1:]) / 50 if text.startswith("n") else 0.0
        return [math.cos(a), math.sin(a), 0.0, 0.0]


@pytest.fixture
def ranked(lite):
    """ranked(owners) -> (provider, calls): documents n0.. of acme owned as given, and the list of
    k values the store's search is asked for."""

    def make(owners):
        lite._embedding = AngleEmbeddings()
        docs = [Document(page_content=f"n{i}", metadata={"org_id": "acme", "user_id": owner, "n": i})
                for i, owner in enumerate(owners)]
        lite.add_documents(docs, ids=[f"id{i}" for i in range(len(docs))], org_id="acme")
        store = lite.get_store("acme")
        calls = []
        real = store.similarity_search

        def spy(query, k=4, **kw):
            assert not kw  # nothing but the plain vector search reaches the store
            calls.append(k)
            return real(query, k=k)

        store.similarity_search = spy
        return lite, calls

    return make


@pytest.mark.parametrize(
    "owners, k, kwargs, fetches, expected",
    [
        (["u1"] * 30, 4, {}, [16], [0, 1, 2, 3]),
        (["u1"] * 30, 3, {}, [12], [0, 1, 2]),
        (["u1"] * 30, 1, {}, [4], [0]),
        (["u1"] * 10, 4, {"filter": {"n": {"$gte": 8}}}, [16], [8, 9]),
        # only 2 of 16 candidates are the caller's: the store had no more, the result is short
        (["u2"] * 3 + ["u1"] + ["u2"] * 5 + ["u1"] + ["u2"] * 6, 4, {}, [16, 64], [3, 9]),
        # the caller's items rank behind 20 of another user's: the window widens to reach them
        (["u2"] * 20 + ["u1"] * 4 + ["u2"] * 16, 4, {}, [16, 64], [20, 21, 22, 23]),
        (["u2"] * 20 + ["u1"] * 4 + ["u0"] * 16, 2, {"filter": {"n": {"$gt": 20}}}, [8, 32], [21, 22]),
    ],
)
def test_over_fetch_and_cut(ranked, owners, k, kwargs, fetches, expected):
    provider, calls = ranked(owners)
    got = provider.similarity_search("q", k, org_id="acme", user_id="u1", **kwargs)
    assert texts(got) == [f"n{i}" for i in expected]
    assert calls == fetches


def test_search_debug_line(ranked, milvus_log):
    provider, _ = ranked(["u1"] * 5)
    provider.similarity_search("query", org_id="acme", user_id="u1", topic="t")
    (line,) = [r.getMessage() for r in milvus_log("DEBUG") if r.getMessage().startswith("Milvus similarity_search")]
    assert line.startswith("Milvus similarity_search org=acme collection=quillmere_acme_hash query_len=5 k=4 "
                           "fetch_k=16 raw_results=5 duration=")
    assert line.endswith("s filter={'topic': 't'}")


class EndlessStore:
    """Always as many candidates as asked for, none of them the caller's."""

    def __init__(self):
        self.calls = []

    def similarity_search(self, query, k=4):
        self.calls.append(k)
        return [Document(page_content=str(i), metadata={"org_id": "acme", "user_id": "someone"}) for i in range(k)]


def test_widening_stops_at_the_servers_limit(lite, milvus_log):
    store = EndlessStore()
    lite._milvus_stores["acme"] = store
    assert lite.similarity_search("q", org_id="acme", user_id="u1") == []
    assert store.calls == [16, 64, 256, 1024, 4096, 16384]
    assert [r.getMessage() for r in milvus_log("WARNING")] == [
        "Milvus provider: search stopped at 16384 candidates with 0 of 4 results (org=acme)"]


# --------------------------------------------------------------------------- failures


class FailingStore:
    def __init__(self, results=None, error=None):
        self.results, self.error = results, error

    def similarity_search(self, query, k=4):
        if self.error:
            raise self.error
        return self.results


@pytest.mark.parametrize(
    "store",
    [FailingStore(error=RuntimeError("server went away")), FailingStore(results=object()),
     FailingStore(results=[object()]),
     FailingStore(results=[type("D", (), {"metadata": ["not", "a", "mapping"], "page_content": "x"})()])],
)
def test_a_failing_search_is_an_empty_result_with_a_warning(lite, milvus_log, store):
    lite._milvus_stores["acme"] = store
    assert lite.similarity_search("q", org_id="acme") == []
    (warning,) = milvus_log("WARNING")
    assert warning.getMessage() == "Milvus provider: similarity search failed" and warning.exc_info
    assert lite.get_store("acme") is store  # still cached


def test_dimension_mismatch(make_provider, milvus_lite_uri, milvus_log):
    first = make_provider({"MILVUS.URI": milvus_lite_uri, "MILVUS.FALLBACK_DIM": 8})
    first.add_documents([Document(page_content="eight", metadata={"org_id": "acme"})], ids=["e"], org_id="acme")
    second = make_provider({"MILVUS.URI": milvus_lite_uri, "MILVUS.FALLBACK_DIM": 16})
    assert second is not first
    assert second.similarity_search("eight", org_id="acme") == []
    assert [r.getMessage() for r in milvus_log("WARNING")][-1] == "Milvus provider: similarity search failed"
    with pytest.raises(Exception, match="(?i)dim"):
        second.add_documents([Document(page_content="sixteen", metadata={"org_id": "acme"})], ids=["s"],
                             org_id="acme")


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_unreachable_server_is_a_clear_error_and_is_retried(make_provider, milvus_log):
    port = closed_port()
    p = make_provider({"MILVUS.HOST": "127.0.0.1", "MILVUS.PORT": port})
    for _ in range(2):
        with pytest.raises(Exception, match=f"127.0.0.1:{port}") as err:
            p.get_store("acme")
        # the newer store was asked for the configured server too (its client reads only a URI)
        newer = err.value.__context__ or err.value
        assert f"127.0.0.1:{port}" in str(newer) and "19530" not in str(newer)
    assert p._milvus_stores == {} and p._collection_names == {}
    with pytest.raises(Exception, match=f"127.0.0.1:{port}"):
        p.similarity_search("q", org_id="acme")
    connecting = [r.getMessage() for r in milvus_log("INFO") if "connecting" in r.getMessage()]
    assert connecting == [f"MilvusVectorStoreProvider: connecting collection=quillmere_acme_hash host=127.0.0.1"] * 3


# --------------------------------------------------------------------------- store classes


class Recorder:
    made = []
    error = None

    def __init__(self, **kwargs):
        if type(self).error:
            raise type(self).error
        type(self).made.append(kwargs)


def recorder(error=None):
    return type("Rec", (Recorder,), {"made": [], "error": error})


@pytest.fixture
def backends(monkeypatch):
    """Replaces the store classes: newer(...) / older(...) install recorders, missing_older()
    removes the community module."""
    import langchain_milvus

    class B:
        def newer(self, error=None, name="Milvus"):
            cls = recorder(error)
            monkeypatch.setattr(langchain_milvus, name, cls, raising=False)
            return cls

        def older(self, error=None):
            import langchain_community.vectorstores.milvus as community

            cls = recorder(error)
            monkeypatch.setattr(community, "Milvus", cls)
            return cls

        def missing_older(self):
            monkeypatch.setitem(sys.modules, "langchain_community.vectorstores.milvus", None)

        def missing_newer(self):
            monkeypatch.setitem(sys.modules, "langchain_milvus", None)

    return B()


COMMON = {"collection_name": "quillmere_acme_hash", "text_field": "text", "vector_field": "vector",
          "primary_field": "id", "metadata_field": "metadata", "replica_number": 1, "timeout": None,
          "auto_id": False}


@pytest.mark.parametrize(
    "settings, connection",
    [
        ({}, {"uri": "http://127.0.0.1:19530"}),
        ({"MILVUS.HOST": "db.example", "MILVUS.PORT": 1234, "MILVUS.SECURE": "on", "MILVUS.USER": "svc",
          "MILVUS.PASSWORD": "pw", "MILVUS.TOKEN": "t"},
         {"uri": "https://db.example:1234", "secure": True, "user": "svc", "password": "pw", "token": "t"}),
        ({"MILVUS.HOST": "::1"}, {"uri": "http://[::1]:19530"}),
        ({"MILVUS.URI": "http://u:p@db:1", "MILVUS.HOST": "x"}, {"uri": "http://u:p@db:1"}),
    ],
)
def test_newer_store_arguments(make_provider, backends, settings, connection):
    newer = backends.newer()
    p = make_provider(settings)
    p.get_store("acme")
    (made,) = newer.made
    assert made.pop("embedding_function") is p._embedding
    assert made == dict(COMMON, connection_args=connection, index_params=None, search_params=None,
                        partition_names=None)


def test_newer_store_arguments_with_settings(make_provider, backends):
    newer = backends.newer()
    p = make_provider({"MILVUS.INDEX_PARAMS": '{"index_type": "FLAT"}', "MILVUS.SEARCH_PARAMS": {"a": 1},
                       "MILVUS.PARTITIONS": "p1,p2", "MILVUS.REPLICAS": 2, "MILVUS.TIMEOUT": "3",
                       "MILVUS.AUTO_ID": True})
    p.get_store("acme")
    (made,) = newer.made
    assert made["index_params"] == {"index_type": "FLAT"} and made["search_params"] == {"a": 1}
    assert (made["partition_names"], made["replica_number"], made["timeout"], made["auto_id"]) == (
        ["p1", "p2"], 2, 3.0, True)


def test_the_documented_class_name_is_tried_first(make_provider, backends):
    first = backends.newer(name="MilvusVectorStore")
    second = backends.newer()
    make_provider().get_store()
    assert len(first.made) == 1 and second.made == []


def test_older_store_after_a_failing_newer_one(make_provider, backends, milvus_log):
    backends.newer(error=ValueError("boom"))
    older = backends.older()
    p = make_provider()
    p.get_store("acme")
    (made,) = older.made
    made.pop("embedding_function")
    assert made == dict(COMMON, connection_args={"host": "127.0.0.1", "port": 19530}, index_params=None,
                        search_params=None, partition_names=[])
    debug = [r for r in milvus_log("DEBUG") if r.getMessage().startswith("langchain-milvus backend unavailable")]
    assert [r.getMessage() for r in debug] == ["langchain-milvus backend unavailable: boom"] and debug[0].exc_info
    assert any(r.getMessage().startswith("Milvus provider initialized langchain-community backend "
                                         "collection=quillmere_acme_hash duration=") for r in milvus_log("INFO"))


@pytest.mark.parametrize(
    "newer, older, raised, context",
    [
        # no older backend: the newer one's own failure says why
        (ValueError("boom"), "missing", ValueError, None),
        # the older backend's failure propagates, the newer one's attached
        (ValueError("boom"), RuntimeError("old"), RuntimeError, ValueError),
    ],
)
def test_store_failures(make_provider, backends, newer, older, raised, context):
    backends.newer(error=newer)
    if older == "missing":
        backends.missing_older()
    else:
        backends.older(error=older)
    p = make_provider()
    with pytest.raises(raised) as err:
        p.get_store("acme")
    assert type(err.value.__context__) is context or context is None
    assert p._milvus_stores == {}


def test_no_store_package(make_provider, backends, milvus_log):
    backends.missing_newer()
    backends.missing_older()
    p = make_provider()
    for _ in range(2):
        with pytest.raises(RuntimeError) as err:
            p.get_store()
        assert str(err.value) == ("MilvusVectorStoreProvider requires `langchain-milvus` or `langchain-community` "
                                  "with pymilvus installed.")
        assert isinstance(err.value.__cause__, ImportError)
    assert len([r for r in milvus_log("INFO") if "connecting" in r.getMessage()]) == 2


# --------------------------------------------------------------------------- OpenAI embeddings


def test_openai_embeddings_through_the_fake(make_provider, milvus_lite_uri, openai_fake, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    monkeypatch.setenv("OPENAI_BASE_URL", openai_fake.base_url)
    p = make_provider({"MILVUS.URI": milvus_lite_uri, "MILVUS.EMBEDDING_MODEL": "text-embedding-3-small"})
    notes = ["the cat sat on the mat", "stock markets fell sharply", "a cat chased the mouse", "rain in spain"]
    p.add_documents([Document(page_content=t, metadata={"org_id": "acme"}) for t in notes],
                    ids=[f"t{i}" for i in range(4)], org_id="acme")
    assert set(texts(p.similarity_search("cat", k=2, org_id="acme"))) == {notes[0], notes[2]}
    assert p._collection_names["acme"] == "quillmere_acme_text_embedding_3_small"
    requests = openai_fake.requests_of("embeddings")
    assert requests and {r.json["model"] for r in requests} == {"text-embedding-3-small"}


# --------------------------------------------------------------------------- self-test command line


@pytest.fixture
def smoke(tmp_path):
    """smoke(*args, settings=None) runs the self-test through the launcher over a Milvus Lite file."""
    db = tmp_path / "smoke.db"

    def run(*args, settings=None):
        lines = ["[MILVUS]", f'URI = "{db}"', "FALLBACK_DIM = 32"] if settings is None else settings
        cfg = tmp_path / "config.toml"
        cfg.write_text("\n".join(lines) + "\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith("OPENAI_")}
        env["QM_CONFIG"] = str(cfg)
        return subprocess.run([LAUNCHER, "run", VAULTMILL, *args], capture_output=True, text=True, timeout=180,
                              env=env, cwd=tmp_path)

    return run


def doc_id(text, org):
    return hashlib.sha256((text + "smoke_user" + org).encode()).hexdigest()


def test_self_test_defaults_and_repeat(smoke):
    expected_id = doc_id("hello Milvus", "smoke_org")
    expected = ["=== Milvus Provider Smoketest ===", "Collection ready: quillmere_smoke_org_hash",
                f"Adding document id={expected_id}", "Querying Milvus for 'hello' ...",
                f"Result 1: id={expected_id} score=N/A", "hello Milvus",
                "Done. Consider cleaning up the test document manually if needed."]
    for _ in range(2):  # the same options give the same id on every run
        out = smoke()
        assert out.returncode == 0, out.stderr
        assert out.stdout.splitlines() == expected


def test_self_test_lists_three_results_and_cuts_long_texts(smoke):
    long_text = "hello " + "x" * 300
    for text in ("hello one", "hello two", long_text):
        out = smoke("--text", text, "--query", "hello")
        assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    results = [l for l in lines if l.startswith("Result ")]
    assert [l.split(":")[0] for l in results] == ["Result 1", "Result 2", "Result 3"]
    body = lines[lines.index(results[0]):-1]
    assert long_text[:200] in body and long_text not in body
    assert {l.split("id=")[1].split(" ")[0] for l in results} == {doc_id(t, "smoke_org")
                                                                   for t in ("hello one", "hello two", long_text)}


def test_self_test_empty_org_uses_the_global_store(smoke):
    out = smoke("--org", "", "--text", "blank org")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[1] == "Collection ready: quillmere__hash"
    assert lines[2] == f"Adding document id={doc_id('blank org', '')}"
    assert "connecting collection=quillmere_global_hash" in out.stderr


def test_self_test_verbose_shows_debug_lines_masked(smoke, tmp_path):
    out = smoke("--verbose", settings=["[MILVUS]", f'URI = "{tmp_path / "v.db"}"', 'PASSWORD = "hunter2"',
                                       'TOKEN = "s3cret"', "FALLBACK_DIM = 32"])
    assert out.returncode == 0, out.stderr
    assert "DEBUG:quillmere.vectorstores.providers.vaultmill:MilvusVectorStoreProvider connection args=" in out.stderr
    assert "hunter2" not in out.stderr and "s3cret" not in out.stderr
    quiet = smoke()
    assert "DEBUG:quillmere.vectorstores.providers.vaultmill" not in quiet.stderr
    assert "INFO:quillmere.vectorstores.providers.vaultmill:connection info: " in quiet.stderr


def test_self_test_command_line_errors(smoke):
    out = smoke("--help")
    assert out.returncode == 0
    for text in ("Milvus provider smoketest \u2013 inserts and queries a document.", "--org ORG",
                 "Org identifier to scope collection", "Text to insert and query", "Query string to perform",
                 "Enable debug logging"):
        assert text in out.stdout
    for args in (["--bogus"], ["--org"], ["extra"]):
        out = smoke(*args)
        assert out.returncode == 2 and "usage:" in out.stderr and out.stdout == ""


def test_self_test_unreachable_server(smoke):
    port = closed_port()
    out = smoke(settings=["[MILVUS]", 'HOST = "127.0.0.1"', f"PORT = {port}"])
    assert out.returncode != 0
    assert out.stdout.splitlines() == ["=== Milvus Provider Smoketest ==="]
    assert f"127.0.0.1:{port}" in out.stderr and "Traceback" in out.stderr


# --------------------------------------------------------------------------- ids and the async paths


def note(text, org="acme"):
    return Document(page_content=text, metadata={"org_id": org})


@pytest.mark.parametrize("ids_first", [False, True], ids=["no-ids-then-ids", "ids-then-no-ids"])
def test_the_collection_keeps_text_ids_whether_or_not_a_write_names_them(lite, ids_first):
    import uuid

    def without_ids():
        got = lite.add_documents([note("no id given"), note("none either")], org_id="acme")
        assert len(got) == 2 and all(isinstance(i, str) and uuid.UUID(i) for i in got)
        return got

    def with_ids():
        assert lite.add_documents([note("named x")], ids=["x"], org_id="acme") == ["x"]

    steps = [with_ids, without_ids] if ids_first else [without_ids, with_ids]
    fresh = [step() for step in steps][1 if ids_first else 0]
    store = lite.get_store("acme")
    assert store.auto_id is False

    def texts_of(ident_list):
        return sorted(r["text"] for r in store.client.get(store.collection_name, ids=ident_list))

    assert texts_of(["x"]) == ["named x"]
    assert texts_of(fresh) == ["no id given", "none either"]
    with pytest.raises(ValueError, match="already exist"):
        lite.add_documents([note("named x again")], ids=["x"], org_id="acme")
    lite.delete(["x"], org_id="acme")
    assert texts_of(["x"]) == []
    assert lite.add_documents([note("named x anew")], ids=["x"], org_id="acme") == ["x"]


def test_async_add_and_search_with_the_hash_fallback(lite):
    import asyncio

    from langchain_core.embeddings import Embeddings

    store = lite.get_store("acme")
    assert isinstance(store.embeddings, Embeddings)
    text = "an asynchronous note"
    assert store.embeddings.embed_query(text) == lite.get_store().embeddings.embed_documents([text])[0]

    async def go():
        added = await store.aadd_documents([note(text)], ids=["a1"])
        found = await store.asimilarity_search(text, k=1)
        vector = await store.embeddings.aembed_query(text)
        return added, [d.page_content for d in found], vector

    added, found, vector = asyncio.run(go())
    assert added == ["a1"] and found == [text]
    assert vector == store.embeddings.embed_query(text)


def test_hostile_search_arguments_raise_or_answer_as_python_would(lite):
    deep = {"tag": "t"}
    for _ in range(100_000):
        deep = {"$not": deep}
    lite.add_documents([Document("note alpha", metadata={"org_id": "acme", "tag": "t", "role_level": 2})],
                       ids=["h1"], org_id="acme")
    with pytest.raises(RecursionError):
        lite.similarity_search("note", k=2, org_id="acme", filter=deep)
    found = lite.similarity_search("note", k=2**70, org_id="acme", caller_role_level=2**70)
    assert [d.page_content for d in found] == ["note alpha"]
    assert lite.similarity_search("note", k=5, org_id="acme", caller_role_level=-(2**70)) == []
