"""Global memory: one object per process (racing first constructions included, a failed
initialisation retried), its folder, items without an organisation or user, its unscoped
search and its facts with empty ids."""
import hashlib
import logging
import re
import threading

import pytest

COMMON = "quillmere.agents.memory.commonledger"


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


@pytest.fixture
def GlobalMemory(memenv):
    from quillmere.agents.memory.commonledger import GlobalMemory

    return GlobalMemory


def info_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == COMMON]


def test_one_object_initialised_once(GlobalMemory, memenv, caplog):
    caplog.set_level(logging.INFO, logger=COMMON)
    first = GlobalMemory()
    assert GlobalMemory(data_dir="elsewhere") is first and GlobalMemory._instance is first
    assert info_lines(caplog) == [f"GlobalMemory initialised at {memenv.data / 'commonledger'}"]
    assert first._root == memenv.data / "commonledger" and first.hash_prefix is None
    assert not (memenv.tmp / "elsewhere").exists()
    assert GlobalMemory.__doc__ == "Singleton-like global memory combining VectorStore + KGraph."


@pytest.mark.parametrize(
    "configured, data_dir, folder",
    [
        (None, None, "data/commonledger"),  # the default, relative to the working directory
        ("", None, "commonledger"),
        ("conf", "", "conf/commonledger"),  # an empty argument counts as none
        ("conf", "./given/", "given/commonledger"),
    ],
)
def test_folder(GlobalMemory, memenv, caplog, configured, data_dir, folder):
    caplog.set_level(logging.INFO, logger=COMMON)
    memenv.configure(DATA_DIR=configured, FAISS__INDEX_PATH=str(memenv.index))
    mem = GlobalMemory(data_dir=data_dir)
    assert str(mem._root) == folder and (memenv.tmp / folder).is_dir()
    assert info_lines(caplog) == [f"GlobalMemory initialised at {folder}"]


def test_argument_errors_also_after_initialisation(GlobalMemory, memenv):
    for _ in range(2):
        with pytest.raises(TypeError, match=re.escape("Argument 'data_dir' has incorrect type")):
            GlobalMemory(data_dir=memenv.tmp)
        assert GlobalMemory._instance is not None
        GlobalMemory()
    with pytest.raises(TypeError, match="unexpected keyword"):
        GlobalMemory(org_id="acme")


def test_a_failed_first_initialisation_is_retried(GlobalMemory, memenv, caplog):
    caplog.set_level(logging.INFO, logger=COMMON)
    memenv.configure(VECTORSTORE_PROVIDER="nowhere")
    with pytest.raises(ValueError, match="Unknown vector store provider"):
        GlobalMemory(data_dir="first")
    created = GlobalMemory._instance
    assert created is not None and not getattr(created, "_initialized", False)
    assert info_lines(caplog) == []
    memenv.configure(VECTORSTORE_PROVIDER="faiss")
    again = GlobalMemory(data_dir="second")
    assert again is created and again._initialized is True
    assert str(again._root) == "second/commonledger"


def test_racing_first_constructions_get_one_object_initialised_once(GlobalMemory, memenv, caplog, monkeypatch):
    caplog.set_level(logging.INFO, logger=COMMON)
    from quillmere.agents.memory.rootledger import BaseMemory

    inits = []
    real_init = BaseMemory.__init__

    def counting(self, *args, **kwargs):
        inits.append(threading.get_ident())
        return real_init(self, *args, **kwargs)

    monkeypatch.setattr(BaseMemory, "__init__", counting)
    barrier = threading.Barrier(8)
    got = []

    def build():
        barrier.wait()
        got.append(GlobalMemory())

    threads = [threading.Thread(target=build) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert len(got) == 8 and all(g is got[0] for g in got)
    assert len(inits) == 1 and len(info_lines(caplog)) == 1


def test_items_are_global_whatever_the_callers_metadata(GlobalMemory, memenv):
    mem = GlobalMemory()
    md = mem._get_base_metadata()
    assert list(md) == ["created_at", "scope"] and md["scope"] == "global"
    doc_id = mem.add_document("holiday policy", metadata={"scope": "org", "org_id": "acme", "user_id": "u1",
                                                          "topic": "hr"})
    assert doc_id == mem._item_id("holiday policy") == mem.add_document("holiday policy")
    assert mem.add_semantic_item("holiday policy", metadata={"x": 1}) == doc_id
    memenv.settle()
    stored = memenv.stored(doc_id).metadata
    assert stored["scope"] == "global" and stored["topic"] == "hr"
    assert "org_id" not in stored and "user_id" not in stored
    assert mem.search("holiday policy") == ["holiday policy"]
    # An organisation's search never sees it.
    from quillmere.agents.memory.guildledger import OrgMemory

    assert OrgMemory("acme").semantic_search("holiday policy") == []


class Spy:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return []


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda m: m.search("q"), {"k": 10, "filter": None}),
        (lambda m: m.search("q", 3.7), {"k": 3, "filter": None}),
        (lambda m: m.summary(), {"k": 5, "filter": None}),
    ],
)
def test_search_passes_no_scope(GlobalMemory, memenv, monkeypatch, call, expected):
    mem = GlobalMemory()
    spy = Spy()
    monkeypatch.setattr(mem.vs_provider, "similarity_search", spy)
    call(mem)
    assert spy.calls[0][1] == expected


@pytest.mark.parametrize(
    "call, fragment",
    [
        (lambda m: m.search("q", None), "Argument 'k' has incorrect type (expected int, got NoneType)"),
        (lambda m: m.search("q", with_score=True), "unexpected keyword"),
        (lambda m: m.fact_search("q", org_id="acme"), "unexpected keyword"),
        (lambda m: m.add_document("t", {"a": 1}, "x"), "positional"),
        (lambda m: m.add_document(b"t"), "Argument 'text' has incorrect type"),
    ],
)
def test_operation_argument_errors(GlobalMemory, memenv, call, fragment):
    with pytest.raises(TypeError, match=re.escape(fragment)):
        call(GlobalMemory())


def test_facts_with_empty_ids(GlobalMemory, memenv, monkeypatch):
    from quillmere.agents.memory.patronledger import UserMemory

    mem = GlobalMemory()
    mem.upsert_fact("policy", "allows", "remote work")
    UserMemory("u1", "acme").upsert_fact("u1", "allows", "remote work")
    memenv.settle()
    assert [h["subject"] for h in mem.fact_search("remote work")] == ["policy"]
    assert [h["subject"] for h in mem.summary()["facts"]] == ["policy"]
    spy = Spy()
    monkeypatch.setattr(mem._kg, "search", spy)
    mem.fact_search("q")
    assert spy.calls == [(("q",), {"k": 10, "user_id": "", "org_id": ""})]
