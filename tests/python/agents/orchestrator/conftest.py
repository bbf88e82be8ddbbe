"""Fixtures of the orchestrator tests: the memory layers' environment (real FAISS provider,
caching wrappers, DuckDB, the OpenAI fake for chat and embeddings), the memory tools, and a
fresh orchestrator singleton per test."""
import logging

import pytest

MEMORY_TOOL_NAMES = [
    "save_chatledger", "search_chatledger", "delete_chatledger", "save_patronledger", "search_patronledger",
    "delete_patronledger", "save_guildledger", "search_guildledger", "delete_guildledger", "save_commonledger",
    "search_commonledger", "delete_commonledger", "summarize_any_memory"]


@pytest.fixture
def orch_mod():
    from quillmere.agents import orchestrator

    return orchestrator


class Registry:
    """A tool registry as the orchestrator needs one: agent_tools plus as_langchain_tools."""

    def __init__(self, tools=(), agent_tools=None):
        self.tools = list(tools)
        self.agent_tools = {} if agent_tools is None else agent_tools

    def as_langchain_tools(self):
        return list(self.tools)


@pytest.fixture
def fresh(orch_mod, monkeypatch):
    """The Orchestrator class back in its first state; restored afterwards."""
    cls = orch_mod.Orchestrator
    monkeypatch.setattr(cls, "_instance", None)
    monkeypatch.setattr(cls, "_initialized", False)
    return cls


@pytest.fixture
def chat_model(openai_fake):
    from langchain_openai import ChatOpenAI

    return ChatOpenAI(model="gpt-4o-mini", base_url=openai_fake.base_url, api_key="sk-test", max_retries=0)


@pytest.fixture
def log(caplog):
    """log(): the orchestrator module's records so far as (level, message)."""
    caplog.set_level(logging.DEBUG)

    def lines(name="quillmere.agents.orchestrator"):
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == name]

    lines.caplog = caplog
    return lines


@pytest.fixture(name="Registry")
def registry_class():
    return Registry


@pytest.fixture
def memory_names():
    return list(MEMORY_TOOL_NAMES)
