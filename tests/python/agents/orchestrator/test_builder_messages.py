"""The agent builder (supervisor and specialists) and the message normalisers."""
import pytest
from langchain_core.messages import AIMessage, HumanMessage, SystemMessage


class Tool:
    def __init__(self, name, description):
        self.name, self.description = name, description


@pytest.fixture
def factory(orch_mod, monkeypatch):
    calls = []

    def record(**kw):
        calls.append(kw)
        return ("agent", len(calls))

    monkeypatch.setattr(orch_mod, "_create_langchain_agent", record)
    return calls


@pytest.fixture
def shell(orch_mod):
    """An orchestrator object with the three attributes the builder reads (no construction)."""
    obj = object.__new__(orch_mod.Orchestrator)
    obj.base_llm, obj.master_tools, obj.base_prompt = "llm", ["t1", "t2"], "BASE"
    return obj


INSTRUCTIONS = ("\n\nINSTRUCTIONS:\n- Assist ONLY with tasks related to the agent, or tasks that can be fulfilled by the "
                "tools provided.\n- After you're done with your tasks, respond to the supervisor directly.\n- Respond "
                "ONLY with the results of your work, do NOT include ANY other text.")
HINT = "Do not assume or ask the user for the Database schema. First use a query to determine this."


@pytest.mark.parametrize("kw, tools, prompt, checkpointer, name", [
    ({}, ["t1", "t2"], "BASE", None, "supervisor"),
    ({"tools": [], "prompt": ""}, ["t1", "t2"], "BASE", None, "supervisor"),
    ({"tools": ("x",), "prompt": "P", "name": "n", "checkpointer": "cp"}, ("x",), "P", "cp", "n"),
])
def test_load_orchestrator(shell, factory, kw, tools, prompt, checkpointer, name, log):
    assert shell.load_orchestrator(**kw) == ("agent", 1)
    assert factory == [{"model": "llm", "tools": tools, "system_prompt": prompt, "checkpointer": checkpointer,
                        "name": name}]
    assert log() == [("INFO", "Compiling supervisor with langchain.create_agent")]


def test_load_orchestrator_argument_rules(shell, factory):
    with pytest.raises(TypeError):
        shell.load_orchestrator(["t"])
    with pytest.raises(TypeError, match="name"):
        shell.load_orchestrator(name=None)
    assert factory == []


def test_fallback_factory_fails_after_the_line(orch_mod, shell, monkeypatch, log):
    def unavailable(*a, **k):
        raise NotImplementedError("langchain.agents.create_agent is unavailable in this environment.")

    monkeypatch.setattr(orch_mod, "_create_langchain_agent", unavailable)
    with pytest.raises(NotImplementedError, match="unavailable"):
        shell.load_orchestrator()
    assert log() == [("INFO", "Compiling supervisor with langchain.create_agent")]


@pytest.mark.parametrize("name, tools, prompt, expected", [
    ("SQL_database_specialist", [Tool("q", "runs SQL")], None,
     "You are a SQL database agent.\n\nAVAILABLE TOOLS:\n- q: runs SQL" + INSTRUCTIONS + HINT),
    ("writer", [], None, "You are a  agent.\n\nAVAILABLE TOOLS:\n" + INSTRUCTIONS),
    ("research_agent", [Tool("a", 1), Tool("b", None)], None,
     "You are a research agent.\n\nAVAILABLE TOOLS:\n- a: 1\n- b: None" + INSTRUCTIONS),
    ("a__b", [], None, "You are a a  agent.\n\nAVAILABLE TOOLS:\n" + INSTRUCTIONS),
    ("my_SQL_database_x", [], "own", "own"),
    ("SQL_database_y", [], "", ""),
])
def test_specialist_prompts(orch_mod, factory, name, tools, prompt, expected):
    for build in (orch_mod.make_specialist, orch_mod.Orchestrator.create_agent):
        build(name, tools, "llm", prompt)
    first, second = factory
    assert first["system_prompt"] == expected and first["name"] == name and first["tools"] is tools
    assert first["model"] == "llm"
    assert {k: v for k, v in first.items() if k != "checkpointer"} == {k: v for k, v in second.items() if k != "checkpointer"}
    assert first["checkpointer"] is not second["checkpointer"]
    assert type(first["checkpointer"]).__name__ == "InMemorySaver"


def test_specialist_lengths_and_refusals(orch_mod, factory):
    assert len(INSTRUCTIONS) == 266 and len(HINT) == 91
    with pytest.raises(TypeError, match="tools"):
        orch_mod.make_specialist("x", ("t",), "llm")
    with pytest.raises(AttributeError):
        orch_mod.make_specialist("x", [object()], "llm", "given prompt")
    assert factory == []


# ---------------------------------------------------------------------------
# Message normalisation

@pytest.mark.parametrize("content, expected", [
    (None, ""), ("plain", "plain"), ("é".encode(), "é"), (b"\xff", "\ufffd"), (bytearray(b"ab"), "ab"),
    ([{"text": "A"}, {"text": ""}, "B", {"content": "C"}], "A\nB\nC"),
    ([{"text": None, "content": "x"}], ""), ([{"other": 1}], "{'other': 1}"), ([None], "None"),
    ([b"raw"], "b'raw'"), (("x", "y"), "x\ny"), (12, "12"), ({"text": "t"}, "{'text': 't'}"),
    ([{"text": 0}, {"text": True}, ["n"]], "True\n['n']"), ([], ""),
])
def test_content_to_text(orch_mod, content, expected):
    assert orch_mod.Orchestrator._content_to_text(content) == expected


@pytest.mark.parametrize("task, expected", [
    ("hi", [{"role": "user", "content": "hi"}]),
    (None, [{"role": "user", "content": ""}]),
    ([], [{"role": "user", "content": ""}]),
    (["a", {"role": "assistant", "content": "b"}], [{"role": "user", "content": "a"}, {"role": "assistant", "content": "b"}]),
    ({"content": "x"}, [{"role": "user", "content": "x"}]),
    ({"role": "", "content": "x"}, [{"role": "user", "content": "x"}]),
    ({"role": "System"}, [{"role": "System", "content": ""}]),
    ([["p", "q"]], [{"role": "user", "content": "p\nq"}]),
    ((b"bytes", {"role": 7, "content": None}), [{"role": "user", "content": "bytes"}, {"role": "7", "content": ""}]),
])
def test_normalize_task_input(orch_mod, task, expected):
    out = orch_mod.Orchestrator._normalize_task_input(task)
    assert out == expected and all(list(d) == ["role", "content"] for d in out)


@pytest.mark.parametrize("task, expected", [
    ([{"role": "System", "content": "s"}, {"role": "AI", "content": "a"}, {"role": "Assistant", "content": "b"},
      {"role": "tool", "content": "t"}, {"role": "human", "content": "h"}],
     [SystemMessage("s"), AIMessage("a"), AIMessage("b"), HumanMessage("t"), HumanMessage("h")]),
    ([{"role": "user"}], [HumanMessage("")]),
    (({"role": "user", "content": ["x", "y"]},), [HumanMessage("x\ny")]),
    ([{"role": "user", "content": [{"type": "text", "text": "x"}]}], [HumanMessage([{"type": "text", "text": "x"}])]),
    ([], [HumanMessage("")]),
])
def test_coerce_task_messages(orch_mod, task, expected):
    got = orch_mod.Orchestrator._coerce_task_messages(task)
    assert [(type(m), m.content) for m in got] == [(type(m), m.content) for m in expected]


def test_coerce_direct_path_needs_mappings_and_text_roles(orch_mod):
    with pytest.raises(AttributeError):
        orch_mod.Orchestrator._coerce_task_messages([{"role": "user", "content": "a"}, "b"])
    with pytest.raises(AttributeError):
        orch_mod.Orchestrator._coerce_task_messages([{"role": 5, "content": "a"}])


def test_class_methods_dispatch_through_the_subclass(orch_mod):
    class Loud(orch_mod.Orchestrator):
        @staticmethod
        def _content_to_text(content):
            return str(content).upper()

    assert Loud._normalize_task_input("hi") == [{"role": "user", "content": "HI"}]
    assert Loud._coerce_task_messages("hi")[0].content == "HI"
