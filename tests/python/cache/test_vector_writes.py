"""Writes of the caching vector provider: ids, staging, cache invalidation, the
synchronous and local-only paths, and the batch flush (keyword sets, existing ids,
failures and retries, records that can never be written, deletes of queued writes)."""
import logging
import threading

import pytest
from langchain_core.documents import Document

from quillmere.cache.stashtier import CachingVectorProvider as CVP

MODULE = "quillmere.cache.stashtier"


def messages(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.levelno >= level and r.name == MODULE]


# ---------------------------------------------------------------------------
# add_documents: ids, metadata, staging


def test_ids_come_from_the_ids_list_else_the_documents_else_their_text(cached, Doc):
    d1, d2 = Document(page_content="one", id="x", metadata={"a": 1}), Document(page_content="two", id="y")
    expected_second = CVP._det_id("two", None)
    assert cached.add_documents([d1, d2], ids=["a", ""]) == ["a", expected_second]
    own = Document(page_content="three", id="x3")
    assert cached.add_documents([own], ids=[]) == ["x3"]
    assert cached.add_documents([Document(page_content="four", id="x4")]) == ["x4"]
    blank = Doc("five", org_id="o1")
    assert cached.add_documents([blank]) == [CVP._det_id("five", {"org_id": "o1"})]
    with pytest.raises(IndexError):
        cached.add_documents([Doc("six"), Doc("seven")], ids=["only-one"])


def test_metadata_is_copied_and_tagged(cached, Doc):
    caller_md = {"org_id": "o1", "__doc_id__": "old"}
    doc = Document(page_content="kept tag", metadata=caller_md)
    [did] = cached.add_documents([doc], ids=["new"])
    assert did == "new" and doc.metadata is not caller_md
    assert caller_md == {"org_id": "o1", "__doc_id__": "old"}
    assert doc.metadata == {"org_id": "o1", "__doc_id__": "old"}
    plain = Doc("plain")
    [pid] = cached.add_documents([plain])
    assert plain.metadata == {"__doc_id__": pid}
    assert cached._local[-1].doc is plain and cached._local[-1].id == pid


@pytest.mark.parametrize("argument, value", [("documents", ("a",)), ("ids", ("a",))])
def test_argument_kinds(cached, Doc, argument, value):
    kwargs = {"documents": [Doc("x")], argument: value}
    with pytest.raises(TypeError, match=rf"Argument '{argument}' has incorrect type \(expected list, got tuple\)"):
        cached.add_documents(**kwargs)
    assert cached._local == []


@pytest.mark.parametrize(
    "role, indexed",
    [("3", 3), (2.0, 2), (True, 1), (None, None), ("abc", None)],
)
def test_role_levels(cached, Doc, role, indexed):
    doc = Doc("with a role", org_id="o1", role_level=role)
    if indexed is None:
        with pytest.raises(ValueError, match="role_level"):
            cached.add_documents([doc], ids=["r"])
        assert [e.id for e in cached._local] == ["r"]  # staged before the failure
        assert "r" not in cached._doc_index
    else:
        cached.add_documents([doc], ids=["r"])
        assert cached._doc_index["r"] == ("o1", "", indexed)


def test_an_empty_write_does_nothing(cached, caplog):
    with caplog.at_level(logging.INFO, logger=MODULE):
        assert cached.add_documents([]) == []
    assert messages(caplog) == [
        "add_documents: count=0, ids_provided=False, allow_update=True, extra_keys=[]",
        "add_documents: staged=0 docs; returning ids",
    ]
    assert cached._flusher._q == [] and cached._local == []


def test_the_shadow_index_keeps_the_newest_up_to_its_capacity(wrap, provider, settings, Doc):
    settings.setenv("QM_CACHE_VS_LOCAL_CAP", "3")
    w = wrap(provider)
    for name in "ABCD":
        w.add_documents([Doc(name)], ids=[name], local_only=True)
    w.add_documents([Doc("B again")], ids=["B"], local_only=True)
    assert [e.id for e in w._local] == ["C", "D", "B"]


def test_one_write_is_embedded_in_one_request(cached, Doc):
    docs = [Doc(f"memory {i}", org_id="o1") for i in range(64)]
    cached.emb.calls.clear()
    ids = cached.add_documents(docs, local_only=True)
    assert cached.emb.calls == [("documents", 64)]
    assert [e.id for e in cached._local] == ids
    for entry in cached._local:  # the vectors embed_query gives, each text embedded once
        assert entry.emb.tolist() == pytest.approx(cached.emb.embed_query(entry.doc.page_content))


def test_a_failing_batch_request_falls_back_to_one_request_per_document(cached, Doc, caplog, monkeypatch):
    single = cached.emb.embed_query

    def batch(texts):
        raise RuntimeError("batch refused")

    def one(text):
        if text == "bad":
            raise RuntimeError("this text cannot be embedded")
        return single(text)

    monkeypatch.setattr(cached.emb, "embed_documents", batch)
    monkeypatch.setattr(cached.emb, "embed_query", one)
    with caplog.at_level(logging.WARNING, logger=MODULE):
        cached.add_documents([Doc("good"), Doc("bad"), Doc("fine")], ids=["g", "b", "f"], local_only=True)
    assert [e.id for e in cached._local] == ["g", "f"]
    assert messages(caplog, logging.WARNING) == ["_stage_local: embedding failed; doc not staged locally"]


def test_a_client_without_embed_documents_embeds_each_text(cached, Doc, monkeypatch):
    class QueryOnly:
        def __init__(self, inner):
            self.inner, self.calls = inner, 0

        def embed_query(self, text):
            self.calls += 1
            return self.inner.embed_query(text)

    monkeypatch.setattr(cached, "emb", QueryOnly(cached.emb))
    cached.add_documents([Doc("a"), Doc("b")], ids=["a", "b"], local_only=True)
    assert cached.emb.calls == 2 and [e.id for e in cached._local] == ["a", "b"]


def test_staging_failures_are_logged_and_the_write_goes_on(cached, provider, Doc, caplog, settle, monkeypatch):
    def broken(text):
        raise RuntimeError("embedding service down")

    class Down:  # the shadow index's client only; the provider embeds with its own
        embed_query = embed_documents = staticmethod(broken)

    monkeypatch.setattr(cached, "emb", Down())
    with caplog.at_level(logging.WARNING, logger=MODULE):
        assert cached.add_documents([Doc("unembedded")], ids=["u"]) == ["u"]
    assert cached._local == []
    assert "_stage_local: embedding failed; doc not staged locally" in messages(caplog)
    settle(cached)
    assert provider.ids() == ["u"]
    with pytest.raises(TypeError, match=r"Argument 'doc_id' has incorrect type \(expected str, got int\)"):
        cached._stage_local(5, Doc("x"))


# ---------------------------------------------------------------------------
# Cache invalidation by a write


KEYS = {
    "same org and user, role 3": ("o1", "u1", "3", "q", 5, ""),
    "same org and user, no role": ("o1", "u1", "", "q", 5, ""),
    "same org and user, role 1": ("o1", "u1", "1", "q", 5, ""),
    "other user": ("o1", "u2", "3", "q", 5, ""),
    "org without user": ("o1", "", "", "q", 5, ""),
    "global": ("", "", "3", "q", 5, ""),
    "other org": ("o2", "u1", "3", "q", 5, ""),
    "not a query key": "plain",
}


@pytest.mark.parametrize(
    "meta, dropped",
    [
        ({"org_id": "o1", "user_id": "u1", "role_level": 2},
         {"same org and user, role 3", "same org and user, no role", "org without user"}),
        ({"org_id": "o1", "user_id": "u1"},
         {"same org and user, role 3", "same org and user, no role", "same org and user, role 1", "org without user"}),
        # an item the organisation shares reaches every user's searches in it
        ({"org_id": "o1", "user_id": "0", "role_level": 2},
         {"same org and user, role 3", "same org and user, no role", "other user", "org without user"}),
        ({"org_id": "o1", "role_level": 2},
         {"same org and user, role 3", "same org and user, no role", "other user", "org without user"}),
        ({"scope": "global", "role_level": 0}, {"global"}),
        ({"org_id": "global"}, {"global"}),
    ],
)
def test_a_write_drops_every_cached_search_that_could_see_it(cached, Doc, meta, dropped, caplog):
    for key in KEYS.values():
        cached._qcache.set(key, [])
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        cached.add_documents([Doc("new item", **meta)], ids=["n"], local_only=True)
    left = {name for name, key in KEYS.items() if key in cached._qcache._d}
    assert left == set(KEYS) - dropped
    assert any(f"removed={len(dropped)}" in m for m in messages(caplog) if m.startswith("cache invalidation"))


def test_invalidate_for_new_doc_directly(cached):
    cached._qcache.set(("o1", "u1", "2.5", "q", 5), [])
    cached._qcache.set(("o1", "u1", "2", "q", 5), [])
    assert cached._invalidate_for_new_doc(("o1", "u1", "2"), 2.9) == 1
    assert list(cached._qcache._d) == [("o1", "u1", "2.5", "q", 5)]  # a role that is no integer sees nothing
    with pytest.raises(ValueError):
        cached._invalidate_for_new_doc(("o1", "u1"), 0)


# ---------------------------------------------------------------------------
# Synchronous and local-only writes


def test_local_only_stages_and_invalidates_but_never_writes(cached, provider, Doc, settle, caplog):
    cached._qcache.set(("o1", "", "", "q", 5, ""), [])
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        assert cached.add_documents([Doc("mine", org_id="o1")], ids=["m"], local_only=True) == ["m"]
    assert [e.id for e in cached._local] == ["m"] and cached._doc_index["m"] == ("o1", "", 0)
    assert cached._qcache._d == {} and cached._flusher._q == []
    assert not any(m.startswith("add_documents: staged doc_id") for m in messages(caplog))
    settle(cached)
    assert provider.adds == []


@pytest.fixture
def sync(wrap, provider, monkeypatch):
    """A wrapper without an embeddings client: it writes synchronously."""
    monkeypatch.setattr(CVP, "_emb", None)
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)  # no client can be made
    w = wrap(provider)
    assert w.emb is None
    return w


def test_without_embeddings_each_document_is_written_at_once(sync, provider, Doc):
    ids = sync.add_documents([Doc("one", org_id="o1"), Doc("two", org_id="o1")], ids=["1", "2"], org_id="o1",
                             allow_update=False, local_only=False)
    assert ids == ["1", "2"] and provider.ids("o1") == ["1", "2"]
    assert provider.adds == [(["1"], False, {"org_id": "o1"}), (["2"], False, {"org_id": "o1"})]
    assert sync._local == [] and sync._doc_index["2"] == ("o1", "", 0)
    sync.add_documents([Doc("three")], ids=["3"], local_only=True)
    assert len(provider.adds) == 2 and sync._doc_index["3"] == ("", "", 0)


@pytest.mark.parametrize("error", [RuntimeError("down"), OSError(28, "No space left on device"),
                                   ValueError("the store refuses this document")])
def test_without_embeddings_a_write_the_provider_refuses_fails_the_call(sync, provider, Doc, caplog, error):
    """A refused store or a full disk: the call raises, its outbox row goes, nothing is kept
    that the caller was told failed (the documents before it were written and stay)."""
    provider.fail = [error]
    with caplog.at_level(logging.ERROR, logger=MODULE):
        with pytest.raises(type(error)):
            sync.add_documents([Doc("a"), Doc("b")], ids=["a", "b"])
    assert messages(caplog, logging.ERROR) == ["add_documents: synchronous remote add failed"]
    assert provider.ids() == [] and sync._local == []
    assert sync._outbox_count() == 0
    assert sync.add_documents([Doc("b")], ids=["b"]) == ["b"] and provider.ids() == ["b"]


# ---------------------------------------------------------------------------
# The batch flush


def record(doc, did, allow=True, **kwargs):
    return ("add", doc, did, allow, kwargs)


def test_each_keyword_set_gets_its_own_call_and_store(cached, provider, Doc, caplog):
    batch = [
        record(Doc("org item", org_id="o1"), "a", False, org_id="o1"),
        record(Doc("global item"), "b", False),
        record(Doc("other org item", org_id="o2"), "c", True, org_id="o2"),
        record(Doc("org item 2", org_id="o1"), "d", False, org_id="o1"),
        record(Doc("org item 3", org_id="o1"), "e", True, org_id="o1"),  # allow_update is part of the set
        ("other", Doc("x"), "z", True, {}),
        (),
    ]
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        assert cached._flush_docs(batch) is None
    assert provider.adds == [
        (["a", "d"], False, {"org_id": "o1"}),
        (["b"], False, {}),
        (["c"], True, {"org_id": "o2"}),
        (["e"], True, {"org_id": "o1"}),
    ]
    assert provider.ids("o1") == ["a", "d", "e"] and provider.ids(None) == ["b"] and provider.ids("o2") == ["c"]
    assert "_flush_docs: forwarding kwargs to remote: {'org_id': 'o1'}" in messages(caplog)
    assert messages(caplog, logging.INFO).count("_flush_docs: flushed 1 docs to remote provider") == 3


def test_a_batch_without_adds_is_nothing_to_flush(cached, provider, caplog):
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        cached._flush_docs([("delete", None, "x", True, {})])
    assert "_flush_docs: nothing to flush" in messages(caplog) and provider.adds == []


def test_existing_ids_are_skipped_and_the_new_ones_still_written(cached, provider, Doc, caplog):
    provider.add_documents([Doc("already there")], ids=["old"], allow_update=False)
    provider.adds.clear()
    with caplog.at_level(logging.INFO, logger=MODULE):
        cached._flush_docs([record(Doc("new 1"), "n1", False), record(Doc("dup"), "old", False),
                            record(Doc("new 2"), "n2", False)])
    assert provider.ids() == ["n1", "n2", "old"] and provider.texts().count("already there") == 1
    assert provider.adds[0] == (["n1", "old", "n2"], False, {})
    assert provider.adds[1:] == [(["n1"], False, {}), (["old"], False, {}), (["n2"], False, {})]
    assert "_flush_docs: skipped 1 duplicate ids during remote add (existing ids)" in messages(caplog)


def test_two_writes_of_one_id_in_a_batch_land_as_if_written_one_after_the_other(cached, provider, Doc):
    cached._flush_docs([record(Doc("first"), "x", False), record(Doc("second refused"), "x", False),
                        record(Doc("y first"), "y", False), record(Doc("y replaced"), "y", True)])
    assert provider.texts() == ["first", "y replaced"]


def test_records_that_can_never_be_written_are_dropped_with_their_ids(cached, provider, Doc, caplog):
    import datetime

    batch = [
        record(Doc("fine"), "ok"),
        record(Doc("bad keyword"), "kw", tag=["not", "hashable"]),
        record(Doc("bad metadata", when=datetime.date(2024, 1, 1)), "md"),
        record(Doc("nan", score=float("nan")), "nan"),
    ]
    with caplog.at_level(logging.ERROR, logger=MODULE):
        assert cached._flush_docs(batch) is None
    assert provider.ids() == ["ok"]
    errors = messages(caplog, logging.ERROR)
    assert len(errors) == 3
    assert errors[0].startswith("_flush_docs: doc_id='kw' dropped: its keywords ['tag'] cannot be compared")
    assert errors[1].startswith("_flush_docs: doc_id='md' dropped: its metadata cannot be encoded")
    assert errors[2].startswith("_flush_docs: doc_id='nan' dropped")


def test_a_record_the_store_refuses_is_dropped_and_the_others_written(cached, provider, Doc, caplog):
    provider.fail = [TypeError("store refuses the batch"), TypeError("this one is bad")]
    with caplog.at_level(logging.ERROR, logger=MODULE):
        assert cached._flush_docs([record(Doc("bad"), "bad"), record(Doc("good"), "good")]) is None
    assert provider.ids() == ["good"]
    assert messages(caplog, logging.ERROR) == [
        "_flush_docs: doc_id='bad' can never be written (TypeError: this one is bad); dropped"]


def test_a_passing_failure_is_retried_one_by_one_then_written(cached, provider, Doc, caplog):
    provider.fail = [ConnectionError("remote down")]
    with caplog.at_level(logging.INFO, logger=MODULE):
        retry = cached._flush_docs([record(Doc("a"), "a"), record(Doc("b"), "b")])
    assert [r[2] for r in retry] == ["a", "b"] and provider.ids() == []
    assert [cached._attempts[r[5]] for r in retry] == [1, 1]  # one failed attempt each, sent alone next time
    assert any(m.startswith("_flush_docs: remote add_documents failed for 2 docs (allow_update=True, kwargs_keys=[])")
               for m in messages(caplog, logging.ERROR))
    assert cached._flush_docs(retry) is None
    assert provider.ids() == ["a", "b"] and provider.adds[1:] == [(["a"], True, {}), (["b"], True, {})]
    assert cached._attempts == {}


def test_attempts_are_bounded_and_what_is_given_up_is_logged_with_its_id(cached, provider, Doc, caplog,
                                                                         monkeypatch):
    monkeypatch.setattr(CVP, "_MAX_TRIES", 3)
    provider.fail = [ConnectionError("down")] * 10
    batch = [record(Doc("a"), "a"), record(Doc("b"), "b")]
    calls = 0
    with caplog.at_level(logging.ERROR, logger=MODULE):
        while batch:
            batch = cached._flush_docs(batch) or []
            calls += 1
            assert calls < 20
    lost = [m for m in messages(caplog, logging.ERROR) if "lost after" in m]
    assert lost == ["_flush_docs: doc_id='a' lost after 3 failed attempts: ConnectionError: down",
                    "_flush_docs: doc_id='b' lost after 3 failed attempts: ConnectionError: down"]
    assert provider.ids() == []


def test_while_the_remote_is_down_the_rest_of_a_batch_waits_without_using_up_attempts(cached, provider, Doc):
    provider.fail = [ConnectionError("down"), ConnectionError("still down")]
    retry = cached._flush_docs([record(Doc("a"), "a"), record(Doc("b"), "b", org_id="o9")])
    attempts = lambda: [(r[2], cached._attempts.get(r[5], 0)) for r in retry]  # noqa: E731
    assert attempts() == [("a", 1), ("b", 0)]
    retry = cached._flush_docs(retry)
    assert attempts() == [("a", 2), ("b", 0)]
    assert len(provider.adds) == 2  # b was not tried while the remote was down
    assert cached._flush_docs(retry) is None
    assert provider.ids() == ["a"] and provider.ids("o9") == ["b"]


def test_queued_writes_reach_the_provider_through_the_thread(cached, provider, Doc, settle, caplog):
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        ids = cached.add_documents([Doc(f"doc {i}", org_id="o1") for i in range(5)], org_id="o1",
                                   allow_update=False)
    settle(cached)
    assert provider.ids("o1") == sorted(ids)
    assert any(m.startswith("add_documents: staged doc_id=") and "scope=('o1', '', '')" in m
               for m in messages(caplog))


def test_a_flush_that_fails_for_a_while_still_lands(cached, provider, Doc, settle):
    provider.fail = [ConnectionError("blip"), ConnectionError("blip")]
    cached.add_documents([Doc("a"), Doc("b")], ids=["a", "b"])
    settle(cached)
    assert provider.ids() == ["a", "b"]


# ---------------------------------------------------------------------------
# Deletes of queued writes (tombstones)


def test_a_delete_of_a_queued_write_keeps_it_from_being_written(cached, provider, Doc, settle):
    provider.gate = threading.Event()
    cached.add_documents([Doc("first")], ids=["first"])
    assert provider.entered.wait(5)  # the thread is inside a flush; what follows waits in its queue
    cached.add_documents([Doc("doomed"), Doc("kept")], ids=["doomed", "kept"])
    cached.delete(ids=["doomed"])
    provider.gate.set()
    settle(cached)
    assert provider.ids() == ["first", "kept"]
    assert all("doomed" not in ids for ids, _, _ in provider.adds)
    assert cached._tombstones == {} and cached._inflight == {}


def test_a_delete_while_the_write_is_under_way_removes_it_again(cached, provider, Doc, settle, caplog):
    provider.gate = threading.Event()
    cached.add_documents([Doc("racing", org_id="o1")], ids=["r"], org_id="o1")
    assert provider.entered.wait(5)
    cached.delete(ids=["r"], org_id="o1")  # reaches the store before the write does
    with caplog.at_level(logging.INFO, logger=MODULE):
        provider.gate.set()
        settle(cached)
    assert provider.ids("o1") == []
    assert ((), {"ids": ["r"], "org_id": "o1"}) in provider.deletes
    assert "_flush_docs: removed 1 ids deleted while their write was under way: ['r']" in messages(caplog)


def test_writing_an_id_again_after_its_delete_is_not_blocked(cached, provider, Doc, settle):
    provider.gate = threading.Event()
    cached.add_documents([Doc("first")], ids=["first"])
    assert provider.entered.wait(5)
    cached.add_documents([Doc("old text")], ids=["x"], allow_update=False)
    cached.delete(ids=["x"])
    cached.add_documents([Doc("new text")], ids=["x"], allow_update=False)
    provider.gate.set()
    settle(cached)
    assert provider.texts() == ["first", "new text"]


@pytest.mark.parametrize("under_way", [False, True], ids=["queued", "under way"])
def test_a_scoped_delete_leaves_another_tenants_write_of_the_same_id(cached, provider, Doc, settle, under_way):
    """Organisation A's delete of an id neither cancels B's queued write of it nor, once B's
    write is under way, removes B's stored document; A's own write of it is deleted."""
    provider.gate = threading.Event()
    if under_way:
        cached.add_documents([Doc("b's", org_id="ob")], ids=["x"], org_id="ob")
        assert provider.entered.wait(5)
        cached.add_documents([Doc("a's", org_id="oa")], ids=["x"], org_id="oa")
    else:
        cached.add_documents([Doc("first")], ids=["first"])
        assert provider.entered.wait(5)
        cached.add_documents([Doc("a's", org_id="oa")], ids=["x"], org_id="oa")
        cached.add_documents([Doc("b's", org_id="ob")], ids=["x"], org_id="ob")
    cached.delete(ids=["x"], org_id="oa")
    assert [e.doc.page_content for e in cached._local if e.id == "x"] == ["b's"]
    provider.gate.set()
    settle(cached)
    assert provider.texts("ob") == ["b's"] and provider.ids("oa") == []
    assert cached._outbox_count() == 0


def test_two_wrappers_sharing_a_cache_folder_keep_to_their_own_outbox_rows(wrap, provider, Doc):
    """Two providers, one cache folder: each wrapper's rows name its provider, so neither
    removes nor replays the other's (their write numbers are the same)."""
    first, second = provider, type(provider)(provider.embeddings)
    for p in (first, second):
        p.gate = threading.Event()
    w1, w2 = wrap(first), wrap(second)
    assert w1._outbox_provider != w2._outbox_provider
    w1.add_documents([Doc("one of the first")], ids=["a"])
    w2.add_documents([Doc("one of the second")], ids=["b"])
    assert first.entered.wait(5) and second.entered.wait(5)
    first.gate.set()
    w1._flusher.close(timeout=10)  # the first's flush is done: its row went, the second's stays
    assert w1._outbox_rows() == [] and [row[2] for row in w2._outbox_rows()] == ["b"]
    assert w1._outbox_path != w2._outbox_path
    second.gate.set()
    w2._flusher.close(timeout=10)
    assert first.ids() == ["a"] and second.ids() == ["b"]
    # Made again over the same provider, a wrapper takes its name (and so its rows) back.
    CVP._INSTANCES.clear()
    assert wrap(second)._outbox_provider == w2._outbox_provider


def test_records_that_cannot_be_read_are_dropped_and_the_rest_written(cached, provider, Doc, caplog):
    with caplog.at_level(logging.ERROR, logger=MODULE):
        assert cached._flush_docs([("add", Doc("short")), ("add", Doc("list id"), ["x"], True, {}),
                                   record(Doc("fine"), "ok")]) is None
    assert provider.ids() == ["ok"]
    errors = messages(caplog, logging.ERROR)
    assert len(errors) == 2
    assert all(e.startswith("_flush_docs: dropped a write record that cannot be read") for e in errors)
