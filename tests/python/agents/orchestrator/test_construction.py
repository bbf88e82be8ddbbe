"""Construction of the one orchestrator: registry checks, tool lists, time-to-live, prompts,
the singleton and get_instance, the warm-up."""
import logging

import pytest



class Tool:
    def __init__(self, name, description="d"):
        if name is not None:
            self.name = name
        self.description = description


@pytest.fixture
def built(fresh, orch_mod, monkeypatch, tmp_path, Registry):
    """build(registry, **kw): a first construction over a stub chat model, with the agent
    factory, the vector-store provider and the graph factory recorded instead of used."""
    from quillmere.kgraph.factory import KGraphFactory
    from quillmere.vectorstores.factory import VectorStoreFactory

    monkeypatch.chdir(tmp_path)
    calls = {"agent": [], "stores": [], "graph": 0}

    def factory(**kw):
        calls["agent"].append(kw)
        return "compiled"

    class Provider:
        def get_store(self, org_id=None):
            calls["stores"].append(org_id)

    monkeypatch.setattr(orch_mod, "_create_langchain_agent", factory)
    monkeypatch.setattr(VectorStoreFactory, "get_provider", classmethod(lambda cls: Provider()))

    def graph(cls):
        calls["graph"] += 1

    monkeypatch.setattr(KGraphFactory, "get_instance", classmethod(graph))

    def build(registry=None, **kw):
        kw.setdefault("llm", "model")
        return fresh(Registry() if registry is None else registry, **kw)

    build.calls = calls
    return build


@pytest.mark.parametrize("agent_tools", ["absent", None, [], "text"])
def test_agent_tools_must_be_a_mapping(built, fresh, agent_tools, Registry):
    reg = Registry()
    if agent_tools == "absent":
        del reg.agent_tools
    else:
        reg.agent_tools = agent_tools
    with pytest.raises(RuntimeError, match="^Tool registry 'agent_tools' mapping missing or invalid$"):
        built(reg)
    assert fresh._initialized is False
    # the same object completes on the next construction with a proper registry
    first = fresh._instance
    assert built(Registry()) is first and fresh._initialized is True


def test_none_registry_is_the_mapping_error(built, fresh):
    with pytest.raises(RuntimeError, match="agent_tools"):
        fresh(None, llm="m")


def test_tools_deduplicated_and_memory_tools_split(built, log, Registry, memory_names):
    memory = [Tool(n) for n in memory_names]
    a, b, dup, nameless, empty = Tool("a"), Tool("b"), Tool("a", "second"), Tool(None), Tool("")
    reg = Registry([a, memory[0]] + memory[1:] + [dup, nameless, empty, b], agent_tools={"memory_agent": memory})
    orch = built(reg)
    assert orch.master_tools == [a] + memory + [b]
    assert orch._non_recallkit == [a, b]
    assert orch._memory_tool_names == set(memory_names)
    (agent_call,) = built.calls["agent"]
    assert agent_call == {"model": "model", "tools": orch.master_tools, "system_prompt": orch.base_prompt,
                          "checkpointer": orch.memory, "name": "supervisor"}
    assert orch.supervisor == "compiled"
    info = [m for lvl, m in log() if lvl == "INFO"]
    assert info[:3] == ["Initializing Orchestrator", "Agent tool map keys: ['memory_agent']",
                        "Compiling supervisor with langchain.create_agent"]
    assert info.count("Compiling supervisor with langchain.create_agent") == 2
    assert ("INFO", "Orchestrator initialized with API info: {}") in log("Orchestrator")


@pytest.mark.parametrize("lister", ["absent", "raises"])
def test_registry_without_usable_tool_list(built, lister, log, Registry):
    reg = Registry([Tool("x")])
    if lister == "absent":
        reg = type("R", (), {"agent_tools": {}})()
    else:
        def boom():
            raise ValueError("no list")
        reg.as_langchain_tools = boom
    orch = built(reg)
    assert orch.master_tools == [] and orch._non_recallkit == []
    assert built.calls["agent"][0]["tools"] == []
    assert not [m for _, m in log() if "no list" in m]


@pytest.mark.parametrize("value, expected", [
    (None, 90), ("300", 300), ("-5", -5), ("0", 0), (" 42 ", 42), ("1.5", 90), ("abc", 90), ("", 90)])
def test_memory_summary_ttl(built, monkeypatch, value, expected):
    if value is None:
        monkeypatch.delenv("QM_MEMORY_SUMMARY_TTL", raising=False)
    else:
        monkeypatch.setenv("QM_MEMORY_SUMMARY_TTL", value)
    assert built()._mem_ttl == expected


def test_attributes_prompts_and_factory(built, orch_mod, monkeypatch):
    from quillmere.llm.mindmill import LLMFactory

    asked = []
    monkeypatch.setattr(LLMFactory, "get_llm_model", staticmethod(lambda **kw: asked.append(kw) or "factory-model"))
    orch = built(llm=None, provider="ollama", llm_model="m1", base_prompt="")
    assert asked == [{"provider": "ollama", "llm_model": "m1"}]
    assert orch.base_llm == "factory-model" and orch.llm_model == "m1"
    assert orch.base_prompt == orch_mod.single_agent_prompt
    assert orch.curr_counter == 0 and orch._oa_client is None and orch._assistant_id is None
    assert orch._mem_cache == {} and orch.api_info == {}
    assert type(orch.memory).__name__ == "InMemorySaver"
    assert orch._no_memory_prompt == (
        "You are an AI Agent executing a single-turn task. Do not read, write, or summarize any memory. Rely only "
        "on the task content and non-memory tools. Keep responses concise.")
    assert list(vars(orch))[:4] == ["logger", "api_info", "registry", "base_prompt"]


def test_prompt_texts(orch_mod):
    lines = orch_mod.single_agent_prompt.split("\n")
    assert len(lines) == 17 and lines[-1] == "" and lines[4] == ""
    assert lines[0] == "You are an AI Agent with access to a variety of tools, including memory, to assist the user."
    assert lines[6] == "- Store ephemeral chat turns in *chatledger*."
    assert lines[15].startswith("If the user asks for a new AI Tool") and lines[15].endswith("first, if possible.")
    assert orch_mod.extra_tools_prompt.endswith("applicable to the user's request.")
    micro = orch_mod.micropolicy_prompt.split("\n")
    assert micro[0] == "" and len(micro) == 20 and micro[-1] == ""
    assert micro[1].endswith("valid JSON array. ") and micro[10] == '"rule": "RSA encryption key length",'


def test_singleton_and_argument_checks(built, fresh, Registry):
    first = built(base_prompt="P1")
    second = fresh(Registry(), llm="other", base_prompt="P2")
    assert second is first and first.base_prompt == "P1" and first.base_llm == "model"
    with pytest.raises(TypeError):
        fresh()  # kitroster is required even when nothing would change
    with pytest.raises(TypeError, match="base_prompt"):
        fresh(Registry(), base_prompt=5)
    with pytest.raises(TypeError, match="provider"):
        fresh(Registry(), provider=3)


def test_base_prompt_checked_before_anything(fresh, Registry):
    with pytest.raises(TypeError, match="base_prompt"):
        fresh(Registry(), llm="m", base_prompt=b"x")
    assert fresh._initialized is False


def test_get_instance(built, fresh, monkeypatch, Registry):
    from quillmere.llm.mindmill import LLMFactory

    with pytest.raises(ValueError, match="^Orchestrator.get_instance requires kitroster on first call$"):
        fresh.get_instance()
    assert fresh._instance is None
    monkeypatch.setattr(LLMFactory, "get_llm_model", staticmethod(lambda **kw: ("default", kw)))
    orch = fresh.get_instance(Registry())
    assert orch.base_llm == ("default", {"provider": None, "llm_model": None})
    assert fresh.get_instance() is orch and fresh.get_instance(None, base_prompt="x") is orch
    with pytest.raises(TypeError, match="base_prompt"):
        fresh.get_instance(base_prompt=1)


@pytest.mark.parametrize("org, stores", [(None, [None, "global"]), ("", [None, "global"]), (7, [None, "global", "7"])])
def test_warm_up_asks_for_the_stores(built, monkeypatch, org, stores):
    from quillmere.utils import config as config_mod

    if org is None:
        monkeypatch.delenv("ORG_ID", raising=False)
    else:
        monkeypatch.setenv("ORG_ID", str(org))
    monkeypatch.setattr(config_mod.Config, "get", lambda self, key, default=None: org if key == "ORG_ID" else default)
    built()
    assert built.calls["stores"] == stores and built.calls["graph"] == 1


def test_warm_up_failure_is_one_debug_line(built, fresh, monkeypatch, log):
    from quillmere.vectorstores.factory import VectorStoreFactory

    def broken(cls):
        raise RuntimeError("no provider")

    monkeypatch.setattr(VectorStoreFactory, "get_provider", classmethod(broken))
    built()
    assert fresh._initialized is True
    assert [(l, m) for l, m in log() if l == "DEBUG"] == [("DEBUG", "Warm-up encountered a non-fatal error: no provider")]
    assert built.calls["graph"] == 0


def test_interrupt_in_warm_up_passes_through_after_initialisation(built, fresh, monkeypatch):
    from quillmere.vectorstores.factory import VectorStoreFactory

    def interrupted(cls):
        raise KeyboardInterrupt

    monkeypatch.setattr(VectorStoreFactory, "get_provider", classmethod(interrupted))
    with pytest.raises(KeyboardInterrupt):
        built()
    assert fresh._initialized is True
