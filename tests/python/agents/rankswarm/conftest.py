"""Fixtures of the hierarchical orchestrator tests: a clean configuration, a loopback model
fake of the agents' own (scripted per request), and the memory environment of the layer
tests (real FAISS provider, DuckDB graph and caching wrappers in a temporary DATA_DIR)."""
import importlib.util
import json
import os
import pytest

from fakes.responding_openai import RespondingOpenAIFake

_spec = importlib.util.spec_from_file_location(
    "_rankswarm_memory_fixtures", os.path.join(os.path.dirname(__file__), "..", "memory", "conftest.py"))
_memory = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_memory)
memenv = _memory.memenv  # noqa: F401 (a fixture)
toml_text = _memory.toml_text

MODEL_VARS = ["LLM_PROVIDER", "OPENAI_API_KEY", "OPENAI_MODEL", "OPENAI_BASE_URL", "OPENAI_API_BASE", "LLM_TIMEOUT",
              "ORG_ID", "QM_CONFIG", "DATA_DIR"]


@pytest.fixture
def agent_fake():
    with RespondingOpenAIFake() as fake:
        yield fake


@pytest.fixture
def agent_llm(agent_fake):
    """An explicit model configuration for the agents, pointed at their own fake."""
    return {"config_list": [{"model": "gpt-4o-mini", "api_key": "sk-agents", "base_url": agent_fake.base_url}],
            "cache_seed": None, "timeout": 30}


@pytest.fixture
def configure(tmp_path, monkeypatch):
    """configure(**keys): the configuration file of this test (dotted keys as "A__B")."""
    from quillmere.utils import config as config_mod

    for var in MODEL_VARS + ["OLLAMA.HOST", "OLLAMA.MODEL"]:
        monkeypatch.delenv(var, raising=False)
    monkeypatch.chdir(tmp_path)
    path = tmp_path / "config.toml"
    monkeypatch.setenv("QM_CONFIG", str(path))

    def write(**keys):
        path.write_text(toml_text({k.replace("__", "."): v for k, v in keys.items()}))
        config_mod._reload()

    write()
    yield write
    config_mod._reload()


class Registry:
    """A tool registry holding the given tools, in order."""

    def __init__(self, *tools):
        self.tools = list(tools)

    def as_langchain_tools(self):
        return list(self.tools)


@pytest.fixture
def registry():
    """The process-wide tool registry, empty for this test and restored afterwards."""
    from quillmere.registry.kitroster import ToolRegistry

    saved = ToolRegistry._instance, ToolRegistry._initialised
    ToolRegistry._instance, ToolRegistry._initialised = None, False
    yield ToolRegistry()
    ToolRegistry._instance, ToolRegistry._initialised = saved


@pytest.fixture
def orchestrator(configure, agent_llm):
    """make(*tools, **kwargs): an orchestrator on the agents' fake over a registry of those tools."""
    from quillmere.agents.rankswarm import HierarchicalAutoGenOrchestrator

    def make(*tools, **kwargs):
        kwargs.setdefault("llm_config", agent_llm)
        return HierarchicalAutoGenOrchestrator(Registry(*tools), **kwargs)

    return make


@pytest.fixture
def report_tool():
    """A LangChain tool whose argument schema declares "config": it reports the one it got."""
    from langchain_core.tools import BaseTool
    from pydantic import BaseModel

    class ReportArgs(BaseModel):
        text: str
        config: dict

    class ConfiguredReport(BaseTool):
        name: str = "write_report"
        description: str = "Write the report for the caller."
        args_schema: type[BaseModel] = ReportArgs

        def _run(self, text: str, config: dict) -> str:
            return json.dumps(["report", text, config["configurable"]])

    return ConfiguredReport()
