"""Many writers on one thread: the memory tools' four save workers, each save through a
fresh ThreadMemory, while a cached instance searches and deletes through `index` and
persist_index(). Nothing is lost, nothing deleted comes back, no statement collides."""
import gc
import hashlib
import threading

from quillmere.agents.memory import chatledger
from quillmere.agents.memory.chatledger import ThreadMemory
from quillmere.utils.poolkeeper import DuckDBConnectionFactory

WORKERS, ADDS = 4, 200


def test_fresh_instances_and_a_cached_one(tmp_path, monkeypatch, config_file, openai_env):
    from langchain_openai import OpenAIEmbeddings

    monkeypatch.chdir(tmp_path)
    config_file(ORG_ID="acme", DATA_DIR=tmp_path / "data")
    # Narrow vectors (the fake honours `dimensions`) keep 800 whole-index saves quick.
    monkeypatch.setattr(ThreadMemory, "_EMBEDDINGS", OpenAIEmbeddings(dimensions=32))
    cached = ThreadMemory(user_id="u", thread_id="t")
    errors, deleted = [], set()
    writers_done = threading.Event()

    def writer(w):
        try:
            for n in range(ADDS):
                ThreadMemory(user_id="u", thread_id="t").add(f"worker {w} message {n}")
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def searcher():
        rounds = 0
        try:
            while not writers_done.is_set() or rounds < 5:
                cached.similarity_search("worker 0 message 0", k=3)
                with cached.lock:  # as the memory tools delete: under the thread's lock
                    index = cached.index
                    ids = list(index.index_to_docstore_id.values()) if index is not None else []
                    if len(ids) > 1 and rounds % 3 == 0:
                        victim = ids[len(ids) // 2]
                        index.delete([victim])
                        deleted.add(victim)
                        cached.persist_index()
                rounds += 1
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(WORKERS)]
    reader = threading.Thread(target=searcher)
    for t in threads + [reader]:
        t.start()
    for t in threads:
        t.join()
    writers_done.set()
    reader.join()
    assert errors == []  # among them any "connection is busy with another call"
    assert deleted

    texts = {f"worker {w} message {n}" for w in range(WORKERS) for n in range(ADDS)}
    ids = {hashlib.sha256(f"u|t|{t}".encode()).hexdigest(): t for t in texts}
    kept = {i: t for i, t in ids.items() if i not in deleted}
    with DuckDBConnectionFactory.locked(str(cached._db_path)) as conn:
        assert {r[0] for r in conn.execute("SELECT id FROM turns").fetchall()} == set(ids)

    fresh = ThreadMemory(user_id="u", thread_id="t")
    for inst in (cached, fresh):
        assert set(inst.index.index_to_docstore_id.values()) == set(kept)
    for text in sorted(kept.values())[::20]:  # and a sample through the search itself
        assert fresh.similarity_search(text, k=1) == [text]
    for doc_id in deleted:
        assert ids[doc_id] not in cached.similarity_search(ids[doc_id], k=3)

    # What was saved is the same, read back by an instance of a new "process".
    folder = str(cached._index_path.parent.resolve())
    del cached, fresh, inst
    gc.collect()
    assert folder not in chatledger._STATES
    reread = ThreadMemory(user_id="u", thread_id="t")
    assert set(reread.index.index_to_docstore_id.values()) == set(kept)
    DuckDBConnectionFactory.close_all()
