"""The memory summary in front of the prompts: switch, identity and role level, the cache,
failures, the timing line. Tool and summarizer are recording stand-ins here; the runs with
the real memory tools and layers are in test_runs.py."""
import types

import pytest


@pytest.fixture
def summ(orch_mod, monkeypatch):
    """(orchestrator shell, calls): the thread tool answers "T", the summarizer "U"."""
    calls = {"tool": [], "sum": []}
    answers = {"tool": "T", "sum": "U"}

    class ThreadTool:
        def invoke(self, payload, config=None):
            calls["tool"].append((payload, config))
            if isinstance(answers["tool"], BaseException):
                raise answers["tool"]
            return answers["tool"]

    def summarize(store_filter, **kw):
        calls["sum"].append((store_filter, kw))
        return answers["sum"]

    monkeypatch.setattr(orch_mod, "mem_tools", types.SimpleNamespace(summarize_any_memory=ThreadTool()))
    monkeypatch.setattr(orch_mod, "summarize_memory", summarize)
    monkeypatch.delenv("QM_DISABLE_MEMORY_SUMMARY", raising=False)
    obj = object.__new__(orch_mod.Orchestrator)
    obj._mem_cache, obj._mem_ttl = {}, 90
    obj.answers = answers
    return obj, calls


def cfg(**configurable):
    return {"configurable": configurable}


@pytest.mark.parametrize("value, off", [
    ("TRUE", True), ("On", True), ("1", True), ("yes", True), (" true", False), ("y", False), ("2", False), (None, False)])
def test_switch(summ, monkeypatch, log, value, off):
    obj, calls = summ
    if value is not None:
        monkeypatch.setenv("QM_DISABLE_MEMORY_SUMMARY", value)
    result = obj._build_memory_summary(cfg(user_id="u"))
    assert (result == "") is off
    assert bool(calls["tool"]) is not off and bool(log()) is not off


@pytest.mark.parametrize("configurable, key, filt, org_arg, user_arg", [
    ({}, ("", "", "", 0), {}, None, "0"),
    ({"user_id": "u"}, ("u", "", "", 0), {"user_id": "u"}, None, "u"),
    ({"org_id": "o"}, ("", "", "o", 0), {"org_id": "o"}, "o", "0"),
    ({"user_id": "u", "org_id": "o", "thread_id": "t"}, ("u", "t", "o", 0),
     {"$or": [{"user_id": "u"}, {"org_id": "o"}]}, "o", "u"),
    ({"user_id": 0, "org_id": 7}, ("", "", "7", 0), {"org_id": "7"}, "7", "0"),
    ({"user_id": "u", "role_level": "3"}, ("u", "", "", 3), {"user_id": "u"}, None, "u"),
    ({"user_id": "u", "role_level": ""}, ("u", "", "", 0), {"user_id": "u"}, None, "u"),
    ({"user_id": "u", "security_level": "9"}, ("u", "", "", 0), {"user_id": "u"}, None, "u"),
])
def test_identity_filter_and_scope(summ, configurable, key, filt, org_arg, user_arg):
    obj, calls = summ
    assert obj._build_memory_summary({"configurable": configurable}) == "T\nU"
    (payload, run_cfg), = calls["tool"]
    ident = {"user_id": key[0], "thread_id": key[1], "org_id": key[2]}
    assert payload == {"level": "thread", "config": {"configurable": ident}}
    expected_run = dict(ident)
    if "role_level" in configurable:
        expected_run["role_level"] = configurable["role_level"]
    assert run_cfg == {"configurable": expected_run}
    assert calls["sum"] == [(filt, {"org_id": org_arg, "max_tokens": 8000, "user_id": user_arg,
                                    "caller_role_level": key[3]})]
    assert list(obj._mem_cache) == [key]


@pytest.mark.parametrize("role, error", [("abc", ValueError), (3, TypeError), ("1.5", ValueError)])
def test_bad_role_level_fails_the_call(summ, role, error):
    obj, calls = summ
    with pytest.raises(error):
        obj._build_memory_summary(cfg(user_id="u", role_level=role))
    assert calls["tool"] == [] and obj._mem_cache == {}


@pytest.mark.parametrize("thread, scoped, expected", [("", "U", "U"), ("T", "", "T"), ("", "", ""), ("T", "U", "T\nU")])
def test_joining(summ, thread, scoped, expected):
    obj, _ = summ
    obj.answers.update(tool=thread, sum=scoped)
    assert obj._build_memory_summary(cfg(user_id="u")) == expected


def test_cache_ttl_and_role_in_key(summ, orch_mod, monkeypatch, log):
    obj, calls = summ
    clock = [100.0]
    monkeypatch.setattr(orch_mod, "time", types.SimpleNamespace(perf_counter=lambda: clock[0]))
    assert obj._build_memory_summary(cfg(user_id="u")) == "T\nU"
    obj.answers.update(tool="T2")
    clock[0] = 189.9
    assert obj._build_memory_summary(cfg(user_id="u")) == "T\nU"  # fresh: no calls, no line
    assert len(calls["tool"]) == 1 and sum("timing" in m for _, m in log()) == 1
    assert obj._build_memory_summary(cfg(user_id="u", role_level="2")) == "T2\nU"  # another role level
    clock[0] = 190.0
    assert obj._build_memory_summary(cfg(user_id="u")) == "T2\nU"  # stale at exactly the TTL
    assert len(calls["tool"]) == 3
    obj._mem_ttl = 0
    obj._build_memory_summary(cfg(user_id="u"))
    assert len(calls["tool"]) == 4


def test_stale_entries_dropped_and_cache_bounded(summ, orch_mod, monkeypatch):
    obj, _ = summ
    clock = [0.0]
    monkeypatch.setattr(orch_mod, "time", types.SimpleNamespace(perf_counter=lambda: clock[0]))
    for i in range(3):
        obj._build_memory_summary(cfg(user_id=f"old{i}"))
    clock[0] = 1000.0
    obj._build_memory_summary(cfg(user_id="new"))
    assert list(obj._mem_cache) == [("new", "", "", 0)]
    obj._mem_cache.update({(f"u{i}", "", "", 0): (1000.0, "x") for i in range(5000)})
    obj._build_memory_summary(cfg(user_id="last"))
    assert len(obj._mem_cache) == 4096 and ("last", "", "", 0) in obj._mem_cache
    assert ("u0", "", "", 0) not in obj._mem_cache and ("u4999", "", "", 0) in obj._mem_cache


def test_expiry_reads_only_the_front(summ, orch_mod, monkeypatch):
    """Entries are in the order of their times: a store pops the stale ones at the front and
    stops at the first fresh one, whatever the size of the cache."""
    import collections

    obj, _ = summ
    clock = [0.0]
    monkeypatch.setattr(orch_mod, "time", types.SimpleNamespace(perf_counter=lambda: clock[0]))
    reads = {"items": 0}

    class Counting(collections.OrderedDict):
        def __iter__(self):
            for k in super().__iter__():
                reads["items"] += 1
                yield k

        def _refuse(self, *a):
            raise AssertionError("a full sweep of the cache")

        items = keys = values = copy = _refuse

    obj._mem_cache = Counting()
    for i in range(3):
        obj._build_memory_summary(cfg(user_id=f"old{i}"))
    clock[0] = 50.0
    for i in range(4000):
        obj._mem_cache[(f"u{i}", "", "", 0)] = (50.0, "x")  # fresh, behind the old ones
    clock[0] = 95.0
    reads["items"] = 0
    obj._build_memory_summary(cfg(user_id="new"))
    assert reads["items"] <= 4  # three stale entries popped, one fresh entry read
    assert len(obj._mem_cache) == 4001 and ("old0", "", "", 0) not in obj._mem_cache
    assert next(reversed(obj._mem_cache)) == ("new", "", "", 0)


def test_tool_failure_gives_cached_empty_summary(summ, log):
    obj, calls = summ
    obj.answers["tool"] = RuntimeError("store down key=sk-secret")
    assert obj._build_memory_summary(cfg(user_id="u", thread_id="t", org_id="o")) == ""
    assert calls["sum"] == []
    lines = log()
    assert lines[0] == ("DEBUG", "Memory summarization failed: store down key=sk-secret")
    assert lines[1][0] == "INFO" and lines[1][1].startswith("timing: memory_summary_ms=")
    assert lines[1][1].endswith(" uid=u tid=t oid=o len=0")
    obj.answers["tool"] = "T"
    assert obj._build_memory_summary(cfg(user_id="u", thread_id="t", org_id="o")) == ""


@pytest.mark.parametrize("config, error", [
    (None, TypeError), ([], TypeError), (type("D", (dict,), {})(), TypeError), ({"configurable": None}, AttributeError)])
def test_entry_refusals(summ, config, error):
    obj, calls = summ
    with pytest.raises(error):
        obj._build_memory_summary(config)
    assert calls["tool"] == [] and obj._mem_cache == {}


def test_interrupt_passes_through(summ):
    obj, _ = summ
    obj.answers["tool"] = KeyboardInterrupt()

    with pytest.raises(KeyboardInterrupt):
        obj._build_memory_summary(cfg(user_id="u"))
