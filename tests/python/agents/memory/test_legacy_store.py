"""A FAISS store written before item ids named their owner (user items under
sha256("user|text"), organisation items under sha256("org|text"), global ones under
sha256(text)) loads, is searched and is deleted from as before; saving one of its texts
again finds the stored copy, and the same text of another organisation is that
organisation's own item. The folder under data/ was written by the earlier code."""
import hashlib
import pathlib
import shutil

import pytest

FIXTURE = pathlib.Path(__file__).parent / "data" / "legacy_faiss"
USER_TEXT, ORG_TEXT, GLOBAL_TEXT = "zebra quarterly numbers", "zebra shared memo", "zebra global guide"


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


LEGACY = {sha(f"u1|{USER_TEXT}"): ("acme", "u1"), sha(f"acme|{ORG_TEXT}"): ("acme", "0"),
          sha(GLOBAL_TEXT): (None, None)}


def cfg(org):
    return {"configurable": {"org_id": org, "user_id": "u1", "thread_id": "t", "role_level": "0"}}


@pytest.fixture
def legacy(memenv):
    shutil.rmtree(memenv.index)
    shutil.copytree(FIXTURE, memenv.index)
    return memenv


def stored(env):
    """id -> (org, user) of every entry of the provider's one store."""
    store = env.provider().get_store()
    return {i: (store.docstore.search(i).metadata.get("org_id"), store.docstore.search(i).metadata.get("user_id"))
            for i in store.index_to_docstore_id.values()}


def test_earlier_store_loads_searches_and_deletes(rk, legacy):
    assert stored(legacy) == LEGACY
    acme, beta = cfg("acme"), cfg("beta")
    assert rk.search_patronledger.invoke({"query": "zebra", "k": 5}, config=acme) == [USER_TEXT, GLOBAL_TEXT]
    assert rk.search_guildledger.invoke({"query": "zebra", "k": 5}, config=acme) == [ORG_TEXT, GLOBAL_TEXT]
    assert rk.search_patronledger.invoke({"query": "zebra", "k": 5}, config=beta) == [GLOBAL_TEXT]

    # Saving the stored texts again writes no copy; beta's u1 gets an item of its own.
    for c in (acme, beta):
        assert rk.save_patronledger.invoke({"text": USER_TEXT}, config=c) == "user memory saved"
    assert rk.save_guildledger.invoke({"text": ORG_TEXT}, config=acme) == "org memory saved"
    assert rk.save_commonledger.invoke({"text": GLOBAL_TEXT}) == "global memory saved"
    rk.flush_memory_saves()
    legacy.settle()
    now = stored(legacy)
    [new] = set(now) - set(LEGACY)
    assert {i: now[i] for i in LEGACY} == LEGACY and now[new] == ("beta", "u1")
    assert rk.search_patronledger.invoke({"query": "zebra", "k": 5}, config=beta) == [USER_TEXT, GLOBAL_TEXT]

    assert rk.delete_patronledger.invoke({"query": "zebra", "k": 5}, config=beta) == "deleted 1 docs"
    legacy.settle()
    assert stored(legacy) == LEGACY
    for tool, c in ((rk.delete_patronledger, acme), (rk.delete_guildledger, acme)):
        assert tool.invoke({"query": "zebra", "k": 5}, config=c) == "deleted 1 docs"
    assert rk.delete_commonledger.invoke({"query": "zebra", "k": 5}) == "deleted 1 docs"
    legacy.settle()
    assert stored(legacy) == {}
