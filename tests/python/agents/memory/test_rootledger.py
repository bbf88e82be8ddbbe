"""BaseMemory over the real caching wrappers, FAISS provider and DuckDB graph: ids,
write metadata, the template reached through overrides, argument rules, duplicate
handling, searches, summary and where the shared graph keeps its file."""
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import textwrap
import time

import pytest
from langchain_core.documents import Document

from quillmere.agents.memory.rootledger import BaseMemory

LOGGER = "quillmere.agents.memory.rootledger"


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


@pytest.fixture
def make(layer_env):
    def build(prefix=None, cls=BaseMemory, root="root", **kwargs):
        return cls(root_path=layer_env / root, hash_prefix=prefix, **kwargs)

    return build


class Recording(BaseMemory):
    """A layer written in Python: its overrides must take effect inside the base's operations."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def _get_base_metadata(self):
        self.calls.append("base")
        md = super()._get_base_metadata()
        md["scope"] = "test"
        return md

    def _add_to_vectorstore(self, docs, ids, **kwargs):
        self.calls.append(("write", docs, ids, kwargs))
        return super()._add_to_vectorstore(docs, ids, **kwargs)

    def semantic_search(self, query, k=10, filter=None, **kwargs):
        self.calls.append(("search", query, k))
        return ["doc"]

    def fact_search(self, query, k=10, **kwargs):
        self.calls.append(("facts", query, k))
        return ["fact"]


def test_construction(make, layer_env, log):
    mem = make("u1", root="a/b")
    assert (layer_env / "a" / "b").is_dir()
    assert mem._root == layer_env / "a" / "b" and mem.hash_prefix == "u1"
    assert type(mem).__class__.__name__ == "ABCMeta"
    assert type(mem.vs_provider).__name__ == "CachingVectorProvider"
    assert make(None, root="c").vs_provider is mem.vs_provider and make(root="d")._kg is mem._kg
    assert ("DEBUG", f"BaseMemory initialized at {layer_env / 'a' / 'b'} with prefix u1") in log(LOGGER)
    assert ("DEBUG", f"BaseMemory initialized at {layer_env / 'c'} with prefix None") in log(LOGGER)


@pytest.mark.parametrize("prefix, text, content", [
    ("u1", "hello", "u1|hello"),
    (None, "hello", "hello"),
    ("", "hello", "hello"),
    ("u1", " hello", "u1| hello"),
    ("ü", "naïve", "ü|naïve"),
])
def test_det_id(make, prefix, text, content):
    assert make(prefix)._det_id(text) == sha(content)


def item_id(*parts):
    """The id scheme, written out: the owner's parts and the text, each length-prefixed."""
    return sha("quillmere-item/2" + "".join(f"\n{len(p.encode())}:{p}" for p in parts))


@pytest.mark.parametrize("prefix, owner, text, parts", [
    ("u1", None, "hello", ("", "", "u1", "hello")),
    (None, None, "hello", ("", "", "", "hello")),
    ("u1", ("user", "acme", "u1"), "naïve|x", ("user", "acme", "u1", "naïve|x")),
    ("acme", ("org", "acme", "0"), "", ("org", "acme", "0", "")),
    (None, ("global", "", ""), "acme|hello", ("global", "", "", "acme|hello")),
])
def test_item_id_names_owner_and_text(make, prefix, owner, text, parts):
    mem = make(prefix)
    if owner is not None:
        mem._id_owner = owner
    assert mem._item_id(text) == item_id(*parts)
    assert mem._det_id(text) != mem._item_id(text)


def test_write_metadata_and_template_through_a_python_subclass(make):
    mem = make("acme", cls=Recording)
    caller = {"created_at": "1999-01-01", "topic": "x", "scope": "mine", "org_id": "acme"}
    before = datetime.datetime.now(datetime.timezone.utc)
    item = mem.add_semantic_item("hello world", caller, org_id="acme")
    assert item == mem._item_id("hello world")
    assert caller == {"created_at": "1999-01-01", "topic": "x", "scope": "mine", "org_id": "acme"}  # untouched
    assert mem.calls[0] == "base"
    _, docs, ids, kwargs = mem.calls[1]
    assert ids == [item] and kwargs == {"org_id": "acme"}
    doc = docs[0]
    assert (doc.page_content, doc.id) == ("hello world", item)
    assert doc.metadata["topic"] == "x" and doc.metadata["scope"] == "test"  # base keys win
    created = doc.metadata["created_at"]
    assert created.endswith("+00:00") and datetime.datetime.fromisoformat(created) >= before
    # The write went through the real caching provider: a search of this process finds it.
    assert "hello world" in BaseMemory.semantic_search(mem, "hello world", k=3, org_id="acme")


def test_empty_and_absent_metadata_write_the_same(make):
    mem = make(cls=Recording)
    mem.add_semantic_item("a")
    mem.add_semantic_item("b", {})
    writes = [c[1][0].metadata for c in mem.calls if c[0] == "write"]
    # (the caching wrapper adds its own "__doc_id__" to what it is handed)
    assert [sorted(k for k in m if k != "__doc_id__") for m in writes] == [["created_at", "scope"]] * 2


def test_same_text_twice_gives_one_id(make):
    mem = make("u1")
    assert mem.add_semantic_item("twice") == mem.add_semantic_item("twice") == mem._item_id("twice")


class Refusing(BaseMemory):
    error = None

    def _add_to_vectorstore(self, docs, ids, **kwargs):
        raise self.error


@pytest.mark.parametrize("error, duplicate", [
    (ValueError("Tried to add ids that already exist: {'x'}"), True),
    (ValueError("role_level must be an integer"), False),
    (RuntimeError("store down"), False),
])
def test_only_already_exist_counts_as_duplicate(make, log, error, duplicate):
    mem = make("p", cls=Refusing)
    mem.error = error
    item = mem._item_id("t")
    if duplicate:
        assert mem.add_semantic_item("t") == item
        assert log(LOGGER)[-1] == ("DEBUG", f"Refusing semantic item duplicate ignored id={item}")
    else:
        with pytest.raises(type(error)) as raised:
            mem.add_semantic_item("t")
        assert raised.value is error
        record = [r for r in log.caplog.records if r.name == LOGGER][-1]
        assert (record.levelname, record.getMessage()) == ("ERROR", f"Error adding semantic item in Refusing: {error}")
        assert record.exc_info[1] is error


def test_interrupt_passes_unlogged(make, log):
    mem = make(cls=Refusing)
    mem.error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        mem.add_semantic_item("t")
    assert [line for line in log(LOGGER) if line[0] == "ERROR"] == []


@pytest.mark.parametrize("own, message", [
    ("allow_update", "add_documents() got multiple values for keyword argument 'allow_update'"),
    ("ids", "_add_to_vectorstore() got multiple values for argument 'ids'"),
])
def test_store_write_refuses_its_own_keywords(make, own, message):
    mem = make()
    doc = Document(page_content="x", metadata={}, id="i")
    with pytest.raises(TypeError, match=re.escape(message)):
        mem._add_to_vectorstore([doc], ["i"], **{own: True})


@pytest.mark.parametrize("call, name", [
    (lambda m: m.add_semantic_item(1), "text"),
    (lambda m: m.add_semantic_item("t", metadata=[("a", 1)]), "metadata"),
    (lambda m: m.semantic_search(b"q"), "query"),
    (lambda m: m.semantic_search("q", k="5"), "k"),
    (lambda m: m.semantic_search("q", filter=[]), "filter"),
    (lambda m: m._add_to_vectorstore((), []), "docs"),
    (lambda m: m._add_to_vectorstore([], ("i",)), "ids"),
    (lambda m: m.upsert_fact("s", None, "o"), "predicate"),
    (lambda m: m.fact_search(None), "query"),
    (lambda m: m.summary(k=None), "k"),
    (lambda m: m._det_id(None), "text"),
])
def test_argument_types(make, call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call(make())


def test_hash_prefix_must_be_text(layer_env):
    with pytest.raises(TypeError, match="Argument 'hash_prefix' has incorrect type"):
        BaseMemory(layer_env / "r", hash_prefix=7)


def test_semantic_search_passes_its_keywords_and_returns_every_text(make, log, monkeypatch):
    mem = make()
    seen = []

    def search(query, **kwargs):
        seen.append((query, kwargs))
        return [Document(page_content=t) for t in ("a", "b", "a")]

    monkeypatch.setattr(mem.vs_provider, "similarity_search", search)
    assert mem.semantic_search("q", 3.7, org_id="acme") == ["a", "b", "a"]  # neither cut to k nor de-duplicated
    assert seen == [("q", {"k": 3, "filter": None, "org_id": "acme"})]
    assert log(LOGGER)[-1] == ("DEBUG", "BaseMemory search 'q' hits=3")
    monkeypatch.setattr(mem.vs_provider, "similarity_search", lambda q, **kw: [])
    assert mem.semantic_search("none") == []
    assert log(LOGGER)[-1] == ("DEBUG", "BaseMemory search 'none' hits=0")


def test_summary_runs_item_then_fact_search(make):
    mem = make(cls=Recording)
    out = mem.summary()
    assert list(out) == ["docs", "facts"] and out == {"docs": ["doc"], "facts": ["fact"]}
    assert mem.calls == [("search", "*", 5), ("facts", "*", 5)]


class Owned(BaseMemory):
    def _get_base_metadata(self):
        return {**super()._get_base_metadata(), "user_id": "u1", "org_id": "acme"}


def test_facts_through_the_caching_graph(make, log):
    mem = make()
    with pytest.raises(TypeError, match="user_id"):
        mem.fact_search("alice")
    with pytest.raises(TypeError, match="user_id"):
        mem.summary()
    fid = mem.upsert_fact("alice", "likes", "tea")
    with mem._kg._db_lock:  # the wrapper's outbox holds the base metadata it was given
        row = mem._kg._db.execute("SELECT meta FROM outbox ORDER BY id DESC LIMIT 1").fetchone()
    stored = json.loads(row[0])
    assert list(stored) == ["created_at"]
    assert fid == sha("alice|likes|tea|" + json.dumps(stored, sort_keys=True))
    assert ("DEBUG", f"BaseMemory fact upsert id={fid}") in log(LOGGER)

    owned = make(cls=Owned, root="owned")  # a layer whose base metadata names the owner
    owned.upsert_fact("bob", "drinks", "coffee")
    graph = owned._kg.remote
    deadline = time.monotonic() + 10
    while True:
        with graph._conn_lock:
            if graph.conn.execute("SELECT count(*) FROM facts WHERE user_id = 'u1'").fetchone()[0]:
                break
        assert time.monotonic() < deadline, "the fact was never flushed to the graph"
        time.sleep(0.02)
    hits = owned.fact_search("bob drinks coffee", k=3, user_id="u1", org_id="acme")
    assert [(h["subject"], h["predicate"], h["object"]) for h in hits] == [("bob", "drinks", "coffee")]
    assert owned.fact_search("bob drinks coffee", user_id="u2", org_id="acme") == []


def test_graph_file_lies_in_the_first_layers_data_directory(make, layer_env):
    first = make(root="data/commonledger", graph_dir=layer_env / "data")
    assert first._kg.remote.db_path == os.path.join(str(layer_env / "data"), "kgraph.duckdb")
    later = make(root="other/guildledger/acme", graph_dir=layer_env / "other")
    assert later._kg is first._kg  # one graph per process, wherever later layers live


@pytest.mark.parametrize("graph_dir, where", [(None, "root"), ("", ".")])
def test_graph_dir_defaults(make, layer_env, graph_dir, where):
    mem = make(root="root", graph_dir=graph_dir)
    expected = str(layer_env / "root") if where == "root" else "."
    assert mem._kg.remote.db_path == os.path.join(os.path.normpath(expected), "kgraph.duckdb")


PROCESS = textwrap.dedent("""
    import os, sys
    from quillmere.agents.memory.rootledger import BaseMemory

    class Owned(BaseMemory):
        def _get_base_metadata(self):
            return {**super()._get_base_metadata(), "user_id": "u1", "org_id": "acme"}

    step, data = sys.argv[1], sys.argv[2]
    if step == "write":  # the global layer's folder asks first
        Owned(os.path.join(data, "commonledger"), graph_dir=data).upsert_fact("bob", "drinks", "coffee")
    else:  # another layer comes first in the next process
        graph = Owned(os.path.join(data, "guildledger", "acme"), graph_dir=data)._kg.remote
        print("GRAPH", graph.db_path)
        print("FACTS", [(f["subject"], f["object"]) for f in graph.fetch_by_metadata(org_id="acme", filters={})])
""")


def test_facts_outlive_the_process_whichever_layer_comes_first(layer_env):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    data = layer_env / "data"

    def run(step):
        out = subprocess.run([sys.executable, "-c", PROCESS, step, str(data)], cwd=layer_env, env=env,
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        return out.stdout

    run("write")  # the outbox is written through to the graph at exit
    out = run("read")
    assert f"GRAPH {data / 'kgraph.duckdb'}" in out
    assert "FACTS [('bob', 'coffee')]" in out
    assert not (data / "commonledger" / "kgraph.duckdb").exists()
