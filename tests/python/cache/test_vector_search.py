"""Reads and deletes of the caching vector provider: the local shadow index search
(scope and filter before the cut), the query cache, the merge with the provider's
hits, and delete with its local invalidation."""
import logging

import pytest
from langchain_core.documents import Document

from fakes.scope_cases import FILTER_WHERE, FILTER_WHERE_DOCS, ORG, ROLE_LEVELS, role_metadata, visible_at_two
from quillmere.cache.stashtier import CachingVectorProvider as CVP

MODULE = "quillmere.cache.stashtier"


def texts(docs):
    return [d.page_content for d in docs]


def messages(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.levelno >= level and r.name == MODULE]


def stage(w, *docs):
    """Stages documents locally only; returns their ids."""
    return w.add_documents(list(docs), local_only=True)


# ---------------------------------------------------------------------------
# The local shadow index


def test_the_query_text_of_a_staged_document_finds_it_first(cached, Doc):
    stage(cached, Doc("alpha beta gamma"), Doc("delta epsilon"), Doc("alpha zeta"))
    hits = cached._local_search("alpha beta gamma", 5, ("", "", ""))
    assert texts(hits)[0] == "alpha beta gamma" and len(hits) == 3


def test_scope_comes_before_the_cut(cached, Doc):
    """Ten entries of another organisation are closer; the caller's two still come back."""
    stage(cached, *[Doc(f"weekly report draft {i}", org_id="other") for i in range(10)])
    stage(cached, Doc("quarterly numbers", org_id="mine"), Doc("weekly report", org_id="mine"))
    hits = cached._local_search("weekly report draft", 10, ("mine", "", ""))
    assert texts(hits) == ["weekly report", "quarterly numbers"]
    assert cached._local_search("weekly report draft", 1, ("mine", "", "")) == hits[:1]


@pytest.mark.parametrize(
    "k, found",
    [(0, 1), (-3, 1), (2, 2), (25, 10)],  # at least one candidate, at most ten
)
def test_local_hits_are_capped(cached, Doc, k, found):
    stage(cached, *[Doc(f"note number {i}") for i in range(12)])
    assert len(cached._local_search("note number", k, ("", "", ""))) == found


@pytest.mark.parametrize(
    "flt, where, found",
    [
        ({"kind": "memo"}, None, ["memo one", "memo two"]),
        (None, {"kind": "memo"}, ["memo one", "memo two"]),
        ({"kind": "memo"}, {"n": 2}, ["memo one", "memo two"]),  # where plays no part beside a filter
        ({}, {"n": 2}, ["memo two"]),                         # it stands in for an empty one
        ({"n": 2.0}, None, ["memo two"]),                     # numbers as numbers
        ({"n": "2"}, None, []),                               # text only with text
        ({"flag": 1}, None, []),                              # booleans only with booleans
        ({"flag": True}, None, ["memo one"]),
        ({"missing": None}, None, []),                        # a missing key equals nothing
        ({"role_level": {"$lte": 1}}, None, ["memo one"]),  # role levels kept as text compare as integers
        ({"$or": [{"n": 2}, {"kind": "task"}]}, None, ["memo two", "task"]),
        ({"kind": {"$regex": "m.*"}}, None, []),              # an unknown operator matches nothing
        ({}, {}, ["memo one", "memo two", "task"]),
    ],
)
def test_the_callers_filter_applies_to_staged_documents(cached, Doc, flt, where, found):
    stage(cached, Doc("memo one", kind="memo", n=1, flag=True, role_level="1"),
          Doc("memo two", kind="memo", n=2, role_level="3"), Doc("task", kind="task"))
    hits = cached._local_search("memo", 10, ("", "", ""), filter=flt, where=where)
    assert sorted(texts(hits)) == found


def test_filter_and_where_on_the_shadow_index_and_the_merged_search(cached, provider, Doc, settle):
    ids = cached.add_documents([Doc(f"note {name}", **md) for name, md in FILTER_WHERE_DOCS.items()], org_id=ORG)
    names = dict(zip(ids, FILTER_WHERE_DOCS))
    settle(cached)
    assert len(provider.ids(ORG)) == len(ids)  # the provider holds them too
    for kwargs, found in FILTER_WHERE:
        local = cached._local_search("note", 10, (ORG, "", ""), **kwargs)
        assert {names[d.metadata["__doc_id__"]] for d in local} == found, kwargs
        merged = cached.similarity_search("note", k=10, org_id=ORG, **kwargs)
        assert {names[d.metadata["__doc_id__"]] for d in merged} == found, kwargs
        assert len(merged) == len(found)


def test_role_levels_on_the_shadow_index(cached, Doc):
    # Staging refuses a level that is no whole number; such metadata can still come from
    # elsewhere (changed in place), and the search must not show it to a role-limited caller.
    stage(cached, *[Doc(f"level {name}", role_level=0) for name, _, _ in ROLE_LEVELS])
    for entry in cached._local:
        name = entry.doc.page_content.split()[1]
        level = next(lvl for n, lvl, _ in ROLE_LEVELS if n == name)
        entry.doc.metadata = role_metadata(level, **{"__doc_id__": entry.doc.metadata["__doc_id__"]})
    seen = {d.page_content.split()[1] for d in cached._local_search("level", 10, ("", "", "2"))}
    assert seen == visible_at_two()
    assert len(cached._local_search("level", 10, ("", "", ""))) == len(ROLE_LEVELS)


def test_role_levels_and_documents_without_metadata(cached, Doc):
    stage(cached, Doc("secret", role_level=5), Doc("open"))
    cached._local[-1].doc.metadata = None
    assert texts(cached._local_search("secret", 5, ("", "", "3"))) == ["open"]
    assert sorted(texts(cached._local_search("secret", 5, ("", "", "")))) == ["open", "secret"]
    assert cached._local_search("secret", 5, ("", "", "2.0")) == []


def test_a_zero_vector_scores_zero_and_is_still_ranked(cached, Doc, monkeypatch):
    stage(cached, Doc("something"))
    cached._local[0].emb[:] = 0
    assert texts(cached._local_search("anything", 5, ("", "", ""))) == ["something"]


def test_vectors_of_another_length_fail_the_search(cached, Doc):
    import numpy as np

    stage(cached, Doc("a"), Doc("b"))
    cached._local[0].emb = np.zeros(3, dtype="float32")
    with pytest.raises(ValueError, match="dimensions"):
        cached._local_search("a", 5, ("", "", ""))


def test_embedding_failures_and_missing_client(cached, Doc, caplog, monkeypatch):
    stage(cached, Doc("x"))

    def broken(text):
        raise RuntimeError("down")

    monkeypatch.setattr(cached.emb, "embed_query", broken)
    with caplog.at_level(logging.WARNING, logger=MODULE):
        assert cached._local_search("x", 5, ("", "", "")) == []
    assert messages(caplog, logging.WARNING) == ["_local_search: query embedding failed: down"]
    monkeypatch.setattr(cached, "emb", None)
    assert cached._local_search("x", 5, ("", "", "")) == []
    with pytest.raises(TypeError, match=r"Argument 'scope' has incorrect type \(expected tuple, got list\)"):
        cached._local_search("x", 5, ["", "", ""])


# ---------------------------------------------------------------------------
# similarity_search: the query cache


def test_a_repeated_search_is_answered_from_the_cache(cached, provider, Doc, caplog):
    stage(cached, Doc("cached item", org_id="o1"))
    first = cached.similarity_search("cached item", org_id="o1")
    calls = len(provider.searches)
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        again = cached.similarity_search("cached item", org_id="o1")
    assert again is first and len(provider.searches) == calls
    assert any(m.startswith("similarity_search: cache HIT for scope=('o1', '', '') query_hash=") for m in
               messages(caplog))
    assert "cached item" not in caplog.text  # the query itself is never logged


def test_an_empty_result_is_cached_too(cached, provider):
    assert cached.similarity_search("nothing here") == []
    cached.similarity_search("nothing here")
    assert len(provider.searches) == 1


@pytest.mark.parametrize(
    "first, second, shared",
    [
        ({"k": 5}, {"k": 6}, False),
        ({"caller_role_level": 10}, {"caller_role_level": "10"}, True),
        ({"filter": {"kind": "a"}}, {"filter": {"kind": "b"}}, False),  # the filter narrows: its own entry
        ({"filter": {"a": 1, "b": 2}}, {"filter": {"b": 2, "a": 1}}, True),
        ({"filter": {"n": 1}}, {"filter": {"n": True}}, False),
        ({"where": {"kind": "a"}}, {"filter": {"kind": "a"}}, False),
        ({"fetch_k": 20}, {"fetch_k": 40}, False),
    ],
)
def test_what_the_cache_keys_on(cached, provider, first, second, shared):
    cached.similarity_search("q", **first)
    cached.similarity_search("q", **second)
    assert len(provider.searches) == (1 if shared else 2)


def test_searches_with_different_filters_get_their_own_results(cached, Doc, settle):
    cached.add_documents([Doc("project alpha plan", kind="a"), Doc("project beta plan", kind="b")])
    settle(cached)
    only_a = cached.similarity_search("project plan", filter={"kind": "a"})
    only_b = cached.similarity_search("project plan", filter={"kind": "b"})
    assert texts(only_a) == ["project alpha plan"] and texts(only_b) == ["project beta plan"]


@pytest.mark.parametrize("kwargs", [{"filter": ["user_id", "u1"]}, {"where": "user_id = 'u1'"}])
def test_a_filter_that_is_not_a_mapping_is_refused_before_the_cache(cached, provider, kwargs):
    for _ in range(2):
        with pytest.raises(TypeError, match="must be a mapping"):
            cached.similarity_search("q", **kwargs)
    assert provider.searches == [] and cached._qcache._d == {}


def test_argument_kinds(cached):
    with pytest.raises(TypeError, match=r"Argument 'query' has incorrect type \(expected str, got NoneType\)"):
        cached.similarity_search(None)
    with pytest.raises(TypeError, match=r"Argument 'k' has incorrect type \(expected int, got NoneType\)"):
        cached.similarity_search("q", k=None)
    with pytest.raises(TypeError):
        cached.similarity_search("q", 5, 6)


def test_keywords_reach_the_provider_unchanged(cached, provider):
    cached.similarity_search("q", 3.7, where={"user_id": "u1"}, org_id="o1", user_id="u1", extra="x")
    assert provider.searches == [("q", 3, {"where": {"user_id": "u1"}, "org_id": "o1", "user_id": "u1",
                                           "extra": "x"})]


# ---------------------------------------------------------------------------
# similarity_search: the merge


def test_local_hits_first_and_each_document_once(cached, provider, Doc, settle):
    ids = cached.add_documents([Doc("shared plan one"), Doc("shared plan two"), Doc("shared plan three")])
    settle(cached)
    provider.add_documents([Doc(f"shared plan remote {i}") for i in range(5)], ids=[f"r{i}" for i in range(5)])
    hits = cached.similarity_search("shared plan", k=5)
    assert len(hits) == 5 and len({d.metadata.get("__doc_id__", d.id) for d in hits}) == 5
    assert [d.metadata["__doc_id__"] for d in hits[:3]] == [
        d.metadata["__doc_id__"] for d in cached._local_search("shared plan", 5, ("", "", ""))]
    assert set(ids) <= {d.metadata.get("__doc_id__") for d in hits}


def test_the_merge_recognises_a_remote_copy_by_its_tag_or_content(cached, Doc, monkeypatch):
    local = Doc("same thing")
    stage(cached, local)
    tagged = Document(page_content="same thing", metadata=dict(local.metadata))
    twin_a = Document(page_content="twin", metadata={"k": 1})
    twin_b = Document(page_content="twin", metadata={"k": 1})
    monkeypatch.setattr(cached.remote, "similarity_search", lambda q, k=4, **kw: [tagged, twin_a, twin_b])
    assert cached.similarity_search("same thing", k=10) == [local, twin_a]


def test_k_zero_and_negative(cached, provider, Doc):
    stage(cached, Doc("a1"), Doc("a2"), Doc("a3"))
    assert cached.similarity_search("a", k=0) == []
    assert provider.searches[-1][1] == 0
    # k below zero drops that many from the end of the merged list (one local candidate here)
    assert cached.similarity_search("a", k=-1) == []


def test_a_failing_provider_leaves_the_local_hits_which_are_cached(cached, provider, Doc, caplog, monkeypatch):
    stage(cached, Doc("local only"))

    def down(*args, **kwargs):
        raise ConnectionError("remote unreachable")

    monkeypatch.setattr(provider, "similarity_search", down)
    with caplog.at_level(logging.WARNING, logger=MODULE):
        first = cached.similarity_search("local only")
    assert texts(first) == ["local only"]
    warning = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert warning[0].getMessage() == "similarity_search: remote provider failed; continuing with local hits"
    assert warning[0].exc_info
    assert cached.similarity_search("local only") is first


def test_scope_and_filter_keep_tenants_apart_in_the_merge(cached, provider, Doc, settle):
    cached.add_documents([Doc("salary table", org_id="o1", user_id="u1")], org_id="o1")
    cached.add_documents([Doc("salary table", org_id="o2", user_id="u9")], org_id="o2")
    stage(cached, Doc("salary table", org_id="o1", user_id="u2"), Doc("salary table global"))
    settle(cached)
    for kwargs, expected in [
        ({"org_id": "o1", "user_id": "u1"}, [("o1", "u1")]),
        ({"org_id": "o2"}, [("o2", "u9")]),
        ({}, [(None, None)]),
        ({"org_id": "o1", "user_id": "u2"}, [("o1", "u2")]),
    ]:
        hits = cached.similarity_search("salary table", k=10, **kwargs)
        assert sorted((d.metadata.get("org_id"), d.metadata.get("user_id")) for d in hits) == expected, kwargs


# ---------------------------------------------------------------------------
# delete


def test_delete_forgets_the_ids_locally_then_asks_the_provider(cached, provider, Doc, caplog, settle):
    cached.add_documents([Doc("to go", org_id="o1", user_id="u1", role_level=2)], ids=["a"], org_id="o1")
    stage(cached, Doc("to go again"))
    cached._local[-1].id = "a"  # a second staging of the same id
    settle(cached)
    keys = [("o1", "u1", "2", "q", 5, ""), ("o1", "u1", "1", "q", 5, ""), ("o1", "u2", "5", "q", 5, "")]
    for key in keys:
        cached._qcache.set(key, [])
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        result = cached.delete(ids=["a"], org_id="o1")
    assert result is not None and provider.ids("o1") == []
    assert cached._local == [] and "a" not in cached._doc_index
    assert set(cached._qcache._d) == set(keys[1:])
    assert provider.deletes[-1] == ((), {"ids": ["a"], "org_id": "o1"})
    assert "delete: invalidated 1 cache entries for doc_id='a' scope=('o1', 'u1', 2)" in messages(caplog)
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        cached.delete(ids=["a"], org_id="o1")
    assert not any("invalidated" in m for m in messages(caplog)) and len(provider.deletes) == 2


@pytest.mark.parametrize(
    "args, kwargs, local_ids",
    [
        ((["a"],), {}, ["a"]),
        ((("a",),), {}, []),          # a tuple is no id list
        ((), {}, []),
        ((), {"ids": []}, []),
        (([],), {"ids": ["b"]}, ["b"]),
    ],
)
def test_where_delete_finds_its_ids(cached, provider, Doc, monkeypatch, args, kwargs, local_ids, caplog):
    stage(cached, Doc("A"), Doc("B"))
    cached._local[0].id, cached._local[1].id = "a", "b"
    seen = []
    monkeypatch.setattr(provider, "delete", lambda *a, **k: seen.append((a, k)) or "provider result")
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        assert cached.delete(*args, **kwargs) == "provider result"
    assert seen == [(args, kwargs)]
    assert sorted(e.id for e in cached._local) == sorted({"a", "b"} - set(local_ids))
    if not local_ids:
        assert "delete: no ids provided for local invalidation" in messages(caplog)
    else:
        assert f"delete: removed {len(local_ids)} docs from local shadow index" in messages(caplog)


def test_a_failing_provider_delete_reaches_the_caller_after_the_local_work(cached, provider, Doc, monkeypatch):
    stage(cached, Doc("x"))
    did = cached._local[0].id

    def refuse(*a, **k):
        raise RuntimeError("store refused")

    monkeypatch.setattr(provider, "delete", refuse)
    with pytest.raises(RuntimeError, match="store refused"):
        cached.delete([did])
    assert cached._local == [] and did not in cached._doc_index


def test_delete_drops_cached_results_holding_a_document_written_elsewhere(cached, provider, Doc):
    provider.add_documents([Doc("written by an earlier process")], ids=["old"])
    found = cached.similarity_search("written by an earlier process")
    assert [d.id for d in found] == ["old"] and "old" not in cached._doc_index
    cached.delete(ids=["old"])
    assert cached.similarity_search("written by an earlier process") == []


def test_a_search_that_a_write_overtakes_is_not_cached(cached, provider, Doc, monkeypatch):
    real = provider.similarity_search

    def meanwhile(query, k=4, **kwargs):
        # Another thread writes while this search waits for the store.
        cached.add_documents([Doc("fresh note on the roadmap")], ids=["fresh"], local_only=True)
        return real(query, k=k, **kwargs)

    monkeypatch.setattr(provider, "similarity_search", meanwhile)
    assert cached.similarity_search("roadmap") == []  # the local index was read before the write
    monkeypatch.setattr(provider, "similarity_search", real)
    assert texts(cached.similarity_search("roadmap")) == ["fresh note on the roadmap"]


def test_a_search_that_reads_the_store_while_a_delete_reaches_it_is_not_kept(cached, provider, Doc, monkeypatch):
    provider.add_documents([Doc("quarterly figures")], ids=["old"])
    real = provider.delete

    def racing(*args, **kwargs):
        assert [d.id for d in cached.similarity_search("quarterly figures")] == ["old"]  # still in the store
        return real(*args, **kwargs)

    monkeypatch.setattr(provider, "delete", racing)
    cached.delete(ids=["old"])
    assert cached.similarity_search("quarterly figures") == []


def test_hostile_search_arguments_raise_or_answer_as_python_would(cached, Doc):
    stage(cached, Doc("secret plans", role_level=5), Doc("open plans"))
    deep = {"x": 1}
    for _ in range(100_000):
        deep = {"$not": deep}
    with pytest.raises(RecursionError):
        cached.similarity_search("plans", k=2, filter=deep)
    assert sorted(texts(cached.similarity_search("plans", k=2**70, caller_role_level=2**70))) == [
        "open plans", "secret plans"]
    assert sorted(texts(cached._local_search("plans", 5, ("", "", str(2**70))))) == ["open plans", "secret plans"]
    assert cached.similarity_search("plans", k=5, caller_role_level=-(2**70)) == []
