"""Shared set-up of the model-adapter tests: a clean environment, a configuration file,
and loggers restored after each test."""
import logging

import pytest

from quillmere.utils import config as config_mod

# Variables the factory and the adapters read; none may leak in from the developer's shell.
ENV_VARS = [
    "LLM_PROVIDER", "OPENAI_API_KEY", "OPENAI_MODEL", "OPENAI_BASE_URL", "OPENAI_API_BASE",
    "TEMPERATURE", "XAI_API_KEY", "XAI_BASE_URL", "XAI_API_BASE", "GROK_MODEL",
    "GEMINI_API_KEY", "GOOGLE_API_KEY", "GEMINI_MODEL", "GOOGLE_GEMINI_BASE_URL",
    "GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_GENAI_API_VERSION", "LANGSMITH_GATEWAY",
    "LANGCHAIN_GOOGLE_USE_INTERACTIONS_API", "OLLAMA_HOST", "OLLAMA", "QM_CONFIG",
    "QM_GROK_LOG_LEVEL", "QM_GROK_LOG_CONTENT", "QM_GROK_LOG_TRUNCATE", "QM_GROK_LOG_JSON",
    "QM_GEMINI_LOG_LEVEL", "QM_GEMINI_LOG_CONTENT", "QM_GEMINI_LOG_TRUNCATE",
]

ADAPTER_LOGGERS = ["quillmere.llm.grok", "quillmere.llm.gemini"]


@pytest.fixture(autouse=True)
def clean_env(monkeypatch, tmp_path):
    for var in ENV_VARS:
        monkeypatch.delenv(var, raising=False)
    # No ./config.toml of the developer's may be picked up.
    monkeypatch.chdir(tmp_path)
    config_mod._reload()
    levels = {name: logging.getLogger(name).level for name in ADAPTER_LOGGERS}
    yield
    for name, level in levels.items():
        logging.getLogger(name).setLevel(level)
    config_mod._reload()


@pytest.fixture
def write_config(tmp_path, monkeypatch):
    """write_config(text) makes `text` the loaded TOML configuration."""

    def write(text: str):
        path = tmp_path / "qm-config.toml"
        path.write_text(text)
        monkeypatch.setenv("QM_CONFIG", str(path))
        config_mod._reload()
        return path

    return write


@pytest.fixture(autouse=True)
def capture_debug(caplog):
    """The root captures everything; each adapter's own logger level decides what is written."""
    caplog.set_level(logging.DEBUG)


class StubClient:
    """A chat client that answers invoke with the given replies in order (raising those that
    are exceptions) and records what it was sent."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.sent = []

    def invoke(self, messages, **kw):
        self.sent.append((messages, kw))
        reply = self.replies.pop(0)
        if isinstance(reply, BaseException):
            raise reply
        return reply


@pytest.fixture
def stub_client():
    return StubClient
