"""The Chroma provider: construction and stores, the keyword search (passes, paging, tenant scope,
filters, result shapes), writes with the numeric creation time, existing ids, and retention."""
import hashlib
import logging
import time
from datetime import datetime, timedelta, timezone

import pytest
from langchain_core.documents import Document

from fakes.scope_cases import FILTER_WHERE, FILTER_WHERE_DOCS, ORG, ROLE_LEVELS, role_metadata, visible_at_two

TAG = "sentence-transformers_all-MiniLM-L6-v2"
GLOBAL = f"global_memory__{TAG}"
ACME = f"acme_memory__{TAG}"
LOGGER = "quillmere.vectorstores.providers.huevault"
CLIENT_LOGGER = "quillmere.vectorstores.providers.huewire"
TS = "created_at_ts"


@pytest.fixture
def provider(chroma_mode, provider_cls):
    """The provider over a fresh client, in local and in remote mode."""
    return provider_cls()


@pytest.fixture
def local(configure, provider_cls, tmp_path):
    """The provider over a fresh local directory."""
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    return provider_cls()


def messages(caplog, logger=LOGGER, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == logger and r.levelno >= level]


class Recorder:
    """Records the keyword arguments of every get on the wrapped collection."""

    def __init__(self, real):
        self.real = real
        self.calls = []

    def get(self, **kwargs):
        self.calls.append(kwargs)
        return self.real.get(**kwargs)

    def __getattr__(self, name):
        return getattr(self.real, name)


def record(provider, org_id=None):
    store = provider.get_store(org_id)
    recorder = Recorder(store._chroma_collection)
    store._chroma_collection = recorder
    return recorder


def raw_add(provider, org_id, records):
    """records: (id, text or None, metadata or None), written straight into the collection with
    two-dimension vectors (no embedder)."""
    collection = provider.get_store(org_id)._collection
    kwargs = {"ids": [r[0] for r in records], "embeddings": [[1.0, float(i)] for i in range(len(records))]}
    if any(r[1] is not None for r in records):
        kwargs["documents"] = [r[1] for r in records]
    if any(r[2] is not None for r in records):
        kwargs["metadatas"] = [r[2] for r in records]
    collection.add(**kwargs)


def ids(docs):
    return [d.metadata["__doc_id__"] for d in docs]


def token(call):
    """The token of a recorded pass."""
    pattern = call["where_document"]["$regex"]
    assert pattern.startswith("(?i)")
    return pattern[4:]


# --------------------------------------------------------------------------- construction and stores


def test_construction_is_once_per_process(provider_cls, configure, tmp_path, caplog):
    from quillmere.vectorstores.factory import VectorStoreFactory
    from quillmere.vectorstores.providers.huewire import ChromaDBClient

    configure()  # no directory: the client cannot open a store
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(ValueError, match="CHROMADB_PERSIST_DIR"):
        provider_cls()
    instance = provider_cls._instance
    assert instance is not None and not getattr(instance, "_initialized", False)
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    provider = provider_cls()
    assert provider is instance and provider.client is ChromaDBClient() and provider._stores == {}
    assert provider_cls(other="ignored") is provider
    with pytest.raises(TypeError):
        provider_cls("positional")
    assert messages(caplog) == ["ChromaVectorStoreProvider initialized.", "ChromaVectorStoreProvider already initialized."]
    assert VectorStoreFactory.get_provider_cls("chroma") is provider_cls
    assert VectorStoreFactory.get_provider("chroma") is provider


def test_global_store_is_one_store_created_once(local, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    store = local.get_store()
    assert local.get_store(None) is store and local.get_store("") is store
    assert local.get_store(org_id="global", extra=1) is store
    assert store._collection.name == GLOBAL and local._stores == {"global": store}
    created = [m for m in messages(caplog) if "created store" in m]
    assert created == [f"ChromaVectorStoreProvider: created store for org=global collection={GLOBAL}"]
    assert "ChromaVectorStoreProvider.get_store called org_id: None" in messages(caplog)
    acme = local.get_store("acme")
    assert acme._collection.name == ACME and acme is not store
    with pytest.raises(TypeError):
        local.get_store(5)


def test_a_store_that_cannot_be_built_is_not_cached(local, monkeypatch):
    class Refusing:
        def as_vectorstore(self, **kwargs):
            raise RuntimeError("the server refused the collection")

    monkeypatch.setattr(local, "client", Refusing())
    with pytest.raises(RuntimeError, match="refused"):
        local.get_store("acme")
    assert "acme" not in local._stores


def test_deterministic_id(provider_cls, caplog):
    from quillmere.vectorstores.providers.huewire import ChromaDBClient

    caplog.set_level(logging.DEBUG, logger=LOGGER)
    expected = hashlib.sha256(b"x").hexdigest()
    assert provider_cls.deterministic_id("x", None, None) == expected == ChromaDBClient.get_deterministic_id("x", None, None)
    assert provider_cls.deterministic_id(text="memo", user_id="u1", org_id="acme") == \
        hashlib.sha256(b"memou1acme").hexdigest()
    assert messages(caplog)[0] == f"ChromaVectorStoreProvider.deterministic_id: {expected}"
    for args in [("x",), ("x", None), (None, None, None), ("x", 1, None)]:
        with pytest.raises(TypeError):
            provider_cls.deterministic_id(*args)


# --------------------------------------------------------------------------- search passes


@pytest.mark.parametrize(
    "query, tokens",
    [
        ("Eye colour?", ["eye", "eyes", "colour"]),
        ("grey gray", ["grey", "gray"]),
        ("eyes", ["eyes"]),
        ("hazel-green", ["hazel", "green"]),
        ("café au lait", ["caf", "lait"]),
        ("abc123", ["abc123"]),
        ("COLOR of the eye, color!", ["color", "colour", "the", "eye", "eyes"]),
        ("*", [None]),
        (" * ", [None]),
        ("", [None]),
        ("   ", [None]),
        ("an ox", [None]),
        ("AI ML", [None]),
    ],
)
def test_one_request_per_token(local, query, tokens):
    recorder = record(local)
    assert local.similarity_search(query, k=3) == []  # nothing stored: every pass runs
    assert [c["where_document"] for c in recorder.calls] == [None if t is None else {"$regex": "(?i)" + t} for t in tokens]
    for call in recorder.calls:
        assert call["limit"] == 3 and call["where"] is None and call["include"] == ["documents", "metadatas"]


@pytest.mark.parametrize(
    "k, expected, requests",
    [
        (2, ["g1", "g2"], [("green", 2)]),
        (2.9, ["g1", "g2"], [("green", 2)]),
        (0, [], [("green", 1)]),
        (-3, [], [("green", 1)]),
        (4, ["g1", "g2", "g3", "b1"], [("green", 4), ("blue", 4)]),
        (10, ["g1", "g2", "g3", "b1", "b2"], [("green", 10), ("blue", 10)]),
    ],
)
def test_passes_stop_once_k_records_are_found(local, k, expected, requests):
    raw_add(local, None, [("g1", "green one", None), ("g2", "green two", None), ("g3", "green three", None),
                          ("b1", "blue one", None), ("b2", "blue two", None)])
    recorder = record(local)
    assert ids(local.similarity_search("green blue", k=k)) == expected
    assert [(token(c), c["limit"]) for c in recorder.calls] == requests


def test_a_record_found_by_two_tokens_comes_once_at_its_first_place(local):
    raw_add(local, None, [("r1", "green eyes", None), ("r2", "blue eyes", None), ("r3", "green grass", None)])
    assert ids(local.similarity_search("eyes green", k=10)) == ["r1", "r2", "r3"]
    assert ids(local.similarity_search("green eyes", k=10)) == ["r1", "r3", "r2"]


def test_paging_finds_the_callers_record_behind_other_tenants(local):
    # The global collection also holds the knowledge graph's mirrored facts of an organisation.
    facts = [(f"f{i}", f"fact {i} about the eye", {"org_id": "acme", "user_id": "u1"}) for i in range(30)]
    raw_add(local, None, facts + [("mine", "the global eye note", {"role_level": 0})])
    recorder = record(local)
    assert ids(local.similarity_search("eye", k=1)) == ["mine"]
    assert [(c.get("offset", 0), c["limit"]) for c in recorder.calls] == [(0, 1), (1, 4), (5, 16), (21, 64)]
    # A collection exhausted without k admitted records ends the pass, and the next one runs.
    recorder.calls.clear()
    assert local.similarity_search("eye note", k=5, org_id=None) == local.similarity_search("eye", k=5)
    assert [(token(c), c.get("offset", 0)) for c in recorder.calls[:4]] == \
        [("eye", 0), ("eye", 5), ("eye", 25), ("eyes", 0)]


# --------------------------------------------------------------------------- tenant scope and filters


@pytest.fixture
def tenants(provider):
    """Two organisations, their users, shared and high-level items, and the global layer beside the
    knowledge graph's mirrored facts; every text holds the word "memo"."""
    acme = [
        ("a_u1", {"org_id": "acme", "user_id": "u1", "role_level": 1}),
        ("a_u2", {"org_id": "acme", "user_id": "u2", "role_level": 1}),
        ("a_sys", {"org_id": "acme", "user_id": "0", "role_level": 0}),
        ("a_shared", {"org_id": "acme", "role_level": 2}),
        ("a_high", {"org_id": "acme", "user_id": "u1", "role_level": 9}),
        ("a_text", {"org_id": "acme", "user_id": "u1", "role_level": "2"}),
        ("a_norole", {"org_id": "acme", "user_id": "u1"}),
        ("a_stray", {"org_id": "beta", "user_id": "b1", "role_level": 0}),  # another organisation's item
    ]
    beta = [("b_b1", {"org_id": "beta", "user_id": "b1", "role_level": 0})]
    glob = [("g_low", {"role_level": 0}), ("g_high", {"role_level": 5, "org_id": "global"}),
            ("g_none", {"source": "x"})]
    # Written straight into the collections (the search never embeds), with the mirrored facts that
    # reach the default store around the provider, carrying their organisation.
    for org, rows in (("acme", acme), ("beta", beta), (None, glob)):
        raw_add(provider, org, [(rid, f"memo {rid}", md) for rid, md in rows])
    raw_add(provider, None, [("kg_acme", "memo fact acme", {"org_id": "acme", "user_id": "u1"}),
                             ("kg_beta", "memo fact beta", {"org_id": "beta", "user_id": "b1"})])
    return provider


ACME_ALL = {"a_u1", "a_u2", "a_sys", "a_shared", "a_high", "a_text", "a_norole"}


@pytest.mark.parametrize(
    "scope, visible",
    [
        ({}, {"g_low", "g_high", "g_none"}),
        ({"org_id": None}, {"g_low", "g_high", "g_none"}),
        ({"org_id": ""}, {"g_low", "g_high", "g_none"}),
        ({"org_id": "global", "user_id": "u1"}, {"g_low", "g_high", "g_none"}),
        ({"caller_role_level": 3}, {"g_low", "g_none"}),
        ({"org_id": "acme"}, ACME_ALL),
        ({"org_id": "acme", "user_id": "u1"}, ACME_ALL - {"a_u2"}),
        ({"org_id": "acme", "user_id": "u1", "caller_role_level": 2}, {"a_u1", "a_sys", "a_shared", "a_text", "a_norole"}),
        ({"org_id": "acme", "user_id": "u2", "caller_role_level": "1"}, {"a_u2", "a_sys"}),
        ({"org_id": "acme", "user_id": "0", "caller_role_level": 10}, {"a_sys", "a_shared"}),
        ({"org_id": "beta"}, {"b_b1"}),
        ({"org_id": "beta", "user_id": "u1"}, set()),
    ],
)
def test_search_returns_only_what_the_caller_may_see(tenants, scope, visible):
    assert set(ids(tenants.similarity_search("memo", k=50, **scope))) == visible
    # Each caller finds its own items one at a time, whatever stands before them.
    found = set()
    for _ in range(len(visible)):
        hit = tenants.similarity_search("memo", k=len(found) + 1, **scope)
        found = set(ids(hit))
    assert found == visible


@pytest.mark.parametrize(
    "kwargs, visible",
    [
        ({"filter": {}, "where": {"user_id": "u2"}}, {"a_u2"}),
        ({"where": {"user_id": "u2"}}, {"a_u2"}),
        ({"filter": {"user_id": "u2"}}, {"a_u2"}),
        ({"filter": None, "where": None}, ACME_ALL),
        # where plays no part beside a non-empty filter
        ({"filter": {"user_id": "u1"}, "where": {"role_level": {"$gte": 2}}}, {"a_u1", "a_high", "a_text", "a_norole"}),
        ({"filter": {"role_level": {"$lte": 2}}}, {"a_u1", "a_u2", "a_sys", "a_shared", "a_text"}),
        ({"filter": {"$not": {"user_id": "u1"}}}, {"a_u2", "a_sys", "a_shared"}),
        ({"filter": {"$or": [{"user_id": "u2"}, {"role_level": 9}]}}, {"a_u2", "a_high"}),
        ({"filter": {"role_level": 2}}, {"a_shared", "a_text"}),
        ({"filter": {"user_id": 0}}, set()),  # text only equals text
        ({"filter": {"role_level": {"$near": 1}}}, set()),
    ],
)
def test_filters_are_applied_in_full(tenants, kwargs, visible):
    assert set(ids(tenants.similarity_search("memo", k=50, org_id="acme", **kwargs))) == visible


@pytest.fixture
def fw_docs(provider):
    raw_add(provider, ORG, [(name, f"note {name}", md) for name, md in FILTER_WHERE_DOCS.items()])
    return provider


def test_filter_and_where(fw_docs):
    for kwargs, found in FILTER_WHERE:
        assert set(ids(fw_docs.similarity_search("note", k=10, org_id=ORG, **kwargs))) == found, kwargs


# Chroma keeps no None in metadata: a document cannot carry role_level None here.
CHROMA_ROLE_LEVELS = [row for row in ROLE_LEVELS if row[1] is not None]


def test_role_levels(provider):
    raw_add(provider, "acme", [(name, f"level {name}", role_metadata(level, org_id="acme"))
                               for name, level, _ in CHROMA_ROLE_LEVELS])
    found = ids(provider.similarity_search("level", k=10, org_id="acme", caller_role_level=2))
    assert set(found) == visible_at_two(CHROMA_ROLE_LEVELS)
    assert len(provider.similarity_search("level", k=10, org_id="acme")) == len(CHROMA_ROLE_LEVELS)


# Texts with a word capitalised, upper-cased, lower-cased and inside a longer word, in two
# organisations; "kind" is what the filter selects on.
CASED = {
    "acme": [
        ("cap", "My cat is called Miso", "pet"),
        ("upper", "MISO SOUP FOR LUNCH", "food"),
        ("lower", "miso paste in the fridge", "food"),
        ("inside", "Shiromiso and Misoyaki recipes", "food"),
        ("vat", "The standard VAT rate in Germany is 19 percent", "tax"),
        ("plain", "nothing to see here", "pet"),
    ],
    "beta": [("beta_cap", "Their dog is called Miso", "pet")],
}


@pytest.fixture
def cased(provider):
    for org, rows in CASED.items():
        raw_add(provider, org, [(rid, text, {"org_id": org, "user_id": "u1", "kind": kind})
                                for rid, text, kind in rows])
    return provider


def expected_hits(org, query, kind=None):
    """A case-insensitive substring test of the stored texts for each word of the query."""
    import re

    words = [w.lower() for w in re.findall(r"[A-Za-z0-9]+", query) if len(w) >= 3]
    return {rid for rid, text, k in CASED[org]
            if any(w in text.lower() for w in words) and kind in (None, k)}


@pytest.mark.parametrize("query", ["miso", "Miso", "MISO", "mIsO", "misoyaki", "VAT Germany", "vat germany",
                                   "GERMANY", "standard rate", "soups", "Nothing"])
def test_keywords_match_in_any_letter_case(cased, query):
    for org in ("acme", "beta"):
        for kind in (None, "pet"):
            kwargs = {"filter": {"kind": kind}} if kind else {}
            found = ids(cased.similarity_search(query, k=20, org_id=org, user_id="u1", **kwargs))
            assert len(found) == len(set(found))
            assert set(found) == expected_hits(org, query, kind), (org, kind)


@pytest.mark.parametrize("kwargs", [{"filter": "user_id=u1"}, {"where": ["user_id", "u1"]},
                                    {"filter": {"user_id": "u1"}, "where": "x"}, {"filter": "", "where": {}}])
def test_a_filter_that_is_not_a_mapping_is_refused(local, kwargs):
    recorder = record(local)
    with pytest.raises(TypeError):
        local.similarity_search("memo", **kwargs)
    assert recorder.calls == []


@pytest.mark.parametrize("kwargs, error", [({"user_id": 5.5}, TypeError), ({"caller_role_level": "high"}, ValueError),
                                           ({"org_id": 7}, TypeError)])
def test_bad_scope_keywords_are_refused(local, kwargs, error):
    with pytest.raises(error):
        local.similarity_search("memo", **kwargs)


def test_an_unknown_operator_matches_nothing_and_is_logged(tenants, caplog):
    caplog.set_level(logging.WARNING)
    assert tenants.similarity_search("memo", org_id="acme", filter={"role_level": {"$near": 1}}) == []
    assert any("matches nothing" in r.getMessage() for r in caplog.records if r.levelno == logging.WARNING)


def test_arguments_are_checked(local):
    for call in [lambda: local.similarity_search(None), lambda: local.similarity_search("x", k="3"),
                 lambda: local.similarity_search(b"x")]:
        with pytest.raises(TypeError):
            call()


# --------------------------------------------------------------------------- result shapes


def test_results_carry_the_record_id_in_metadata(local):
    raw_add(local, None, [("r0", "memo zero", None), ("r1", "memo one", {"user_id": "u", "__doc_id__": "x"}),
                          ("r2", None, {"k": 2})])
    docs = local.similarity_search("*", k=10)
    assert [(d.page_content, d.metadata, d.id) for d in docs] == [
        ("memo zero", {"__doc_id__": "r0"}, None),
        ("memo one", {"user_id": "u", "__doc_id__": "r1"}, None),
        ("", {"k": 2, "__doc_id__": "r2"}, None),
    ]


class Stub:
    """A collection whose get answers from a script (a result, or an exception to raise)."""

    def __init__(self, *results):
        self.results = list(results)
        self.calls = 0

    def get(self, **kwargs):
        self.calls += 1
        result = self.results.pop(0) if self.results else {"ids": []}
        if isinstance(result, Exception):
            raise result
        return result


@pytest.mark.parametrize(
    "result, expected",
    [
        ({"ids": [["a", "b"]], "documents": [["ta", "tb"]], "metadatas": [[{"x": 1}, None]]},
         [("ta", {"x": 1, "__doc_id__": "a"}), ("tb", {"__doc_id__": "b"})]),
        ({"ids": ["", "b"], "documents": ["ta", "tb"], "metadatas": [{}, {}]}, [("tb", {"__doc_id__": "b"})]),
        ({"ids": ["a"], "documents": ["ta", "tb"], "metadatas": None}, [("ta", {"__doc_id__": "a"})]),
        ({"ids": ["a", "b"], "documents": [None, "tb"], "metadatas": [None, {"y": 2}]},
         [("", {"__doc_id__": "a"}), ("tb", {"y": 2, "__doc_id__": "b"})]),
        ({"ids": ["a", "b"], "metadatas": [{}, {}]}, []),  # no document row: nothing to walk
        ({"ids": ["a", "a"], "documents": ["ta", "again"], "metadatas": ["not a mapping", None]},
         [("ta", {"__doc_id__": "a"})]),
        ({"ids": None, "documents": ["ta"]}, []),
    ],
)
def test_result_rows(local, result, expected):
    local.get_store()._chroma_collection = Stub(result)
    assert [(d.page_content, d.metadata) for d in local.similarity_search("*", k=5)] == expected


def test_failing_requests_give_what_the_other_passes_found(local, caplog):
    stub = Stub(ConnectionError("unreachable"), {"ids": ["b"], "documents": ["blue"], "metadatas": [{}]},
                RuntimeError("server error"))
    local.get_store()._chroma_collection = stub
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert ids(local.similarity_search("green blue brown", k=5)) == ["b"]
    assert stub.calls == 3
    failed = [r for r in caplog.records if r.getMessage() == "similarity_search (text-only): collection.get failed"]
    assert len(failed) == 2 and all(r.levelno == logging.DEBUG and r.exc_info for r in failed)
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]


def test_a_store_without_a_collection_gives_an_empty_result(local, caplog):
    local.get_store()._chroma_collection = None
    caplog.set_level(logging.WARNING, logger=LOGGER)
    assert local.similarity_search("memo") == []
    assert messages(caplog) == ["similarity_search (text-only): no underlying collection; returning empty result"]


# --------------------------------------------------------------------------- writes


def stored(provider, org_id=None):
    got = provider.get_store(org_id)._collection.get(include=["documents", "metadatas"])
    return {i: (t, m) for i, t, m in zip(got["ids"], got["documents"], got["metadatas"])}


@pytest.mark.parametrize(
    "created_at, seconds",
    [
        ("2026-01-02T03:04:05.250000+00:00", datetime(2026, 1, 2, 3, 4, 5, 250000, timezone.utc).timestamp()),
        ("2026-01-02T03:04:05Z", datetime(2026, 1, 2, 3, 4, 5, tzinfo=timezone.utc).timestamp()),
        (" 2026-01-02T05:04:05+02:00 ", datetime(2026, 1, 2, 3, 4, 5, tzinfo=timezone.utc).timestamp()),
        ("2026-01-02T03:04:05", datetime(2026, 1, 2, 3, 4, 5, tzinfo=timezone.utc).timestamp()),  # naive: UTC
        ("yesterday", None),
        (20260102, None),
        (None, None),
    ],
)
def test_writes_carry_a_numeric_creation_time_on_copies(local, created_at, seconds):
    metadata = {"user_id": "u1", "org_id": "acme"}
    if created_at is not None:
        metadata["created_at"] = created_at
    doc = Document(page_content="memo", metadata=metadata)
    metadata, before = doc.metadata, dict(doc.metadata)
    assert local.add_documents([doc], ids=["d1"], org_id="acme") == ["d1"]
    assert doc.metadata is metadata and doc.metadata == before  # the caller's object is untouched
    text, md = stored(local, "acme")["d1"]
    assert text == "memo"
    if seconds is None:
        assert TS not in md
    else:
        assert md[TS] == pytest.approx(seconds, abs=1e-6) and isinstance(md[TS], float)
        assert {k: v for k, v in md.items() if k != TS} == before


def test_existing_ids_are_refused_or_replaced(provider):
    def docs(*texts, org="acme"):
        return [Document(page_content=t, metadata={"org_id": org, "created_at": "2026-01-01T00:00:00+00:00"})
                for t in texts]

    assert provider.add_documents(docs("alpha", "beta"), ids=["a", "b"], org_id="acme") == ["a", "b"]
    with pytest.raises(ValueError, match="already exist") as err:
        provider.add_documents(docs("gamma", "beta two"), ids=["c", "b"], org_id="acme", allow_update=False)
    assert "'b'" in str(err.value) and "'c'" not in str(err.value)
    assert {i: t for i, (t, _) in stored(provider, "acme").items()} == {"a": "alpha", "b": "beta"}
    assert provider.add_documents(docs("beta two", "gamma"), ids=["b", "c"], org_id="acme", allow_update=True) == ["b", "c"]
    assert {i: t for i, (t, _) in stored(provider, "acme").items()} == {"a": "alpha", "b": "beta two", "c": "gamma"}
    # The same ids in another organisation's store are other records.
    assert provider.add_documents(docs("elsewhere", org="beta"), ids=["a"], org_id="beta") == ["a"]
    provider.delete(ids=["a", "missing"], org_id="acme")
    assert sorted(stored(provider, "acme")) == ["b", "c"] and sorted(stored(provider, "beta")) == ["a"]
    assert ids(provider.similarity_search("gamma", org_id="acme")) == ["c"]


def test_deterministic_ids_address_one_record(provider):
    text, user, org = "likes green tea", "u1", "acme"
    rid = provider.deterministic_id(text, user, org)
    doc = Document(page_content=text, metadata={"org_id": org, "user_id": user})
    provider.add_documents([doc], ids=[rid], org_id=org)
    with pytest.raises(ValueError, match="already exist"):
        provider.add_documents([doc], ids=[provider.deterministic_id(text, user, org)], org_id=org)
    assert ids(provider.similarity_search("green", org_id=org, user_id=user)) == [rid]


# --------------------------------------------------------------------------- retention


def test_purge_drops_expired_items_and_keeps_untimed_ones(provider, caplog):
    now = datetime.now(timezone.utc)

    def doc(rid, age_days):
        md = {"org_id": "acme", "user_id": "u1", "rid": rid}
        if age_days is not None:
            md["created_at"] = (now - timedelta(days=age_days)).isoformat()
        return Document(page_content=f"memo {rid}", metadata=md)

    provider.add_documents([doc("old", 120), doc("recent", 3), doc("undated", None)], ids=["old", "recent", "undated"],
                           org_id="acme")
    provider.add_documents([Document(page_content="memo g", metadata={"created_at": (now - timedelta(days=100)).isoformat()})],
                           ids=["g_old"])
    # Written around the provider (as the graph mirrors facts): an old ISO time but no numeric one.
    provider.get_store().add_texts(["memo fact"], ids=["kg"], metadatas=[{"created_at": "2001-01-01T00:00:00+00:00"}])
    caplog.set_level(logging.DEBUG)
    assert provider.purge_expired() is None
    assert sorted(stored(provider, "acme")) == ["recent", "undated"]
    assert sorted(stored(provider)) == ["kg"]
    purge_lines = {m.split(" lost ")[0].removeprefix("Chroma purge: collection "): m.split(" lost ")[1]
                   for m in messages(caplog, CLIENT_LOGGER, logging.INFO) if " lost " in m}
    assert purge_lines[ACME].startswith("1 records created before ")
    assert purge_lines[ACME].endswith("; kept 1 records without a numeric creation time")
    assert purge_lines[GLOBAL].startswith("1 records created before ")
    assert purge_lines[GLOBAL].endswith("; kept 1 records without a numeric creation time")
    assert [m for m in messages(caplog) if "purge" in m] == ["ChromaVectorStoreProvider.purge_expired days=90",
                                                             "ChromaVectorStoreProvider purged expired entries."]


def test_purge_arguments_and_failure(local, caplog):
    for call in [lambda: local.purge_expired("3"), lambda: local.purge_expired(90, extra=1)]:
        with pytest.raises(TypeError):
            call()
    local.add_documents([Document(page_content="x", metadata={"created_at": "2020-01-01T00:00:00+00:00"})], ids=["x"])
    local.purge_expired(retention_days=10**5)
    assert sorted(stored(local)) == ["x"]

    class Refusing:
        def list_collections(self):
            raise ConnectionError("database unreachable")

    local.client.client = Refusing()
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(ConnectionError):
        local.purge_expired(1)
    assert "ChromaVectorStoreProvider purged expired entries." not in messages(caplog)


# --------------------------------------------------------------------------- organisation ids and collection names


ORG_IDS = ["acme", "a", "x_y", "trail-", "x y", "x?y", "-lead", "a..b", "10.0.0.1", "ünïcode", "o" * 600,
           "x_0123456789abcdef"]


def test_every_organisation_id_gets_a_collection_of_its_own(provider):
    for i, org in enumerate(ORG_IDS):
        provider.add_documents([Document(f"note number {i}", metadata={"org_id": org})], ids=[f"n{i}"], org_id=org)
    names = {org: provider.get_store(org)._collection.name for org in ORG_IDS}
    assert len(set(names.values())) == len(ORG_IDS)
    # names that are valid as they stand are kept
    for org in ["acme", "a", "x_y", "trail-", "10.0.0.1"]:
        assert names[org] == f"{org}_memory__{TAG}"
    # the others: the sanitised id and a short hash of it
    for org in ["x y", "x?y", "-lead", "a..b", "ünïcode", "o" * 600, "x_0123456789abcdef"]:
        digest = hashlib.sha256(org.encode()).hexdigest()[:16]
        assert names[org].endswith(f"_{digest}_memory__{TAG}") and len(names[org]) <= 512, org
    for i, org in enumerate(ORG_IDS):
        found = provider.similarity_search("note", k=5, org_id=org)
        assert [d.page_content for d in found] == [f"note number {i}"], org


def test_a_collection_named_by_the_caller_stays_as_given(client_cls, configure, tmp_path):
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    client = client_cls()
    assert client.as_vectorstore(collection="my.own-name")._collection.name == "my.own-name"


def test_hostile_search_arguments_raise_or_answer_as_python_would(local):
    deep = {"tag": "t"}
    for _ in range(100_000):
        deep = {"$not": deep}
    local.add_documents([Document("note alpha", metadata={"tag": "t", "role_level": 2})], ids=["h1"])
    with pytest.raises(RecursionError):
        local.similarity_search("note", k=2, filter=deep)
    assert [d.page_content for d in local.similarity_search("note", k=2**70, caller_role_level=2**70)] == [
        "note alpha"]
    assert local.similarity_search("note", k=5, caller_role_level=-(2**70)) == []
