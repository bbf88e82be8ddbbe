"""Memory tools over the real layers (FAISS provider in a temporary folder, caching wrappers,
DuckDB, embeddings from the OpenAI fake): saves that land, searches in order with the global
shortfall and the cut to k, deletes that count only what they hand to the store, and thread
deletes that let the same text be saved again."""
import logging

import pytest

LOG = "quillmere.agents.tools.recallkit"


def cfg(**configurable):
    return {"configurable": configurable}


ALICE = cfg(user_id="alice", thread_id="t1", org_id="acme")


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOG and (level is None or r.levelname == level)]


def saved(rk, tool, texts, config=None):
    for text in texts:
        t = getattr(rk, tool)
        t.invoke({"text": text}, config=config) if config is not None else t.invoke({"text": text})
    rk.flush_memory_saves()


# ---------------------------------------------------------------------------- saves and searches


@pytest.mark.parametrize(
    "save, search, config",
    [
        ("save_chatledger", "search_chatledger", ALICE),
        ("save_patronledger", "search_patronledger", ALICE),
        ("save_guildledger", "search_guildledger", ALICE),
        ("save_commonledger", "search_commonledger", None),
    ],
)
def test_a_save_is_found_by_its_search(rk, memenv, save, search, config):
    assert rk.flush_memory_saves() is None
    saved(rk, save, ["the quarterly report is due friday", "lunch is at noon"], config)
    assert rk._PENDING == set()
    kwargs = {"config": config} if config is not None else {}
    hits = getattr(rk, search).invoke({"query": "quarterly report due", "k": 1}, **kwargs)
    assert hits == ["the quarterly report is due friday"]
    assert getattr(rk, search).invoke({"query": "quarterly report due", "k": 0}, **kwargs) == []


def test_saving_the_same_text_twice_keeps_one_item(rk, memenv, caplog):
    caplog.set_level(logging.WARNING, logger=LOG)
    saved(rk, "save_patronledger", ["same words", "same words"], ALICE)
    saved(rk, "save_chatledger", ["same words", "same words"], ALICE)
    assert rk.search_patronledger.invoke({"query": "same words", "k": 10}, config=ALICE).count("same words") == 1
    assert rk.search_chatledger.invoke({"query": "same words", "k": 10}, config=ALICE) == ["same words"]
    assert lines(caplog) == []


def test_user_search_fills_the_shortfall_from_global_memory(rk, memenv, caplog):
    from quillmere.agents.memory.commonledger import GlobalMemory
    from quillmere.agents.memory.patronledger import UserMemory

    mem = UserMemory("alice", org_id="acme")
    for t in ("apple pie recipe", "apple tart recipe", "apple cake recipe"):
        mem.add_semantic_item(t)
    for t in ("apple orchard facts", "apple varieties list", "apple harvest season"):
        GlobalMemory().add_document(t)
    caplog.set_level(logging.INFO, logger=LOG)
    hits = rk.search_patronledger.invoke({"query": "apple recipe", "k": 5}, config=ALICE)
    assert sorted(hits[:3]) == ["apple cake recipe", "apple pie recipe", "apple tart recipe"]
    assert len(hits) == 5 and set(hits[3:]) <= {"apple orchard facts", "apple varieties list", "apple harvest season"}
    assert lines(caplog) == ["Searching user memory for user alice, org acme: apple recipe... -> 3 local hits",
                             "Found 2 global hits"]
    caplog.clear()
    assert len(rk.search_patronledger.invoke({"query": "apple recipe", "k": 2}, config=ALICE)) == 2
    assert lines(caplog) == ["Searching user memory for user alice, org acme: apple recipe... -> 2 local hits"]


def test_user_search_without_identity(rk, memenv, caplog):
    from quillmere.agents.memory.commonledger import GlobalMemory

    GlobalMemory().add_document("shared handbook")
    caplog.set_level(logging.INFO, logger=LOG)
    no_user = cfg(org_id="acme", api_key="sk-secret")
    assert rk.search_patronledger.invoke({"query": "handbook"}, config=no_user) == []
    assert len(lines(caplog)) == 1 and lines(caplog, "ERROR")[0].startswith("No user_id found in config: {")
    assert "sk-secret" not in lines(caplog)[0] and "'api_key': '***'" in lines(caplog)[0]
    caplog.clear()
    # No organisation anywhere: the user layer cannot be built; global memory still answers.
    assert rk.search_patronledger.invoke({"query": "handbook"}, config=cfg(user_id="bob")) == ["shared handbook"]
    assert lines(caplog) == [
        "user semantic_search error: UserMemory initialization requires org_id (either parameter or config ORG_ID)",
        "Searching user memory for user bob, org : handbook... -> 0 local hits", "Found 1 global hits"]


def test_org_search_puts_its_hits_first_and_keeps_to_the_callers_role(rk, memenv, caplog):
    from quillmere.agents.memory.commonledger import GlobalMemory
    from quillmere.agents.memory.guildledger import OrgMemory

    org = OrgMemory("acme")
    org.add_semantic_item("travel policy basics")
    org.add_semantic_item("travel policy for executives", metadata={"role_level": 5})
    GlobalMemory().add_document("travel policy basics")
    caplog.set_level(logging.INFO, logger=LOG)
    staff = rk.search_guildledger.invoke({"query": "travel policy", "k": 3}, config=cfg(org_id="acme"))
    assert staff == ["travel policy basics", "travel policy basics"]  # no de-duplication across layers
    assert lines(caplog) == ["Found 1 organisation hits", "Found 1 global hits"]
    boss = rk.search_guildledger.invoke({"query": "travel policy", "k": 2}, config=cfg(org_id="acme", role_level="5"))
    assert sorted(boss) == ["travel policy basics", "travel policy for executives"]
    assert rk.search_guildledger.invoke({"query": "travel"}, config=cfg(user_id="u")) == []


def test_thread_search_sees_saves_made_after_its_first_search(rk, memenv):
    assert rk.search_chatledger.invoke({"query": "anything"}, config=ALICE) == []
    saved(rk, "save_chatledger", ["first note about llamas"], ALICE)
    assert rk.search_chatledger.invoke({"query": "llamas"}, config=ALICE) == ["first note about llamas"]
    saved(rk, "save_chatledger", ["second note about alpacas"], ALICE)
    assert "second note about alpacas" in rk.search_chatledger.invoke({"query": "alpacas"}, config=ALICE)


def test_layer_objects_are_cached_per_identity(rk, memenv):
    memenv.configure(ORG_ID=7)
    a = rk._user_mem(cfg(user_id="u"))
    assert rk._user_mem(cfg(user_id="u")) is a and a.org_id == "7"
    assert rk._user_mem(cfg(user_id="u", org_id="other")) is not a
    assert set(rk._USER_MEM_CACHE) == {("u", "7"), ("u", "other")}
    t = rk._thread_mem(None)
    assert (t.user_id, t.thread_id, t.org_id) == ("", "default", "7") and rk._thread_mem({}) is t
    assert rk._org_mem(cfg(org_id="o")) is rk._org_mem(cfg(org_id="o"))
    assert set(rk._ORG_MEM_CACHE) == {"o"}


def test_racing_first_lookups_build_one_object(rk, memenv):
    import threading

    barrier, got = threading.Barrier(8), []

    def look_up(accessor):
        barrier.wait()
        got.append(accessor(ALICE))

    for accessor in (rk._user_mem, rk._thread_mem, rk._org_mem):
        got.clear()
        threads = [threading.Thread(target=look_up, args=(accessor,)) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(got) == 8 and len({id(o) for o in got}) == 1


def test_a_layer_that_cannot_be_built_is_not_cached(rk, memenv):
    with pytest.raises(ValueError, match="ThreadMemory requires org_id"):
        rk.search_chatledger.invoke({"query": "q"}, config=cfg(user_id="u"))
    assert rk._THREAD_MEM_CACHE == {}
    memenv.configure(ORG_ID="acme")
    assert rk.search_chatledger.invoke({"query": "q"}, config=cfg(user_id="u")) == []
    assert list(rk._THREAD_MEM_CACHE) == [("u", "default", "acme")]


# ---------------------------------------------------------------------------- deletes


def test_thread_delete_removes_index_entries_and_rows_so_a_text_can_come_back(rk, memenv, caplog):
    caplog.set_level(logging.INFO, logger=LOG)
    assert rk.delete_chatledger.invoke({"query": "nothing here"}, config=ALICE) == "deleted 0 docs"
    layer = rk._thread_mem(ALICE)
    assert not layer._index_path.exists()  # nothing written for an empty thread
    saved(rk, "save_chatledger", ["buy milk", "buy eggs", "call the plumber", "water the plants"], ALICE)
    assert rk.delete_chatledger.invoke({"query": "buy milk eggs", "k": 2}, config=ALICE) == "deleted 2 docs"
    left = rk.search_chatledger.invoke({"query": "buy milk eggs", "k": 10}, config=ALICE)
    assert sorted(left) == ["call the plumber", "water the plants"]
    from quillmere.utils.poolkeeper import DuckDBConnectionFactory

    with DuckDBConnectionFactory.locked(str(layer._db_path)) as conn:
        assert sorted(r[0] for r in conn.execute("SELECT text FROM turns").fetchall()) == left
    saved(rk, "save_chatledger", ["buy milk"], ALICE)
    assert "buy milk" in rk.search_chatledger.invoke({"query": "buy milk", "k": 3}, config=ALICE)
    assert lines(caplog, "INFO")[0] == "Deleting thread memory for user alice, thread t1, org acme: nothing here..."


def spy_delete(memenv, monkeypatch):
    """Records the ids the caching wrapper's delete is handed."""
    from quillmere.cache.stashtier import CachingVectorProvider

    calls = []
    real = CachingVectorProvider.delete

    def recording(self, *args, **kwargs):
        calls.append(kwargs)
        return real(self, *args, **kwargs)

    monkeypatch.setattr(CachingVectorProvider, "delete", recording)
    return calls


def test_user_delete_counts_what_it_hands_to_the_store_and_stays_with_the_caller(rk, memenv, monkeypatch, caplog):
    from quillmere.agents.memory.guildledger import OrgMemory
    from quillmere.agents.memory.patronledger import UserMemory

    alice, bob = UserMemory("alice", org_id="acme"), UserMemory("bob", org_id="acme")
    for n in range(6):
        alice.add_semantic_item(f"meeting note {n}")
        bob.add_semantic_item(f"meeting note {n} bob")
    alice.add_semantic_item("meeting note secret", role_level=4)
    OrgMemory("acme").add_semantic_item("meeting note shared")
    calls = spy_delete(memenv, monkeypatch)
    caplog.set_level(logging.INFO, logger=LOG)
    assert rk.delete_patronledger.invoke({"query": "meeting note", "k": 5}, config=ALICE) == "deleted 5 docs"
    assert lines(caplog) == ["Found 5 documents", "Deleted 5 documents"]
    ids = calls[0]["ids"]
    assert len(ids) == len(set(ids)) == 5 and calls[0]["org_id"] == "acme"
    assert set(ids) <= {alice._item_id(f"meeting note {n}") for n in range(6)}
    memenv.settle()
    # Everything but the five is still there: bob's, the shared one, alice's sixth and her level-4 item.
    assert rk.delete_patronledger.invoke({"query": "meeting note", "k": 50}, config=ALICE) == "deleted 1 docs"
    assert rk.delete_patronledger.invoke({"query": "meeting note", "k": 50},
                                         config=cfg(user_id="alice", org_id="acme", role_level="4")) == "deleted 1 docs"
    assert len(rk.search_patronledger.invoke({"query": "meeting note bob", "k": 6},
                                             config=cfg(user_id="bob", org_id="acme"))) == 6
    assert rk.search_guildledger.invoke({"query": "meeting note shared", "k": 1}, config=ALICE) == ["meeting note shared"]
    assert rk.delete_patronledger.invoke({"query": "x"}, config=cfg(user_id="", org_id="acme")) == "user_id missing"
    assert rk.delete_patronledger.invoke({"query": "x", "k": 0}, config=ALICE) == "deleted 0 docs"


def test_org_delete_removes_only_shared_items_up_to_the_callers_role(rk, memenv):
    from quillmere.agents.memory.guildledger import OrgMemory
    from quillmere.agents.memory.patronledger import UserMemory

    org = OrgMemory("acme")
    org.add_semantic_item("holiday calendar")
    org.add_semantic_item("holiday calendar for managers", metadata={"role_level": 3})
    UserMemory("alice", org_id="acme").add_semantic_item("holiday calendar of alice")
    OrgMemory("other").add_semantic_item("holiday calendar of other")
    assert rk.delete_guildledger.invoke({"query": "holiday calendar"}, config=cfg(user_id="alice")) == "org_id missing"
    assert rk.delete_guildledger.invoke({"query": "holiday calendar", "k": 10}, config=ALICE) == "deleted 1 docs"
    memenv.settle()
    assert rk.delete_guildledger.invoke({"query": "holiday calendar", "k": 10},
                                        config=cfg(org_id="acme", role_level="3")) == "deleted 1 docs"
    memenv.settle()
    assert rk.search_patronledger.invoke({"query": "holiday calendar of alice", "k": 1}, config=ALICE) == [
        "holiday calendar of alice"]
    assert rk.search_guildledger.invoke({"query": "holiday calendar", "k": 1}, config=cfg(org_id="other")) == [
        "holiday calendar of other"]


def test_global_delete_removes_only_items_without_an_organisation(rk, memenv):
    from quillmere.agents.memory.commonledger import GlobalMemory
    from quillmere.agents.memory.guildledger import OrgMemory

    GlobalMemory().add_document("release notes one")
    GlobalMemory().add_document("release notes two")
    OrgMemory("acme").add_semantic_item("release notes acme")
    assert rk.delete_commonledger.invoke({"query": "release notes", "k": 10}) == "deleted 2 docs"
    memenv.settle()
    assert rk.search_commonledger.invoke({"query": "release notes"}) == []
    assert rk.search_guildledger.invoke({"query": "release notes acme", "k": 1}, config=ALICE) == ["release notes acme"]


class FakeWrapper:
    def __init__(self, hits):
        self.hits, self.deleted = hits, []

    def similarity_search(self, query, k=5, **kwargs):
        return self.hits

    def delete(self, *args, **kwargs):
        self.deleted.append(kwargs["ids"])


def test_hit_ids_come_from_the_hit_or_its_stored_id_never_from_caller_metadata(rk, monkeypatch):
    from langchain_core.documents import Document

    hits = [
        Document("a", id="id-a"),
        Document("b", metadata={"__doc_id__": "id-b"}),  # as Chroma returns hits
        Document("c", metadata={"id": "someone-elses"}),  # no stored id: left out, not counted
        Document("a again", id="id-a"),  # sent once
        Document("d", id="id-d", metadata={"id": "x", "__doc_id__": "y"}),
        Document("e", id="id-e", metadata={"org_id": "acme"}),  # a tenant's item: never a global one
        Document("f", id="id-f"),
    ]
    wrapper = FakeWrapper(hits)

    class Global:
        vs_provider = wrapper

    monkeypatch.setattr(rk, "GlobalMemory", Global)
    assert rk.delete_commonledger.invoke({"query": "q", "k": 3}) == "deleted 3 docs"
    assert rk.delete_commonledger.invoke({"query": "q", "k": 9}) == "deleted 4 docs"
    assert wrapper.deleted == [["id-a", "id-b", "id-d"], ["id-a", "id-b", "id-d", "id-f"]]


def test_chroma_hits_found_only_in_the_store_are_deleted_by_their_stored_id(rk, chroma_store, monkeypatch):
    """Chroma's hits carry the stored id only as "__doc_id__": a snippet saved by an earlier
    process (nothing staged in this one) is still deleted."""
    from quillmere.agents.memory.patronledger import UserMemory
    from quillmere.cache.stashtier import CachingVectorProvider

    mem = UserMemory("alice", org_id="acme")
    keep, drop = mem.add_semantic_item("garden plan for spring"), mem.add_semantic_item("old parking permit")
    chroma_store.settle()
    monkeypatch.setattr(CachingVectorProvider, "_INSTANCES", {})  # as in the next process
    raw = chroma_store.provider().similarity_search("parking permit", k=5, org_id="acme")
    assert [d.metadata["__doc_id__"] for d in raw] == [drop] and raw[0].id is None
    assert rk.delete_patronledger.invoke({"query": "parking permit", "k": 5}, config=ALICE) == "deleted 1 docs"
    assert rk.delete_patronledger.invoke({"query": "parking permit", "k": 5}, config=ALICE) == "deleted 0 docs"
    collection = chroma_store.provider().get_store(org_id="acme")._collection
    assert collection.get(ids=[drop])["ids"] == [] and collection.get(ids=[keep])["ids"] == [keep]


def test_configured_organisation_serves_thread_and_user_tools_only(rk, memenv):
    from quillmere.agents.memory.guildledger import OrgMemory

    memenv.configure(ORG_ID="acme")
    OrgMemory("acme").add_semantic_item("tea kitchen rota")
    no_org = cfg(user_id="alice", thread_id="t9")
    saved(rk, "save_patronledger", ["tea preference green"], no_org)
    saved(rk, "save_chatledger", ["tea in the thread"], no_org)
    assert rk.search_patronledger.invoke({"query": "tea preference green", "k": 1}, config=no_org) == [
        "tea preference green"]
    assert rk.search_patronledger.invoke({"query": "tea preference green", "k": 1}, config=ALICE) == [
        "tea preference green"]  # the same organisation named in the run configuration
    assert rk.search_chatledger.invoke({"query": "tea"}, config=no_org) == ["tea in the thread"]
    assert rk.search_guildledger.invoke({"query": "tea kitchen rota"}, config=no_org) == []
    assert rk.delete_guildledger.invoke({"query": "tea kitchen rota"}, config=no_org) == "org_id missing"
    assert rk.save_guildledger.invoke({"text": "x"}, config=no_org) == "org_id missing in config"
    assert rk.delete_patronledger.invoke({"query": "tea preference green", "k": 1}, config=no_org) == "deleted 1 docs"
    assert rk.delete_chatledger.invoke({"query": "tea", "k": 1}, config=no_org) == "deleted 1 docs"
    assert rk.search_guildledger.invoke({"query": "tea kitchen rota", "k": 1}, config=ALICE) == ["tea kitchen rota"]


@pytest.mark.parametrize("query", ["miso", "Miso", "MISO"])
def test_chroma_finds_a_saved_name_whatever_the_case_of_the_query(rk, chroma_store, monkeypatch, query):
    """The Chroma provider's keyword search answers the layers (nothing staged in this process)
    and finds a capitalised name by any spelling of its case."""
    from quillmere.agents.memory.commonledger import GlobalMemory
    from quillmere.agents.memory.guildledger import OrgMemory
    from quillmere.agents.memory.manager import MemoryManager
    from quillmere.agents.memory.patronledger import UserMemory
    from quillmere.cache.stashtier import CachingVectorProvider

    mine, ours, everyone = "My cat is called Miso", "The office cat is called Miso", "Miso is a fermented paste"
    saved(rk, "save_patronledger", [mine, "my dog is called rex"], ALICE)
    saved(rk, "save_guildledger", [ours], ALICE)
    saved(rk, "save_commonledger", [everyone])
    chroma_store.settle()
    monkeypatch.setattr(CachingVectorProvider, "_INSTANCES", {})  # as in the next process
    for name in ("_USER_MEM_CACHE", "_THREAD_MEM_CACHE", "_ORG_MEM_CACHE"):
        monkeypatch.setattr(rk, name, {})

    assert rk.search_patronledger.invoke({"query": query, "k": 5}, config=ALICE) == [mine, everyone]
    assert rk.search_guildledger.invoke({"query": query, "k": 5}, config=ALICE) == [ours, everyone]
    assert rk.search_commonledger.invoke({"query": query, "k": 5}) == [everyone]
    assert UserMemory("alice", org_id="acme").semantic_search(query) == [mine]
    assert OrgMemory("acme").semantic_search(query) == [ours]
    assert GlobalMemory().search(query) == [everyone]
    found = MemoryManager("alice", org_id="acme", thread_id="t1").search(query, scopes=["user", "org", "global"])
    assert (found["user"], found["org"], found["global"]) == ([mine], [ours], [everyone])
