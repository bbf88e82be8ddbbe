"""GeminiLLM: the Gemini text model, over the loopback fake and with stub clients."""
import logging
import re
import subprocess
import sys

import pydantic
import pytest
from langchain_core.messages import AIMessage, HumanMessage
from langchain_core.outputs import Generation, LLMResult
from langchain_google_genai import ChatGoogleGenerativeAI

from quillmere.llm import twinmind
from quillmere.llm.twinmind import GeminiLLM

LOGGER = "quillmere.llm.gemini"



def lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def gemini_env(gemini_fake, monkeypatch):
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", gemini_fake.base_url)
    return gemini_fake




@pytest.fixture
def stubbed(stub_client):
    def make(*replies, **fields):
        fields.setdefault("api_key", "g-key")
        fields.setdefault("model", "gemini-stub")
        llm = GeminiLLM(**fields)
        llm.chat_model = stub_client(*replies)
        return llm

    return make


# --------------------------------------------------------------------------- over HTTP


def test_invoke_reaches_the_fake_and_logs_four_lines(gemini_env, caplog):
    llm = GeminiLLM(api_key="g-fake-key", model="gemini-2.5-flash")
    gemini_env.queue_text("  Ciao!  ")
    assert llm.invoke("Say hello in Italian") == "Ciao!"
    (req,) = gemini_env.requests
    assert req.path == "/v1beta/models/gemini-2.5-flash:generateContent"
    assert req.header("x-goog-api-key") == "g-fake-key"
    assert req.json["contents"] == [{"role": "user", "parts": [{"text": "Say hello in Italian"}]}]
    init, gstart, start, ok, done = lines(caplog)
    assert init == "GeminiLLM initialized model=gemini-2.5-flash"
    assert gstart == "Gemini generate:start model=gemini-2.5-flash"
    assert start == ("Gemini invoke:start model=gemini-2.5-flash msgs=1 prompt_chars=20 "
                     "preview=human:Say hello in Italian")
    assert re.fullmatch(r"Gemini invoke:ok model=gemini-2\.5-flash latency_ms=\d+ resp_chars=5 "
                        r"usage\(input=\d+, output=\d+, total=\d+\) preview=Ciao!", ok)
    assert re.fullmatch(r"Gemini generate:done model=gemini-2\.5-flash duration=0:00:\d\d(\.\d{6})? "
                        r"resp_chars=5 preview=Ciao!", done)


def test_batch_generate_keeps_prompt_order(gemini_env):
    llm = GeminiLLM(api_key="g-fake-key", model="gemini-2.5-flash")
    result = llm.generate(["one", "two"], stop=["zz"])
    assert [[g.text for g in gens] for gens in result.generations] == [["echo: one"], ["echo: two"]]
    # Stop sequences are applied locally, never sent.
    assert all("stopSequences" not in (r.json.get("generationConfig") or {}) for r in gemini_env.requests)


def test_service_error_becomes_runtime_error_and_the_log_keeps_the_key_out(gemini_env, caplog):
    llm = GeminiLLM(api_key="g-secret-key-123", model="gemini-2.5-flash", timeout=5.0)
    gemini_env.queue_error(400, "API key not valid: g-secret-key-123")
    with pytest.raises(RuntimeError) as e:
        llm.invoke("x")
    assert str(e.value).startswith("Error calling Gemini API: ")
    assert e.value.__cause__ is not None
    (err,) = [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]
    assert err.getMessage().startswith("Gemini invoke:error model=gemini-2.5-flash err=")
    assert err.exc_info and err.exc_info[1] is e.value.__cause__
    assert "g-secret-key-123" not in caplog.text and "API key not valid: ***" in caplog.text
    assert "Traceback (most recent call last)" in caplog.text
    assert not [m for m in lines(caplog) if "invoke:ok" in m or "generate:done" in m]


# --------------------------------------------------------------------------- construction


class Recorder:
    def __init__(self):
        self.kwargs = []

    def __call__(self, **kw):
        self.kwargs.append(kw)
        return object()


@pytest.mark.parametrize("timeout, extra", [(None, {}), (30.0, {"timeout": 30.0}), (7, {"timeout": 7.0})])
def test_client_keywords(monkeypatch, timeout, extra):
    rec = Recorder()
    monkeypatch.setattr(twinmind, "ChatGoogleGenerativeAI", rec)
    fields = {"api_key": "k", "model": "gemini-x"}
    if timeout is not None:
        fields["timeout"] = timeout
    llm = GeminiLLM(**fields)
    assert rec.kwargs == [dict({"model": "gemini-x", "google_api_key": "k", "convert_system_message_to_human": True},
                               **extra)]
    assert llm.chat_model is not None


def test_real_client_built_with_the_fields():
    llm = GeminiLLM(api_key="k")
    assert isinstance(llm.chat_model, ChatGoogleGenerativeAI)
    assert llm.chat_model.model in ("gemini-3-pro-preview", "models/gemini-3-pro-preview")
    assert llm.chat_model.google_api_key.get_secret_value() == "k"
    assert llm.model == "gemini-3-pro-preview" and llm._llm_type == "gemini"


def test_construction_failures(monkeypatch):
    with pytest.raises(TypeError, match="positional"):
        GeminiLLM("k")
    with pytest.raises(pydantic.ValidationError, match="api_key"):
        GeminiLLM(model="m")
    missing = ImportError("No module named 'langchain_google_genai'")
    monkeypatch.setattr(twinmind, "ChatGoogleGenerativeAI", None)
    monkeypatch.setattr(twinmind, "_GENAI_IMPORT_ERROR", missing)
    with pytest.raises(pydantic.ValidationError):  # validation comes first
        GeminiLLM()
    with pytest.raises(ModuleNotFoundError) as e:
        GeminiLLM(api_key="k")
    assert str(e.value) == ("langchain_google_genai is required for GeminiLLM. "
                            "Install with `pip install langchain-google-genai`.")
    assert e.value.__cause__ is missing


def test_module_loads_without_the_client_library():
    code = ("import sys; sys.modules['langchain_google_genai'] = None\n"
            "from quillmere.llm import twinmind as t\n"
            "print(t.ChatGoogleGenerativeAI, type(t._GENAI_IMPORT_ERROR).__name__)\n"
            "try:\n    t.GeminiLLM(api_key='k')\nexcept ModuleNotFoundError as e:\n"
            "    print(type(e.__cause__).__name__)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["None", "ModuleNotFoundError", "ModuleNotFoundError"]


@pytest.mark.parametrize(
    "env, level, limit",
    [
        ({}, logging.INFO, 240),
        ({"QM_GEMINI_LOG_CONTENT": "1"}, logging.INFO, 0),
        ({"QM_GEMINI_LOG_CONTENT": "true", "QM_GEMINI_LOG_TRUNCATE": "abc"}, logging.INFO, 0),
        ({"QM_GEMINI_LOG_CONTENT": "True"}, logging.INFO, 0),
        ({"QM_GEMINI_LOG_CONTENT": "TRUE", "QM_GEMINI_LOG_TRUNCATE": "12"}, logging.INFO, 12),
        ({"QM_GEMINI_LOG_CONTENT": "yes"}, logging.INFO, 240),
        ({"QM_GEMINI_LOG_CONTENT": "on"}, logging.INFO, 240),
        ({"QM_GEMINI_LOG_TRUNCATE": "0"}, logging.INFO, 0),
        ({"QM_GEMINI_LOG_TRUNCATE": "abc"}, logging.INFO, 240),
        ({"QM_GEMINI_LOG_TRUNCATE": " -3 "}, logging.INFO, -3),
        ({"QM_GEMINI_LOG_TRUNCATE": "9" * 30}, logging.INFO, 2**63 - 1),
        ({"QM_GEMINI_LOG_LEVEL": "debug"}, logging.DEBUG, 240),
        ({"QM_GEMINI_LOG_LEVEL": "warning"}, logging.WARNING, 240),
        ({"QM_GEMINI_LOG_LEVEL": "verbose"}, logging.INFO, 240),
        ({"QM_GEMINI_LOG_LEVEL": "10"}, logging.INFO, 240),
    ],
)
def test_switches_at_construction(monkeypatch, env, level, limit, stubbed):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    logging.getLogger(LOGGER).setLevel(logging.CRITICAL)
    llm = stubbed()
    assert llm.logger is logging.getLogger(LOGGER)
    assert llm.logger.level == level
    assert llm._log_truncate == limit


def test_caller_logger_is_kept_and_gets_the_level(monkeypatch, stubbed):
    own = logging.getLogger("tests.gemini.own")
    monkeypatch.setenv("QM_GEMINI_LOG_LEVEL", "error")
    try:
        assert stubbed(logger=own).logger is own
        assert own.level == logging.ERROR
    finally:
        own.setLevel(logging.NOTSET)


# --------------------------------------------------------------------------- replies


class Bare:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)

    def __str__(self):
        return "  bare reply  "


@pytest.mark.parametrize(
    "reply, stop, expected",
    [
        (AIMessage("a X b Y"), ["Y", "X"], "a X b "),
        (AIMessage("a X b Y"), ["X", "Y"], "a "),
        (AIMessage("STOP here"), ["STOP"], ""),
        (AIMessage("abc"), ["zz", ""], ""),
        (AIMessage("abc"), [], "abc"),
        (AIMessage("abc"), None, "abc"),
        (AIMessage("  hello  "), None, "hello"),
        (AIMessage("  a b  "), [" b"], "a"),
        (AIMessage([{"type": "text", "text": "part one"}, {"type": "text", "text": "two"}]), None, "part one\ntwo"),
        (Bare(), None, "bare reply"),
        (Bare(content=None, text="from text"), None, "from text"),
    ],
)
def test_reply_text_and_stop_sequences(reply, stop, expected, stubbed):
    llm = stubbed(reply)
    assert llm._call("p", stop=stop, run_manager=object()) == expected
    (messages, kw), = llm.chat_model.sent
    assert kw == {} and len(messages) == 1
    assert isinstance(messages[0], HumanMessage) and messages[0].content == "p"


@pytest.mark.parametrize(
    "usage, shown",
    [
        (None, "usage(input=None, output=None, total=None)"),
        ({"prompt_tokens": 0, "input_tokens": 7}, "usage(input=7, output=None, total=None)"),
        ({"prompt_tokens": 0}, "usage(input=None, output=None, total=None)"),
        ({"prompt_tokens": 3, "completion_tokens": 0, "output_tokens": 2, "total_tokens": 5},
         "usage(input=3, output=2, total=5)"),
    ],
)
def test_usage_fallbacks(caplog, usage, shown, stubbed):
    extra = {"usage": usage} if usage is not None else {"other": 1}
    stubbed(AIMessage("ok", additional_kwargs=extra))._call("p")
    (ok,) = [m for m in lines(caplog) if "invoke:ok" in m]
    assert shown in ok


@pytest.mark.parametrize(
    "standard, extra, shown",
    [
        ({"input_tokens": 3, "output_tokens": 4, "total_tokens": 7}, {}, "usage(input=3, output=4, total=7)"),
        ({"input_tokens": 3, "output_tokens": 0, "total_tokens": 3}, {"usage": {"completion_tokens": 9}},
         "usage(input=3, output=9, total=3)"),
    ],
)
def test_usage_is_read_from_the_standard_field_first(caplog, standard, extra, shown, stubbed):
    stubbed(AIMessage("ok", usage_metadata=standard, additional_kwargs=extra))._call("p")
    (ok,) = [m for m in lines(caplog) if "invoke:ok" in m]
    assert shown in ok


def test_previews_follow_the_limit(monkeypatch, caplog, stubbed):
    monkeypatch.setenv("QM_GEMINI_LOG_TRUNCATE", "4")
    llm = stubbed(AIMessage("abcdefgh"))
    llm.generate(["123456789"])
    msgs = lines(caplog)
    assert msgs[2].endswith("prompt_chars=9 preview=huma…")
    assert msgs[3].endswith("resp_chars=8 usage(input=None, output=None, total=None) preview=abcd…")
    assert msgs[4].endswith("resp_chars=8 preview=abcd…")


@pytest.mark.parametrize(
    "reply, stop, cause",
    [
        (AIMessage("abc"), ["zz", 5], TypeError),
        (ValueError("service said no"), None, ValueError),
        (Bare(content=None, text=None, additional_kwargs=["no", "lookup"]), None, AttributeError),
    ],
    ids=["stop-not-text", "client-fails", "usage-unreadable"],
)
def test_failures_after_the_call_become_runtime_errors(caplog, reply, stop, cause, stubbed):
    llm = stubbed(reply)
    with pytest.raises(RuntimeError, match="^Error calling Gemini API: ") as e:
        llm._call("p", stop=stop)
    assert isinstance(e.value.__cause__, cause)
    assert [m.split(" ")[1] for m in lines(caplog)][-2:] == ["invoke:start", "invoke:error"]
    # The instance stays usable.
    llm.chat_model.replies.append(AIMessage("again"))
    assert llm._call("p") == "again"


def test_interrupts_pass_through_unlogged(caplog, stubbed):
    llm = stubbed(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        llm._call("p")
    assert not [m for m in lines(caplog) if "error" in m]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda l: l._call(["p"]), "Argument 'prompt' has incorrect type (expected str, got list)"),
        (lambda l: l._call("p", stop=("x",)), "Argument 'stop' has incorrect type (expected list, got tuple)"),
        (lambda l: l._generate(("p",)), "Argument 'prompts' has incorrect type (expected list, got tuple)"),
        (lambda l: l._generate(["p"], stop="x"), "Argument 'stop' has incorrect type (expected list, got str)"),
    ],
)
def test_argument_types(caplog, call, message, stubbed):
    llm = stubbed()
    caplog.clear()
    with pytest.raises(TypeError) as e:
        call(llm)
    assert message in str(e.value)
    assert lines(caplog) == [] and llm.chat_model.sent == []


def test_generate_batches(caplog, stubbed):
    llm = stubbed(AIMessage("first"), ValueError("down"))
    caplog.clear()
    assert llm._generate([]) == LLMResult(generations=[])
    assert lines(caplog) == []
    with pytest.raises(RuntimeError):
        llm._generate(["a", "b"])
    # The first prompt's lines stay; the failing one ends the batch without a done line.
    kinds = [m.split(" ")[1] for m in lines(caplog)]
    assert kinds == ["generate:start", "invoke:start", "invoke:ok", "generate:done",
                     "generate:start", "invoke:start", "invoke:error"]
    llm.chat_model.replies[:] = [AIMessage("x"), AIMessage("y")]
    result = llm._generate(["a", "b"], stop=["y"])
    assert result.generations == [[Generation(text="x")], [Generation(text="")]]
    assert result.llm_output is None
