"""LLMFactory (mindmill and its second build mindsmith): cache, configuration dump, branches."""
import importlib
import logging
import subprocess
import sys

import pytest
from langchain_core.messages import AIMessage
from langchain_openai import ChatOpenAI

from quillmere.llm import mindmill, mindsmith
from quillmere.llm.callscribe import LoggingChatXAI
from quillmere.llm.localmind import OllamaLLM
from quillmere.llm.twinmind import GeminiLLM
from quillmere.utils import config as config_mod

BUILDS = [mindmill, mindsmith]


@pytest.fixture(params=BUILDS, ids=["mindmill", "mindsmith"])
def mod(request, monkeypatch):
    m = request.param
    cls = m.LLMFactory
    monkeypatch.setattr(cls, "_CACHE", {})
    monkeypatch.setattr(cls, "_LOGGED_CONFIG_ONCE", False)
    monkeypatch.setattr(cls, "_instance", None)
    monkeypatch.setattr(m, "logger", m.logger)  # restored after a test rebinds it
    return m



def lines(caplog, mod):
    return [r.getMessage() for r in caplog.records if r.name == mod.__name__]


class Counting:
    """Wraps the module's load_config and counts the calls."""

    def __init__(self, mod, monkeypatch):
        self.calls = 0
        real = mod.load_config

        def load_config():
            self.calls += 1
            return real()

        monkeypatch.setattr(mod, "load_config", load_config)


class Built:
    """Stands in for a client class: records each construction's keywords."""

    def __init__(self, fail=None):
        self.made = []
        self.fail = fail

    def __call__(self, **kw):
        if self.fail:
            raise self.fail
        self.made.append(kw)
        return type("Client", (), {"kw": kw})()


@pytest.fixture
def stubs(mod, monkeypatch):
    s = {"openai": Built(), "ollama": Built()}
    monkeypatch.setattr(mod, "ChatOpenAI", s["openai"])
    monkeypatch.setattr(mod, "OllamaLLM", s["ollama"])
    return s


# --------------------------------------------------------------------------- over HTTP


def test_openai_client_answers_through_the_fake(mod, monkeypatch, openai_fake):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test-openai")
    monkeypatch.setenv("OPENAI_BASE_URL", openai_fake.base_url)
    llm = mod.LLMFactory.get_llm_model("openai")
    assert type(llm) is ChatOpenAI
    openai_fake.queue_text("Stars shine.")
    assert llm.invoke([{"role": "user", "content": "poem"}]).content == "Stars shine."
    req = openai_fake.last_request
    assert req.json["model"] == "o4-mini" and req.header("authorization") == "Bearer sk-test-openai"
    assert "temperature" not in req.json


@pytest.mark.parametrize("env, sent_max, timeout, retries", [
    ({}, None, None, None),
    ({"OPENAI_MAX_TOKENS": "512", "OPENAI_TIMEOUT": "1.5", "OPENAI_MAX_RETRIES": "0"}, 512, 1.5, 0),
    ({"OPENAI_MAX_TOKENS": "", "OPENAI_TIMEOUT": "30"}, None, 30.0, None),
])
def test_openai_reply_bounds(mod, monkeypatch, openai_fake, env, sent_max, timeout, retries):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test-openai")
    monkeypatch.setenv("OPENAI_BASE_URL", openai_fake.base_url)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    llm = mod.LLMFactory.get_llm_model("openai")
    assert (llm.request_timeout, llm.max_retries) == (timeout, retries)
    llm.invoke("hi")
    body = openai_fake.last_request.json
    # the field OpenAI-compatible servers read, not only the client's newer name
    assert body.get("max_tokens") == sent_max


@pytest.mark.parametrize("key, value, rule", [
    ("OPENAI_MAX_TOKENS", "lots", "a positive whole number"),
    ("OPENAI_MAX_TOKENS", "-5", "a positive whole number"),
    ("OPENAI_MAX_TOKENS", "0", "a positive whole number"),
    ("OPENAI_MAX_TOKENS", "1.5", "a positive whole number"),
    ("OPENAI_TIMEOUT", "abc", "a positive number of seconds"),
    ("OPENAI_TIMEOUT", "-1", "a positive number of seconds"),
    ("OPENAI_TIMEOUT", "nan", "a positive number of seconds"),
    ("OPENAI_MAX_RETRIES", "x", "a whole number, 0 or more"),
    ("OPENAI_MAX_RETRIES", "-1", "a whole number, 0 or more"),
])
def test_openai_bound_outside_its_rule_names_the_setting(mod, monkeypatch, key, value, rule):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test-openai")
    monkeypatch.setenv(key, value)
    with pytest.raises(ValueError) as err:
        mod.LLMFactory.get_llm_model("openai")
    assert str(err.value) == f"{key} must be {rule}, got {value!r}"


def test_ollama_client_answers_through_the_configured_host(mod, write_config, ollama_fake):
    write_config(f'[OLLAMA]\nHOST = "{ollama_fake.base_url}"\nMODEL = "qwen3:4b"\n')
    llm = mod.LLMFactory.get_llm_model("ollama")
    assert type(llm) is OllamaLLM
    ollama_fake.queue_text("Local stars.")
    assert llm.invoke("poem").content == "Local stars."
    assert llm.generate("poem") == "echo: poem"
    assert [r.json["model"] for r in ollama_fake.requests_of("chat")] == ["qwen3:4b", "qwen3:4b"]


def test_grok_client_answers_through_xai_base_url(mod, monkeypatch, xai_fake, caplog):
    monkeypatch.setenv("XAI_API_KEY", "xai-test-key")
    monkeypatch.setenv("XAI_BASE_URL", xai_fake.base_url)
    llm = mod.LLMFactory.get_llm_model("grok", "grok-4")
    assert type(llm) is LoggingChatXAI
    xai_fake.queue_text("Grok stars.")
    assert llm.invoke([("human", "poem")]).content == "Grok stars."
    assert xai_fake.last_request.json["model"] == "grok-4"
    assert xai_fake.last_request.header("authorization") == "Bearer xai-test-key"
    grok_lines = [r.getMessage() for r in caplog.records if r.name == "quillmere.llm.grok"]
    assert any(m.startswith("invoke:ok model=grok-4 ") for m in grok_lines)


def test_gemini_model_answers_through_the_fake(mod, monkeypatch, gemini_fake):
    monkeypatch.setenv("GEMINI_API_KEY", "g-test-key")
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", gemini_fake.base_url)
    llm = mod.LLMFactory.get_llm_model("gemini", "gemini-2.5-flash")
    assert type(llm) is GeminiLLM
    gemini_fake.queue_text("Gemini stars.")
    assert llm.invoke("poem") == "Gemini stars."
    assert gemini_fake.last_request.header("x-goog-api-key") == "g-test-key"
    assert not hasattr(llm, "bind_tools")  # a text model: invoke gives the text itself


# --------------------------------------------------------------------------- cache and fast path


def test_named_provider_fast_path(mod, monkeypatch, stubs, caplog):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-1")
    loads = Counting(mod, monkeypatch)
    first = mod.LLMFactory.get_llm_model("openai")
    caplog.clear()
    assert mod.LLMFactory().get_llm_model(provider="openai") is first
    assert loads.calls == 1 and lines(caplog, mod) == []
    assert mod.LLMFactory._CACHE == {("openai", ""): first}
    assert len(stubs["openai"].made) == 1


def test_configured_provider_loads_the_configuration_each_time(mod, write_config, monkeypatch, stubs, caplog):
    write_config('LLM_PROVIDER = "ollama"\n')
    loads = Counting(mod, monkeypatch)
    first, second = mod.LLMFactory.get_llm_model(), mod.LLMFactory.get_llm_model()
    assert first is second and loads.calls == 2
    msgs = lines(caplog, mod)
    assert msgs.count("Getting LLM") == 2
    assert msgs.count("Creating LLM model of type: ollama") == 2
    assert msgs.count("Using ChatOllama model: gemma3:27b") == 1
    assert stubs["ollama"].made == [{"model": "gemma3:27b", "base_url": "http://127.0.0.1:11434"}]


def test_default_provider_shares_the_openai_entry(mod, monkeypatch, stubs):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-1")
    llm = mod.LLMFactory.get_llm_model()
    assert mod.LLMFactory.get_llm_model("openai") is llm
    assert mod.LLMFactory.get_llm_model("", "") is llm
    assert list(mod.LLMFactory._CACHE) == [("openai", "")]


def test_requested_model_is_part_of_the_key(mod, monkeypatch, stubs):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-1")
    monkeypatch.setenv("OPENAI_MODEL", "o4-mini")
    plain = mod.LLMFactory.get_llm_model("openai")
    named = mod.LLMFactory.get_llm_model("openai", "o4-mini")
    assert plain is not named
    assert [k["model"] for k in stubs["openai"].made] == ["o4-mini", "o4-mini"]


def test_ollama_model_comes_from_the_configuration(mod, write_config, stubs):
    llm = mod.LLMFactory.get_llm_model("ollama", "llama3")
    assert mod.LLMFactory._CACHE == {("ollama", "llama3"): llm}
    write_config('[OLLAMA]\nMODEL = "qwen3:4b"\nHOST = "http://ollama.test:1"\n')
    mod.LLMFactory.get_llm_model("ollama", "other")
    assert stubs["ollama"].made == [{"model": "gemma3:27b", "base_url": "http://127.0.0.1:11434"},
                                    {"model": "qwen3:4b", "base_url": "http://ollama.test:1"}]


def test_singleton(mod):
    a = mod.LLMFactory()
    assert mod.LLMFactory(1, x=2) is a and mod.LLMFactory._instance is a
    assert mod.LLMFactory.__doc__ == "Singleton factory caching LLM clients per (provider, model)."
    assert mod.LLMFactory.__annotations__ == {"_CACHE": dict[tuple[str, str], object], "_LOGGED_CONFIG_ONCE": bool}


# --------------------------------------------------------------------------- errors


def test_unknown_provider(mod, stubs, caplog, monkeypatch):
    loads = Counting(mod, monkeypatch)
    with pytest.raises(ValueError, match="^Unknown LLM provider: OpenAI$"):
        mod.LLMFactory.get_llm_model("OpenAI")
    assert loads.calls == 1
    assert lines(caplog, mod)[-1] == "Creating LLM model of type: OpenAI"
    assert mod.LLMFactory._CACHE == {}


@pytest.mark.parametrize(
    "args, message",
    [
        ((5,), "Argument 'provider' has incorrect type (expected str, got int)"),
        (("openai", b"m"), "Argument 'llm_model' has incorrect type (expected str, got bytes)"),
        (("a", "b", "c"), "takes from 0 to 2 positional arguments but 3 were given"),
    ],
)
def test_argument_checks(mod, caplog, args, message):
    with pytest.raises(TypeError) as e:
        mod.LLMFactory.get_llm_model(*args)
    assert message in str(e.value)
    assert lines(caplog, mod) == []


def test_configured_provider_that_is_not_text(mod, write_config):
    write_config("LLM_PROVIDER = 7\n")
    with pytest.raises(TypeError, match="can only concatenate str"):
        mod.LLMFactory.get_llm_model()


@pytest.mark.parametrize(
    "provider, env, message",
    [
        ("openai", {}, "OPENAI_API_KEY must be provided for OpenAILLM LLM."),
        ("openai", {"OPENAI_API_KEY": ""}, "OPENAI_API_KEY must be provided for OpenAILLM LLM."),
        ("grok", {"XAI_API_KEY": ""}, "XAI_API_KEY must be provided for Grok LLM."),
        ("gemini", {}, "GEMINI_API_KEY or GOOGLE_API_KEY must be provided for Gemini LLM."),
    ],
)
def test_missing_keys(mod, monkeypatch, stubs, provider, env, message):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    with pytest.raises(ValueError, match="^" + message + "$"):
        mod.LLMFactory.get_llm_model(provider)
    assert mod.LLMFactory._CACHE == {}


def test_a_key_configured_later_is_picked_up(mod, monkeypatch, stubs):
    with pytest.raises(ValueError):
        mod.LLMFactory.get_llm_model("openai")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-late")
    llm = mod.LLMFactory.get_llm_model("openai")
    assert llm.kw == {"model": "o4-mini", "api_key": "sk-late"}


@pytest.mark.parametrize("provider", ["openai", "ollama"])
def test_failed_construction_is_logged_without_secrets(mod, monkeypatch, write_config, caplog, provider):
    write_config('OPENAI_API_KEY = "sk-very-secret"\n[OLLAMA]\nHOST = "http://bob:hunter2@ollama.test:11434"\n')
    boom = RuntimeError("rejected sk-very-secret at http://bob:hunter2@ollama.test:11434/api")
    monkeypatch.setattr(mod, "ChatOpenAI", Built(fail=boom))
    monkeypatch.setattr(mod, "OllamaLLM", Built(fail=boom))
    with pytest.raises(RuntimeError) as e:
        mod.LLMFactory.get_llm_model(provider)
    assert e.value is boom
    (err,) = [r for r in caplog.records if r.name == mod.__name__ and r.levelno == logging.ERROR]
    name = "OpenAI" if provider == "openai" else "ChatOllama"
    assert err.getMessage() == (f"Failed to create {name} LLM: rejected *** at http://***@ollama.test:11434/api"
                                if provider == "openai" else
                                f"Failed to create {name} LLM: rejected sk-very-secret at "
                                "http://***@ollama.test:11434/api")
    assert "hunter2" not in caplog.text
    assert mod.LLMFactory._CACHE == {}


@pytest.mark.parametrize("provider, env", [("grok", {"XAI_API_KEY": "xai-k"}), ("gemini", {"GOOGLE_API_KEY": "g"})])
def test_grok_and_gemini_failures_are_not_logged_by_the_factory(mod, monkeypatch, caplog, provider, env):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    target = "quillmere.llm.callscribe" if provider == "grok" else "quillmere.llm.twinmind"
    cls_name = "LoggingChatXAI" if provider == "grok" else "GeminiLLM"
    boom = ValueError("cannot build")
    monkeypatch.setattr(importlib.import_module(target), cls_name, Built(fail=boom))
    with pytest.raises(ValueError) as e:
        mod.LLMFactory.get_llm_model(provider)
    assert e.value is boom
    assert not [r for r in caplog.records if r.name == mod.__name__ and r.levelno >= logging.ERROR]
    assert mod.LLMFactory._CACHE == {}


@pytest.mark.parametrize("with_key", [False, True], ids=["no-key", "key"])
def test_grok_branch_order(monkeypatch, with_key):
    """mindmill reads the key first; mindsmith loads the Grok client module first."""
    if with_key:
        monkeypatch.setenv("XAI_API_KEY", "xai-k")
    monkeypatch.setitem(sys.modules, "quillmere.llm.callscribe", None)
    for m in BUILDS:
        monkeypatch.setattr(m.LLMFactory, "_CACHE", {})
    with pytest.raises(ImportError if with_key else ValueError):
        mindmill.LLMFactory.get_llm_model("grok")
    with pytest.raises(ImportError):
        mindsmith.LLMFactory.get_llm_model("grok")


def test_adapter_modules_load_at_the_first_request():
    code = ("import sys\n"
            "import quillmere.llm.mindmill as f\n"
            "print(sorted(n for n in ('quillmere.llm.callscribe', 'quillmere.llm.twinmind', 'langchain_xai',\n"
            "             'quillmere.llm.localmind', 'quillmere.utils.config') if n in sys.modules))\n"
            "print(f.logger.name, f.__version__, f.__status__)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["['quillmere.llm.localmind', 'quillmere.utils.config']",
                                       "quillmere.llm.mindmill 1.0 Production"]


def test_each_build_logs_under_its_own_name():
    assert (mindmill.logger.name, mindsmith.logger.name) == ("quillmere.llm.mindmill", "quillmere.llm.mindsmith")
    assert mindmill.LLMFactory is not mindsmith.LLMFactory


# --------------------------------------------------------------------------- keys and temperature


@pytest.mark.parametrize(
    "temperature, model, expected",
    [
        ("0.3", "gpt-4.1", 0.3),
        ("0.3", "gpt-5", 0.3),
        ("0.3", None, None),  # the default o4-mini
        ("0.3", "GPT-4o", None),
        ("0.3", "gpt-4o-mini", None),
        ("0.3", "O3", None),
        ("0.3", "o1-preview", None),
        ("warm", "gpt-4.1", None),
        ("", "gpt-4.1", None),
        (None, "gpt-4.1", None),
        (" 1e-1 ", "gpt-4.1", 0.1),
    ],
)
def test_temperature_rule(mod, monkeypatch, stubs, temperature, model, expected):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-1")
    if temperature is not None:
        monkeypatch.setenv("TEMPERATURE", temperature)
    mod.LLMFactory.get_llm_model("openai", model)
    (kw,) = stubs["openai"].made
    assert kw.get("temperature") == expected
    assert ("temperature" in kw) == (expected is not None)
    assert kw["model"] == (model or "o4-mini") and kw["api_key"] == "sk-1"


def test_configured_model_that_is_not_text_never_restricts(mod, write_config, monkeypatch, stubs):
    write_config('OPENAI_API_KEY = "sk-1"\nOPENAI_MODEL = 4\n')
    monkeypatch.setenv("TEMPERATURE", "0.5")
    mod.LLMFactory.get_llm_model("openai")
    assert stubs["openai"].made == [{"model": 4, "api_key": "sk-1", "temperature": 0.5}]


@pytest.mark.parametrize(
    "config, env, expected",
    [
        ('GEMINI_API_KEY = "gem"\nGOOGLE_API_KEY = "goo"\n', {}, "gem"),
        ('GOOGLE_API_KEY = "goo"\n', {}, "goo"),
        ("", {"GOOGLE_API_KEY": "env-goo"}, "env-goo"),
    ],
)
def test_gemini_key_order(mod, write_config, monkeypatch, config, env, expected):
    write_config(config)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    made = Built()
    monkeypatch.setattr(importlib.import_module("quillmere.llm.twinmind"), "GeminiLLM", made)
    mod.LLMFactory.get_llm_model("gemini")
    assert made.made == [{"model": "gemini-3-pro-preview", "api_key": expected}]


@pytest.mark.parametrize(
    "config, env, expected",
    [('XAI_API_KEY = "from-config"\n', {"XAI_API_KEY": "from-env"}, "from-env"),
     ('XAI_API_KEY = "from-config"\nGROK_MODEL = "grok-9"\n', {}, "from-config")],
)
def test_xai_key_order(mod, write_config, monkeypatch, config, env, expected):
    # The configuration facade lets the environment win for flat keys; an empty
    # variable stands aside for the file here.
    write_config(config)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    made = Built()
    monkeypatch.setattr(importlib.import_module("quillmere.llm.callscribe"), "LoggingChatXAI", made)
    mod.LLMFactory.get_llm_model("grok")
    assert made.made[0]["api_key"] == expected
    assert made.made[0]["model"] == ("grok-9" if "GROK_MODEL" in config else "grok-2-1212")


# --------------------------------------------------------------------------- configuration dump


def dumps(caplog, mod):
    return [m for m in lines(caplog, mod) if m.startswith("Loaded configuration (sanitized): ")]


def test_dump_is_written_once(mod, monkeypatch, stubs, write_config, caplog):
    write_config('OPENAI_API_KEY = "sk-1"\nORG_ID = "acme"\n')
    mod.LLMFactory.get_llm_model("openai")
    mod.LLMFactory.get_llm_model("ollama")
    mod.LLMFactory.get_llm_model()
    assert dumps(caplog, mod) == ["Loaded configuration (sanitized): {'OPENAI_API_KEY': '***', 'ORG_ID': 'acme'}"]
    assert mod.LLMFactory._LOGGED_CONFIG_ONCE is True


class NoConfig:
    def get(self, key, default=None):
        return {"OPENAI_API_KEY": "sk-1"}.get(key, default)


class Unreadable(NoConfig):
    @property
    def _config(self):
        raise RuntimeError("unreadable")


class Exploding(dict):
    def items(self):
        raise RuntimeError("walk failed")


@pytest.mark.parametrize("config", [NoConfig(), Unreadable()], ids=["no-_config", "unreadable"])
def test_dump_of_a_configuration_without_its_mapping(mod, monkeypatch, stubs, caplog, config):
    monkeypatch.setattr(mod, "load_config", lambda: config)
    mod.LLMFactory.get_llm_model("openai")
    assert dumps(caplog, mod) == ["Loaded configuration (sanitized): {}"]


MASK_CASES = [
    ({"OPENAI_API_KEY": "sk", "openai_api_key": "sk", "MONKEY": "m", "token_ttl": 5, "HOST": "h"},
     {"OPENAI_API_KEY": "***", "openai_api_key": "***", "MONKEY": "***", "token_ttl": "***", "HOST": "h"}),
    ({"MILVUS": {"HOST": "m", "Client_Secret": "s", "PORT": 19530}},
     {"MILVUS": {"HOST": "m", "Client_Secret": "***", "PORT": 19530}}),
    ({"SECRETS": {"a": 1}}, {"SECRETS": "***"}),
    ({"SERVERS": [{"name": "a", "password": "p"}, "plain", 3]},
     {"SERVERS": [{"name": "a", "password": "***"}, "plain", 3]}),
    ({"CHROMA": {"HEADERS": {"Authorization": "Bearer abc", "X-Trace": "1", "Cookie": "c=1"}}},
     {"CHROMA": {"HEADERS": {"Authorization": "***", "X-Trace": "1", "Cookie": "***"}}}),
    ({"CHROMA": {"URL": "https://user:pw@chroma.test:8000/x"}, "MILVUS": {"URI": "http://root:Milvus@m:19530"}},
     {"CHROMA": {"URL": "https://***@chroma.test:8000/x"}, "MILVUS": {"URI": "http://***@m:19530"}}),
    ({"HOOK": "https://h.test/x?api_key=abc&q=1"}, {"HOOK": "https://h.test/x?api_key=***&q=1"}),
    ({"BROKEN": Exploding(a="secret-free"), "OK": 1}, {"BROKEN": "***", "OK": 1}),
    ({1: "numeric key", "T": (1, {"api_key": "k"})}, {1: "numeric key", "T": (1, {"api_key": "***"})}),
]


@pytest.mark.parametrize("raw, shown", MASK_CASES)
def test_dump_masking(mod, monkeypatch, stubs, caplog, raw, shown):
    config = NoConfig()
    config._config = raw
    monkeypatch.setattr(mod, "load_config", lambda: config)
    mod.LLMFactory.get_llm_model("openai")
    assert dumps(caplog, mod) == [f"Loaded configuration (sanitized): {shown!r}"]
    assert config._config is raw  # the loaded configuration itself is left alone


def test_a_failing_dump_leaves_the_flag_unset(mod, monkeypatch, stubs):
    config = NoConfig()
    config._config = {"X": type("Bad", (), {"__repr__": lambda self: 1 / 0})()}
    monkeypatch.setattr(mod, "load_config", lambda: config)
    with pytest.raises(ZeroDivisionError):
        mod.LLMFactory.get_llm_model("openai")
    assert mod.LLMFactory._LOGGED_CONFIG_ONCE is False


def test_log_lines_are_complete_texts(mod, monkeypatch, stubs, caplog):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-1")
    mod.LLMFactory.get_llm_model("openai", "100%-model")
    records = [r for r in caplog.records if r.name == mod.__name__]
    assert records and all(r.args == () for r in records)
    assert "Using OpenAI model: 100%-model" in [r.getMessage() for r in records]
