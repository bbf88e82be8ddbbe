"""Memory tools: saves to one thread running alongside that thread's deletes and searches
lose nothing."""
import threading


def cfg(**configurable):
    return {"configurable": configurable}


C = cfg(user_id="alice", thread_id="busy", org_id="acme")


def test_twenty_saves_alongside_deletes_and_searches(rk, memenv):
    for n in range(10):
        rk.save_chatledger.invoke({"text": f"scratch pad entry {n}"}, config=C)
    rk.flush_memory_saves()
    errors, replies = [], []

    def deleter():
        try:
            for _ in range(5):
                replies.append(rk.delete_chatledger.invoke({"query": "scratch pad entry", "k": 1}, config=C))
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    def searcher():
        try:
            for _ in range(10):
                rk.search_chatledger.invoke({"query": "note", "k": 3}, config=C)
        except Exception as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=deleter), threading.Thread(target=searcher)]
    for t in threads:
        t.start()
    for n in range(20):
        assert rk.save_chatledger.invoke({"text": f"note number {n} about topic {n * 7}"}, config=C) == "thread memory saved"
    for t in threads:
        t.join()
    rk.flush_memory_saves()
    assert errors == [] and replies == ["deleted 1 docs"] * 5
    found = rk.search_chatledger.invoke({"query": "note", "k": 100}, config=C)
    assert sorted(t for t in found if t.startswith("note")) == sorted(
        f"note number {n} about topic {n * 7}" for n in range(20))
    assert len([t for t in found if t.startswith("scratch")]) == 5
    # A fresh object of the thread (as after a restart) reads the same from disk.
    layer = rk._thread_mem(C)
    from quillmere.vectorstores.safefaiss import SafeFAISS

    stored = SafeFAISS.load_local(str(layer._index_path), layer._EMBEDDINGS, allow_dangerous_deserialization=True)
    assert len(stored.index_to_docstore_id) == 25
