"""Loading, records, construction and model settings, agent setup and identity."""
import dataclasses
import logging
import os
import subprocess
import sys

import pytest

from quillmere.agents import rankswarm as rs
from quillmere.agents.rankswarm import HierarchicalAutoGenOrchestrator as Orch

ROLES = ["data_retrieval", "data_processing", "decision_making", "output_generation"]


def test_module_exports_and_plan_prompt():
    assert rs.__all__ == ["HierarchicalAutoGenOrchestrator"]
    assert rs.logger.name == "quillmere.agents.rankswarm"
    lines = Orch.PLAN_PROMPT.split("\n")
    assert len(lines) == 6 and not Orch.PLAN_PROMPT.endswith("\n")
    assert lines[0] == "You are the lead coordinator for Quillmere."
    assert "data_retrieval, data_processing, decision_making, output_generation" in lines[1]
    assert Orch.__doc__ == "AutoGen-based orchestrator coordinating hierarchical specialist agents."
    assert issubclass(Orch, rs.BaseAgent)


def test_import_without_autogen_chains_the_import_error():
    code = ("import sys; sys.modules['autogen'] = None\n"
            "try:\n    import quillmere.agents.rankswarm\n"
            "except ImportError as e:\n    print(repr(str(e))); print(type(e.__cause__).__name__)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.splitlines() == [
        repr("AutoGen is required for the hierarchical orchestrator. Install `autogen-agentchat`>=0.2.36."),
        "ModuleNotFoundError"]


def test_import_without_a_key_adds_nothing_to_standard_error(tmp_path):
    """With no model key and warnings shown as a plain run shows them, the module's own import
    (AutoGen and what it loads) prints nothing and leaves the warnings filters as they were.
    The package's shared memory layers are imported first: their own notices are theirs."""
    code = ("import sys, warnings\n"
            "import quillmere.agents.memory.chatledger, quillmere.agents.actorbase, quillmere.kgraph.factory\n"
            "import quillmere.registry.kitroster, quillmere.agents.memory.gistworks\n"
            "before = list(warnings.filters)\n"
            "print('-- rankswarm --', file=sys.stderr, flush=True)\n"
            "import quillmere.agents.rankswarm\n"
            "import flaml\n"
            "assert warnings.filters == before\n")
    env = {k: v for k, v in os.environ.items() if k not in ("OPENAI_API_KEY", "PYTHONWARNINGS", "QM_CONFIG")}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env,
                         cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stderr.split("-- rankswarm --\n", 1)[1] == ""


def test_records(monkeypatch):
    mt = rs.MemoryToolset("u", "t", "o")
    assert mt.security_level is None and mt.role_level == 0
    assert (mt._thread_mem, mt._user_mem, mt._org_mem, mt._global_mem) == (None,) * 4
    assert repr(mt) == "MemoryToolset(user_id='u', thread_id='t', org_id='o', security_level=None)"
    assert rs.MemoryToolset("u", "t", "o", "2", role_level=3).role_level == 3
    with pytest.raises(TypeError):
        rs.MemoryToolset("u", "t", "o", "2", 3)  # the role level is keyword-only
    assert mt == rs.MemoryToolset("u", "t", "o")

    factory = object()
    monkeypatch.setattr(rs.KGraphFactory, "_instance", factory)
    a, b = rs.KnowledgeGraphToolset("u", "o"), rs.KnowledgeGraphToolset("u", "o")
    assert a.factory is factory and b.factory is factory
    assert repr(a) == "KnowledgeGraphToolset(user_id='u', org_id='o')"

    s1 = rs.SpecialistAgent(name="n", role="r", agent=None, controller=None)
    s2 = rs.SpecialistAgent(name="n", role="r", agent=None, controller=None)
    assert s1.tool_signatures == [] and s1.tool_signatures is not s2.tool_signatures
    assert rs.SpecialistAgent.__doc__ == "Wrapper combining an AutoGen assistant with a dedicated controller."
    assert [f.name for f in dataclasses.fields(rs.ToolBinding)] == ["tool", "config_factory"]
    assert rs.ToolBinding.__doc__ == "Adapt LangChain tools so AutoGen agents can call them."


def test_tool_signature_and_its_argument_checks():
    params = {"type": "object"}
    rec = rs._tool_signature("n", "d", params)
    assert rec == {"type": "function", "function": {"name": "n", "description": "d", "parameters": params}}
    assert rec["function"]["parameters"] is params and list(rec) == ["type", "function"]
    for args, name in [((1, "d", {}), "name"), (("n", None, {}), "description"), (("n", "d", []), "parameters")]:
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            rs._tool_signature(*args)


# --------------------------------------------------------------------------- model settings


@pytest.mark.parametrize("keys, provider, model, expected", [
    ({"OPENAI_API_KEY": "sk-1"}, None, None,
     {"config_list": [{"model": "gpt-4o-mini", "api_key": "sk-1"}], "timeout": 120}),
    ({"OPENAI_API_KEY": "sk-1", "OPENAI_BASE_URL": "http://x/v1", "LLM_TIMEOUT": "30", "OPENAI_MODEL": "m"}, "", "",
     {"config_list": [{"model": "m", "api_key": "sk-1", "api_base": "http://x/v1"}], "timeout": 30}),
    ({"OPENAI_API_KEY": "sk-1", "LLM_TIMEOUT": 2.9}, "openai", "given",
     {"config_list": [{"model": "given", "api_key": "sk-1"}], "timeout": 2}),
    ({"LLM_PROVIDER": "OpenAI", "OPENAI_API_KEY": "sk-1"}, None, None,
     {"config_list": [{"model": "gpt-4o-mini", "api_key": "sk-1"}], "timeout": 120}),
    ({}, "ollama", None,
     {"config_list": [{"model": "gemma2:9b", "base_url": "http://127.0.0.1:11434", "provider": "ollama"}]}),
    ({"OLLAMA__HOST": "http://h:1", "OLLAMA__MODEL": "llama"}, "ollama", None,
     {"config_list": [{"model": "llama", "base_url": "http://h:1", "provider": "ollama"}]}),
])
def test_built_model_settings(configure, orchestrator, keys, provider, model, expected):
    configure(**keys)
    orch = orchestrator(llm_config=None, provider=provider, llm_model=model)
    assert orch.llm_config == expected
    assert list(orch.llm_config["config_list"][0]) == list(expected["config_list"][0])


@pytest.mark.parametrize("keys, provider, message", [
    ({}, None, "OPENAI_API_KEY is required for AutoGen OpenAI configuration."),
    ({"OPENAI_API_KEY": "sk"}, "OpenAI", "Unsupported AutoGen provider 'OpenAI'. Provide llm_config explicitly."),
    ({"LLM_PROVIDER": "Gemini"}, None, "Unsupported AutoGen provider 'gemini'. Provide llm_config explicitly."),
])
def test_model_settings_errors(configure, orchestrator, keys, provider, message):
    configure(**keys)
    with pytest.raises(ValueError) as err:
        orchestrator(llm_config=None, provider=provider)
    assert str(err.value) == message


def test_agents_get_autogen_terms_and_no_reply_cache(configure, orchestrator):
    configure(OPENAI_API_KEY="sk-1", OPENAI_BASE_URL="http://127.0.0.1:9/v1")
    orch = orchestrator(llm_config=None)
    agent_cfg = orch.specialists["data_retrieval"].agent.llm_config
    assert agent_cfg["config_list"] == [{"model": "gpt-4o-mini", "api_key": "sk-1", "base_url": "http://127.0.0.1:9/v1"}]
    assert agent_cfg["cache_seed"] is None
    assert "api_base" in orch.llm_config["config_list"][0]  # the orchestrator keeps the settings' own shape

    configure(OLLAMA__HOST="http://127.0.0.1:9/")
    orch = orchestrator(llm_config=None, provider="ollama")
    entry = orch._orchestrator_agent.llm_config["config_list"][0]
    assert entry["base_url"] == "http://127.0.0.1:9/v1" and "provider" not in entry and entry["api_key"]


def test_resolve_llm_config_passes_mappings_and_false(orchestrator):
    orch = orchestrator()
    assert orch._resolve_llm_config(False, None, None) is False
    given = {}
    assert orch._resolve_llm_config(given, "nope", "x") is given
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'model_name'"):
        orch._build_llm_config(provider=None)


NO_MODEL = "llm_config names no model: set 'model' in it, or in each entry of its 'config_list'."


def no_model_for(i):
    return (f"llm_config names no model for entry {i} of its 'config_list': set 'model' in that entry, "
            "or in llm_config itself.")


@pytest.mark.parametrize("given, message", [
    ({}, NO_MODEL),
    ({"temperature": 0, "cache_seed": None}, NO_MODEL),
    ({"model": ""}, NO_MODEL),
    ({"model": None, "config_list": []}, NO_MODEL),
    ({"config_list": [{"api_key": "k"}]}, no_model_for(1)),
    ({"config_list": [{"model": "m"}, {"model": "", "api_key": "k"}]}, no_model_for(2)),
    ({"config_list": ({"model": "m"}, {"model": 3})}, no_model_for(2)),
    ({"config_list": "gpt-4o-mini"}, "llm_config's 'config_list' must be a list of mappings, got str"),
    ({"model": "m", "config_list": [{"model": "m"}, "x"]}, "llm_config's 'config_list' must hold mappings; "
                                                          "entry 2 is a str"),
])
def test_model_settings_without_a_model_are_refused(orchestrator, agent_fake, given, message):
    with pytest.raises(ValueError) as err:
        orchestrator(llm_config=given)
    assert str(err.value) == message
    assert agent_fake.requests_of("chat") == []


@pytest.mark.parametrize("given", [
    {"model": "m", "api_key": "k"},
    {"model": "m", "config_list": [{"api_key": "k"}]},  # the top-level model holds for every entry
    {"config_list": [{"model": "a", "api_key": "k"}, {"model": "b", "api_key": "k"}]},
])
def test_model_settings_naming_a_model_are_taken(orchestrator, given):
    orch = orchestrator(llm_config=given)
    assert orch.llm_config is given and orch._orchestrator_agent.llm_config == given


def test_built_settings_with_an_empty_configured_model_are_refused(configure, orchestrator):
    configure(OPENAI_API_KEY="sk-1", OPENAI_MODEL="")
    with pytest.raises(ValueError, match="names no model for entry 1"):
        orchestrator(llm_config=None)


@pytest.mark.parametrize("kwargs, name", [
    ({"llm_config": []}, "llm_config"), ({"provider": 1}, "provider"), ({"llm_model": b"m"}, "llm_model"),
    ({"max_tools_per_agent": "3"}, "max_tools_per_agent"),
])
def test_constructor_argument_errors(orchestrator, kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        orchestrator(**kwargs)


@pytest.mark.parametrize("given, stored", [(0, 1), (-4, 1), (1, 1), (2.9, 2), (True, 1), (10, 10), (10**30, 10**30), (-10**30, 1)])
def test_max_tools_per_agent(orchestrator, given, stored):
    assert orchestrator(max_tools_per_agent=given).max_tools_per_agent == stored


def test_construction_fields_and_setup(configure, orchestrator, agent_llm, caplog):
    caplog.set_level(logging.INFO)
    orch = orchestrator()
    assert orch.max_tools_per_agent == 10 and orch.api_info == {}
    assert orch.llm_config is agent_llm
    assert orch._current_identity == {"user_id": "system", "thread_id": "shared", "org_id": "default",
                                      "security_level": "system"}
    assert ("HierarchicalAutoGenOrchestrator", "HierarchicalAutoGenOrchestrator initialized with API info: {}") in [
        (r.name, r.getMessage()) for r in caplog.records]
    assert orch._orchestrator_agent.name == "orchestrator"
    assert orch._orchestrator_controller.name == "workflow_controller"
    assert orch._tool_bindings == {r: [] for r in ROLES}
    assert list(orch.specialists) == ROLES
    for role, spec in orch.specialists.items():
        assert spec.name == role and spec.agent.name == role and spec.controller.name == role + "_controller"
        assert spec.role == spec.agent.system_message and spec.role != role
        assert spec.tool_signatures == []
        # Controllers never run code blocks of model replies.
        assert spec.controller._code_execution_config is False
    assert orch.specialists["decision_making"].role == \
        "Prioritise actions leveraging memory, knowledge graph, and current goals."
    configure(ORG_ID="acme")
    assert orchestrator()._current_identity["org_id"] == "acme"


class StandInBinding:
    def __init__(self, name, fn):
        self.tool = type("T", (), {"name": name})()
        self.fn = fn

    def as_callable(self):
        return self.fn

    def signature(self):
        return {"type": "function", "function": {"name": self.tool.name, "description": "d",
                                                 "parameters": {"type": "object", "properties": {}}}}


@pytest.mark.parametrize("with_model", [True, False])
def test_setup_registers_bindings_on_assistant_and_controller(monkeypatch, orchestrator, with_model):
    first, second, other = (lambda: 1), (lambda: 2), (lambda: 3)
    bindings = {"data_retrieval": [StandInBinding("look", first), StandInBinding("look", second)],
                "output_generation": [StandInBinding("emit", other)]}
    monkeypatch.setattr(Orch, "_allocate_tools", lambda self: bindings)
    if not with_model:
        monkeypatch.setattr(Orch, "_resolve_llm_config", lambda self, *args: False)
    orch = orchestrator()
    retr = orch.specialists["data_retrieval"]
    assert retr.agent.function_map == {"look": second} and retr.controller.function_map == {"look": second}
    assert len(retr.tool_signatures) == 2
    offered = (retr.agent.llm_config or {}).get("tools", [])
    assert [t["function"]["name"] for t in offered] == (["look"] if with_model else [])
    assert orch.specialists["data_processing"].agent.function_map == {}
    assert orch.specialists["output_generation"].controller.function_map == {"emit": other}


# --------------------------------------------------------------------------- identity and role level


@pytest.mark.parametrize("config, expected", [
    (None, ["anonymous", "default", "default", "1"]),
    ({"configurable": {"user_id": 7, "thread_id": ""}}, ["7", "default", "default", "1"]),
    ({"user_id": "flat"}, ["flat", "default", "default", "1"]),
    ({"configurable": None, "user_id": "top"}, ["anonymous", "default", "default", "1"]),
    ({"configurable": {"security_level": 0, "org_id": "o", "thread_id": "t"}}, ["anonymous", "t", "o", "1"]),
])
def test_resolve_identity(orchestrator, config, expected):
    ident = orchestrator()._resolve_identity(config)
    assert list(ident) == ["user_id", "thread_id", "org_id", "security_level"]
    assert list(ident.values()) == expected


def test_resolve_identity_requires_its_argument(orchestrator):
    orch = orchestrator()
    with pytest.raises(TypeError):
        orch._resolve_identity()
    with pytest.raises(TypeError, match="Argument 'config' has incorrect type"):
        orch._resolve_identity([])


@pytest.mark.parametrize("config, level", [
    (None, 0), ({"configurable": {}}, 0), ({"configurable": {"role_level": None}}, 0),
    ({"configurable": {"role_level": ""}}, 0), ({"configurable": {"role_level": "3"}}, 3),
    ({"configurable": {"role_level": "abc"}}, ValueError), ({"configurable": {"role_level": 3}}, TypeError),
    ({"configurable": {"security_level": "9"}}, 0),
])
def test_role_level(orchestrator, config, level):
    orch = orchestrator()
    if isinstance(level, type):
        with pytest.raises(level):
            orch._resolve_role_level(config)
    else:
        assert orch._resolve_role_level(config) == level
