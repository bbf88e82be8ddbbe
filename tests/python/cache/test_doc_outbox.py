"""The document outbox of the caching vector provider: every acknowledged write is on disk
before the call returns, and the next process writes what the last one did not (after a
SIGKILL, after a normal exit that ran out of time, after a provider that kept failing), in
order, deletes included, without embedding a staged text again."""
import os
import signal
import textwrap

import duckdb
import pytest

from fakes.outbox_world import PRELUDE, holding, make_world, output, run


@pytest.fixture(params=["chroma", "faiss"])
def world(request, tmp_path):
    return make_world(request.param, tmp_path)


def outbox_rows(tmp_path):
    """The rows a process left in the outbox logs of the cache folder, (seq, op, doc_id, has_vector)."""
    from quillmere.cache import stashtier

    rows = []
    for log in sorted((tmp_path / "cache" / "vs").glob("outbox-*.log")):
        rows += stashtier._read_outbox(str(log))
    return rows


def test_items_acknowledged_before_a_sigkill_are_all_written_by_the_next_process(world):
    tmp_path, env = world
    killed = run("""
        from quillmere.agents.memory.guildledger import OrgMemory
        mem = OrgMemory("acme")
        ids = [mem.add_semantic_item(f"acme note {i}") for i in range(200)]
        print("ids", " ".join(ids), flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
    """, env, tmp_path)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    ids = output(killed)["ids"].split()
    assert len(set(ids)) == 200
    left = outbox_rows(tmp_path)
    faiss = (tmp_path / "data" / "faiss_index").exists()
    # Staged vectors are kept where the provider takes them (FAISS); Chroma embeds itself.
    assert left and all(op == "add" and has_vector == faiss for _, op, _, has_vector in left)

    replay = run("""
        from quillmere.agents.memory.guildledger import OrgMemory
        mem = OrgMemory("acme")
        print("left", drain(mem.vs_provider), flush=True)
        print("embedded", sum(n for kind, n in emb.calls if kind == "documents"), flush=True)
        ids = sys.argv[1:] if len(sys.argv) > 1 else os.environ["IDS"].split()
        found = stored(ids, "acme")
        print("found", len(found), flush=True)
        print("texts", sorted(found.values()) == sorted(f"acme note {i}" for i in range(200)), flush=True)
    """, dict(env, IDS=" ".join(ids)), tmp_path)
    assert replay.returncode == 0, replay.stderr
    out = output(replay)
    assert out["left"] == "0"
    assert out["found"] == "200" and out["texts"] == "True"
    if faiss:
        # The staged vectors were taken as they were: the replay embedded no text again.
        assert out["embedded"] == "0"
    assert outbox_rows(tmp_path) == []
    if faiss:
        # Saved before the rows left: a third process loads all 200 from the index folder.
        check = run("""
            store = provider.get_store()
            print("saved", len(set(store.index_to_docstore_id.values()) & set(os.environ["IDS"].split())))
        """, dict(env, IDS=" ".join(ids)), tmp_path)
        assert output(check)["saved"] == "200", check.stderr


def test_deletes_and_later_adds_of_the_same_ids_keep_their_order_across_a_kill(world):
    tmp_path, env = world
    killed = run("""
        from langchain_core.documents import Document
        w = stashtier.CachingVectorProvider(provider)
        def add(i, text):
            w.add_documents([Document(page_content=text, metadata={"org_id": "acme"})], ids=[i], org_id="acme",
                            allow_update=True)
        # Written and saved first, then deleted: the delete reaches the provider at once.
        add("stored", "stored then deleted")
        w._flusher.close(timeout=30)
        w._flusher = stashtier._FlushThread("VSFlush", w._flush_docs, 3600, 64)
        w._flusher._durable = True
        w._flusher.start()
        add("queued", "queued then deleted")   # still queued when deleted
        add("again", "first version")
        add("kept", "kept")
        w.delete(ids=["stored", "queued", "again"], org_id="acme")
        add("again", "second version")         # an add after the delete of its id
        os.kill(os.getpid(), signal.SIGKILL)
    """, env, tmp_path)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    rows = outbox_rows(tmp_path)
    # The adds left: "kept", then "again" (second version); the delete rows of ids whose
    # write was under way stay until the write is done with, before the later add.
    assert [doc_id for _, op, doc_id, _ in rows if op == "add"] == ["kept", "again"]
    assert {doc_id for _, op, doc_id, _ in rows if op == "delete"} <= {"queued", "again"}

    replay = run("""
        w = stashtier.CachingVectorProvider(provider)
        print("left", drain(w), flush=True)
        found = stored(["stored", "queued", "again", "kept"], "acme")
        print("found", sorted(found.items()), flush=True)
    """, env, tmp_path)
    assert replay.returncode == 0, replay.stderr
    out = output(replay)
    assert out["left"] == "0"
    assert out["found"] == str(sorted({"again": "second version", "kept": "kept"}.items()))


def test_a_delete_left_unfinished_is_done_before_a_later_add_of_its_id(world):
    """A process killed while its delete was on the way to the provider: the next process
    deletes first, then writes the add that came after it."""
    tmp_path, env = world
    first = run("""
        from langchain_core.documents import Document
        w = stashtier.CachingVectorProvider(provider)
        w.add_documents([Document(page_content="old", metadata={"org_id": "acme"})], ids=["x"], org_id="acme")
        print("left", drain(w), flush=True)
        provider.delete = lambda *a, **k: os.kill(os.getpid(), signal.SIGKILL)  # dies on the way
        w.delete(ids=["x"], org_id="acme")
    """, env, tmp_path)
    assert first.returncode == -signal.SIGKILL, first.stderr
    assert [row[1:3] for row in outbox_rows(tmp_path)] == [("delete", "x")]

    second = run("""
        from langchain_core.documents import Document
        w = stashtier.CachingVectorProvider(provider)
        w.add_documents([Document(page_content="new", metadata={"org_id": "acme"})], ids=["x"], org_id="acme",
                        allow_update=False)
        print("left", drain(w), flush=True)
        print("found", stored(["x"], "acme"), flush=True)
    """, dict(env, QM_CACHE_FLUSH_S="0.05"), tmp_path)
    assert second.returncode == 0, second.stderr
    assert output(second) == {"left": "0", "found": "{'x': 'new'}"}


def test_a_replayed_delete_never_removes_a_later_add_of_the_user_layer(world):
    """The user layer writes through the same ordered path: its add after a delete left by a
    killed process lands after that delete is replayed, not before it."""
    tmp_path, env = world
    first = run("""
        from quillmere.agents.memory.patronledger import UserMemory
        mem = UserMemory("u1", "acme")
        item = mem.add_semantic_item("a note saved twice")
        print("left", drain(mem.vs_provider), flush=True)
        provider.delete = lambda *a, **k: os.kill(os.getpid(), signal.SIGKILL)  # dies on the way
        mem.vs_provider.delete(ids=[item], org_id="acme", user_id="u1")
    """, env, tmp_path)
    assert first.returncode == -signal.SIGKILL, first.stderr
    assert [row[1] for row in outbox_rows(tmp_path)] == ["delete"]

    second = run("""
        from quillmere.agents.memory.patronledger import UserMemory
        mem = UserMemory("u1", "acme")
        item = mem.add_semantic_item("a note saved twice")
        print("left", drain(mem.vs_provider), flush=True)
        print("found", list(stored([item], "acme").values()), flush=True)
    """, dict(env, QM_CACHE_FLUSH_S="0.05"), tmp_path)
    assert second.returncode == 0, second.stderr
    assert output(second) == {"left": "0", "found": "['a note saved twice']"}


FAILING = """
import logging
logging.basicConfig(level=logging.INFO)
calls = []
real_add = type(provider).add_documents
def add_documents(self, documents, ids=None, allow_update=False, **kwargs):
    calls.append(list(ids or []))
    if os.environ.get("DOWN"):
        raise ConnectionError("provider unreachable")
    return real_add(self, documents, ids=ids, allow_update=allow_update, **kwargs)
type(provider).add_documents = add_documents
"""


def test_rows_of_a_failing_provider_stay_across_a_restart_and_are_written_once_it_recovers(world):
    tmp_path, env = world
    down = run(FAILING + textwrap.dedent("""
        from langchain_core.documents import Document
        w = stashtier.CachingVectorProvider(provider)
        ids = w.add_documents([Document(page_content=f"doc {i}", metadata={"org_id": "acme"}) for i in range(5)],
                              org_id="acme")
        deadline = time.monotonic() + 30
        while not calls and time.monotonic() < deadline:
            time.sleep(0.01)
        print("ids", " ".join(ids), flush=True)
    """), dict(env, DOWN="1", QM_CACHE_FLUSH_S="0.75"), tmp_path)
    assert down.returncode == 0, down.stderr
    ids = output(down)["ids"].split()
    assert "VSFlush: stopped; 5 writes left in the outbox for the next process" in down.stderr
    assert [row[2] for row in outbox_rows(tmp_path)] == ids

    up = run(FAILING + textwrap.dedent("""
        w = stashtier.CachingVectorProvider(provider)
        print("left", drain(w), flush=True)
        found = stored(os.environ["IDS"].split(), "acme")
        print("found", len(found), flush=True)
    """), dict(env, IDS=" ".join(ids), QM_CACHE_FLUSH_S="0.05"), tmp_path)
    assert up.returncode == 0, up.stderr
    assert output(up) == {"left": "0", "found": "5"}
    assert outbox_rows(tmp_path) == []


EXIT_RUN = """
    from quillmere.agents.memory.commonledger import GlobalMemory
    from quillmere.agents.memory.guildledger import OrgMemory
    run_no = int(os.environ["RUN"])
    org, glob = OrgMemory("acme"), GlobalMemory()
    if run_no:
        # What the last process acknowledged, all of it, once what it left is written.
        print("left", drain(org.vs_provider), flush=True)
        before = run_no - 1
        org_ids = [org._item_id(f"org item {before}.{i}") for i in range(300)]
        glob_ids = [glob._item_id(f"global item {before}.{i}") for i in range(300)]
        print("found", len(stored(org_ids, "acme")) + len(stored(glob_ids)), flush=True)
    if run_no < int(os.environ["RUNS"]):
        for i in range(300):
            org.add_semantic_item(f"org item {run_no}.{i}")
            glob.add_document(f"global item {run_no}.{i}")
"""


@pytest.mark.parametrize("world", ["faiss"], indirect=True)
def test_a_normal_exit_right_after_600_items_loses_none_and_exits_cleanly(world):
    """Ten runs over one data folder, each process ending normally right after 600
    acknowledged items (300 of an organisation, 300 global); each next process finds all
    600 of the one before."""
    tmp_path, env = world
    runs = 10
    env = dict(env, QM_CACHE_FLUSH_S="0.75", RUNS=str(runs))
    for run_no in range(runs + 1):
        proc = run(EXIT_RUN, dict(env, RUN=str(run_no)), tmp_path)
        assert proc.returncode == 0, proc.stderr
        for fault in ("Fatal Python error", "terminate called", "Aborted", "Traceback"):
            assert fault not in proc.stderr, proc.stderr
        assert "may be lost" not in proc.stderr and "dropping" not in proc.stderr
        if run_no:
            assert output(proc) == {"left": "0", "found": "600"}, (run_no, proc.stderr[-3000:])


OWNED = {
    # what a second process opens: (code, the folder its error names)
    "memory layer": ("from quillmere.agents.memory.guildledger import OrgMemory\nOrgMemory('acme')", "cache/vs"),
    "fact outbox": ("stashtier.CachingKGraph(object())", "cache/kg"),
    "graph": ("from quillmere.kgraph.providers.duckdb_sqlite.factweb import DuckSqliteGraph\n"
              "DuckSqliteGraph(os.environ['DATA'])", "data"),
    "profile": ("from quillmere.utils.poolkeeper import DuckDBConnectionFactory\n"
                "DuckDBConnectionFactory.get_connection(os.environ['DATA'] + '/patronledger/u1/org_acme/profile.duckdb')",
                "data/patronledger/u1/org_acme"),
}


@pytest.fixture(scope="module")
def held_folder(tmp_path_factory):
    with holding(tmp_path_factory.mktemp("held")) as world_:
        yield world_


@pytest.mark.parametrize("what", OWNED)
def test_a_second_process_on_a_held_data_folder_gets_one_clear_error(held_folder, what):
    tmp_path, env = held_folder
    code, folder = OWNED[what]
    proc = run(f"""
try:
{textwrap.indent(code, "    ")}
except Exception as exc:
    print("error", type(exc).__name__, str(exc).replace(chr(10), " "), flush=True)
""", dict(env, DATA=str(tmp_path / "data")), tmp_path)
    assert proc.returncode == 0, proc.stderr
    error = output(proc)["error"]
    assert error.startswith(f"RuntimeError The data folder {tmp_path / folder} is in use by another process (PID ")
    assert "one process owns a data folder" in error


class CountingChromaEmbedder:
    """Stands in for a Chroma collection's embedder: records the size of each call."""

    def __init__(self):
        self.calls = []

    def __call__(self, input):
        import numpy as np

        from fakes.embeddings import fake_embedding

        self.calls.append(len(input))
        return [np.array(fake_embedding(text, 16), dtype="float32") for text in input]


def test_writes_to_local_chroma_go_one_collection_call_per_batch(configure, client_cls, wrap, tmp_path, monkeypatch):
    """One hundred single-document calls (the memory layers' way) reach the collection as a
    few batches, the collection's embedder running once per batch."""
    from langchain_core.documents import Document

    from quillmere.vectorstores.providers.huevault import ChromaVectorStoreProvider

    monkeypatch.setenv("QM_CACHE_FLUSH_S", "3600")  # batches fill up to 64 before they go
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    monkeypatch.setattr(ChromaVectorStoreProvider, "_instance", None)
    provider = ChromaVectorStoreProvider()
    collection = provider.get_store("acme")._collection
    embedder = CountingChromaEmbedder()
    monkeypatch.setattr(collection, "_embedding_function", embedder)
    w = wrap(provider)
    ids = [w.add_documents([Document(page_content=f"item {i}", metadata={"org_id": "acme"})], org_id="acme")[0]
           for i in range(100)]
    w._flusher.close(timeout=60)
    assert sorted(collection.get(ids=ids, include=[])["ids"]) == sorted(ids)
    # The first write goes at once, then batches of at most 64 (those that came while one was
    # written, full ones), then the rest at the close: a handful of calls, not one per document.
    assert sum(embedder.calls) == 100 and len(embedder.calls) <= 5 and max(embedder.calls) <= 64, embedder.calls
