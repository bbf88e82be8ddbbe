"""User memory: construction rules and folders, item ids and metadata, the write's
outcomes (through the caching layer, as every layer writes), the role-bounded search with its relaxed
retry, facts, the profile per organisation, and concurrent writers of one user."""
import hashlib
import json
import logging
import math
import os
import re
import threading

import pytest

PATRON = "quillmere.agents.memory.patronledger"
ORG_REQUIRED = "UserMemory initialization requires org_id (either parameter or config ORG_ID)"


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


@pytest.fixture
def UserMemory(memenv):
    from quillmere.agents.memory.patronledger import UserMemory

    return UserMemory


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == PATRON and (level is None or r.levelname == level)]


# ---------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize(
    "org_arg, configured, expected",
    [
        ("acme", "other", "acme"),
        (None, "cfg-org", "cfg-org"),
        (None, None, ValueError(ORG_REQUIRED)),
        (None, "", ValueError(ORG_REQUIRED)),
        ("", "cfg-org", ValueError(ORG_REQUIRED)),  # the configuration is not consulted
        ("global", None, ValueError(ORG_REQUIRED)),  # organisations the scope rule reads as none
        ("None", None, ValueError(ORG_REQUIRED)),
        (None, "global", ValueError(ORG_REQUIRED)),
        (None, 7, TypeError("Expected str, got int")),
    ],
)
def test_organisation_resolution(UserMemory, memenv, org_arg, configured, expected):
    memenv.configure(ORG_ID=configured)
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as err:
            UserMemory("u1", org_arg)
        assert str(err.value) == str(expected)
        assert not (memenv.data / "patronledger").exists()  # nothing created
    else:
        assert UserMemory("u1", org_arg).org_id == expected


@pytest.mark.parametrize(
    "args, kwargs, fragment",
    [
        ((None, "acme"), {}, "Argument 'user_id' has incorrect type (expected str, got NoneType)"),
        (("u1", 5), {}, "Argument 'org_id' has incorrect type"),
        (("u1", "acme", "dir"), {}, "positional"),
        (("u1", "acme"), {"data_dir": b"dir"}, "Argument 'data_dir' has incorrect type"),
        (("u1",), {"org": "acme"}, "unexpected keyword"),
    ],
)
def test_construction_argument_errors(UserMemory, memenv, args, kwargs, fragment):
    with pytest.raises(TypeError, match=re.escape(fragment)):
        UserMemory(*args, **kwargs)
    assert not (memenv.data / "patronledger").exists()


def test_folders_profile_and_log_lines(UserMemory, memenv, caplog, tmp_path):
    caplog.set_level(logging.INFO, logger=PATRON)
    mem = UserMemory("u1", "acme", data_dir="./here//")
    assert str(mem._root) == "here/patronledger/u1"
    assert (tmp_path / "here/patronledger/u1/org_acme/profile.duckdb").is_file()
    assert str(mem._db_path) == "here/patronledger/u1/org_acme/profile.duckdb"
    assert messages(caplog) == [
        "Initializing UserMemory with data root: here/patronledger/u1",
        "UserMemory initialized for u1 (at here/patronledger/u1)",
    ]
    # An empty data directory counts as none given; the empty user keeps the layer folder.
    assert mem.user_id == "u1" and mem.hash_prefix == "u1"
    empty = UserMemory("", "acme", data_dir="")
    assert empty._root == memenv.data / "patronledger"
    assert (memenv.data / "patronledger/org_acme/profile.duckdb").is_file()
    # The one graph lies in the data directory of the first layer that asked for it.
    from quillmere.kgraph.providers.duckdb_sqlite.factweb import DuckSqliteGraph

    assert DuckSqliteGraph._instance.db_path == "here/kgraph.duckdb"


HOSTILE = ["../x", "/abs", "a/b", "..", ".", "a\\b", "x\0y", "~41", "u" * 300, "org_acme"]


def test_hostile_ids_stay_below_the_layer_folder(UserMemory, memenv):
    layer = (memenv.data / "patronledger").resolve()
    folders, profiles = set(), set()
    for user in HOSTILE + ["plain"]:
        for org in ("acme", "../../evil", "a/b"):
            mem = UserMemory(user, org)
            root, db = mem._root.resolve(), mem._db_path.resolve()
            assert root.parent == layer, user
            assert db.parent.parent == root
            folders.add(root)
            profiles.add(db)
    assert len(folders) == len(HOSTILE) + 1 and len(profiles) == 3 * len(folders)
    assert UserMemory("plain", "acme")._root.name == "plain"


def test_profile_connection_is_shared_per_user_and_organisation(UserMemory, memenv):
    a, b = UserMemory("u1", "acme"), UserMemory("u1", "acme")
    other_org = UserMemory("u1", "globex")
    assert a._conn is b._conn and a._conn is not other_org._conn
    a.set_profile_field("lang", "fr")
    assert b.get_profile_field("lang") == "fr"
    assert other_org.get_profile_field("lang", "none") == "none"  # one profile per organisation


def test_objects_outlive_close_all(UserMemory, memenv):
    from quillmere.utils.poolkeeper import DuckDBConnectionFactory

    mem = UserMemory("u1", "acme")
    mem.set_profile_field("k", 1)
    DuckDBConnectionFactory.close_all()
    assert mem.get_profile_field("k") == 1
    mem.set_profile_field("k", 2)
    assert UserMemory("u1", "acme").profile_dict() == {"k": 2}


def test_threads_and_open_databases_stay_bounded_whatever_the_number_of_users(UserMemory, memenv):
    """Each user has a profile database of their own, and the memory tools keep every user's
    layer: serving 200 users adds no thread pool per database, keeps at most the registry's
    bound of databases open (the least recently used close and open again at their next use)."""
    from quillmere.utils.poolkeeper import DuckDBConnectionFactory

    def os_threads():
        return len(os.listdir("/proc/self/task"))

    UserMemory("warm", "acme").set_profile_field("k", -1)
    before = os_threads()
    users = [UserMemory(f"user{i}", "acme") for i in range(200)]
    for i, mem in enumerate(users):
        mem.set_profile_field("k", i)
    assert os_threads() <= before + 2
    assert len(DuckDBConnectionFactory._connections) <= DuckDBConnectionFactory._MAX_OPEN == 32
    assert [mem.get_profile_field("k") for mem in users] == list(range(200))


# ---------------------------------------------------------------------------
# Writes


def test_item_id_metadata_and_the_write_through_the_caching_layer(UserMemory, memenv, caplog):
    caplog.set_level(logging.DEBUG, logger=PATRON)
    mem = UserMemory("u1", "acme")
    caplog.clear()
    caller = {"b": 1, "user_id": "intruder", "a": [2], "created_at": "yesterday"}
    before = json.dumps(caller)
    doc_id = mem.add_semantic_item("green tea notes", role_level=2.7, metadata=caller)
    assert doc_id == mem._item_id("green tea notes")
    assert json.dumps(caller) == before  # the caller's mapping is untouched
    memenv.settle()
    stored = memenv.stored(doc_id)
    md = stored.metadata
    assert list(md)[:6] == ["b", "user_id", "a", "created_at", "org_id", "role_level"]
    assert (md["user_id"], md["org_id"], md["role_level"], md["b"], md["a"]) == ("u1", "acme", 2, 1, [2])
    assert md["created_at"].endswith("+00:00") and md["created_at"] != "yesterday"
    assert type(md["role_level"]) is int
    assert messages(caplog) == [
        "Adding semantic item for user u1 with role_level 2",
        f"patronledger: writing doc id={doc_id} user_id=u1 org_id=acme collection=<unknown>",
        f"Semantic item added id={doc_id}",
    ]
    # Saved where the provider loaded it from: a fresh load finds the item.
    from quillmere.vectorstores.safefaiss import SafeFAISS

    saved = SafeFAISS.load_local(str(memenv.index), lambda t: [0.0] * memenv.DIM)
    assert doc_id in saved.index_to_docstore_id.values()
    # The same text of the empty user or of another user is an item of its own.
    others = {UserMemory(u, "acme").add_semantic_item("green tea notes") for u in ("", "u2")}
    assert len(others | {doc_id}) == 3


@pytest.mark.parametrize("role, stored", [(True, 1), (3.9, 3), (-1.5, -1), (7, 7)])
def test_role_level_is_truncated(UserMemory, memenv, role, stored):
    doc_id = UserMemory("u1", "acme").add_semantic_item(f"role {role}", role_level=role)
    memenv.settle()
    assert memenv.stored(doc_id).metadata["role_level"] == stored


@pytest.mark.parametrize(
    "call, fragment",
    [
        (lambda m: m.add_semantic_item("t", role_level="3"),
         "Argument 'role_level' has incorrect type (expected int, got str)"),
        (lambda m: m.add_semantic_item("t", 3), "positional"),
        (lambda m: m.add_semantic_item(None), "Argument 'text' has incorrect type"),
        (lambda m: m.add_semantic_item("t", metadata=[("a", 1)]), "Argument 'metadata' has incorrect type"),
    ],
)
def test_write_argument_errors(UserMemory, memenv, caplog, call, fragment):
    caplog.set_level(logging.DEBUG, logger=PATRON)
    mem = UserMemory("u1", "acme")
    caplog.clear()
    with pytest.raises(TypeError, match=re.escape(fragment)):
        call(mem)
    assert messages(caplog) == []


def test_a_repeated_write_keeps_one_copy(UserMemory, memenv, caplog):
    caplog.set_level(logging.DEBUG, logger=PATRON)
    mem = UserMemory("u1", "acme")
    first = mem.add_semantic_item("same text")
    memenv.settle()
    caplog.clear()
    assert mem.add_semantic_item("same text") == first
    memenv.settle()
    assert messages(caplog)[-1] == f"Semantic item added id={first}"
    store = memenv.provider().get_store()
    assert [d.page_content for d in store.docstore._dict.values()].count("same text") == 1


def test_a_write_the_provider_refused_reaches_it_through_the_flush(UserMemory, memenv, caplog):
    caplog.set_level(logging.DEBUG, logger=PATRON)
    mem = UserMemory("u1", "acme")
    remote = mem.vs_provider.remote
    real_add = remote.add_documents
    calls = []

    def flaky(documents, ids=None, allow_update=False, **kwargs):
        calls.append((list(ids), allow_update, dict(kwargs)))
        if len(calls) == 1:
            raise ConnectionError("provider unreachable")
        return real_add(documents, ids=ids, allow_update=allow_update, **kwargs)

    remote.add_documents = flaky
    doc_id = mem.add_semantic_item("written later")
    memenv.settle()
    assert memenv.has(doc_id)
    assert calls[1] == ([doc_id], False, {"org_id": "acme"})
    assert memenv.stored(doc_id).metadata["user_id"] == "u1"


class Boom(Exception):
    pass


@pytest.mark.parametrize(
    "staging_error, outcome, last_line",
    [
        (ValueError("ids already exist: x"), "id", "DEBUG Semantic item already existed id={id}"),
        (ValueError("role_level is not an integer"), ValueError, "ERROR Error adding semantic item: role_level is not an integer"),
        (Boom("disk full"), Boom, "ERROR Error adding semantic item: disk full"),
    ],
)
def test_staging_failures(UserMemory, memenv, caplog, monkeypatch, staging_error, outcome, last_line):
    caplog.set_level(logging.DEBUG, logger=PATRON)
    mem = UserMemory("u1", "acme")

    def staging(*args, **kwargs):
        raise staging_error

    monkeypatch.setattr(mem.vs_provider, "add_documents", staging)
    doc_id = mem._item_id("staged text")
    if outcome == "id":
        assert mem.add_semantic_item("staged text") == doc_id
    else:
        with pytest.raises(outcome):
            mem.add_semantic_item("staged text")
    last = [r for r in caplog.records if r.name == PATRON][-1]
    assert f"{last.levelname} {last.getMessage()}" == last_line.format(id=doc_id)
    assert not any(m.startswith("Semantic item added") for m in messages(caplog))
    memenv.settle()
    assert not memenv.has(doc_id)  # every write goes through the caching layer: nothing went around it


def test_target_line_names_a_collection_or_survives_failing_lookups(UserMemory, memenv, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG, logger=PATRON)
    mem = UserMemory("u1", "acme")
    remote = mem.vs_provider.remote
    real_get_store = remote.get_store

    class Named:
        """The real store, seen with a collection name."""

        _collection = type("C", (), {"name": "acme_items"})()

        def __init__(self, store):
            self.store = store

        def __getattr__(self, name):
            return getattr(self.store, name)

    asked = []

    def named_store(*args, **kwargs):
        asked.append((args, kwargs))
        return Named(real_get_store(*args, **kwargs))

    monkeypatch.setattr(remote, "get_store", named_store)
    doc_id = mem.add_semantic_item("named")
    assert f"patronledger: writing doc id={doc_id} user_id=u1 org_id=acme collection=acme_items" in messages(caplog)
    assert asked[0] == ((), {"org_id": "acme"})

    failures = []

    def failing(first_only):
        def get_store(*args, **kwargs):
            # The earlier-copy and target line's look-ups (the first two) or the default store's
            # (no organisation).
            if (first_only and len(failures) < 2) or (not first_only and not args and not kwargs):
                failures.append(1)
                raise RuntimeError("no store")
            return real_get_store(*args, **kwargs)

        return get_store

    monkeypatch.setattr(remote, "get_store", failing(True))
    caplog.clear()
    doc_id = mem.add_semantic_item("lookup fails")
    assert messages(caplog, "DEBUG")[0] == "patronledger: unable to introspect Chroma collection for logging"
    assert f"Semantic item added id={doc_id}" in messages(caplog)
    monkeypatch.setattr(remote, "get_store", real_get_store)
    memenv.settle()
    assert memenv.has(doc_id)


def test_index_path_setting_wins(UserMemory, memenv):
    mem = UserMemory("u1", "acme")  # the provider loads its index first
    other = memenv.tmp / "elsewhere"
    memenv.configure(FAISS__INDEX_PATH=f"  {other}  ")
    doc_id = mem.add_semantic_item("saved elsewhere")
    memenv.settle()
    from quillmere.vectorstores.safefaiss import SafeFAISS

    assert doc_id in SafeFAISS.load_local(str(other), lambda t: [0.0] * memenv.DIM).index_to_docstore_id.values()


# ---------------------------------------------------------------------------
# Search


class Spy:
    """Stands in for the wrapper's similarity_search: answers from `answers` in turn."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = []

    def __call__(self, query, **kwargs):
        self.calls.append((query, kwargs))
        answer = self.answers.pop(0)
        if isinstance(answer, Exception):
            raise answer
        return answer


def docs(*texts):
    from langchain_core.documents import Document

    return [Document(page_content=t) for t in texts]


PRIMARY = {"$and": [{"user_id": "u1"}, {"role_level": {"$lte": 2}}]}


@pytest.mark.parametrize(
    "answers, result, second, hits_line",
    [
        ([docs("b", "a", "b")], ["b", "a", "b"], False, 3),  # the wrapper's order, uncut, duplicates kept
        ([[], docs("r")], ["r"], True, 1),
        ([None, docs("r")], ["r"], True, 1),
        ([[], RuntimeError("down")], [], True, 0),
    ],
)
def test_search_calls_and_relaxed_retry(UserMemory, memenv, caplog, monkeypatch, answers, result, second, hits_line):
    caplog.set_level(logging.INFO, logger=PATRON)
    mem = UserMemory("u1", "acme")
    spy = Spy(*answers)
    monkeypatch.setattr(mem.vs_provider, "similarity_search", spy)
    caplog.clear()
    assert mem.semantic_search("tea", caller_role_level=2.9, k=1.0) == result
    first = spy.calls[0]
    assert first == ("tea", {"k": 1, "filter": PRIMARY, "org_id": "acme"})
    assert list(first[1]["filter"]["$and"][0]) == ["user_id"] and type(first[1]["k"]) is int
    if second:
        # The relaxed retry drops the role leaf but keeps the caller's level as a bound.
        assert spy.calls[1] == ("tea", {"k": 1, "filter": {"user_id": "u1"}, "org_id": "acme",
                                        "caller_role_level": 2})
    assert len(spy.calls) == (2 if second else 1)
    assert messages(caplog) == [f"Semantic search 'tea' returned {hits_line} hits"]


def test_a_failing_first_search_raises_without_a_line(UserMemory, memenv, caplog, monkeypatch):
    caplog.set_level(logging.INFO, logger=PATRON)
    mem = UserMemory("u1", "acme")
    monkeypatch.setattr(mem.vs_provider, "similarity_search", Spy(RuntimeError("down")))
    caplog.clear()
    with pytest.raises(RuntimeError, match="down"):
        mem.semantic_search("tea")
    assert messages(caplog) == []


@pytest.mark.parametrize(
    "call, fragment",
    [
        (lambda m: m.semantic_search("q", 5), "positional"),
        (lambda m: m.semantic_search("q", filter={}), "unexpected keyword"),
        (lambda m: m.semantic_search("q", k="5"), "Argument 'k' has incorrect type"),
        (lambda m: m.semantic_search("q", caller_role_level=None), "Argument 'caller_role_level' has incorrect type"),
    ],
)
def test_search_argument_errors(UserMemory, memenv, monkeypatch, call, fragment):
    mem = UserMemory("u1", "acme")
    spy = Spy()
    monkeypatch.setattr(mem.vs_provider, "similarity_search", spy)
    with pytest.raises(TypeError, match=fragment):
        call(mem)
    assert spy.calls == []


def test_no_search_returns_an_item_above_the_callers_level(UserMemory, memenv):
    mem = UserMemory("u1", "acme")
    mem.add_semantic_item("budget plan secret", role_level=5)
    assert mem.semantic_search("budget plan", caller_role_level=1) == []  # the relaxed retry is bounded too
    assert mem.semantic_search("budget plan", caller_role_level=5) == ["budget plan secret"]
    mem.add_semantic_item("budget plan open", role_level=0)
    memenv.settle()
    assert mem.semantic_search("budget plan", caller_role_level=1) == ["budget plan open"]


# ---------------------------------------------------------------------------
# Facts and summary


def test_facts_of_a_user_and_organisation(UserMemory, memenv, caplog):
    caplog.set_level(logging.DEBUG, logger=PATRON)
    mem = UserMemory("u1", "acme")
    fid = mem.upsert_fact("u1", "likes", "green tea")
    assert fid == mem.upsert_fact("u1", "likes", "green tea")
    meta = json.dumps({"user_id": "u1", "org_id": "acme"}, sort_keys=True)
    assert fid == sha(f"u1|likes|green tea|{meta}")
    assert f"Fact upserted id={fid}" in messages(caplog, "DEBUG")
    UserMemory("u2", "acme").upsert_fact("u2", "likes", "black tea")
    UserMemory("u1", "globex").upsert_fact("u1", "likes", "mint tea")
    memenv.settle()
    assert [h["object"] for h in mem.fact_search("tea")] == ["green tea"]
    assert [h["object"] for h in UserMemory("u1", "globex").fact_search("tea", 3)] == ["mint tea"]


def test_summary_holds_the_profile_then_the_facts(UserMemory, memenv, caplog, monkeypatch):
    caplog.set_level(logging.INFO, logger=PATRON)
    mem = UserMemory("u1", "acme")
    seen = []
    real = type(mem).fact_search

    def spy(self, query, k=5):
        seen.append((query, k))
        return real(self, query, k=k)

    monkeypatch.setattr(type(mem), "fact_search", spy)
    caplog.clear()
    assert mem.summary() == {"profile": {}, "facts": []}
    assert list(mem.summary()) == ["profile", "facts"]
    assert seen[0] == ("*", 10)
    first = messages(caplog)[0]
    assert first.startswith("Summary <quillmere.agents.memory.patronledger.UserMemory object at 0x")
    assert messages(caplog)[1] == "Profile dict retrieved with 0 fields"


# ---------------------------------------------------------------------------
# Profile


@pytest.mark.parametrize(
    "value, stored, read_back, set_line",
    [
        ("plain", '"plain"', "plain", "plain"),
        ((1, "a"), '[1, "a"]', [1, "a"], "(1, 'a')"),
        ({1: "x", None: True}, '{"1": "x", "null": true}', {"1": "x", "null": True}, "{1: 'x', None: True}"),
        ("grün ☕", '"gr\\u00fcn \\u2615"', "grün ☕", "grün ☕"),
        (None, "null", None, "None"),
        (float("inf"), "Infinity", math.inf, "inf"),
    ],
)
def test_profile_encoding(UserMemory, memenv, caplog, value, stored, read_back, set_line):
    caplog.set_level(logging.INFO, logger=PATRON)
    mem = UserMemory("u1", "acme")
    caplog.clear()
    mem.set_profile_field("f", value)
    from quillmere.utils.poolkeeper import DuckDBConnectionFactory

    with DuckDBConnectionFactory.locked(str(mem._db_path)) as conn:
        assert conn.execute("SELECT key, value FROM profile").fetchall() == [("f", stored)]
    assert mem.get_profile_field("f", "fallback") == read_back  # a stored null is no default
    assert messages(caplog) == [f"Profile field set f={set_line}", f"Profile field get f={stored}"]


def test_profile_missing_fields_overwrites_and_refusals(UserMemory, memenv, caplog):
    caplog.set_level(logging.INFO, logger=PATRON)
    mem = UserMemory("u1", "acme")
    assert mem.profile_dict() == {}
    caplog.clear()
    assert mem.get_profile_field("absent") is None
    assert mem.get_profile_field("absent", 5) == 5
    assert messages(caplog) == ["Profile field get absent=None"] * 2
    mem.set_profile_field("k", 1)
    mem.set_profile_field("k", [2])
    assert mem.profile_dict() == {"k": [2]}
    with pytest.raises(TypeError, match="not JSON serializable"):
        mem.set_profile_field("bad", {1, 2})
    with pytest.raises(TypeError, match="Argument 'key' has incorrect type"):
        mem.set_profile_field(1, "x")
    assert mem.profile_dict() == {"k": [2]}


@pytest.mark.parametrize("key", ["api_key", "Password", "githubToken", "client_secret"])
def test_secret_profile_values_stay_out_of_the_log(UserMemory, memenv, caplog, key):
    caplog.set_level(logging.INFO, logger=PATRON)
    mem = UserMemory("u1", "acme")
    caplog.clear()
    mem.set_profile_field(key, "hunter2")
    assert mem.get_profile_field(key) == "hunter2"
    assert messages(caplog) == [f"Profile field set {key}=***", f"Profile field get {key}=***"]


# ---------------------------------------------------------------------------
# Concurrency


def test_fresh_objects_on_eight_threads_write_items_and_profile_fields(UserMemory, memenv):
    UserMemory("u1", "acme")  # the first construction builds the shared services
    errors, ids = [], []

    def work(n):
        try:
            for i in range(5):
                mem = UserMemory("u1", "acme")
                ids.append(mem.add_semantic_item(f"note {n} {i}", role_level=0))
                mem.set_profile_field(f"field {n} {i}", {"n": n, "i": i})
                assert mem.get_profile_field(f"field {n} {i}") == {"n": n, "i": i}
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    profile = UserMemory("u1", "acme").profile_dict()
    assert profile == {f"field {n} {i}": {"n": n, "i": i} for n in range(8) for i in range(5)}
    memenv.settle()
    assert len(set(ids)) == 40 and all(memenv.has(i) for i in ids)
