"""Planning, the memory summary, stage instructions, specialist runs and the workflow on the
agents' loopback model (memory and graph replaced by recording stand-ins)."""
import asyncio
import json
import logging
import warnings

import pytest

from fakes.responding_openai import system_of, user_text
from fakes.base import ErrorReply, Reply
from quillmere.agents import rankswarm as rs

ROLES = ["data_retrieval", "data_processing", "decision_making", "output_generation"]
IDENT = {"user_id": "anonymous", "thread_id": "default", "org_id": "default", "security_level": "1"}
PLAN = {r: {"goal": f"g-{r}", "inputs": f"i-{r}"} for r in ROLES}


class Graph:
    def __init__(self, hits=None):
        self.hits = hits if hits is not None else [{"subject": "a", "predicate": "b", "object": "c", "score": 0.5}]
        self.calls = []

    def search(self, query, k=5):
        self.calls.append((query, k))
        return self.hits


@pytest.fixture
def summaries(monkeypatch):
    calls = []

    def fake(store_filter=None, **kw):
        calls.append((store_filter, kw))
        return "S" * 1000

    monkeypatch.setattr(rs, "summarize_memory", fake)
    return calls


@pytest.mark.parametrize("candidate, value", [
    ('  {"a": 1} ', {"a": 1}),
    ('```json\n{"a": 1}\n```', {"a": 1}),
    ('```JSON\n{"a": 1}\n```', {"a": 1}),
    ('```\n{"a": 1}\n```', {"a": 1}),
    ('Here:\n```json\n{"a": 1}\n```', None),
    ("[1, 2]", [1, 2]),
    ("nope", None),
])
def test_safe_json_loads(candidate, value):
    assert rs._safe_json_loads(candidate) == value


@pytest.mark.parametrize("reply, plan_kind, warning", [
    ('```json\n' + json.dumps(PLAN) + '\n```', "planner", None),
    ('{"decision_making": {"goal": "only"}}', "partial", None),
    ('Sure! ```json\n{}\n```', "fallback", "Planner returned non-JSON output; falling back to template. Output: "),
    ("[1, 2]", "fallback", "Planner returned non-JSON output; falling back to template. Output: [1, 2]"),
    ('"text"', "fallback", "Planner returned non-JSON output"),
    ('{"data_retrieval": "just text"}', "fallback",
     "Planner returned an unusable plan; falling back to template. Output: {\"data_retrieval\": \"just text\"}"),
])
def test_planner_replies(orchestrator, agent_fake, summaries, caplog, reply, plan_kind, warning):
    caplog.set_level(logging.WARNING, logger="quillmere.agents.rankswarm")
    orch = orchestrator()
    agent_fake.queue_text(reply)
    plan = asyncio.run(orch._plan_workflow("find é", IDENT, None, Graph()))
    if plan_kind == "planner":
        assert plan == PLAN
    elif plan_kind == "partial":
        assert plan == {"decision_making": {"goal": "only"}}
    else:
        assert list(plan) == ROLES + ["notes"]
        assert plan["data_retrieval"] == {"goal": "Collect raw data relevant to the user request.", "inputs": "find é"}
        assert plan["notes"] == "Fallback plan due to planner failure."
    messages = [r.getMessage() for r in caplog.records if r.name == "quillmere.agents.rankswarm"]
    assert (warning is None and messages == []) or (warning and messages[0].startswith(warning))


def test_planner_message_and_chat_failure(orchestrator, agent_fake, summaries, caplog):
    caplog.set_level(logging.WARNING, logger="quillmere.agents.rankswarm")
    orch = orchestrator()
    graph = Graph(hits=[{"subject": "x" * 900}])
    agent_fake.queue_error(400, "model down")
    plan = asyncio.run(orch._plan_workflow("find é", IDENT, None, graph))
    assert plan["notes"] == "Fallback plan due to planner failure."
    assert caplog.records[-1].getMessage().startswith("Planner failed; using fallback plan. Error: ")
    body = agent_fake.requests_of("chat")[0].json
    assert system_of(body) == ("You are the Quillmere orchestrator. Coordinate specialists using memory and "
                               "knowledge graph tools.")
    lines = user_text(body).split("\n")
    assert lines[6] == "Current context:"
    assert lines[7] == "- Identity: " + json.dumps(IDENT)
    assert lines[8] == "- Memory summary: " + "S" * 800
    assert lines[9] == "- Knowledge graph hits: " + json.dumps(graph.hits)[:800]
    assert lines[10] == "- User request: find é"
    assert graph.calls == [("find é", 2)]
    # The summary is asked with the caller's user and role level besides the filter.
    assert summaries[0] == ({"$or": [{"user_id": "anonymous"}, {"org_id": "default"}]},
                            {"org_id": "default", "max_tokens": 8000, "user_id": "anonymous", "caller_role_level": 0})


def test_planner_preconditions_and_empty_request(orchestrator, agent_fake, summaries):
    orch = orchestrator()
    graph = Graph()
    agent_fake.queue_text("not json")
    plan = asyncio.run(orch._plan_workflow("", IDENT, None, graph))
    assert graph.calls == [] and plan["data_retrieval"]["inputs"] == ""
    assert "- Knowledge graph hits: []" in user_text(agent_fake.requests_of("chat")[0].json)
    orch._orchestrator_controller = None
    with pytest.raises(RuntimeError, match="Orchestrator agents not initialised"):
        asyncio.run(orch._plan_workflow("x", IDENT, None, graph))
    with pytest.raises(TypeError, match="Argument 'identity' has incorrect type"):
        orch._plan_workflow("x", None, None, graph)


def test_memory_summary_failures_give_empty_text(orchestrator, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger="quillmere.agents.rankswarm")
    orch = orchestrator()

    def boom(*a, **k):
        raise RuntimeError("no model")

    monkeypatch.setattr(rs, "summarize_memory", boom)
    assert orch._memory_summary(IDENT) == ""
    assert orch._memory_summary({"user_id": "u"}) == ""
    assert [r.getMessage() for r in caplog.records] == ["Memory summarisation skipped: no model",
                                                        "Memory summarisation skipped: 'org_id'"]
    with pytest.raises(TypeError, match="Argument 'identity'"):
        orch._memory_summary(None)


def test_instruction_example_exactly(orchestrator):
    orch = orchestrator()
    fallback = {
        "data_retrieval": {"goal": "Collect raw data relevant to the user request.", "inputs": ""},
        "data_processing": {"goal": "Normalise and clean the collected data, highlighting anomalies.",
                            "inputs": "Use results from data retrieval."},
        "notes": "Fallback plan due to planner failure."}
    text = orch._format_agent_instruction("data_processing", fallback, "", IDENT)
    assert text == "\n".join([
        "You are the data processing specialist.",
        "Task objective: Normalise and clean the collected data, highlighting anomalies.",
        "Primary inputs: Use results from data retrieval.",
        "Shared notes: Fallback plan due to planner failure.",
        "Additional context:",
        '{"user_request": "", "identity": {"user_id": "anonymous", "thread_id": "default", "org_id": "default", '
        '"security_level": "1"}, "plan_goal": "Normalise and clean the collected data, highlighting anomalies.", '
        '"plan_inputs": "Use results from data retrieval.", "shared_notes": "Fallback plan due to planner failure.", '
        '"context": {}}',
        "Return your result in concise natural language."])


def test_instruction_defaults_cut_and_values(orchestrator):
    orch = orchestrator()
    text = orch._format_agent_instruction("decision_making", {}, "é" * 2000, IDENT, extra_inputs={"n": {1, 2}})
    lines = text.split("\n")
    assert lines[1] == "Task objective: Execute your specialist task"
    assert lines[2] == "Primary inputs: " and lines[3] == "Shared notes: "
    assert len(lines[5]) == 2000 and lines[5].startswith('{"user_request": "\\u00e9')
    assert lines[6] == "Return your result in concise natural language."
    small = orch._format_agent_instruction("x", {"x": {"goal": 5}}, "", IDENT, extra_inputs={"s": {1}})
    assert "Task objective: 5" in small and '"context": {"s": "{1}"}' in small
    with pytest.raises(AttributeError):
        orch._format_agent_instruction("x", {"x": "text"}, "", IDENT)


# --------------------------------------------------------------------------- specialist runs


def test_specialist_run_answer_and_meta(orchestrator, agent_fake, capsys):
    orch = orchestrator()
    spec = orch.specialists["data_processing"]
    agent_fake.queue_text("  the answer  ")
    text, meta = asyncio.run(spec.run("do it"))
    assert text == "the answer"
    assert list(meta) == ["chat_id", "history", "human_inputs"] and meta["chat_id"] is None
    assert [m["content"] for m in meta["history"]] == ["do it", "  the answer  "]
    history = meta["history"]
    agent_fake.queue_text("second")
    asyncio.run(spec.run("again"))
    assert [m["content"] for m in history] == ["do it", "  the answer  "]  # a copy, not AutoGen's live list
    assert capsys.readouterr().out == ""
    with pytest.raises(TypeError, match="Argument 'max_turns'"):
        spec.run("x", max_turns="2")


def test_specialist_run_executes_tool_calls_and_falls_back(orchestrator, agent_fake, capsys):
    orch = orchestrator()
    spec = orch.specialists["data_retrieval"]
    seen = []

    def lookup(query, k=5):
        seen.append((query, k))
        return ["hit for " + query]

    spec.agent.register_function({"lookup": lookup})
    spec.controller.register_function({"lookup": lookup})
    agent_fake.queue_tool_call("lookup", {"query": "q", "k": 2})
    agent_fake.queue_text("")  # an empty final answer: the walk takes the newest tool result
    text, meta = asyncio.run(spec.run("find"))
    assert seen == [("q", 2)]
    assert text == "['hit for q']"
    second = agent_fake.requests_of("chat")[1].json
    assert [m["role"] for m in second["messages"]][-1] == "tool"
    assert capsys.readouterr().out == ""  # AutoGen's execution notice goes nowhere


def test_specialist_run_stops_after_the_tool_rounds(orchestrator, agent_fake):
    orch = orchestrator()
    spec = orch.specialists["data_retrieval"]
    calls = []
    spec.controller.register_function({"lookup": lambda query: calls.append(query) or "r"})
    agent_fake.responder = lambda body: Reply(tool_calls=[{"name": "lookup", "args": {"query": "q"}, "id": None}])
    asyncio.run(spec.run("loop"))
    assert len(calls) == 8 and len(agent_fake.requests_of("chat")) == 9


# --------------------------------------------------------------------------- workflow (stand-in memory)


class Mem:
    def __init__(self, *args, **kw):
        self.args, self.kw = args, kw

    def search_user(self, query, k=5):
        return [f"user item for {query}"]


class KG:
    def __init__(self, *args):
        self.args = args

    def search(self, query, k=5):
        return [{"subject": "s", "predicate": "p", "object": query, "score": 1.0}]


@pytest.fixture
def standins(monkeypatch, summaries):
    monkeypatch.setattr(rs, "MemoryToolset", Mem)
    monkeypatch.setattr(rs, "KnowledgeGraphToolset", KG)


def stage_responder(body):
    system = system_of(body)
    if system.startswith("You are the Quillmere orchestrator"):
        return json.dumps(PLAN)
    return "answer of " + system.split()[0]


def test_workflow_chains_stages_and_returns_the_output(orchestrator, agent_fake, standins):
    orch = orchestrator()
    agent_fake.responder = stage_responder
    config = {"configurable": {"user_id": "ann", "org_id": "acme", "role_level": "2"}}
    text, log = orch.chat([{"role": "user", "content": "A"}, {"role": "assistant", "content": "plan it"}],
                          config=config, additional=True)
    assert text == "answer of Assemble"
    assert log["plan"] == PLAN and list(log["stages"]) == ROLES
    assert all(list(v) == ["output", "meta"] for v in log["stages"].values())
    assert orch._current_identity == {"user_id": "ann", "thread_id": "default", "org_id": "acme",
                                      "security_level": "1"}
    chats = [r.json for r in agent_fake.requests_of("chat")]
    instr = {system_of(b).split()[0]: user_text(b) for b in chats[1:]}
    decision = json.loads(instr["Prioritise"].split("\n")[5])
    assert decision["context"]["processed"] == "answer of Clean"
    assert decision["context"]["memory_reference"] == ["user item for plan it"]
    assert decision["context"]["knowledge_graph"][0]["object"] == "plan it"
    output = json.loads(instr["Assemble"].split("\n")[5])
    assert list(output["context"]) == ["decisions", "processed", "retrieved", "identity"]
    processing = json.loads(instr["Clean"].split("\n")[5])
    assert processing["context"] == {"upstream": "answer of Collect", "user_request": "plan it", "notes": ""}
    # No runtime tool stays on any agent.
    for spec in orch.specialists.values():
        assert spec.agent.function_map == {} and spec.controller.function_map == {}
        assert "tools" not in spec.agent.llm_config
    assert orch.run_task("t", {"configurable": {"user_id": "ignored"}}, additional=True) == "answer of Assemble"
    assert orch._current_identity["user_id"] == "anonymous"


def test_front_end_argument_errors_run_nothing(orchestrator, agent_fake, standins):
    orch = orchestrator()
    with pytest.raises(TypeError, match="Argument 'task'"):
        orch.run_task(None)
    with pytest.raises(TypeError, match="Argument 'config'"):
        orch.run_task("t", config=[])
    with pytest.raises(TypeError, match="Argument 'messages'"):
        orch.chat(({"content": "x"},))
    with pytest.raises(TypeError, match="Argument 'user_message'"):
        orch.chat([{"content": [{"type": "text"}]}])
    with pytest.raises(KeyError, match="content"):
        orch.chat([{"role": "user"}])
    with pytest.raises(TypeError):
        orch.chat([None])
    with pytest.raises(ValueError):
        orch.chat([{"content": "x"}], config={"configurable": {"role_level": "high"}})
    assert agent_fake.requests_of("chat") == []


def test_empty_chat_and_a_failing_stage(orchestrator, agent_fake, standins):
    orch = orchestrator()
    agent_fake.responder = stage_responder
    assert orch.chat([]) == "answer of Assemble"

    def fail_processing(body):
        if system_of(body).startswith("Clean"):
            return ErrorReply(status=400)
        return stage_responder(body)

    agent_fake.responder = fail_processing
    with pytest.raises(Exception):
        orch.run_task("x", config={"configurable": {"user_id": "bob"}})
    assert orch._current_identity["user_id"] == "bob"
    assert orch.specialists["data_processing"].agent.function_map == {}  # withdrawn on failure too
    agent_fake.responder = stage_responder
    assert orch.run_task("again") == "answer of Assemble"  # the lock was released


def test_loops_are_closed_and_a_running_loop_is_served(orchestrator, agent_fake, standins):
    orch = orchestrator()
    agent_fake.responder = stage_responder
    before = asyncio.new_event_loop()
    asyncio.set_event_loop(before)
    try:
        assert orch.run_task("one") == "answer of Assemble"
        assert asyncio.get_event_loop_policy().get_event_loop() is before  # the previous loop is back

        async def inside():
            return orch.run_task("from a coroutine")

        assert before.run_until_complete(inside()) == "answer of Assemble"
    finally:
        asyncio.set_event_loop(None)
        before.close()


def test_ensure_event_loop():
    async def running():
        return rs._ensure_event_loop() is asyncio.get_running_loop()

    assert asyncio.run(running())
    a = rs._ensure_event_loop()
    b = rs._ensure_event_loop()
    try:
        assert a is not b and asyncio.get_event_loop_policy().get_event_loop() is b
    finally:
        a.close()
        b.close()
        asyncio.set_event_loop(None)


def test_reentrant_call_is_refused(orchestrator, agent_fake, standins):
    orch = orchestrator()
    agent_fake.responder = stage_responder
    outcome = []
    spec = orch.specialists["data_retrieval"]

    def nested(query):
        try:
            orch.run_task("nested")
        except RuntimeError as e:
            outcome.append(str(e))
        return "done"

    spec.controller.register_function({"nested": nested})
    agent_fake.queue_text(json.dumps(PLAN))
    agent_fake.queue_tool_call("nested", {"query": "q"})
    assert orch.run_task("outer") == "answer of Assemble"
    assert outcome and "already running" in outcome[0]


def test_overlapping_tasks_on_one_loop_take_turns(orchestrator, agent_fake, standins):
    orch = orchestrator()
    agent_fake.responder = lambda body: (json.dumps(PLAN) if system_of(body).startswith("You are the Quillmere")
                                         else "for " + json.loads(user_text(body).split("\n")[5])["identity"]["user_id"])
    agent_fake.delay = 0.01

    async def both():
        return await asyncio.gather(*[
            orch._execute_workflow("q", config={"configurable": {"user_id": u}}, additional=True) for u in ("a", "b")])

    (ta, la), (tb, lb) = asyncio.run(both())
    assert (ta, tb) == ("for a", "for b")
    assert all(s["output"] == "for a" for s in la["stages"].values())
    assert all(s["output"] == "for b" for s in lb["stages"].values())


def test_two_turn_run_executes_no_code_blocks(orchestrator, agent_fake, tmp_path):
    orch = orchestrator()
    spec = orch.specialists["output_generation"]
    marker = tmp_path / "ran"
    agent_fake.queue_text(f"```python\nopen({str(marker)!r}, 'w').write('x')\n```")
    agent_fake.queue_text("second answer")
    text, meta = asyncio.run(spec.run("write", max_turns=2.7))
    assert text == "second answer" and len(agent_fake.requests_of("chat")) == 2
    assert not marker.exists()


def test_cancelled_workflow_releases_the_orchestrator(orchestrator, agent_fake, standins):
    orch = orchestrator()
    agent_fake.responder = stage_responder

    async def cancel_during_retrieval():
        task = asyncio.create_task(orch._execute_workflow("q"))
        while not orch.specialists["data_retrieval"].agent.function_map:
            await asyncio.sleep(0.005)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    agent_fake.delay = 0.3
    asyncio.run(cancel_during_retrieval())
    agent_fake.delay = 0
    assert orch.specialists["data_retrieval"].agent.function_map == {}
    assert orch.run_task("next") == "answer of Assemble"


# --------------------------------------------------------------------------- the library's notices


def cost_lines(caplog):
    return [r.getMessage() for r in caplog.records
            if r.name == "autogen.oai.client" and "The cost will be 0" in r.getMessage()]


def test_unpriced_model_and_removals_stay_quiet_for_our_chats_only(orchestrator, agent_llm, agent_fake, standins,
                                                                    caplog):
    """A model outside AutoGen's price list: no cost line and no override warning for a whole
    request, a lone specialist run or the planner; the host's own chat still gets the line."""
    import autogen

    caplog.set_level(logging.WARNING)
    llm = dict(agent_llm, config_list=[dict(agent_llm["config_list"][0], model="local-unpriced")])
    orch = orchestrator(llm_config=llm)
    agent_fake.responder = stage_responder
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        assert orch.run_task("a request") == "answer of Assemble"
        asyncio.run(orch.specialists["data_processing"].run("loud", silent=False))
    assert len(agent_fake.requests_of("chat")) == 6
    assert {r.json["model"] for r in agent_fake.requests_of("chat")} == {"local-unpriced"}
    assert cost_lines(caplog) == []
    assert [str(w.message) for w in seen if "overridden" in str(w.message)] == []
    assert rs._OWN_CALLS.get() is False

    host = autogen.AssistantAgent("host", llm_config=llm)
    host.generate_reply([{"role": "user", "content": "hi"}])
    assert cost_lines(caplog) == ["Model local-unpriced is not found. The cost will be 0. In your config_list, add "
                                  'field {"price" : [prompt_price_per_1k, completion_token_price_per_1k]} for '
                                  "customized pricing."]
