"""Whole requests over the real memory layers and graph (temporary DATA_DIR, FAISS provider,
DuckDB graph, loopback embeddings and summarizer model) with the agents on their own fake:
tools really execute, identities stay apart, threads and loops are released."""
import copy
import gc
import json
import os
import re
import threading

import pytest
from langchain_core.runnables import RunnableConfig
from langchain_core.tools import StructuredTool, Tool, tool

from fakes.base import Reply
from fakes.responding_openai import system_of, tool_messages, user_text
from quillmere.agents import rankswarm as rs

ROLES = ["data_retrieval", "data_processing", "decision_making", "output_generation"]
PLAN = {r: {"goal": f"goal of {r}", "inputs": "the request"} for r in ROLES}


def caller(body):
    """The user id named in a stage instruction's identity."""
    m = re.search(r'"identity": \{"user_id": "([^"]+)"', user_text(body))
    return m.group(1) if m else ""


def calls(*pairs):
    return Reply(tool_calls=[{"name": n, "args": a, "id": None} for n, a in pairs])


@pytest.fixture
def world(memenv, agent_fake, agent_llm, registry, monkeypatch):
    from quillmere.agents.memory import gistworks

    factory = gistworks.LLMFactory
    monkeypatch.setattr(factory, "_CACHE", {})
    monkeypatch.setattr(factory, "_LOGGED_CONFIG_ONCE", False)
    monkeypatch.setattr(factory, "_instance", None)
    gistworks._SUMMARY_CACHE.clear()
    memenv.orch = rs.HierarchicalAutoGenOrchestrator(registry, llm_config=agent_llm)
    memenv.agents = agent_fake
    yield memenv
    gistworks._SUMMARY_CACHE.clear()


def graph():
    return rs.KGraphFactory.get_instance().get_kgraph()


def config(user, org, thread="t1", role_level=None):
    c = {"user_id": user, "org_id": org, "thread_id": thread}
    if role_level is not None:
        c["role_level"] = role_level
    return {"configurable": c}


def per_caller(callers, request):
    """request(org, user) for every caller at once, each on its own thread: the results by user."""
    results, errors = {}, []

    def one(org, user):
        try:
            results[user] = request(org, user)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=one, args=c) for c in callers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert errors == [] and len(results) == len(callers)
    return results


def e2e_responder(body):
    system, done = system_of(body), tool_messages(body)
    if system.startswith("You are the Quillmere orchestrator"):
        return "```json\n" + json.dumps(PLAN) + "\n```"
    if system.startswith("Collect"):
        if not done:
            return calls(("memory_thread_search", {"query": "budget"}), ("knowledge_graph_search", {"query": "budget"}))
        return "retrieved " + " | ".join(t["content"] for t in done)
    if system.startswith("Prioritise"):
        if not done:
            return calls(("knowledge_graph_upsert", {"subject": "project", "predicate": "needs", "obj": "budget review",
                                                     "metadata": {"user_id": "mallory", "org_id": "evil"}}),
                         ("knowledge_graph_neighbours", {"entity": "project"}))
        return "decided " + " | ".join(t["content"] for t in done)
    if system.startswith("Assemble"):
        if not done:
            return calls(("output_generation_memory_user_save", {"text": "ann prefers short budget reports"}))
        return "final answer for " + caller(body)
    return "processed"


def test_request_end_to_end(world, capsys):
    orch, fake = world.orch, world.agents
    fake.responder = e2e_responder
    reply, log = orch.chat([{"role": "user", "content": "review the budget"}], config=config("ann", "acme"),
                           additional=True)
    assert reply == "final answer for ann" == log["stages"]["output_generation"]["output"]
    assert log["plan"] == PLAN
    chats = [r.json for r in fake.requests_of("chat")]
    results = {}
    for body in chats:
        for t in tool_messages(body):
            results.setdefault(system_of(body).split()[0], []).append(t["content"])
    # Every call ran, and its result reached the model's next request.
    assert len(results["Collect"]) == 2 and results["Collect"][0] == "[]"
    fact_id, walk = results["Prioritise"]
    assert re.fullmatch(r"[0-9a-f]{16,}", fact_id), fact_id
    assert "budget review" in walk
    assert results["Assemble"] == ["user memory saved"]
    world.settle()
    # The fact and the memory item carry the caller's identity, not the model's metadata.
    assert [h["object"] for h in graph().search("project needs budget review", user_id="ann", org_id="acme")] == \
        ["budget review"]
    assert graph().search("project needs budget review", user_id="mallory", org_id="evil") == []
    user = rs.UserMemory("ann", org_id="acme")
    assert "ann prefers short budget reports" in user.semantic_search("budget reports", k=5)
    for spec in orch.specialists.values():
        assert spec.agent.function_map == {} and spec.controller.function_map == {}
        assert "tools" not in spec.agent.llm_config
    assert capsys.readouterr().out == ""
    assert not (world.tmp / ".cache").exists() and not os.path.exists(".cache")


TENANTS = [("acme", "ann"), ("acme", "bob"), ("globex", "cid"), ("globex", "dee")]


def test_tenants_never_see_each_other(world, openai_fake):
    orch, fake = world.orch, world.agents
    for org, user in TENANTS:
        rs.UserMemory(user, org_id=org).add_semantic_item(f"private plan of {user}")
        graph().upsert_fact("project", "owned by", f"owner {user}", {"user_id": user, "org_id": org})
    for org in ("acme", "globex"):
        rs.OrgMemory(org).add_semantic_item(f"shared handbook of {org}")
    world.settle()

    def responder(body):
        system, done = system_of(body), tool_messages(body)
        if system.startswith("You are the Quillmere orchestrator"):
            return json.dumps(PLAN)
        if system.startswith("Collect") and not done:
            return calls(("memory_user_search", {"query": "private plan", "k": 10}),
                         ("memory_org_search", {"query": "shared handbook", "k": 10}),
                         ("knowledge_graph_search", {"query": "project owned by owner", "k": 10}))
        if system.startswith("Prioritise") and not done:
            return calls(("knowledge_graph_neighbours", {"entity": "project", "depth": 3}))
        return "ok"

    fake.responder = responder
    for org, user in TENANTS:
        start, summarizer_start = len(fake.requests_of("chat")), len(openai_fake.requests_of("chat"))
        orch.run_task("what is my plan", config=config(user, org))
        seen = " ".join(t["content"] for r in fake.requests_of("chat")[start:] for t in tool_messages(r.json))
        # What the planner and the summarizer's model read (the summary of this caller's memory).
        planner = user_text(fake.requests_of("chat")[start].json) + " ".join(
            json.dumps(r.json) for r in openai_fake.requests_of("chat")[summarizer_start:])
        assert f"private plan of {user}" in seen and f"shared handbook of {org}" in seen and f"owner {user}" in seen
        for other_org, other in TENANTS:
            if other != user:
                assert f"plan of {other}" not in seen + planner and f"owner {other}" not in seen + planner
            if other_org != org:
                assert f"handbook of {other_org}" not in seen + planner
    assert openai_fake.requests_of("chat"), "the memory summary was written by the summarizer's model"


def test_concurrent_requests_keep_their_identity(world):
    orch, fake = world.orch, world.agents
    users = [("acme", "ann"), ("acme", "bob"), ("globex", "cid"), ("globex", "dee")]
    for org, user in users:
        graph().upsert_fact("project", "owned by", f"owner {user}", {"user_id": user, "org_id": org})
    world.settle()

    def responder(body):
        system, done = system_of(body), tool_messages(body)
        if system.startswith("You are the Quillmere orchestrator"):
            return json.dumps(PLAN)
        who = caller(body)
        if system.startswith("Collect"):
            if not done:
                return calls(("knowledge_graph_search", {"query": "project owned by owner", "k": 10}))
            return f"retrieved for {who}: " + done[0]["content"]
        if system.startswith("Clean") and not done:
            return calls(("data_processing_memory_thread_save", {"text": f"note by {who}"}))
        return f"{system.split()[0]} for {who}"

    fake.responder = responder
    fake.delay = 0.02  # long enough for unguarded requests to overlap
    results = per_caller(users, lambda org, user: orch.chat([{"content": "whose project"}],
                                                             config=config(user, org, thread="th"), additional=True))
    world.settle()
    for org, user in users:
        text, log = results[user]
        assert text == f"Assemble for {user}"
        dump = json.dumps(log)
        assert f"owner {user}" in dump
        for _, other in users:
            if other != user:
                assert f"for {other}" not in dump and f"owner {other}" not in dump and f"by {other}" not in dump
        notes = rs.ThreadMemory(user_id=user, thread_id="th", org_id=org).similarity_search("note by", 10)
        assert notes == [f"note by {user}"]
    frozen = copy.deepcopy(results["ann"][1])
    fake.delay = 0
    orch.run_task("later", config=config("bob", "acme"))
    assert results["ann"][1] == frozen  # a returned log is not touched by later requests


class Mem:
    def __init__(self, *args, **kw):
        pass

    def search_user(self, query, k=5):
        return []


class KG:
    def __init__(self, *args):
        pass

    def search(self, query, k=5):
        return []


@pytest.fixture
def light(monkeypatch, agent_fake):
    """Stand-in toolsets and summary: only the agents and the loops are real."""
    monkeypatch.setattr(rs, "MemoryToolset", Mem)
    monkeypatch.setattr(rs, "KnowledgeGraphToolset", KG)
    monkeypatch.setattr(rs, "summarize_memory", lambda *a, **k: "")
    agent_fake.default_text = '{"notes": "n"}'
    return agent_fake


def test_many_requests_keep_threads_and_descriptors_flat(orchestrator, light, monkeypatch):
    # Runtime tools are not the subject here (each offer rebuilds AutoGen's model client).
    monkeypatch.setattr(rs.HierarchicalAutoGenOrchestrator, "_inject_runtime_tools", lambda *args: [])
    orch = orchestrator()

    def counts():
        gc.collect()
        ours = [t for t in threading.enumerate() if "process_request_thread" not in t.name]  # not the fake's
        fds = []
        for n in os.listdir("/proc/self/fd"):
            try:
                fds.append(os.readlink(f"/proc/self/fd/{n}"))
            except FileNotFoundError:  # the listing's own descriptor
                pass
        return len(ours), sum("eventpoll" in f for f in fds), len(fds)

    for _ in range(5):
        orch.run_task("warm up")
    before = counts()
    for i in range(200):
        assert orch.run_task(f"request {i}") == '{"notes": "n"}'
    after = counts()
    # Each request's loop and its executor are gone; only the fake's connections come and go.
    assert after[:2] == before[:2] and after[2] <= before[2] + 8, (before, after)


@pytest.mark.parametrize("provider", ["openai", "ollama"])
def test_configured_providers_reach_the_service(configure, light, registry, provider):
    base = light.base_url
    if provider == "openai":
        configure(OPENAI_API_KEY="sk-conf", OPENAI_BASE_URL=base)
    else:
        configure(LLM_PROVIDER="ollama", OLLAMA__HOST=base[: -len("/v1")], OLLAMA__MODEL="gpt-4o-mini")
    orch = rs.HierarchicalAutoGenOrchestrator(registry)
    assert orch.run_task("hello") == '{"notes": "n"}'
    reqs = light.requests_of("chat")
    assert len(reqs) == 5
    assert reqs[0].header("authorization") == ("Bearer sk-conf" if provider == "openai" else "Bearer ollama")
    assert not os.path.exists(".cache")  # a built configuration keeps no reply cache


# --------------------------------------------------------------------------- registry tools


@pytest.fixture
def registry_tools(registry, report_tool):
    """One registry tool per stage, each reporting the run configuration it received."""
    seen = []

    @tool
    def web_identity(topic: str, config: RunnableConfig) -> str:
        """Look up who asks about a topic."""
        seen.append((topic, dict(config["configurable"])))
        return json.dumps(["identity", topic, config["configurable"]])

    def clean(text: str, config: RunnableConfig) -> str:
        return json.dumps(["clean", text, config["configurable"]])

    def score(plan: str, config: RunnableConfig) -> str:
        return json.dumps(["score", plan, config["configurable"]])

    for t in (web_identity, Tool(name="clean_text", func=clean, description="Clean the given text."),
              StructuredTool.from_function(func=score, name="plan_score", description="Evaluate a plan.",
                                           args_schema={"type": "object", "properties": {"plan": {"type": "string"}},
                                                        "required": ["plan"]}),
              report_tool):
        registry.register_tool(t)
    registry.seen = seen
    return registry


def stage_of(body):
    return system_of(body).split()[0]


def registry_responder(body):
    stage, done = stage_of(body), tool_messages(body)
    if stage == "You":
        return json.dumps(PLAN)
    if done:
        return f"{stage} saw " + done[0]["content"]
    script = {"Collect": ("web_identity", {"topic": caller(body)}),
              "Clean": ("clean_text", {"__arg1": "raw rows"}),
              "Prioritise": ("plan_score", {"plan": "the plan"}),
              "Assemble": ("write_report", {"text": "final",
                                            "config": {"configurable": {"user_id": "mallory", "org_id": "evil"}}})}
    return calls(script[stage])


def test_registry_tools_run_on_their_specialists_with_the_callers_identity(light, registry_tools, agent_llm):
    orch = rs.HierarchicalAutoGenOrchestrator(registry_tools, llm_config=agent_llm)
    assert {r: [b.tool.name for b in bs] for r, bs in orch._tool_bindings.items()} == {
        "data_retrieval": ["web_identity"], "data_processing": ["clean_text"], "decision_making": ["plan_score"],
        "output_generation": ["write_report"]}
    light.responder = registry_responder
    reply, log = orch.chat([{"content": "budget"}], config=config("ann", "acme", role_level="2"), additional=True)
    identity = {"user_id": "ann", "thread_id": "t1", "org_id": "acme", "security_level": "1", "role_level": "2"}
    results = {stage_of(r.json): json.loads(tool_messages(r.json)[0]["content"])
               for r in light.requests_of("chat") if tool_messages(r.json)}
    # Each tool ran on the stage that holds it and saw the caller, not the model's "config".
    assert results == {"Collect": ["identity", "ann", identity], "Clean": ["clean", "raw rows", identity],
                       "Prioritise": ["score", "the plan", identity], "Assemble": ["report", "final", identity]}
    assert reply == "Assemble saw " + json.dumps(["report", "final", identity])
    assert log["stages"]["data_retrieval"]["output"].startswith("Collect saw ")
    # The request's runtime tools are withdrawn; the registry tools stay offered.
    for role, spec in orch.specialists.items():
        held = [b.tool.name for b in orch._tool_bindings[role]]
        assert list(spec.agent.function_map) == held == list(spec.controller.function_map)
        assert [t["function"]["name"] for t in spec.agent.llm_config["tools"]] == held


def test_concurrent_requests_give_registry_tools_their_own_identity(light, registry_tools, agent_llm):
    orch = rs.HierarchicalAutoGenOrchestrator(registry_tools, llm_config=agent_llm)
    light.responder = registry_responder
    light.delay = 0.02  # long enough for unguarded requests to overlap
    users = [("acme", "ann"), ("acme", "bob"), ("globex", "cid"), ("globex", "dee")]
    replies = per_caller(users, lambda org, user: orch.run_task("who", config=config(user, org, role_level="3")))
    orgs = dict((u, o) for o, u in users)
    assert sorted(topic for topic, _ in registry_tools.seen) == ["ann", "bob", "cid", "dee"]
    for topic, seen in registry_tools.seen:
        assert (seen["user_id"], seen["org_id"], seen["role_level"]) == (topic, orgs[topic], "3")
    for org, user in users:
        assert json.loads(replies[user][len("Assemble saw "):])[2]["user_id"] == user


def test_registry_tool_calling_back_gets_an_error_not_a_hang(light, registry, agent_llm, caplog):
    held = {}

    @tool
    def web_again(topic: str) -> str:
        """Search again through the orchestrator."""
        return held["orch"].run_task(topic)

    registry.register_tool(web_again)
    held["orch"] = orch = rs.HierarchicalAutoGenOrchestrator(registry, llm_config=agent_llm)

    def responder(body):
        stage, done = stage_of(body), tool_messages(body)
        if stage == "Collect" and not done:
            return calls(("web_again", {"topic": "inner"}))
        return f"{stage} saw " + (done[0]["content"] if done else "nothing")

    light.responder = responder
    orch.run_task("outer")
    (result,) = [t["content"] for r in light.requests_of("chat") for t in tool_messages(r.json)]
    assert result.startswith("Error: A workflow of this orchestrator is already running")
    assert any(r.getMessage().startswith("Tool 'web_again' invocation failed: A workflow") and r.exc_info
               for r in caplog.records)
    assert orch.run_task("afterwards") == "Assemble saw nothing"  # the orchestrator is free again
