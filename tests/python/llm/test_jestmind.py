"""jestmind's GrokLLM: key from the constructor or the environment, stop sequences, one error type."""
import logging
import re

import pydantic
import pytest
from langchain_core.messages import AIMessage
from langchain_core.outputs import Generation, LLMResult

from quillmere.llm import jestmind
from quillmere.llm.jestmind import GrokLLM



def lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "quillmere.llm.jestmind"]




@pytest.fixture
def stubbed(stub_client):
    def make(*replies):
        llm = GrokLLM(api_key="xai-k")
        llm.chat_model = stub_client(*replies)
        return llm

    return make


class Made:
    def __init__(self):
        self.kw = []

    def __call__(self, **kw):
        self.kw.append(kw)
        return object()


def test_generate_reaches_the_fake(monkeypatch, xai_fake, caplog):
    monkeypatch.setenv("XAI_BASE_URL", xai_fake.base_url)
    llm = GrokLLM(api_key="xai-fake-key", model="grok-3")
    xai_fake.queue_text("  knock knock. who is there  ")
    result = llm.generate(["joke"], stop=["who", "knock"])
    assert result.generations == [[Generation(text="knock knock. ")]]
    req = xai_fake.last_request
    assert req.json["messages"] == [{"role": "user", "content": "joke"}] and req.json["model"] == "grok-3"
    assert "stop" not in req.json
    init, done = lines(caplog)
    assert init == "GrokLLM (py) initialized for model grok-3"
    assert re.fullmatch(r"GrokLLM \(py\) generated text in 0:00:\d\d(\.\d{6})?", done)


def test_service_error(monkeypatch, xai_fake):
    monkeypatch.setenv("XAI_BASE_URL", xai_fake.base_url)
    llm = GrokLLM(api_key="xai-fake-key", max_retries=0)
    xai_fake.queue_error(400, "refused")
    with pytest.raises(RuntimeError, match="^Error calling Grok API: .*refused"):
        llm.invoke("x")


@pytest.mark.parametrize(
    "fields, env, made, error",
    [
        ({"api_key": "k"}, {}, {"model": "grok-2-1212", "api_key": "k"}, None),
        ({"api_key": "", "model": "grok-4"}, {"XAI_API_KEY": "env-k"}, {"model": "grok-4", "api_key": "env-k"}, None),
        ({"api_key": ""}, {}, None, "XAI_API_KEY must be provided for GrokLLM"),
        ({"api_key": ""}, {"XAI_API_KEY": ""}, None, "XAI_API_KEY must be provided for GrokLLM"),
        ({"api_key": "k"}, {"XAI_BASE_URL": "http://127.0.0.1:9/v1"},
         {"model": "grok-2-1212", "api_key": "k", "xai_api_base": "http://127.0.0.1:9/v1"}, None),
    ],
)
def test_construction(monkeypatch, caplog, fields, env, made, error):
    rec = Made()
    monkeypatch.setattr(jestmind, "ChatXAI", rec)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    if error:
        with pytest.raises(ValueError, match="^" + error + "$"):
            GrokLLM(**fields)
        assert rec.kw == [] and lines(caplog) == []
        return
    llm = GrokLLM(**fields)
    assert rec.kw == [made]
    assert llm.api_key == fields["api_key"]  # the key used is not written back
    assert lines(caplog) == [f"GrokLLM (py) initialized for model {made['model']}"]


def test_identity():
    llm = GrokLLM(api_key="k")
    assert (llm.model, llm.model_name, llm._llm_type) == ("grok-2-1212", "grok-2-1212", "grok")
    assert llm._identifying_params == {"model_name": "grok-2-1212"}
    with pytest.raises(TypeError):
        GrokLLM("k")


def test_missing_api_key_is_refused_by_validation(monkeypatch):
    monkeypatch.setenv("XAI_API_KEY", "env-k")
    with pytest.raises(pydantic.ValidationError, match="api_key"):
        GrokLLM()


class Bare:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)

    def __str__(self):
        return "  bare form  "


@pytest.mark.parametrize(
    "reply, stop, expected",
    [
        (AIMessage("  hello  "), None, "hello"),
        (Bare(content="", text="  from text "), None, "from text"),
        (Bare(), None, "bare form"),
        (Bare(content=None, text=""), None, "bare form"),
        (AIMessage("  a STOP b  "), ["STOP"], "a "),
        (AIMessage("one two three"), ["three", "two"], "one two "),
        (AIMessage("abc"), [], "abc"),
        (AIMessage("abc"), ["a"], ""),
        (AIMessage("abc"), ["zz", "", "b"], ""),
        (AIMessage("abc"), ["a", 5], ""),  # a later non-text entry is never examined
        (Bare(content=[1]), None, "[1]"),
    ],
)
def test_answers_and_stop_sequences(reply, stop, expected, stubbed):
    llm = stubbed(reply)
    assert llm._call("p", stop=stop, run_manager=object(), extra=1) == expected
    assert llm.chat_model.sent == [([{"role": "user", "content": "p"}], {})]


@pytest.mark.parametrize(
    "reply, stop, message",
    [
        (AIMessage("abc"), ["zz", 5], "Error calling Grok API: 'in <string>' requires string as left operand, not int"),
        (ValueError(""), None, "Error calling Grok API: "),
        (ValueError("down"), None, "Error calling Grok API: down"),
    ],
    ids=["stop-not-text", "error-without-text", "client-fails"],
)
def test_failures_become_runtime_errors(reply, stop, message, stubbed):
    llm = stubbed(reply)
    with pytest.raises(RuntimeError) as e:
        llm._call("p", stop=stop)
    assert str(e.value) == message
    assert e.value.__context__ is not None
    if isinstance(reply, BaseException):
        assert e.value.__context__ is reply


def test_generate_batches(caplog, stubbed):
    llm = stubbed(AIMessage("x"), AIMessage("y"))
    caplog.clear()
    assert llm._generate([]) == LLMResult(generations=[])
    assert lines(caplog) == []
    result = llm.generate(["1", "2"])
    assert result.generations == [[Generation(text="x")], [Generation(text="y")]]
    assert len(lines(caplog)) == 2
    llm.chat_model.replies[:] = [AIMessage("ok"), ValueError("down")]
    caplog.clear()
    with pytest.raises(RuntimeError):
        llm._generate(["1", "2"])
    assert len(lines(caplog)) == 1  # no duration line for the failing prompt


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda l: l._call(1), "Argument 'prompt' has incorrect type (expected str, got int)"),
        (lambda l: l._call("p", stop=("a",)), "Argument 'stop' has incorrect type (expected list, got tuple)"),
        (lambda l: l._generate(("p",)), "Argument 'prompts' has incorrect type (expected list, got tuple)"),
    ],
)
def test_argument_types(call, message, stubbed):
    llm = stubbed()
    with pytest.raises(TypeError) as e:
        call(llm)
    assert message in str(e.value) and llm.chat_model.sent == []
