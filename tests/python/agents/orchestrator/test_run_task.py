"""The single-task run with a recorded agent factory: options, files, memory context, the
Responses attempt, the agent's result, log lines and the error text."""
import types

import pytest
from langchain_core.messages import AIMessage, HumanMessage, SystemMessage


class Agent:
    def __init__(self, result):
        self.result, self.calls = result, []

    def invoke(self, payload, config=None):
        self.calls.append((payload, config))
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class Tool:
    def __init__(self, name):
        self.name = name


@pytest.fixture
def rt(orch_mod, monkeypatch):
    """An orchestrator object with the attributes run_task reads; the agent factory and the
    builder record what they are asked for and hand out `rt.agent`."""
    monkeypatch.delenv("OPENAI_VECTOR_STORE_ID", raising=False)
    obj = object.__new__(orch_mod.Orchestrator)
    obj.base_llm = types.SimpleNamespace(model_name="gpt-x")
    obj.base_prompt, obj._no_memory_prompt = "BASE", "NOMEM"
    obj._non_recallkit = [Tool("A"), Tool("B"), Tool("C")]
    obj.master_tools = obj._non_recallkit + [Tool("save_chatledger")]
    obj.curr_counter, obj._mem_cache, obj._oa_client = 0, {}, None
    obj.agent = Agent({"messages": [HumanMessage("t"), AIMessage("done")]})
    obj.built = []

    def factory(**kw):
        obj.built.append(kw)
        return obj.agent

    monkeypatch.setattr(orch_mod, "_create_langchain_agent", factory)
    obj.summary = ""
    obj._build_memory_summary = lambda config: obj.summary
    obj.responses = []

    def responses(**kw):
        obj.responses.append(kw)
        if isinstance(obj.responses_result, BaseException):
            raise obj.responses_result
        return obj.responses_result

    obj.responses_result = ("file reply", {"api": "responses"})
    obj._chat_via_openai_responses = responses
    return obj


def test_plain_call(rt, log):
    assert rt.run_task("What is 2+2?") == "done"
    (kw,) = rt.built
    assert kw == {"model": rt.base_llm, "tools": [], "system_prompt": "NOMEM", "checkpointer": None,
                  "name": "NoMemorySupervisor"}
    (payload, config), = rt.agent.calls
    assert config["configurable"]["user_id"] == "1" and config["configurable"]["org_id"] == "NA"
    assert config["configurable"]["security_level"] == "1" and len(config["configurable"]["thread_id"]) == 32
    assert [type(m) for m in payload["messages"]] == [HumanMessage]
    info = [m for lvl, m in log() if lvl == "INFO"]
    assert info[0] == "run_task invoked: additional=False, use_memory=False, task=What is 2+2?"
    assert info[1] == "run_task: init_messages=1 init_payload_chars=12 task_chars=12"
    assert info[2] == "run_task: using no-memory gpt-x supervisor with 0 tools (allow_tools=False)"
    assert info[3].startswith("timing: invoke_ms=") and info[3].endswith(
        " task_chars=12 reply_chars=4 response_messages=2 response_payload_chars=5 tool_calls=0")
    assert info[4] == "run_task completed: reply: done"
    assert rt.curr_counter == 2


def test_configless_callers_get_their_own_threads(rt):
    rt.run_task("a")
    rt.run_task("b", config={})
    first, second = (c["configurable"]["thread_id"] for _, c in rt.agent.calls)
    assert first != second


@pytest.mark.parametrize("allow, names, expected", [
    (True, ["B", "nobody"], ["B"]), (True, ["nobody"], []), (True, None, ["A", "B", "C"]), (True, [], ["A", "B", "C"]),
    (False, ["B"], [])])
def test_tool_selection(rt, log, allow, names, expected):
    rt.run_task("x", allow_tools=allow, allowed_tool_names=names)
    assert [t.name for t in rt.built[0]["tools"]] == expected
    assert f"supervisor with {len(expected)} tools (allow_tools={allow})" in [m for _, m in log()][2]


@pytest.mark.parametrize("names", [("B",), {"B"}, type("L", (list,), {})(["B"])])
def test_allowed_names_must_be_a_list(rt, names):
    with pytest.raises(TypeError, match="^Expected list, got "):
        rt.run_task("x", allowed_tool_names=names)
    assert rt.agent.calls == []


def test_memory_agent_and_summary_cut(rt, orch_mod, log):
    rt.summary = "m" * 400_001
    reply, result = rt.run_task("task", use_memory=True, additional=True)
    assert reply == "done" and result is rt.agent.result
    kw = rt.built[0]
    assert kw["tools"] == rt.master_tools and kw["system_prompt"] == "BASE"
    assert kw["name"].startswith("supervisor_") and len(kw["name"]) == len("supervisor_") + 32
    assert type(kw["checkpointer"]).__name__ == "InMemorySaver"
    first = rt.agent.calls[0][0]["messages"][0]
    assert isinstance(first, SystemMessage) and first.content == "MEMORY_CONTEXT:\n" + "m" * 400_000
    assert "run_task: use_memory: True mem_summary_len=400000 mem_cache_entries=0" in [m for _, m in log()]
    assert rt.curr_counter == 0 and not any(m.startswith("run_task completed") for _, m in log())


@pytest.mark.parametrize("file_id, file_ids, expected", [
    ("A", ["B", "A"], ["A", "B"]), (None, "X", ["X"]), (None, ("X", 5), ["X", "5"]), ("", [], [])])
def test_file_ids(rt, file_id, file_ids, expected):
    rt.run_task("t", file_id, file_ids=file_ids)
    assert (rt.responses[0]["file_ids"] if rt.responses else []) == expected


def test_store_from_environment_and_waits(rt, orch_mod, monkeypatch, log):
    waited = []

    def wait(client, store, fid):
        waited.append((store, fid))
        if fid == "f2":
            raise TimeoutError("slow key=sk-abcdef")

    monkeypatch.setattr(orch_mod, "wait_for_vector_store_file_ready", wait)
    monkeypatch.setenv("OPENAI_VECTOR_STORE_ID", "  vs_env  ")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-abcdef")
    rt._oa_client = "client"
    assert rt.run_task("t", file_ids=["f1", "f2", "f3"]) == "file reply"
    assert waited == [("vs_env", "f1"), ("vs_env", "f2")]
    assert rt.responses[0]["vector_store_id"] is None and rt.responses[0]["mem_summary"] is None
    assert ("WARNING", "run_task: waiting for vector store file failed (fid=f2 vs=vs_env): slow key=***") in log()
    assert rt.agent.calls == []


def test_missing_store_warns_and_still_tries(rt, orch_mod, monkeypatch, log):
    monkeypatch.setattr(orch_mod, "wait_for_vector_store_file_ready", lambda client, store, fid: None)
    rt._oa_client = "client"
    rt.run_task("t", " ", vector_store_id="")
    rt.run_task("t", "f", vector_store_id=" vs ")
    assert ("WARNING", "run_task: vector_store_id missing; proceeding without file_search binding") in log()
    assert [r["vector_store_id"] for r in rt.responses] == [None, " vs "]


@pytest.mark.parametrize("result", [("only",), ("a", "b", "c"), RuntimeError("down")])
def test_responses_failure_falls_back_to_the_agent(rt, log, result):
    rt.responses_result = result
    assert rt.run_task("t", "f1") == "done"
    errors = [(lvl, m) for lvl, m in log() if lvl == "ERROR"]
    assert len(errors) == 1 and errors[0][1].startswith("run_task: Responses API path failed; falling back to supervisor: ")
    assert log.caplog.records[[r.levelname for r in log.caplog.records].index("ERROR")].exc_info


def test_responses_pair_with_additional(rt, log):
    assert rt.run_task("t", "f1", additional=1) == ("file reply", {"api": "responses"})
    assert not any("init_messages" in m or "timing" in m for _, m in log())


def test_agent_failure_becomes_reply_text(rt, log, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-hidden")
    task = "x" * 100
    rt.agent.result = RuntimeError("model down sk-hidden")
    rt.curr_counter = 5
    reply = rt.run_task(task, additional=True)
    assert reply == f"An error occurred in the task: '{task}': model down ***"
    errors = [m for lvl, m in log() if lvl == "ERROR"]
    assert errors == [f"Exception in run_task for task '{'x' * 60}': model down ***"]
    assert rt.curr_counter == 5 and not any(m.startswith("timing") for _, m in log())


def test_empty_result_is_a_failed_run(rt):
    rt.agent.result = {"messages": []}
    assert rt.run_task("t").startswith("An error occurred in the task: 't': ")


def test_counts_tool_calls_and_logs_new_messages(rt, log):
    calls = [{"function": {"name": "f", "arguments": "{}"}}, {"function": {"name": "g", "arguments": "{}"}}]
    msgs = [HumanMessage("t"), AIMessage("", additional_kwargs={"tool_calls": calls}),
            AIMessage("x", additional_kwargs={"tool_calls": {"function": {}}}), types.SimpleNamespace(content=b"\xffok", additional_kwargs={})]
    rt.agent.result = {"messages": msgs}
    assert rt.run_task("t") == "\ufffdok"
    lines = [m for _, m in log()]
    assert any(m.endswith("response_messages=4 response_payload_chars=5 tool_calls=3") for m in lines)
    assert "tool call: {'name': 'f', 'arguments': '{}'}" in lines and "tool call: {'name': 'g', 'arguments': '{}'}" in lines
    assert "intermediate message: b'\\xef\\xbf\\xbdok'..." in lines
    assert rt.curr_counter == 4
    rt.agent.result = {"messages": msgs[:3]}
    before = len(log())
    rt.run_task("t")
    assert not any(m.startswith(("tool call", "intermediate")) for _, m in log()[before:])
    assert rt.curr_counter == 3


def test_builder_returning_none(rt, orch_mod, monkeypatch):
    monkeypatch.setattr(orch_mod, "_create_langchain_agent", lambda **kw: None)
    with pytest.raises(RuntimeError, match="^Supervisor not initialized; cannot execute task$"):
        rt.run_task("t")


def test_entry_checks(rt):
    with pytest.raises(TypeError):
        rt.run_task()
    with pytest.raises(TypeError, match="file_id"):
        rt.run_task("t", 5)
    with pytest.raises(TypeError, match="vector_store_id"):
        rt.run_task("t", vector_store_id=["v"])
