"""Writes that cannot be kept fail at the call, with nothing reported saved and nothing
phantom in the searches (a full disk, metadata the store can never hold, a data folder held
by another process, no pyarrow installed); a damaged outbox log stops the start with one
clear error; after a restart the outbox's rows are found by the first searches."""
import os
import signal

import pytest

from fakes.outbox_world import holding, make_world, output, run

FULL_DISK = """
import resource
from quillmere.agents.memory.guildledger import OrgMemory
from quillmere.agents.memory.patronledger import UserMemory
mem = {"org": lambda: OrgMemory("acme"), "user": lambda: UserMemory("u1", "acme")}[os.environ["LAYER"]]()
kept = mem.add_semantic_item("kept before the disk filled")
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # writes past the limit fail with EFBIG instead
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
try:
    mem.add_semantic_item("zebra " + "x" * (2 << 20))
    print("outcome saved", flush=True)
except Exception as exc:
    print("outcome", type(exc).__name__, flush=True)
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
if os.environ["LAYER"] == "user":
    hits = mem.semantic_search("zebra", k=5)
else:
    hits = mem.semantic_search("zebra", k=5)
print("phantom", sum(1 for t in hits if t.startswith("zebra")), flush=True)
print("staged", sum(1 for e in mem.vs_provider._local if e.doc.page_content.startswith("zebra")), flush=True)
"""


@pytest.mark.parametrize("layer", ["org", "user"])
def test_a_full_disk_fails_the_write_and_leaves_nothing_staged(layer, tmp_path):
    tmp_path, env = make_world("faiss", tmp_path)
    proc = run(FULL_DISK, dict(env, LAYER=layer), tmp_path)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = output(proc)
    assert out["outcome"] != "saved"
    assert out["phantom"] == "0" and out["staged"] == "0"


def unstorable():
    import datetime

    return {"a date": {"when": datetime.datetime(2024, 1, 1)}, "a set": {"tags": {"a", "b"}},
            "NaN": {"score": float("nan")}, "a key that is no text": {"nested": {1: "x"}}}


@pytest.mark.parametrize("what", list(unstorable()))
def test_metadata_the_store_can_never_hold_fails_before_anything_is_staged(cached, provider, Doc, what):
    doc = Doc("never kept", **unstorable()[what])
    with pytest.raises(ValueError, match="cannot be stored"):
        cached.add_documents([Doc("fine"), doc], ids=["fine", "bad"])
    assert cached._local == [] and not cached._inflight
    assert cached._outbox_count() == 0
    assert cached.similarity_search("never kept", k=3) == []


def test_a_nested_mapping_is_refused_for_chroma_at_the_call(configure, wrap, tmp_path, monkeypatch, Doc):
    from quillmere.vectorstores.providers.huevault import ChromaVectorStoreProvider

    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    monkeypatch.setattr(ChromaVectorStoreProvider, "_instance", None)
    w = wrap(ChromaVectorStoreProvider())
    with pytest.raises(ValueError, match="nested mapping"):
        w.add_documents([Doc("nested", org_id="acme", extra={"a": 1})], org_id="acme")
    assert w._local == []


def test_the_memory_manager_refuses_unstorable_metadata(tmp_path):
    tmp_path, env = make_world("faiss", tmp_path)
    proc = run("""
        import datetime
        from quillmere.agents.memory.guildledger import OrgMemory
        mem = OrgMemory("acme")
        try:
            print("id", mem.add_semantic_item("dated", metadata={"when": datetime.date(2024, 1, 1)}), flush=True)
        except ValueError as exc:
            print("refused", "cannot be stored" in str(exc), flush=True)
        print("found", len(mem.semantic_search("dated", k=3)), flush=True)
    """, env, tmp_path)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert output(proc) == {"refused": "True", "found": "0"}


def test_without_pyarrow_large_writes_are_kept(tmp_path):
    tmp_path, env = make_world("faiss", tmp_path)
    proc = run("""
        sys.modules["pyarrow"] = None  # as on a base install: importing it fails
        from langchain_core.documents import Document
        w = stashtier.CachingVectorProvider(provider)
        ids = w.add_documents([Document(page_content=f"bulk {i}", metadata={"org_id": "acme"}) for i in range(40)],
                              org_id="acme")
        print("rows", outbox_left(w), flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
    """, env, tmp_path)
    assert proc.returncode == -signal.SIGKILL, proc.stderr[-3000:]
    assert output(proc)["rows"] == "40"
    replay = run("""
        w = stashtier.CachingVectorProvider(provider)
        print("left", drain(w), flush=True)
        print("found", len(stored([w._det_id(f"bulk {i}", {"org_id": "acme"}) for i in range(40)], "acme")),
              flush=True)
    """, env, tmp_path)
    assert replay.returncode == 0, replay.stderr[-3000:]
    assert output(replay) == {"left": "0", "found": "40"}


def test_save_tools_on_a_held_data_folder_answer_with_the_error(tmp_path):
    with holding(tmp_path) as (tmp_path, env):
        check_saves_refused(tmp_path, env)


def check_saves_refused(tmp_path, env):
    proc = run("""
        from quillmere.agents.tools import recallkit as rk
        cfg = {"configurable": {"user_id": "u9", "org_id": "acme"}}
        for tool in (rk.save_patronledger, rk.save_guildledger, rk.save_commonledger):
            print(tool.name, tool.invoke({"text": "a note"}, config=cfg).replace(chr(10), " "), flush=True)
    """, env, tmp_path)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = output(proc)
    for tool, layer in (("save_patronledger", "user"), ("save_guildledger", "org"), ("save_commonledger", "global")):
        assert out[tool].startswith(f"Error: the {layer} memory was not saved: RuntimeError: The data folder "), out
        assert "is in use by another process" in out[tool]


def test_the_outbox_log_is_emptied_once_drained_keeps_what_a_crash_left_whole_and_stops_at_damage(tmp_path):
    tmp_path, env = make_world("faiss", tmp_path)
    killed = run("""
        from langchain_core.documents import Document
        w = stashtier.CachingVectorProvider(provider)
        def write(prefix):
            w.add_documents([Document(page_content=f"{prefix} {i}", metadata={"org_id": "acme"}) for i in range(5)],
                            org_id="acme")
        write("drained")
        w._flusher.close(timeout=30)
        print("drained", outbox_left(w), os.path.getsize(w._outbox_path), flush=True)
        print("log", w._outbox_path, flush=True)
        w._flusher = stashtier._FlushThread("VSFlush", w._flush_docs, 3600, 64)
        w._flusher.start()
        for i in range(3):
            write(f"left{i}")  # the first call's batch goes at once, the others wait in the log
        os.kill(os.getpid(), signal.SIGKILL)
    """, env, tmp_path)
    assert killed.returncode == -signal.SIGKILL, killed.stderr[-3000:]
    out = output(killed)
    left, header = out["drained"].split()
    assert left == "0" and int(header) < 200  # the header alone
    log = out["log"]
    rows = stashtier_rows(log)
    assert [op for _, op, _, _ in rows] == ["add"] * len(rows) and len(rows) >= 10
    whole = open(log, "rb").read()

    # A changed byte in the middle of a row: one clear error naming the file.
    damaged = bytearray(whole)
    damaged[int(header) + 40] ^= 0x20
    open(log, "wb").write(bytes(damaged))
    again = run("""
        try:
            stashtier.CachingVectorProvider(provider)
            print("started", flush=True)
        except RuntimeError as exc:
            print("error", str(exc).replace(chr(10), " "), flush=True)
    """, env, tmp_path)
    assert again.returncode == 0, again.stderr[-3000:]
    error = output(again)["error"]
    assert error.startswith(f"The caching layer's outbox {log} has a damaged record at byte {header}")
    assert "Move it aside" in error

    # The last row cut short by a crash (its call never returned): the rows before it are written.
    open(log, "wb").write(whole[:-7])
    replay = run("""
        w = stashtier.CachingVectorProvider(provider)
        print("left", drain(w), flush=True)
        print("stored", len(provider.get_store("acme").index_to_docstore_id), flush=True)
    """, dict(env, QM_CACHE_FLUSH_S="0.05"), tmp_path)
    assert replay.returncode == 0, replay.stderr[-3000:]
    assert output(replay)["left"] == "0"
    assert int(output(replay)["stored"]) == 5 + len(rows) - 1


def test_an_outbox_of_the_earlier_database_form_is_moved_into_the_log_and_written(tmp_path):
    """Rows an earlier version left in CACHE_DIR/vs/outbox.duckdb are written by the next
    process, in order with its deletes, and the database goes once no row is left."""
    import duckdb

    tmp_path, env = make_world("faiss", tmp_path)
    first = run("""
        w = stashtier.CachingVectorProvider(provider)
        print("provider", w._outbox_provider, flush=True)
    """, env, tmp_path)
    assert first.returncode == 0, first.stderr[-3000:]
    name = output(first)["provider"]
    legacy = tmp_path / "cache" / "vs" / "outbox.duckdb"
    con = duckdb.connect(str(legacy))
    con.execute("CREATE TABLE outbox (seq BIGINT NOT NULL, op TEXT NOT NULL, doc_id TEXT NOT NULL, own_id TEXT, "
                "text TEXT, meta TEXT, kwargs TEXT, allow_update BOOLEAN, vector BLOB, embedder TEXT, "
                "created_at TIMESTAMP DEFAULT now(), provider TEXT)")
    rows = [(1, "delete", "a", None, None, None, "{}", None, None, None, name),
            (2, "add", "a", None, "legacy a again", '{"org_id": "acme"}', "{}", True, None, None, name),
            (3, "add", "b", None, "legacy b", '{"org_id": "acme"}', "{}", True, None, None, name)]
    con.executemany("INSERT INTO outbox (seq, op, doc_id, own_id, text, meta, kwargs, allow_update, vector, "
                    "embedder, provider) VALUES (?,?,?,?,?,?,?,?,?,?,?)", rows)
    con.close()
    replay = run("""
        w = stashtier.CachingVectorProvider(provider)
        print("left", drain(w), flush=True)
        print("found", sorted(stored(["a", "b"], "acme").values()), flush=True)
    """, dict(env, QM_CACHE_FLUSH_S="0.05"), tmp_path)
    assert replay.returncode == 0, replay.stderr[-3000:]
    out = output(replay)
    assert out["left"] == "0" and out["found"] == "['legacy a again', 'legacy b']"
    assert not legacy.exists()


def stashtier_rows(log):
    from quillmere.cache import stashtier

    return stashtier._read_outbox(log)


RESTART = """
from quillmere.agents.memory.commonledger import GlobalMemory
from quillmere.agents.memory.guildledger import OrgMemory
org, glob = OrgMemory("acme"), GlobalMemory()
if os.environ["RUN"] == "0":
    for i in range(300):
        org.add_semantic_item(f"org{i}note")  # one word each: the Chroma provider searches by keyword
        glob.add_document(f"global{i}note")
    print("left", outbox_left(org.vs_provider), flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
# The first searches of the next process, while its replay writes: the shadow index answers
# first (its ten nearest), the provider after it.
found = sum(f"org{i}note" in org.semantic_search(f"org{i}note", k=20) for i in range(300))
found += sum(f"global{i}note" in glob.semantic_search(f"global{i}note", k=20) for i in range(300))
print("found", found, flush=True)
"""


@pytest.mark.parametrize("kind", ["chroma", "faiss"])
def test_after_a_restart_the_first_searches_find_every_acknowledged_item(kind, tmp_path):
    tmp_path, env = make_world(kind, tmp_path)
    first = run(RESTART, dict(env, RUN="0"), tmp_path)
    assert first.returncode == -signal.SIGKILL, first.stderr[-3000:]
    assert int(output(first)["left"]) > 0
    second = run(RESTART, dict(env, RUN="1"), tmp_path)
    assert second.returncode == 0, second.stderr[-3000:]
    assert output(second)["found"] == "600"
