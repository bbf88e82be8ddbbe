"""Memory tools keep tenants apart: two organisations with two users each, items at role
levels 0 and 3, global items; every caller's searches show only what it may see, and deletes
whose query matches everybody's items remove and count only the caller's own."""
import itertools

import pytest

ORGS, USERS, ROLES = ("acme", "beta"), ("u1", "u2"), (0, 3)


def cfg(org, user, role):
    return {"configurable": {"org_id": org, "user_id": user, "thread_id": "t", "role_level": str(role)}}


@pytest.fixture
def tenants(rk, store, memenv):
    """Every item saved: (text, level needed) by owner; user and organisation items at level 0
    through the tools, at level 3 through the layers."""
    from quillmere.agents.memory.guildledger import OrgMemory
    from quillmere.agents.memory.patronledger import UserMemory

    items = {}
    # The layers first: a host's own layer objects are not built under the tools' lock.
    for org, user in itertools.product(ORGS, USERS):
        UserMemory(user, org_id=org).add_semantic_item(f"zebra {org} {user} high", role_level=3)
        items[(org, user)] = {f"zebra {org} {user} low": 0, f"zebra {org} {user} high": 3}
    for org in ORGS:
        OrgMemory(org).add_semantic_item(f"zebra {org} shared high", metadata={"role_level": 3})
        items[org] = {f"zebra {org} shared low": 0, f"zebra {org} shared high": 3}
    for org, user in itertools.product(ORGS, USERS):
        c = cfg(org, user, 0)
        rk.save_patronledger.invoke({"text": f"zebra {org} {user} low"}, config=c)
        rk.save_chatledger.invoke({"text": f"zebra {org} {user} thread"}, config=c)
    for org in ORGS:
        rk.save_guildledger.invoke({"text": f"zebra {org} shared low"}, config=cfg(org, "u1", 0))
    rk.save_commonledger.invoke({"text": "zebra global one"})
    items["global"] = {"zebra global one": 0}
    rk.flush_memory_saves()
    memenv.settle()
    return items


def visible(items, owner, role):
    return {t for t, need in items[owner].items() if need <= role}


def test_each_caller_sees_only_what_it_may(rk, tenants):
    for org, user, role in itertools.product(ORGS, USERS, ROLES):
        c = cfg(org, user, role)
        mine = rk.search_patronledger.invoke({"query": "zebra", "k": 50}, config=c)
        assert set(mine) == visible(tenants, (org, user), role) | visible(tenants, "global", role), c
        shared = rk.search_guildledger.invoke({"query": "zebra", "k": 50}, config=c)
        assert set(shared) == visible(tenants, org, role) | visible(tenants, "global", role), c
        assert rk.search_chatledger.invoke({"query": "zebra", "k": 50}, config=c) == [f"zebra {org} {user} thread"]
    assert rk.search_commonledger.invoke({"query": "zebra", "k": 50}) == ["zebra global one"]


@pytest.mark.parametrize("role", ROLES)
def test_deletes_remove_and_count_only_the_callers_items(rk, tenants, memenv, role):
    c = cfg("acme", "u1", role)
    own = visible(tenants, ("acme", "u1"), role)
    assert rk.delete_patronledger.invoke({"query": "zebra", "k": 50}, config=c) == f"deleted {len(own)} docs"
    shared = visible(tenants, "acme", role)
    assert rk.delete_guildledger.invoke({"query": "zebra", "k": 50}, config=c) == f"deleted {len(shared)} docs"
    assert rk.delete_commonledger.invoke({"query": "zebra", "k": 50}) == "deleted 1 docs"
    assert rk.delete_chatledger.invoke({"query": "zebra", "k": 50}, config=c) == "deleted 1 docs"
    memenv.settle()
    gone = own | shared | {"zebra global one", "zebra acme u1 thread"}
    for org, user in itertools.product(ORGS, USERS):
        c = cfg(org, user, 3)
        left = set(rk.search_patronledger.invoke({"query": "zebra", "k": 50}, config=c))
        left |= set(rk.search_guildledger.invoke({"query": "zebra", "k": 50}, config=c))
        left |= set(rk.search_chatledger.invoke({"query": "zebra", "k": 50}, config=c))
        expected = (set(tenants[(org, user)]) | set(tenants[org]) | {f"zebra {org} {user} thread"}) - gone
        assert left == expected


# ---------------------------------------------------------------------------
# One user id and one text in two organisations, over each provider

TEXT = "zebra quarterly numbers"


@pytest.fixture
def milvus_store(memenv, monkeypatch):
    """The memory layers over the Milvus provider on a Milvus Lite database file."""
    from quillmere.vectorstores.providers.vaultmill import MilvusVectorStoreProvider

    monkeypatch.setattr(MilvusVectorStoreProvider, "_instance", None)
    memenv.configure(VECTORSTORE_PROVIDER="milvus", MILVUS__URI=str(memenv.tmp / "milvus.db"))
    return memenv


@pytest.fixture(params=["faiss", "chroma", "milvus"])
def any_store(request, memenv):
    """The memory layers over the FAISS provider (one store for every organisation), local
    Chroma (a collection per organisation) and Milvus Lite (a collection per organisation)."""
    if request.param != "faiss":
        request.getfixturevalue(f"{request.param}_store")
    return request.param


def held(memenv, org):
    """(text, user) of every item the provider itself holds for the organisation."""
    docs = memenv.provider().similarity_search("zebra", k=50, org_id=org)
    return sorted((d.page_content, d.metadata.get("user_id")) for d in docs)


def test_same_user_and_text_in_two_orgs_stay_apart(rk, any_store, memenv):
    for tool, args in [(rk.save_patronledger, {"text": TEXT}), (rk.search_patronledger, {"query": "zebra"}),
                       (rk.delete_patronledger, {"query": "zebra"}), (rk.save_chatledger, {"text": TEXT}),
                       (rk.search_chatledger, {"query": "zebra"}), (rk.summarize_any_memory, {"level": "user"})]:
        with pytest.raises(ValueError, match=r"user_id '0' is reserved"):
            tool.invoke(args, config=cfg("acme", "0", 0))

    for org in ORGS:
        c = cfg(org, "u1", 0)
        assert rk.save_patronledger.invoke({"text": TEXT}, config=c) == "user memory saved"
        assert rk.save_patronledger.invoke({"text": f"zebra {org} own"}, config=c) == "user memory saved"
        assert rk.save_guildledger.invoke({"text": TEXT}, config=c) == "org memory saved"
    rk.flush_memory_saves()
    memenv.settle()
    # Every write reached the store itself, not only the caching layer.
    for org in ORGS:
        assert held(memenv, org) == sorted([(TEXT, "0"), (TEXT, "u1"), (f"zebra {org} own", "u1")])
        mine = rk.search_patronledger.invoke({"query": "zebra", "k": 10}, config=cfg(org, "u1", 0))
        assert sorted(mine) == sorted([TEXT, f"zebra {org} own"])

    # Deletes as u1 of beta: its own items only, then beta's shared memo; acme keeps everything.
    steps = [
        ("beta", rk.delete_patronledger, "deleted 2 docs", {"acme": 3, "beta": 1}),
        ("beta", rk.delete_patronledger, "deleted 0 docs", {"acme": 3, "beta": 1}),
        ("beta", rk.delete_guildledger, "deleted 1 docs", {"acme": 3, "beta": 0}),
        ("acme", rk.delete_guildledger, "deleted 1 docs", {"acme": 2, "beta": 0}),
        ("acme", rk.delete_patronledger, "deleted 2 docs", {"acme": 0, "beta": 0}),
    ]
    for org, tool, reply, left in steps:
        assert tool.invoke({"query": "zebra", "k": 10}, config=cfg(org, "u1", 0)) == reply
        memenv.settle()
        assert {o: len(held(memenv, o)) for o in ORGS} == left, (org, tool.name)
    assert held(memenv, "acme") == []


def test_scoped_provider_delete_removes_only_the_owners_items(any_store, memenv):
    from langchain_core.documents import Document

    provider = memenv.provider()
    provider.add_documents([Document("zebra own", metadata={"user_id": "u1"}),
                            Document("zebra shared", metadata={"user_id": "0"})], ids=["d-own", "d-shared"],
                           org_id="acme")
    both = ["d-own", "d-shared"]
    # (owner named by the delete, what is left of acme's two items)
    for owner, left in [({"org_id": "beta"}, 2), ({"org_id": "beta", "user_id": "u1"}, 2),
                        ({"org_id": "acme", "user_id": "u2"}, 2), ({"org_id": "acme", "user_id": "0"}, 1),
                        ({"org_id": "acme", "user_id": "u1"}, 0)]:
        provider.delete(ids=both, **owner)
        assert len(held(memenv, "acme")) == left, owner
