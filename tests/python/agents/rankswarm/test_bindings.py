"""Registry tools on the stage specialists: allocation over the roles, the run configuration
they receive, the callables and schemas AutoGen gets, and their registration at setup."""
import json
import logging
import warnings

import pytest
from langchain_core.runnables import RunnableConfig
from langchain_core.tools import StructuredTool, Tool, tool

from quillmere.agents import rankswarm as rs

ROLES = ["data_retrieval", "data_processing", "decision_making", "output_generation"]
FALLBACK = {"type": "object", "properties": {}, "required": []}


class Named:
    """A registry entry with a name and a description only."""

    def __init__(self, name, description=""):
        self.name, self.description = name, description


def placed(allocation):
    return {role: [b.tool.name for b in bindings] for role, bindings in allocation.items()}


# --------------------------------------------------------------------------- allocation


def search_tools(n):
    return [Named(f"search_{i}", "Finds things.") for i in range(n)]


@pytest.mark.parametrize("tools, cap, expected", [
    ([], 10, {}),
    # Earlier role wins although "report" is an output cue.
    ([Named("fetch_report")], 10, {"data_retrieval": ["fetch_report"]}),
    # Case is ignored; cues match inside words.
    ([Named("WebPage"), Named("x", "SEARCH engine")], 10, {"data_retrieval": ["WebPage", "x"]}),
    ([Named("triage", "Helps prioritize the backlog.")], 10, {"decision_making": ["triage"]}),
    ([Named("emit", "Render a PDF")], 10, {"output_generation": ["emit"]}),
    ([Named("pandas_tool", "search over frames")], 10, {"data_retrieval": ["pandas_tool"]}),
    # No cue: the least-loaded role, the earliest among equals; none counts as the empty text.
    ([Named("alpha", None)], 10, {"data_retrieval": ["alpha"]}),
    ([Named("search_a"), Named("alpha"), Named(None, "beta"), Named("gamma")], 10,
     {"data_retrieval": ["search_a"], "data_processing": ["alpha"], "decision_making": [None],
      "output_generation": ["gamma"]}),
    (search_tools(11), 10, {"data_retrieval": [f"search_{i}" for i in range(10)], "data_processing": ["search_10"]}),
    (search_tools(5), 1, {"data_retrieval": ["search_0", "search_4"], "data_processing": ["search_1"],
                          "decision_making": ["search_2"], "output_generation": ["search_3"]}),
    # A full role's tool goes to the list that is shortest at that moment.
    ([Named("clean_a"), Named("clean_b"), Named("search"), Named("clean_c")], 2,
     {"data_retrieval": ["search"], "data_processing": ["clean_a", "clean_b"], "decision_making": ["clean_c"]}),
])
def test_allocation(orchestrator, tools, cap, expected):
    orch = orchestrator()
    orch.registry = type("R", (), {"as_langchain_tools": lambda self: list(tools)})()
    orch.max_tools_per_agent = cap
    allocation = orch._allocate_tools()
    assert list(allocation) == ROLES
    assert placed(allocation) == {r: expected.get(r, []) for r in ROLES}
    bindings = [b for r in ROLES for b in allocation[r]]
    assert sorted(map(id, (b.tool for b in bindings))) == sorted(map(id, tools))  # each tool exactly once
    for b in bindings:
        assert isinstance(b, rs.ToolBinding) and b.config_factory == orch._tool_config_payload


def test_allocation_is_fixed_at_construction(orchestrator, agent_llm):
    shared = [Named("search_web", "d")]
    registry = type("R", (), {"as_langchain_tools": lambda self: list(shared)})()
    orch = rs.HierarchicalAutoGenOrchestrator(registry, llm_config=agent_llm)
    shared.append(Named("write_report", "d"))
    assert placed(orch._tool_bindings) == {"data_retrieval": ["search_web"], "data_processing": [],
                                           "decision_making": [], "output_generation": []}
    assert "write_report" not in orch.specialists["output_generation"].agent.function_map


def test_listing_errors_fail_construction(orchestrator):
    class Broken:
        @property
        def description(self):
            raise RuntimeError("no description")
        name = "x"

    with pytest.raises(RuntimeError, match="no description"):
        orchestrator(Broken())


# --------------------------------------------------------------------------- run configuration


def test_payload_is_the_current_identity_and_role_level(orchestrator):
    orch = orchestrator()
    first, second = orch._tool_config_payload(), orch._tool_config_payload()
    assert first == second == {"configurable": {"user_id": "system", "thread_id": "shared", "org_id": "default",
                                                "security_level": "system", "role_level": "0"}}
    assert first is not second and first["configurable"] is not second["configurable"]
    first["configurable"]["user_id"] = "mallory"
    assert orch._current_identity["user_id"] == "system" and "role_level" not in orch._current_identity
    assert orch._tool_config_payload()["configurable"]["user_id"] == "system"
    orch._current_identity = {"user_id": "ann", "thread_id": "t", "org_id": "acme", "security_level": "1"}
    orch._current_role_level = 3
    assert orch._tool_config_payload() == {"configurable": {"user_id": "ann", "thread_id": "t", "org_id": "acme",
                                                            "security_level": "1", "role_level": "3"}}


# --------------------------------------------------------------------------- callables and schemas


class Recorder:
    """A non-LangChain tool: records every invoke and returns a fixed object."""

    def __init__(self, name="rec", description="Records calls.", args_schema=None, fail=None):
        self.name, self.description, self.calls, self.fail = name, description, [], fail
        self.result = object()
        if args_schema is not None:
            self.args_schema = args_schema

    def invoke(self, tool_input):
        self.calls.append(tool_input)
        if self.fail:
            raise self.fail
        return self.result


def schema_of(result):
    """An argument schema whose schema() answers `result` (raised when an exception)."""
    class Args:
        @classmethod
        def schema(cls):
            if isinstance(result, Exception):
                raise result
            return result
    return Args


CONFIG_SCHEMA = {"title": "A", "type": "object",
                 "properties": {"q": {"type": "string"}, "config": {"type": "object"}}, "required": ["q", "config"]}


def payload():
    return {"configurable": {"user_id": "ann", "role_level": "2"}}


@pytest.mark.parametrize("args_schema, parameters, configured, logged", [
    (None, FALLBACK, False, False),
    (schema_of(CONFIG_SCHEMA), {"title": "A", "type": "object", "properties": {"q": {"type": "string"}},
                                "required": ["q"]}, True, False),
    (schema_of({"type": "object", "properties": {"q": {}}}), {"type": "object", "properties": {"q": {}}}, False, False),
    (schema_of(RuntimeError("schema broke")), FALLBACK, False, True),
    (schema_of(None), FALLBACK, False, True),
    (schema_of(["not", "a", "mapping"]), FALLBACK, False, True),
    (type("NoOperation", (), {"schema": "not callable"}), FALLBACK, False, False),
])
def test_schema_and_config_injection(caplog, args_schema, parameters, configured, logged):
    caplog.set_level(logging.DEBUG, logger="quillmere.agents.rankswarm")
    rec = Recorder(args_schema=args_schema)
    binding = rs.ToolBinding(rec, payload)
    sig = binding.signature()
    assert sig == {"type": "function", "function": {"name": "rec", "description": "Records calls.",
                                                    "parameters": parameters}}
    assert list(sig["function"]) == ["name", "description", "parameters"]
    again = binding.signature()["function"]["parameters"]
    assert again == parameters
    if parameters == FALLBACK:
        assert again is not sig["function"]["parameters"]  # a new fallback every time
    fallback_lines = [r for r in caplog.records if r.getMessage() == "Falling back to default schema for tool rec"]
    assert len(fallback_lines) == (2 if logged else 0)
    assert all(r.levelno == logging.DEBUG for r in fallback_lines)
    # The tool's own schema is left as it was.
    assert list(CONFIG_SCHEMA["properties"]) == ["q", "config"] and CONFIG_SCHEMA["required"] == ["q", "config"]

    caplog.clear()
    fn = binding.as_callable()
    assert fn(q="x") is rec.result
    # The model's "config" never survives where the tool declares one.
    assert fn(q="y", config={"configurable": {"user_id": "mallory"}}) is rec.result
    assert fn() is rec.result
    if configured:
        assert rec.calls == [{"q": "x", "config": payload()}, {"q": "y", "config": payload()}, {"config": payload()}]
    else:
        assert rec.calls == [{"q": "x"}, {"q": "y", "config": {"configurable": {"user_id": "mallory"}}}, {}]
    assert caplog.records == []


def test_callable_shape():
    rec = Recorder(name="lookup", description="")
    binding = rs.ToolBinding(rec, payload)
    fn, other = binding.as_callable(), binding.as_callable()
    assert fn is not other
    assert fn.__name__ == "lookup" and fn.__doc__ == "lookup"
    assert binding.signature()["function"]["description"] == "lookup"
    rec.description = "Looks things up."
    assert binding.as_callable().__doc__ == "Looks things up."
    with pytest.raises(TypeError):
        fn("positional")
    assert rec.calls == []
    args = {"q": "x"}
    fn(**args)
    rec.calls[0]["q"] = "changed"
    assert args == {"q": "x"}
    with pytest.raises(AttributeError):
        rs.ToolBinding(object(), payload).signature()


def test_failing_tool_is_logged_and_reraised(caplog):
    error = ValueError("bad input")
    rec = Recorder(fail=error)
    with pytest.raises(ValueError) as raised:
        rs.ToolBinding(rec, payload).as_callable()(q=1)
    assert raised.value is error
    (line,) = [r for r in caplog.records if r.name == "quillmere.agents.rankswarm"]
    assert line.levelno == logging.WARNING and line.getMessage() == "Tool 'rec' invocation failed: bad input"
    assert line.exc_info[1] is error


def test_failing_factory_propagates_without_invoking(caplog):
    def factory():
        raise KeyError("no identity")

    declared, calls = Recorder(args_schema=schema_of(CONFIG_SCHEMA)), []
    for target in (declared, Tool(name="plain", func=calls.append, description="d")):
        with pytest.raises(KeyError, match="no identity"):
            rs.ToolBinding(target, factory).as_callable()(q="x")
    assert declared.calls == [] and calls == [] and caplog.records == []
    # A tool that takes no run configuration never asks for one.
    other = Recorder()
    assert rs.ToolBinding(other, factory).as_callable()(q="x") is other.result


# LangChain tools: the parameters offered and the run configuration they see.

@tool
def whoami(topic: str, config: RunnableConfig) -> str:
    """Report who is asking."""
    return json.dumps([topic, config.get("configurable")])


def plain_func(text: str, config: RunnableConfig) -> str:
    return json.dumps(["plain", text, config.get("configurable")])


def mapping_func(plan: str, config: RunnableConfig) -> str:
    return json.dumps(["mapping", plan, config.get("configurable")])


MAPPING = {"type": "object", "properties": {"plan": {"type": "string"}}, "required": ["plan"]}


def langchain_tools(report_tool):
    return {
        "injected": (whoami, {"topic": "t"},
                     {"properties": {"topic": {"title": "Topic", "type": "string"}}, "required": ["topic"]},
                     ["t"]),
        "plain": (Tool(name="clean_text", func=plain_func, description="Clean the text."), {"__arg1": "t"},
                  {"properties": {"__arg1": {"title": "__arg1", "type": "string"}}, "required": ["__arg1"]},
                  ["plain", "t"]),
        "mapping": (StructuredTool.from_function(func=mapping_func, name="plan_score", description="Evaluate a plan.",
                                                 args_schema=MAPPING),
                    {"plan": "t"}, MAPPING, ["mapping", "t"]),
        "declared": (report_tool, {"text": "t"},
                     {"properties": {"text": {"title": "Text", "type": "string"}}, "required": ["text"]},
                     ["report", "t"]),
    }


@pytest.mark.parametrize("kind", ["injected", "plain", "mapping", "declared"])
def test_langchain_tools_get_usable_parameters_and_the_callers_identity(report_tool, kind):
    lc_tool, args, params, head = langchain_tools(report_tool)[kind]
    binding = rs.ToolBinding(lc_tool, payload)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no deprecated pydantic schema() on the way
        offered = binding.signature()["function"]["parameters"]
        for key in ("properties", "required"):
            assert offered[key] == params[key]
        fn = binding.as_callable()
        seen = json.loads(fn(**args))
        assert seen == head + [payload()["configurable"]]
        if kind != "plain":  # a single-input tool refuses a second argument of any name
            # A "config" the model adds never replaces the caller's run configuration.
            assert json.loads(fn(**args, config={"configurable": {"user_id": "mallory"}})) == seen


# --------------------------------------------------------------------------- setup


@pytest.mark.parametrize("with_model", [True, False])
def test_setup_registers_registry_tools(orchestrator, report_tool, monkeypatch, with_model):
    if not with_model:
        monkeypatch.setattr(rs.HierarchicalAutoGenOrchestrator, "_resolve_llm_config", lambda self, *args: False)
    tools = [whoami, Tool(name="clean_text", func=plain_func, description="Clean the text."), report_tool,
             Named("search_web", "Search the web.")]
    orch = orchestrator(*tools)
    retrieval = orch.specialists["data_retrieval"]
    assert [b.tool for b in orch._tool_bindings["data_retrieval"]] == [tools[3]]
    assert [s["function"]["name"] for s in retrieval.tool_signatures] == ["search_web"]
    for role, names in [("data_retrieval", ["search_web"]), ("data_processing", ["clean_text"]),
                        ("output_generation", ["whoami", "write_report"])]:
        spec = orch.specialists[role]
        assert sorted(spec.agent.function_map) == sorted(names) == sorted(spec.controller.function_map)
        assert spec.agent.function_map[names[0]].__name__ == names[0]
        assert [s["function"]["name"] for s in spec.tool_signatures] == [
            b.tool.name for b in orch._tool_bindings[role]]
        offered = (spec.agent.llm_config or {}).get("tools", [])
        assert offered == (spec.tool_signatures if with_model else [])


@pytest.mark.parametrize("name", ["bad name", "x" * 65])
def test_tool_names_autogen_refuses_fail_construction(orchestrator, name):
    with pytest.raises(ValueError, match="Invalid name"):
        orchestrator(Named(name, "Search."))


def test_every_shipped_tool_is_offered_once_with_usable_parameters(configure, registry, agent_llm):
    registry.load_tools_from_directory()
    names = registry.list_tools()
    assert len(names) > 20
    orch = rs.HierarchicalAutoGenOrchestrator(registry, llm_config=agent_llm)
    assert sorted(b.tool.name for bs in orch._tool_bindings.values() for b in bs) == sorted(names)
    sizes = [len(bs) for bs in orch._tool_bindings.values()]
    assert max(sizes) <= 10 or min(sizes) >= 10  # a stage exceeds the cap only when all are full
    for role, spec in orch.specialists.items():
        assert len(spec.tool_signatures) == len(orch._tool_bindings[role])
        for sig in spec.tool_signatures:
            params = sig["function"]["parameters"]
            assert params["type"] == "object" and isinstance(params["properties"], dict), sig
            assert "config" not in params["properties"] and sig["function"]["description"]
        assert sorted(spec.agent.function_map) == sorted(b.tool.name for b in orch._tool_bindings[role])
