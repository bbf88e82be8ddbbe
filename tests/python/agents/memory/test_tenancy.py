"""Tenants stay apart on every read path of the memory layers: two organisations, users in
each (one user id in both, a user whose items all lie above most
callers' levels), callers at role levels 0, 1, 5, 10 and 11, organisation and global items
and facts, profiles, and one thread id under one user id in both organisations. Every
result obeys the scope rule and every caller finds all of its own: once while the caching
layer still holds the organisation and global writes and the facts, once after both
wrappers have written everything."""
import threading

import pytest

ORGS = ("acme", "globex")
ROLES = (0, 1, 5, 10, 11)
# (organisation, user) -> the role levels of the user's items.
USERS = {
    ("acme", "u1"): ROLES,
    ("acme", "u2"): ROLES,
    ("acme", "u9"): (10, 11),  # below level 10 only the relaxed retry could find them
    ("globex", "u1"): ROLES,
    ("globex", "u3"): (1,),
}
K = 500
HEADERS = {
    "--- Conversation Context ---": "thread",
    "--- User Context ---": "user",
    "--- Organization Context ---": "org",
    "--- Global Knowledge ---": "global",
}


def allowed(meta, org, user, role):
    """The scope rule, written out: organisation, user (own or shared) and role level."""
    doc_org = meta.get("org_id")
    if org is None:
        if doc_org not in (None, "", "global"):
            return False
    elif doc_org != org:
        return False
    if user is not None and meta.get("user_id") not in (None, "", "0", user):
        return False
    if role is not None and int(meta.get("role_level", 0)) > role:
        return False
    return True


class World:
    """What was written, by text: `meta` (as the rule sees it), `items` (owner -> texts)."""

    def __init__(self):
        self.meta, self.items, self.facts, self.threads = {}, {}, {}, {}

    def item(self, owner, text, meta):
        self.meta[text] = meta
        self.items.setdefault(owner, []).append((text, meta.get("role_level", 0)))

    def fact(self, owner, subject, meta):
        text = f"{subject}|grows|orchids"
        self.meta[text] = meta
        self.facts[owner] = text

    def own(self, owner, role):
        return {t for t, r in self.items.get(owner, []) if role is None or r <= role}


@pytest.fixture(params=["faiss", "chroma"])
def backend(request, memenv, monkeypatch):
    """The provider under the layers: the FAISS one (one store for every organisation, the
    fact mirror included) or Chroma's local persistent client (a collection per organisation)."""
    if request.param == "chroma":
        from quillmere.vectorstores.providers.huevault import ChromaVectorStoreProvider
        from quillmere.vectorstores.providers.huewire import ChromaDBClient

        for var in ("CHROMADB_PERSIST_DIR", "CHROMA_COLLECTION_NAME"):
            monkeypatch.delenv(var, raising=False)
        monkeypatch.setattr(ChromaDBClient, "_instance", None)
        monkeypatch.setattr(ChromaVectorStoreProvider, "_instance", None)
        ChromaDBClient.as_vectorstore.cache_clear()
        memenv.configure(VECTORSTORE_PROVIDER="chroma", CHROMADB_PERSIST_DIR=str(memenv.tmp / "chroma"))
        assert type(memenv.provider()).__name__ == "ChromaVectorStoreProvider"
        yield request.param
        ChromaDBClient.as_vectorstore.cache_clear()
    else:
        yield request.param


@pytest.fixture
def gate(memenv, backend, monkeypatch):
    """Holds the caching layer's background writes (to the provider and to the graph) until
    opened; the user layer's direct writes pass."""
    monkeypatch.setenv("QM_CACHE_BATCH", "100000")
    opened = threading.Event()
    provider = memenv.provider()
    real_add = provider.add_documents

    def held_add(*args, **kwargs):
        if type(threading.current_thread()).__name__ == "_FlushThread":
            assert opened.wait(60)
        return real_add(*args, **kwargs)

    monkeypatch.setattr(provider, "add_documents", held_add)
    yield opened
    opened.set()


@pytest.fixture
def world(memenv, gate, monkeypatch):
    from quillmere.agents.memory.chatledger import ThreadMemory
    from quillmere.agents.memory.commonledger import GlobalMemory
    from quillmere.agents.memory.guildledger import OrgMemory
    from quillmere.agents.memory.patronledger import UserMemory
    from quillmere.kgraph.factory import KGraphFactory

    w = World()
    graph = KGraphFactory.get_instance().get_kgraph({"DATA_DIR": str(memenv.data)})
    real_upsert = graph.upsert_fact

    def held_upsert(*args, **kwargs):
        assert gate.wait(60)
        return real_upsert(*args, **kwargs)

    monkeypatch.setattr(graph, "upsert_fact", held_upsert)

    for (org, user), roles in USERS.items():
        mem = UserMemory(user, org)
        for role in roles:
            text = f"orchid note {org} {user} r{role}"
            mem.add_semantic_item(text, role_level=role)
            w.item(("user", org, user), text, {"org_id": org, "user_id": user, "role_level": role})
        mem.upsert_fact(f"{user}@{org}", "grows", "orchids")
        w.fact(("user", org, user), f"{user}@{org}", {"org_id": org, "user_id": user})
        mem.set_profile_field("owner", f"{user}@{org}")
    for org in ORGS:
        mem = OrgMemory(org)
        for role in ROLES:
            text = f"orchid memo {org} r{role}"
            mem.add_semantic_item(text, metadata={"role_level": role})
            w.item(("org", org), text, {"org_id": org, "user_id": "0", "role_level": role})
        mem.upsert_fact(org, "grows", "orchids")
        w.fact(("org", org), org, {"org_id": org, "user_id": "0"})
        thread = ThreadMemory(user_id="u1", thread_id="t1", org_id=org)
        thread.add(f"orchid chat {org}")
        w.threads[org] = f"orchid chat {org}"
        w.meta[f"orchid chat {org}"] = {"org_id": org, "user_id": "u1"}
    mem = GlobalMemory()
    for text in ("orchid guide one", "orchid guide two"):
        mem.add_document(text, metadata={"org_id": "acme", "user_id": "u1"})  # dropped: global items carry neither
        w.item(("global",), text, {})
    mem.upsert_fact("world", "grows", "orchids")
    w.fact(("global",), "world", {})
    return w


def fact_text(hit):
    return f"{hit['subject']}|{hit['predicate']}|{hit['object']}"


def check_facts(w, hits, owner, exact, flushed):
    texts = [fact_text(h) for h in hits]
    for text in texts:
        meta = w.meta[text]
        assert (meta.get("user_id", ""), meta.get("org_id", "")) == exact, (owner, text)
    if flushed:
        assert w.facts[owner] in texts, owner


def check_items(w, hits, owner, scope, role):
    for text in hits:
        assert allowed(w.meta[text], *scope), (owner, scope, role, text)
    assert w.own(owner, role) <= set(hits), (owner, role, w.own(owner, role) - set(hits))


def check_all(memenv, w, flushed):
    from quillmere.agents.memory.chatledger import ThreadMemory
    from quillmere.agents.memory.commonledger import GlobalMemory
    from quillmere.agents.memory.guildledger import OrgMemory
    from quillmere.agents.memory.manager import MemoryManager
    from quillmere.agents.memory.patronledger import UserMemory

    glob = GlobalMemory()
    check_items(w, glob.search("orchid guide", K), ("global",), (None, None, None), None)
    check_facts(w, glob.fact_search("orchids grows", K), ("global",), ("", ""), flushed)
    summary = glob.summary(k=K)
    check_items(w, summary["docs"], ("global",), (None, None, None), None)
    check_facts(w, summary["facts"], ("global",), ("", ""), flushed)

    for org in ORGS:
        thread = ThreadMemory(user_id="u1", thread_id="t1", org_id=org)
        assert thread.similarity_search("orchid chat", k=10) == [w.threads[org]]
        om = OrgMemory(org)
        for role in ROLES:
            check_items(w, om.semantic_search("orchid memo", K, caller_role_level=role), ("org", org),
                        (org, "0", role), role)
        check_facts(w, om.fact_search("orchids grows", K), ("org", org), ("0", org), flushed)
        summary = om.summary(k=K)
        check_items(w, summary["docs"], ("org", org), (org, "0", 10), 10)
        check_facts(w, summary["facts"], ("org", org), ("0", org), flushed)

    for (org, user) in USERS:
        owner = ("user", org, user)
        um = UserMemory(user, org)
        assert um.get_profile_field("owner") == f"{user}@{org}"
        assert um.profile_dict() == {"owner": f"{user}@{org}"}
        check_facts(w, um.fact_search("orchids grows", K), owner, (user, org), flushed)
        summary = um.summary()
        assert summary["profile"] == {"owner": f"{user}@{org}"}
        check_facts(w, summary["facts"], owner, (user, org), flushed)
        for role in ROLES:
            check_items(w, um.semantic_search("orchid note", caller_role_level=role, k=K), owner,
                        (org, user, role), role)
            mgr = MemoryManager(user, org, "t1")
            found = mgr.search("orchid", k=K, caller_role_level=role)
            assert found["thread"] == ([w.threads[org]] if user == "u1" else [])
            check_items(w, found["user"], owner, (org, user, role), role)
            check_items(w, found["org"], ("org", org), (org, "0", role), role)
            check_items(w, found["global"], ("global",), (None, None, None), None)
        context = MemoryManager(user, org, "t1").get_context("orchid", k=K)
        section = None
        for line in context.split("\n"):
            if line in HEADERS:
                section = HEADERS[line]
            elif line:
                scope = {"thread": (org, user, None), "user": (org, user, 0), "org": (org, "0", 0),
                         "global": (None, None, None)}[section]
                assert allowed(w.meta[line], *scope), (owner, section, line)


def stored_ids(memenv, org):
    provider = memenv.provider()
    store = provider.get_store(org_id=org)
    if hasattr(store, "index_to_docstore_id"):
        return set(store.index_to_docstore_id.values())
    return set(store._collection.get()["ids"])


def test_every_read_path_keeps_tenants_apart(memenv, backend, gate, world):
    from quillmere.agents.memory.guildledger import OrgMemory
    from quillmere.agents.memory.patronledger import UserMemory

    org_item = OrgMemory("acme")._item_id("orchid memo acme r0")
    user_item = UserMemory("u1", "acme")._item_id("orchid note acme u1 r0")
    held = stored_ids(memenv, "acme")
    assert user_item not in held and org_item not in held  # every layer's items are only staged

    check_all(memenv, world, flushed=False)
    gate.set()
    memenv.settle(timeout=60)  # the whole world goes through Chroma's embedder: room for a loaded machine
    assert {org_item, user_item} <= stored_ids(memenv, "acme")
    check_all(memenv, world, flushed=True)


# ---------------------------------------------------------------------------
# Ids, the reserved user, role levels

# Pairs of writes that once got one id (the id was the hash of "prefix|text", the
# prefix the user or the organisation, none for global items): (layer, org, user, text).
COLLIDING = [
    (("user", "acme", "acme", "memo"), ("org", "acme", None, "memo")),
    (("user", "acme", "a", "b|memo"), ("user", "acme", "a|b", "memo")),
    (("global", None, None, "acme|memo"), ("org", "acme", None, "memo")),
    (("org", "a", None, "b|memo"), ("org", "a|b", None, "memo")),
    (("user", "acme", "u1", "memo"), ("user", "beta", "u1", "memo")),
]


def write(layer, org, user, text):
    from quillmere.agents.memory.commonledger import GlobalMemory
    from quillmere.agents.memory.guildledger import OrgMemory
    from quillmere.agents.memory.patronledger import UserMemory

    if layer == "user":
        return UserMemory(user, org).add_semantic_item(text)
    if layer == "org":
        return OrgMemory(org).add_semantic_item(text)
    return GlobalMemory().add_semantic_item(text)


@pytest.mark.parametrize("first, second", COLLIDING)
def test_two_owners_never_share_an_id(memenv, backend, first, second):
    ids = [write(*w) for w in (first, second)]
    memenv.settle()
    assert ids[0] != ids[1]
    for layer, org, user, text in (first, second):
        docs = memenv.provider().similarity_search(text, k=50, org_id=org)
        owners = {(d.page_content, d.metadata.get("user_id")) for d in docs}
        assert (text, user if layer == "user" else ("0" if layer == "org" else None)) in owners
    # Saving either again finds it.
    assert [write(*w) for w in (first, second)] == ids


@pytest.mark.parametrize("build", [
    lambda: __import__("quillmere.agents.memory.patronledger", fromlist=["x"]).UserMemory("0", "acme"),
    lambda: __import__("quillmere.agents.memory.chatledger", fromlist=["x"]).ThreadMemory(
        user_id="0", thread_id="t", org_id="acme"),
    lambda: __import__("quillmere.agents.memory.manager", fromlist=["x"]).MemoryManager("0", "acme"),
])
def test_system_user_refused_as_a_user(memenv, build):
    with pytest.raises(ValueError, match=r"user_id '0' is reserved \(SYSTEM_USER_ID"):
        build()
    assert not (memenv.data / "patronledger" / "0").exists()


@pytest.mark.parametrize("level", [None, True, False, "high", [9], 1e20, float("inf"), float("nan"), 2**70])
@pytest.mark.parametrize("layer", ["user", "org"])
def test_unreachable_role_levels_refused_before_any_write(memenv, backend, layer, level):
    """Organisation items take the level from the caller's metadata; the user layer's
    role_level is an integer parameter (a boolean reads as 0 or 1 there, text and NaN are
    refused as arguments), whose value may still lie beyond every caller's level."""
    from quillmere.agents.memory.guildledger import OrgMemory
    from quillmere.agents.memory.patronledger import UserMemory

    if layer == "user" and isinstance(level, bool):
        UserMemory("u1", "acme").add_semantic_item("orchid x", role_level=level)
        memenv.settle()
        caller = 1 if level else 0
        assert UserMemory("u1", "acme").semantic_search("orchid x", caller_role_level=caller) == ["orchid x"]
        return
    with pytest.raises((ValueError, TypeError, OverflowError)) as refused:
        if layer == "user":
            UserMemory("u1", "acme").add_semantic_item("orchid x", role_level=level)
        else:
            OrgMemory("acme").add_semantic_item("orchid x", metadata={"role_level": level})
    if layer == "org" or level in (1e20, 2**70):
        assert refused.type is ValueError and "role_level must be a whole number" in str(refused.value)
    memenv.settle()
    assert memenv.provider().similarity_search("orchid x", k=5, org_id="acme") == []
