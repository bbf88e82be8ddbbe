"""Memory tools: the summary tool turns the level and the caller's identity into a filter and
a scope, and through the real summarizer each caller's summary holds only what it may see."""
import itertools
import logging
import re

import pytest

LOG = "quillmere.agents.tools.recallkit"


def cfg(**configurable):
    return {"configurable": configurable}


def role(r):
    return {"$not": {"role_level": {"$gt": r}}}


class Recording:
    def __init__(self, reply=""):
        self.reply, self.calls = reply, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.reply


FULL = cfg(user_id="u1", thread_id="t1", org_id="acme", role_level="2")


@pytest.mark.parametrize(
    "level, config, flt, org",
    [
        ("user", FULL, {"$and": [{"user_id": "u1"}, role(2)]}, "acme"),
        ("USER", cfg(), {"$and": [{"user_id": ""}, role(0)]}, None),
        ("org", FULL, {"$and": [{"org_id": "acme"}, {"user_id": "0"}, role(2)]}, "acme"),
        ("Org", cfg(user_id="u1"), {"$and": [{"org_id": ""}, {"user_id": "0"}, role(0)]}, None),
        ("ThReAd", FULL, {"$and": [{"thread_id": "t1"}, {"user_id": "u1"}, role(2)]}, "acme"),
        ("thread", None, {"$and": [{"thread_id": ""}, {"user_id": ""}, role(0)]}, None),
        ("global", FULL, {"$and": [{"$or": [{"scope": "global"}, {"user_id": "0"}]}, role(2)]}, "acme"),
        ("", cfg(role_level="1"), {"$and": [{"$or": [{"scope": "global"}, {"user_id": "0"}]}, role(1)]}, None),
    ],
)
def test_filter_and_scope_per_level(monkeypatch, caplog, level, config, flt, org):
    from quillmere.agents.tools import recallkit

    rec = Recording("x" * 100)
    monkeypatch.setattr(recallkit, "summarize_memory", rec)
    caplog.set_level(logging.INFO, logger=LOG)
    t = recallkit.summarize_any_memory
    out = t.invoke({"level": level}, config=config) if config is not None else t.invoke({"level": level})
    assert out == "x" * 100
    r = int((config or {}).get("configurable", {}).get("role_level", "0"))
    assert rec.calls == [((flt,), {"org_id": org, "max_tokens": 32000, "caller_role_level": r})]
    shown = level.lower()
    assert [m.getMessage() for m in caplog.records if m.name == LOG] == [
        f"Summarizing {shown} memory...", f"Summarized {shown} memory: {'x' * 80}..."]


def test_empty_summary_and_summarizer_errors(monkeypatch, caplog):
    from quillmere.agents.tools import recallkit

    monkeypatch.setattr(recallkit, "summarize_memory", Recording(""))
    caplog.set_level(logging.INFO, logger=LOG)
    assert recallkit.summarize_any_memory.invoke({"level": "org", "max_tokens": 10}, config=FULL) == ""
    assert caplog.records[-1].getMessage() == "Summarized org memory: ..."

    def broken(*args, **kwargs):
        raise RuntimeError("summarizer down")

    monkeypatch.setattr(recallkit, "summarize_memory", broken)
    caplog.clear()
    with pytest.raises(RuntimeError, match="summarizer down"):
        recallkit.summarize_any_memory.invoke({"level": "user"}, config=FULL)
    assert [m.getMessage() for m in caplog.records if m.name == LOG] == ["Summarizing user memory..."]


# ---------------------------------------------------------------------------- the real summarizer


@pytest.fixture
def summarizer(rk, memenv, monkeypatch, openai_fake):
    """The real summarizer, uncached, with the factory's OpenAI chat model on the fake;
    `sent()` gives the memory texts of the model's requests since the last call."""
    from quillmere.agents.memory import gistworks

    factory = gistworks.LLMFactory
    monkeypatch.setattr(factory, "_CACHE", {})
    monkeypatch.setattr(factory, "_instance", None)
    monkeypatch.setenv("QM_SUMMARY_TTL_SECONDS", "0")
    openai_fake.default_text = "summary"
    seen = {"n": 0}

    def sent():
        requests = openai_fake.requests_of("chat")[seen["n"]:]
        seen["n"] += len(requests)
        return {t for r in requests for m in r.json["messages"] for t in re.findall(r"zebra [a-z0-9 ]+?(?:low|high|one)",
                                                                                   m["content"])}

    return sent


def test_each_caller_summarises_only_what_it_may_see(rk, memenv, summarizer):
    from quillmere.agents.memory.commonledger import GlobalMemory
    from quillmere.agents.memory.guildledger import OrgMemory
    from quillmere.agents.memory.patronledger import UserMemory

    for org, user in itertools.product(("acme", "beta"), ("u1", "u2")):
        mem = UserMemory(user, org_id=org)
        mem.add_semantic_item(f"zebra {org} {user} low", metadata={"thread_id": "t1"})
        mem.add_semantic_item(f"zebra {org} {user} high", role_level=3, metadata={"thread_id": "t1"})
    for org in ("acme", "beta"):
        OrgMemory(org).add_semantic_item(f"zebra {org} shared low")
        OrgMemory(org).add_semantic_item(f"zebra {org} shared high", metadata={"role_level": 3})
    GlobalMemory().add_document("zebra global one")
    memenv.settle()

    for org, user, r in itertools.product(("acme", "beta"), ("u1", "u2"), (0, 3)):
        c = cfg(user_id=user, thread_id="t1", org_id=org, role_level=str(r))
        own = {f"zebra {org} {user} low"} | ({f"zebra {org} {user} high"} if r >= 3 else set())
        shared = {f"zebra {org} shared low"} | ({f"zebra {org} shared high"} if r >= 3 else set())
        for level, expected in (("user", own), ("thread", own), ("org", shared),
                                ("global", shared | {"zebra global one"})):
            assert rk.summarize_any_memory.invoke({"level": level}, config=c) == "summary"
            assert summarizer() == expected, (level, c)
    # Without an organisation: the global store alone.
    assert rk.summarize_any_memory.invoke({"level": "global"}, config=cfg(user_id="u1")) == "summary"
    assert summarizer() == {"zebra global one"}
