"""ThreadMemory over real DuckDB and SafeFAISS, embeddings from the loopback OpenAI fake:
construction rules, the folder of each id, add with its duplicate test, the filtered
search, clear, persist, failed and pickle-format loads, one shared state per thread
folder, the embedding-width check and connections reopened after close_all."""
import gc
import hashlib
import json
import os
import pickle
import re
import subprocess
import sys
import textwrap

import duckdb
import pytest

from quillmere.agents.memory import chatledger
from quillmere.agents.memory.chatledger import ThreadMemory, _SimpleEmbeddings
from quillmere.utils.poolkeeper import DuckDBConnectionFactory
from quillmere.vectorstores.safefaiss import SafeFAISS

LOGGER = "quillmere.agents.memory.chatledger"


@pytest.fixture
def env(tmp_path, monkeypatch, openai_env, config_file):
    """Working directory tmp_path, ORG_ID "acme", DATA_DIR tmp_path/data, OpenAI embeddings via the fake."""
    from langchain_openai import OpenAIEmbeddings

    monkeypatch.chdir(tmp_path)
    config_file(ORG_ID="acme", DATA_DIR=tmp_path / "data")
    monkeypatch.setattr(ThreadMemory, "_EMBEDDINGS", OpenAIEmbeddings())
    yield tmp_path
    gc.collect()
    DuckDBConnectionFactory.close_all()


def folder_of(tm):
    return tm._db_path.parent


def rows(tm):
    with DuckDBConnectionFactory.locked(str(tm._db_path)) as conn:
        return conn.execute("SELECT id, text, meta FROM turns ORDER BY text").fetchall()


def indexed(tm):
    return sorted(tm.index.docstore.search(i).page_content for i in tm.index.index_to_docstore_id.values())


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def forget_instances(root):
    """Checks that no instance below root lives any more: the next one reads the disk,
    as in a new process."""
    gc.collect()
    assert not [key for key in chatledger._STATES.keys() if key.startswith(str(root.resolve()))]


# ---------------------------------------------------------------------------
# Construction


def test_construction_makes_folder_table_and_logs(env, log):
    tm = ThreadMemory(user_id="u1", thread_id="t1")
    folder = env / "data" / "memory_cache" / "threads" / "org_acme" / "u1" / "t1"
    assert (tm.user_id, tm.thread_id, tm.org_id) == ("u1", "t1", "acme")
    assert tm._db_path == folder / "context.duckdb" and tm._index_path == folder / "faiss.idx"
    assert tm.index is None and tm._conn is DuckDBConnectionFactory.get_connection(str(tm._db_path))
    cols = tm._conn.execute("SELECT column_name, data_type FROM information_schema.columns "
                            "WHERE table_name = 'turns' ORDER BY ordinal_position").fetchall()
    assert cols == [("id", "VARCHAR"), ("text", "VARCHAR"), ("meta", "VARCHAR")]
    assert ("INFO", "ThreadMemory initialised user=u1 thread=t1") in log(LOGGER)


@pytest.mark.parametrize("configured, passed", [(None, None), ("", None), ("acme", "")])
def test_missing_organisation_is_refused_before_any_folder(env, config_file, configured, passed):
    config_file(**({"ORG_ID": configured} if configured is not None else {}), DATA_DIR=env / "data")
    with pytest.raises(ValueError, match=re.escape("ThreadMemory requires org_id (param or config ORG_ID)")):
        ThreadMemory(user_id="u", thread_id="t", org_id=passed)
    assert not (env / "data").exists()


def test_configured_organisation_must_be_text(env, monkeypatch):
    from quillmere.utils import config as config_mod

    (env / "config.toml").write_text(f'ORG_ID = 5\nDATA_DIR = "{env / "data"}"\n')
    monkeypatch.setenv("QM_CONFIG", str(env / "config.toml"))
    config_mod._reload()
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        ThreadMemory(user_id="u", thread_id="t")
    assert not (env / "data").exists()


def test_data_directory_choice(env, config_file):
    assert folder_of(ThreadMemory(user_id="u", thread_id="t", data_dir="")).is_relative_to(env / "data")
    assert folder_of(ThreadMemory(user_id="u", thread_id="t", data_dir=str(env / "own"))).is_relative_to(env / "own")
    config_file(ORG_ID="acme")  # no DATA_DIR: ./data below the working directory
    tm = ThreadMemory(user_id="u", thread_id="t2")
    assert str(tm._db_path).startswith(os.path.join("data", "memory_cache"))


@pytest.mark.parametrize("kwargs, name", [
    ({"user_id": 1, "thread_id": "t"}, "user_id"),
    ({"user_id": "u", "thread_id": None}, "thread_id"),
    ({"user_id": "u", "thread_id": "t", "org_id": 3}, "org_id"),
    ({"user_id": "u", "thread_id": "t", "data_dir": object()}, "data_dir"),
])
def test_constructor_argument_types(env, kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        ThreadMemory(**kwargs)


def test_constructor_is_keyword_only(env):
    with pytest.raises(TypeError):
        ThreadMemory("u", "t")


HOSTILE = ["../x", "/abs", "a/b", "..", ".", "", "a\\b", "x\0y", "~41", "é" * 150, "x" * 300, "x" * 201]
PLAIN = ["plain", "41", "x" * 200, "é" * 100, "a b", ".hidden"]


def test_hostile_ids_stay_below_the_data_directory_and_apart(env):
    threads = (env / "data" / "memory_cache" / "threads").resolve()
    folders = []
    for value in HOSTILE + PLAIN:
        for role in ("user_id", "thread_id", "org_id"):
            ids = {"user_id": "u", "thread_id": "t", "org_id": "o"}
            ids[role] = value
            if role == "org_id" and value == "":
                continue  # refused: no organisation
            folder = folder_of(ThreadMemory(**ids)).resolve()
            assert folder.is_relative_to(threads) and len(folder.relative_to(threads).parts) == 3, (role, value)
            name = {"org_id": folder.parent.parent.name[len("org_"):], "user_id": folder.parent.name,
                    "thread_id": folder.name}[role]
            if value in PLAIN:  # the folder the id names
                assert name == value
            else:
                assert name == "~" + sha(value)
            folders.append(folder)
    assert len(set(folders)) == len(folders)  # distinct ids, distinct folders


def test_distinct_hostile_ids_never_share_a_thread(env):
    """User "" with thread "t" must not land in user "t"'s folder, whose index clear would then delete."""
    victim = ThreadMemory(user_id="t", thread_id="faiss.idx")
    victim.add("keep me")
    other = ThreadMemory(user_id="", thread_id="t")
    other.add("x")
    other.clear()
    assert victim.similarity_search("keep me", k=1) == ["keep me"]
    assert [r[1] for r in rows(victim)] == ["keep me"]
    assert folder_of(victim) != folder_of(other)


# ---------------------------------------------------------------------------
# Adding and searching


def test_add_stores_row_and_index_entry(env, log):
    tm = ThreadMemory(user_id="u1", thread_id="t1")
    caller = {"topic": "tea", "user_id": "spoofed", "org_id": "evil", "role_level": 9}
    item = tm.add("I like green tea", metadata=caller)
    assert item == sha("u1|t1|I like green tea")
    assert caller == {"topic": "tea", "user_id": "spoofed", "org_id": "evil", "role_level": 9}
    [(rid, text, meta)] = rows(tm)
    assert (rid, text) == (item, "I like green tea")
    md = json.loads(meta)
    assert list(md) == ["topic", "user_id", "org_id", "role_level", "thread_id", "created_at"]
    assert md["user_id"] == "u1" and md["org_id"] == "acme" and md["role_level"] == 0 and md["thread_id"] == "t1"
    assert not md["created_at"].endswith("+00:00") and "T" in md["created_at"]
    assert meta == json.dumps(md)
    doc = tm.index.docstore.search(item)
    assert doc.metadata == md and doc.page_content == "I like green tea"
    assert ("INFO", f"added I like green tea to {item}") in log(LOGGER)
    assert ("INFO", f"added message id={item}") in log(LOGGER)
    saved = SafeFAISS.load_local(str(tm._index_path), ThreadMemory._EMBEDDINGS)
    assert list(saved.index_to_docstore_id.values()) == [item]


def test_non_ascii_metadata_is_escaped_json(env):
    tm = ThreadMemory(user_id="u", thread_id="t")
    tm.add("x", {"note": "café"})
    assert '"note": "caf\\u00e9"' in rows(tm)[0][2]


def test_same_text_twice_is_stored_once(env, log):
    tm = ThreadMemory(user_id="u", thread_id="t")
    first = tm.add("hello")
    saved = sorted(os.listdir(tm._index_path))
    log.caplog.clear()
    assert tm.add("hello") == first
    assert log(LOGGER) == [("DEBUG", f"skip duplicate message id={first}")]
    assert len(rows(tm)) == 1 and indexed(tm) == ["hello"]
    assert sorted(os.listdir(tm._index_path)) == saved  # not saved again


def test_ids_per_thread_and_organisation(env):
    a = ThreadMemory(user_id="u", thread_id="t1").add("same")
    b = ThreadMemory(user_id="u", thread_id="t2").add("same")
    acme = ThreadMemory(user_id="u", thread_id="t1", org_id="globex")
    assert a != b and acme.add("same") == a
    assert folder_of(acme).parent.parent.name == "org_globex" and len(rows(acme)) == 1


def test_search_nearest_first_filtered_and_truncated_k(env, log):
    tm = ThreadMemory(user_id="u", thread_id="t")
    assert tm.similarity_search("anything") == []
    assert [line for line in log(LOGGER) if line[1].startswith("found")] == []
    for text in ("the cat sat on the mat", "stock prices fell sharply", "a cat chased a mouse"):
        tm.add(text)
    with tm.lock:  # a document of another thread in the shared index is never returned
        tm.index.add_texts(["the cat of another thread"], metadatas=[{"user_id": "u", "thread_id": "other"}])
    found = tm.similarity_search("the cat sat on the mat", 2.9)
    assert found[0] == "the cat sat on the mat" and len(found) == 2
    assert "the cat of another thread" not in tm.similarity_search("the cat of another thread", k=10)
    assert ("INFO", "found 2 similar messages") in log(LOGGER)


@pytest.mark.parametrize("call, name", [
    (lambda tm: tm.add(1), "text"),
    (lambda tm: tm.add("x", metadata=[]), "metadata"),
    (lambda tm: tm.similarity_search(None), "query"),
    (lambda tm: tm.similarity_search("q", k="2"), "k"),
    (lambda tm: tm._doc_exists(5), "doc_id"),
    (lambda tm: tm._det_id(None), "text"),
])
def test_method_argument_types(env, call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call(ThreadMemory(user_id="u", thread_id="t"))


def test_unstorable_metadata_fails_before_anything_is_written(env):
    tm = ThreadMemory(user_id="u", thread_id="t")
    with pytest.raises(TypeError):
        tm.add("x", {"when": object()})
    assert rows(tm) == [] and tm.index is None and not tm._index_path.exists()


# ---------------------------------------------------------------------------
# Clear, persist, load


def test_clear_forgets_everything(env, log):
    tm = ThreadMemory(user_id="u", thread_id="t")
    tm.add("one")
    tm.clear()
    assert tm.index is None and rows(tm) == [] and not tm._index_path.exists()
    assert ("INFO", "ThreadMemory cleared for u/t") in log(LOGGER)
    del tm
    forget_instances(env)
    fresh = ThreadMemory(user_id="u", thread_id="t")
    assert fresh.index is None and rows(fresh) == [] and fresh.similarity_search("one") == []


def test_persist_without_index_removes_and_tolerates_failure(env, log, monkeypatch):
    tm = ThreadMemory(user_id="u", thread_id="t")
    tm.persist_index()  # nothing saved: no error
    tm.add("x")
    tm.index = None
    monkeypatch.setattr("shutil.rmtree", lambda path: (_ for _ in ()).throw(PermissionError("no")))
    tm.persist_index()
    assert ("WARNING", f"Failed to remove FAISS index file at {tm._index_path}") in log(LOGGER)
    monkeypatch.undo()
    tm.persist_index()
    assert not tm._index_path.exists()


def test_failed_load_recreates_and_skips_texts_already_stored(env, log):
    tm = ThreadMemory(user_id="u", thread_id="t")
    tm.add("old message")
    del tm
    forget_instances(env)
    path = env / "data" / "memory_cache" / "threads" / "org_acme" / "u" / "t" / "faiss.idx"
    for f in path.iterdir():
        if f.name.endswith(".manifest.json"):
            f.write_text("{not json")
    tm = ThreadMemory(user_id="u", thread_id="t")
    warning = [m for lvl, m in log(LOGGER) if lvl == "WARNING"]
    assert len(warning) == 1 and warning[0].startswith("Failed to load FAISS index for u/t: ")
    assert warning[0].endswith("; recreating") and tm.index is None
    assert tm.add("new message") == sha("u|t|new message")
    assert tm.add("old message") == sha("u|t|old message")  # its row is there: not indexed again
    assert indexed(tm) == ["new message"]
    saved = SafeFAISS.load_local(str(path), ThreadMemory._EMBEDDINGS)
    assert list(saved.index_to_docstore_id.values()) == [sha("u|t|new message")]


class Trap:
    """Unpickling this creates the marker file."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (open, (self.marker, "w"))


def test_pickle_folder_is_moved_aside_unread(env, log):
    folder = env / "data" / "memory_cache" / "threads" / "org_acme" / "u" / "t" / "faiss.idx"
    folder.mkdir(parents=True)
    marker = env / "unpickled"
    (folder / "index.pkl").write_bytes(pickle.dumps(Trap(str(marker))))
    (folder / "index.faiss").write_bytes(b"not really faiss")
    tm = ThreadMemory(user_id="u", thread_id="t")
    assert not marker.exists() and tm.index is None
    [warning] = [m for lvl, m in log(LOGGER) if lvl == "WARNING"]
    assert warning.startswith("Failed to load FAISS index for u/t: ")
    assert "quillmere run quillmere.vectorstores.safefaiss convert" in warning
    assert "; recreating" in warning and "moved aside" in warning
    assert not (folder / "index.pkl").exists()
    assert sorted(p.name.split(".pickle-aside-")[0] for p in folder.iterdir() if ".pickle-aside-" in p.name) == \
        ["index.faiss", "index.pkl"]
    tm.add("fresh")
    del tm
    forget_instances(env)
    assert ThreadMemory(user_id="u", thread_id="t").similarity_search("fresh", k=1) == ["fresh"]
    assert not marker.exists()


# ---------------------------------------------------------------------------
# One state per thread folder


def test_instances_of_one_folder_share_lock_and_index(env):
    a = ThreadMemory(user_id="u", thread_id="t")
    (env / "alias").symlink_to(env / "data")
    b = ThreadMemory(user_id="u", thread_id="t", data_dir=str(env / "alias"))  # another path, same folder
    assert str(b._db_path) != str(a._db_path)
    assert a.lock is b.lock and type(a.lock).__name__ == "RLock"
    a.add("from a")
    assert b.index is a.index and b.similarity_search("from a", k=1) == ["from a"]
    b.index.delete([sha("u|t|from a")])
    b.persist_index()
    assert a.similarity_search("from a") == []
    assert a.add("from a") == sha("u|t|from a")  # its row stays: not indexed again
    assert a.similarity_search("from a") == []
    other = ThreadMemory(user_id="u", thread_id="t2")
    assert other.lock is not a.lock and other.index is None


def test_a_later_instance_loads_from_disk_only_when_none_lives(env):
    a = ThreadMemory(user_id="u", thread_id="t")
    a.add("kept")
    loads = []
    real = ThreadMemory._load_index

    class Counting(ThreadMemory):
        def _load_index(self):
            loads.append(1)
            return real(self)

    Counting(user_id="u", thread_id="t")
    assert loads == []
    del a
    forget_instances(env)
    assert Counting(user_id="u", thread_id="t").similarity_search("kept", k=1) == ["kept"] and loads == [1]


class FailingSave(ThreadMemory):
    fail = False

    def persist_index(self):
        if FailingSave.fail:
            FailingSave.fail = False
            raise OSError("disk full")
        return super().persist_index()


def test_add_after_a_half_done_add_finishes_it(env):
    tm = FailingSave(user_id="u", thread_id="t")
    tm.add("first")
    FailingSave.fail = True
    with pytest.raises(OSError, match="disk full"):
        tm.add("second")
    assert [r[1] for r in rows(tm)] == ["first"] and indexed(tm) == ["first", "second"]
    assert tm.add("second") == sha("u|t|second")  # indexed already: saved and recorded, not added again
    assert [r[1] for r in rows(tm)] == ["first", "second"] and indexed(tm) == ["first", "second"]


# ---------------------------------------------------------------------------
# Embedding width and connections


def test_index_of_other_width_is_refused(env, monkeypatch):
    tm = ThreadMemory(user_id="u", thread_id="t")
    tm.add("written with 1536 dimensions")
    saved = sorted(os.listdir(tm._index_path))
    del tm
    forget_instances(env)
    monkeypatch.setattr(ThreadMemory, "_EMBEDDINGS", _SimpleEmbeddings(dim=128))
    tm = ThreadMemory(user_id="u", thread_id="t")
    for call in (lambda: tm.add("another"), lambda: tm.similarity_search("x")):
        with pytest.raises(ValueError) as raised:
            call()
        message = str(raised.value)
        assert "1536" in message and "128" in message and str(tm._index_path) in message
    assert [r[1] for r in rows(tm)] == ["written with 1536 dimensions"]
    assert sorted(os.listdir(tm._index_path)) == saved


def test_close_all_while_layers_live(env):
    tm = ThreadMemory(user_id="u", thread_id="t")
    tm.add("before")
    old = tm._conn
    DuckDBConnectionFactory.close_all()
    with pytest.raises(duckdb.ConnectionException):
        old.execute("SELECT 1")
    assert tm.add("after") == sha("u|t|after")
    assert sorted(r[1] for r in rows(tm)) == ["after", "before"]
    assert tm.similarity_search("after", k=1) == ["after"]
    tm.clear()
    assert rows(tm) == []


# ---------------------------------------------------------------------------
# The embedding choice, made when the module loads


@pytest.mark.parametrize("key", [True, False])
def test_embedding_choice_at_import(tmp_path, key):
    code = textwrap.dedent("""
        import logging, sys
        logging.basicConfig(level=logging.WARNING, stream=sys.stdout, format="%(levelname)s %(name)s %(message)s")
        from quillmere.agents.memory.chatledger import ThreadMemory
        emb = ThreadMemory._EMBEDDINGS
        print("CHOSEN", type(emb).__name__, getattr(emb, "dim", None))
        if hasattr(emb, "dim"):
            print("VEC", emb.embed_query("abc")[:2])
    """)
    env = {k: v for k, v in os.environ.items() if not k.startswith("OPENAI_")}
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    if key:
        env["OPENAI_API_KEY"] = "sk-test"
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    warning = "WARNING quillmere.agents.memory.chatledger OpenAI embeddings unavailable; " \
              "falling back to simple hash embeddings for ThreadMemory"
    if key:
        assert "CHOSEN OpenAIEmbeddings None" in out.stdout and warning not in out.stdout
    else:
        assert "CHOSEN _SimpleEmbeddings 128" in out.stdout and warning in out.stdout
        # one line with the reason, no traceback
        assert f"{warning}: OpenAIError: Missing credentials." in out.stdout and "Traceback" not in out.stdout + out.stderr
        assert "VEC [0.22941176470588232, -0.02941176470588236]" in out.stdout


def test_works_on_the_fallback_embeddings(env, monkeypatch):
    monkeypatch.setattr(ThreadMemory, "_EMBEDDINGS", _SimpleEmbeddings(dim=128))
    tm = ThreadMemory(user_id="u", thread_id="t")
    for text in ("alpha", "beta", "gamma"):
        tm.add(text)
    assert tm.similarity_search("beta", k=1) == ["beta"]  # an exact copy is at distance zero
    del tm
    forget_instances(env)
    reloaded = ThreadMemory(user_id="u", thread_id="t")
    assert reloaded.index.index.d == 128 and reloaded.similarity_search("gamma", k=3)[0] == "gamma"
