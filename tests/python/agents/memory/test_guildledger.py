"""Organisation memory: construction rules and folders, the organisation and system user on
every item and fact, the organisation's store on every write, and the scope keywords of
its searches."""
import hashlib
import logging
import re

import pytest

GUILD = "quillmere.agents.memory.guildledger"


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


@pytest.fixture
def OrgMemory(memenv):
    from quillmere.agents.memory.guildledger import OrgMemory

    return OrgMemory


class Spy:
    """Records the calls of a replaced method and answers with `result`."""

    def __init__(self, result=None):
        self.result = [] if result is None else result
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


def test_folder_log_line_and_data_directory(OrgMemory, memenv, caplog, tmp_path):
    caplog.set_level(logging.INFO, logger=GUILD)
    mem = OrgMemory("acme", data_dir="./team//")
    assert (tmp_path / "team/guildledger/acme").is_dir()
    assert [r.getMessage() for r in caplog.records if r.name == GUILD] == [
        "OrgMemory initialized for org=acme (path=team/guildledger/acme)"]
    assert (mem.org_id, mem.hash_prefix, str(mem._root)) == ("acme", "acme", "team/guildledger/acme")
    assert OrgMemory("acme", data_dir="")._root == memenv.data / "guildledger" / "acme"
    memenv.configure(DATA_DIR=None)
    assert str(OrgMemory("acme")._root) == "data/guildledger/acme"


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("",), {}, ValueError, "OrgMemory requires org_id"),
        (("global",), {}, ValueError, "OrgMemory requires org_id"),
        (("None",), {}, ValueError, "OrgMemory requires org_id"),
        ((None,), {}, TypeError, "Argument 'org_id' has incorrect type (expected str, got NoneType)"),
        (("acme", "dir"), {}, TypeError, "positional"),
        (("acme",), {"data_dir": 3}, TypeError, "Argument 'data_dir' has incorrect type"),
    ],
)
def test_construction_refusals(OrgMemory, memenv, args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        OrgMemory(*args, **kwargs)
    assert not (memenv.data / "guildledger").exists()


def test_hostile_ids_stay_below_the_layer_folder(OrgMemory, memenv):
    layer = (memenv.data / "guildledger").resolve()
    ids = ["../x", "/abs", "a/b", "..", ".", "a\\b", "x\0y", "~41", "o" * 300, "plain"]
    roots = {OrgMemory(org)._root.resolve() for org in ids}
    assert len(roots) == len(ids) and all(r.parent == layer for r in roots)
    assert OrgMemory("plain")._root.name == "plain"


def test_items_carry_the_organisation_and_the_system_user(OrgMemory, memenv, monkeypatch):
    mem = OrgMemory("acme")
    md = mem._get_base_metadata()
    assert list(md) == ["created_at", "user_id", "org_id"] and (md["user_id"], md["org_id"]) == ("0", "acme")
    spy = Spy()
    real_add = mem.vs_provider.add_documents

    def recording(*args, **kwargs):
        spy(*args, **kwargs)
        return real_add(*args, **kwargs)

    monkeypatch.setattr(mem.vs_provider, "add_documents", recording)
    doc_id = mem.add_semantic_item("team handbook", metadata={"user_id": "u9", "org_id": "evil",
                                                             "created_at": "x", "topic": "hr"}, org_id="evil")
    assert doc_id == mem._item_id("team handbook")
    (docs,), kwargs = spy.calls[0]
    assert kwargs == {"ids": [doc_id], "allow_update": False, "org_id": "acme"}
    stored = docs[0].metadata
    assert (stored["user_id"], stored["org_id"], stored["topic"]) == ("0", "acme", "hr")
    assert stored["created_at"] != "x"
    memenv.settle()
    assert memenv.stored(doc_id).metadata["org_id"] == "acme"
    assert mem.add_semantic_item("team handbook") == doc_id  # the duplicate is ignored


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda m: m.semantic_search("q"), {"k": 8, "caller_role_level": 10}),
        (lambda m: m.semantic_search("q", 3.9), {"k": 3, "caller_role_level": 10}),
        (lambda m: m.semantic_search("q", k=2, caller_role_level=1.5), {"k": 2, "caller_role_level": 1}),
        (lambda m: m.summary(), {"k": 5, "caller_role_level": 10}),
    ],
)
def test_search_scope_keywords(OrgMemory, memenv, monkeypatch, call, expected):
    mem = OrgMemory("acme")
    spy = Spy()
    monkeypatch.setattr(mem.vs_provider, "similarity_search", spy)
    call(mem)
    (query,), kwargs = spy.calls[0]
    assert kwargs == {"filter": None, "org_id": "acme", "user_id": "0", **expected}
    assert type(kwargs["k"]) is int and type(kwargs["caller_role_level"]) is int


@pytest.mark.parametrize(
    "call, fragment",
    [
        (lambda m: m.semantic_search("q", filter={}), "unexpected keyword"),
        (lambda m: m.semantic_search("q", 8, 1), "positional"),
        (lambda m: m.semantic_search("q", k="8"), "Argument 'k' has incorrect type"),
        (lambda m: m.fact_search("q", user_id="u"), "unexpected keyword"),
        (lambda m: m.fact_search(None), "Argument 'query' has incorrect type"),
    ],
)
def test_search_argument_errors(OrgMemory, memenv, call, fragment):
    with pytest.raises(TypeError, match=fragment):
        call(OrgMemory("acme"))


def test_role_level_bounds_the_search(OrgMemory, memenv):
    mem = OrgMemory("acme")
    mem.add_semantic_item("quarterly figures public", metadata={"role_level": 0})
    mem.add_semantic_item("quarterly figures board", metadata={"role_level": 5})
    assert mem.semantic_search("quarterly figures", caller_role_level=1) == ["quarterly figures public"]
    memenv.settle()
    assert sorted(mem.semantic_search("quarterly figures")) == ["quarterly figures board",
                                                               "quarterly figures public"]
    assert mem.semantic_search("quarterly figures", caller_role_level=0) == ["quarterly figures public"]


def test_facts_of_the_organisation(OrgMemory, memenv, monkeypatch):
    mem = OrgMemory("acme")
    mem.upsert_fact("acme", "uses", "green tea")
    OrgMemory("globex").upsert_fact("globex", "uses", "black tea")
    memenv.settle()
    from quillmere.kgraph.providers.duckdb_sqlite.factweb import DuckSqliteGraph

    graph = DuckSqliteGraph._instance
    with graph._conn_lock:
        rows = graph.conn.execute("SELECT subject, user_id, org_id, metadata FROM facts ORDER BY subject").fetchall()
    assert [r[:3] for r in rows] == [("acme", "0", "acme"), ("globex", "0", "globex")]
    assert '"created_at"' in rows[0][3]
    assert [h["subject"] for h in OrgMemory("acme").fact_search("tea")] == ["acme"]
    assert [h["subject"] for h in OrgMemory("globex").fact_search("tea", 1)] == ["globex"]
    spy = Spy()
    monkeypatch.setattr(mem._kg, "search", spy)
    mem.fact_search("q")
    mem.summary()
    assert spy.calls == [(("q",), {"k": 10, "user_id": "0", "org_id": "acme"}),
                         (("*",), {"k": 5, "user_id": "0", "org_id": "acme"})]
