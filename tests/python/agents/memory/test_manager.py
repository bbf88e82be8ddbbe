"""The memory manager: organisation resolution, the layers it builds, writes routed by
scope name, searches in fixed order bounded by the caller's role level, and the context
text."""
import logging
import re

import pytest

MANAGER = "quillmere.agents.memory.manager"


@pytest.fixture
def MemoryManager(memenv):
    from quillmere.agents.memory.manager import MemoryManager

    return MemoryManager


class Spy:
    def __init__(self, result):
        self.result = result
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


@pytest.fixture
def spied(MemoryManager, monkeypatch):
    """A manager with a thread whose four layer operations are spies answering with lists
    of texts (search) or ids (add)."""
    mgr = MemoryManager("u1", "acme", "t1")
    spies = {
        "thread": (Spy("tid"), Spy(["t-hit"])),
        "user": (Spy("uid"), Spy(["u-hit"])),
        "org": (Spy("oid"), Spy(["o-hit"])),
        "global": (Spy("gid"), Spy(["g-hit"])),
    }
    for layer, add, search in (("thread_mem", "add", "similarity_search"),
                               ("user_mem", "add_semantic_item", "semantic_search"),
                               ("org_mem", "add_semantic_item", "semantic_search"),
                               ("global_mem", "add_semantic_item", "search")):
        scope = layer.split("_")[0]
        monkeypatch.setattr(getattr(mgr, layer), add, spies[scope][0])
        monkeypatch.setattr(getattr(mgr, layer), search, spies[scope][1])
    mgr.spies = spies
    return mgr


@pytest.mark.parametrize(
    "org_arg, configured, expected",
    [
        ("acme", "cfg", "acme"),
        ("", "cfg", "cfg"),
        (None, "cfg", "cfg"),
        (None, None, None),
        ("", "", None),
    ],
)
def test_organisation_resolution(MemoryManager, memenv, org_arg, configured, expected):
    memenv.configure(ORG_ID=configured)
    if expected is None:
        with pytest.raises(ValueError, match=re.escape("MemoryManager requires org_id (param or config ORG_ID)")):
            MemoryManager("u1", org_arg, "t1")
        assert not any((memenv.data / d).exists() for d in ("commonledger", "guildledger", "patronledger",
                                                             "memory_cache"))
    else:
        assert MemoryManager("u1", org_arg).org_id == expected


@pytest.mark.parametrize("thread_id, tail", [(None, " thread=None"), ("", " thread=")])
def test_layers_without_a_thread(MemoryManager, memenv, caplog, thread_id, tail):
    caplog.set_level(logging.DEBUG, logger=MANAGER)
    mgr = MemoryManager("u1", "acme", thread_id)
    assert mgr.thread_mem is None and mgr.thread_id == thread_id
    assert [r.getMessage() for r in caplog.records if r.name == MANAGER] == [
        "MemoryManager initialized for user=u1 org=acme" + tail]
    with pytest.raises(ValueError, match="Cannot add to thread memory: no thread_id provided at init"):
        mgr.add("text")
    assert "thread" not in mgr.search("q")


def test_layers_are_built_in_the_given_folder(MemoryManager, memenv, tmp_path):
    from quillmere.agents.memory.commonledger import GlobalMemory

    mgr = MemoryManager("u1", "acme", "t1", "mine")
    assert mgr.global_mem is GlobalMemory() and (mgr.user_id, mgr.data_dir) == ("u1", "mine")
    assert (mgr.org_mem.org_id, mgr.user_mem.user_id, mgr.user_mem.org_id) == ("acme", "u1", "acme")
    for folder in ("commonledger", "guildledger/acme", "patronledger/u1"):
        assert (tmp_path / "mine" / folder).is_dir(), folder
    assert (mgr.thread_mem.user_id, mgr.thread_mem.thread_id, mgr.thread_mem.org_id) == ("u1", "t1", "acme")
    # The global layer of a process keeps its first folder.
    assert MemoryManager("u2", "acme", data_dir="other").global_mem is mgr.global_mem


@pytest.mark.parametrize(
    "scope, kwargs, layer, expected_call, result",
    [
        ("thread", {}, "thread", (("t",), {"metadata": {"m": 1}}), "tid"),
        ("user", {"role_level": 3.5, "other": 1}, "user", (("t",), {"role_level": 3.5, "metadata": {"m": 1}}), "uid"),
        ("user", {}, "user", (("t",), {"role_level": 0, "metadata": {"m": 1}}), "uid"),
        ("org", {"role_level": 3}, "org", (("t",), {"metadata": {"m": 1}}), "oid"),
        ("global", {"role_level": 3}, "global", (("t",), {"metadata": {"m": 1}}), "gid"),
    ],
)
def test_add_routes_by_scope(spied, scope, kwargs, layer, expected_call, result):
    assert spied.add("t", scope, {"m": 1}, **kwargs) == result
    for name, (add, _) in spied.spies.items():
        assert add.calls == ([expected_call] if name == layer else [])


@pytest.mark.parametrize("scope", ["Thread", "USER", " org", "all"])
def test_add_refuses_unknown_scopes(spied, scope):
    with pytest.raises(ValueError, match=re.escape(f"Unknown scope: {scope}")):
        spied.add("t", scope)
    assert all(not add.calls for add, _ in spied.spies.values())


def test_add_checks_the_layers_result(spied):
    spied.spies["org"][0].result = 5
    with pytest.raises(TypeError, match="Expected"):
        spied.add("t", "org")


@pytest.mark.parametrize(
    "scopes, kwargs, keys",
    [
        (None, {}, ["thread", "user", "org", "global"]),
        (["global", "thread"], {}, ["thread", "global"]),
        (["user", "user", "nothing"], {"caller_role_level": 4}, ["user"]),
        ([], {}, []),
    ],
)
def test_search_order_and_arguments(spied, scopes, kwargs, keys):
    got = spied.search("q", scopes, 2.9, **kwargs, ignored=True)
    assert list(got) == keys
    assert all(got[k] == [k[0] + "-hit"] for k in keys)
    role = kwargs.get("caller_role_level", 0)
    expected = {
        "thread": (("q",), {"k": 2}),
        "user": (("q",), {"caller_role_level": role, "k": 2}),
        "org": (("q",), {"k": 2, "caller_role_level": role}),
        "global": (("q",), {"k": 2}),
    }
    for name, (_, search) in spied.spies.items():
        assert search.calls == ([expected[name]] if name in keys else [])


@pytest.mark.parametrize(
    "call, fragment",
    [
        (lambda m: m.search("q", ("user",)), "Argument 'scopes' has incorrect type (expected list, got tuple)"),
        (lambda m: m.search("q", k="5"), "Argument 'k' has incorrect type"),
        (lambda m: m.add("t", metadata=[1]), "Argument 'metadata' has incorrect type"),
        (lambda m: m.get_context("q", 5, 1), "positional"),
    ],
)
def test_argument_errors(spied, call, fragment):
    with pytest.raises(TypeError, match=re.escape(fragment)):
        call(spied)


@pytest.mark.parametrize(
    "hits, text",
    [
        ({"thread": ["a", "b"], "user": ["c"], "org": ["d\ne"], "global": ["f"]},
         "--- Conversation Context ---\na\nb\n\n--- User Context ---\nc\n\n--- Organization Context ---\nd\ne"
         "\n\n--- Global Knowledge ---\nf"),
        ({"thread": [], "user": ["c"], "org": [], "global": []}, "\n--- User Context ---\nc"),
        ({"thread": [], "user": [], "org": [], "global": []}, ""),
    ],
)
def test_context_text(spied, hits, text):
    for name, (_, search) in spied.spies.items():
        search.result = hits[name]
    assert spied.get_context("q", k=3) == text
    assert spied.spies["user"][1].calls == [(("q",), {"caller_role_level": 0, "k": 3})]


def test_end_to_end(MemoryManager, memenv):
    mgr = MemoryManager("u1", "acme", "t1")
    ids = {scope: mgr.add(f"orchid care {scope} note", scope, role_level=0) for scope in
           ("thread", "user", "org", "global")}
    assert len(set(ids.values())) == 4
    found = mgr.search("orchid care note", k=3)
    assert {scope: hits[:1] for scope, hits in found.items()} == {
        scope: [f"orchid care {scope} note"] for scope in ("thread", "user", "org", "global")}
    context = mgr.get_context("orchid care note", k=1)
    assert context == ("--- Conversation Context ---\norchid care thread note\n\n--- User Context ---\n"
                       "orchid care user note\n\n--- Organization Context ---\norchid care org note\n\n"
                       "--- Global Knowledge ---\norchid care global note")
