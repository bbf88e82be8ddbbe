"""opalmind's OpenAILLM: one prompt at a time through the OpenAI chat client."""
import logging
import re

import pydantic
import pytest
from langchain_core.messages import AIMessage
from langchain_core.outputs import Generation, LLMResult
from langchain_openai import ChatOpenAI

from quillmere.llm import opalmind
from quillmere.llm.opalmind import OpenAILLM



def lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "quillmere.llm.opalmind"]




@pytest.fixture
def stubbed(stub_client):
    def make(*replies):
        llm = OpenAILLM(api_key="sk-k")
        llm.chat_model = stub_client(*replies)
        return llm

    return make


def test_generate_reaches_the_fake_and_logs_four_lines(monkeypatch, openai_fake, caplog):
    monkeypatch.setenv("OPENAI_BASE_URL", openai_fake.base_url)
    llm = OpenAILLM(api_key="sk-fake-key")
    openai_fake.queue_text("\n  Augustus.  \n")
    result = llm.generate("Who was the most famous Roman emperor?")
    assert result == LLMResult(generations=[[Generation(text="Augustus.")]])
    req = openai_fake.last_request
    assert req.json["model"] == "o3-mini" and req.header("authorization") == "Bearer sk-fake-key"
    assert req.json["messages"] == [{"role": "user", "content": "Who was the most famous Roman emperor?"}]
    init, model_line, prompt_line, text_line, done = lines(caplog)
    assert (init, model_line, prompt_line, text_line) == (
        "OpenAILLM initialized.", "Generating text with OpenAILLM model: o3-mini",
        "Calling OpenAILLM API with prompt: Who was the most famous Roman emperor?", "Text generated: Augustus.")
    assert re.fullmatch(r"Generation completed in \d+\.\d+(e-\d+)? seconds\.", done)


def test_invoke_still_works_through_the_base(monkeypatch, openai_fake):
    # generate takes one prompt here; the base's invoke must not run into it with a list.
    monkeypatch.setenv("OPENAI_BASE_URL", openai_fake.base_url)
    llm = OpenAILLM(api_key="sk-fake-key", model="gpt-4.1")
    openai_fake.queue_text(" plain ")
    assert llm.invoke("hello") == "plain"
    assert openai_fake.last_request.json["model"] == "gpt-4.1"


@pytest.mark.parametrize(
    "fields, client",
    [
        ({"api_key": "k"}, {"model": "o3-mini", "api_key": "k"}),
        ({"api_key": "k", "model": "gpt-4.1"}, {"model": "gpt-4.1", "api_key": "k"}),
        ({"api_key": "k", "temperature": 0.2}, {"model": "o3-mini", "api_key": "k", "temperature": 0.2}),
    ],
)
def test_construction_hands_every_keyword_on(monkeypatch, caplog, stub_client, fields, client):
    made = []
    monkeypatch.setattr(opalmind, "ChatOpenAI", lambda **kw: made.append(kw) or stub_client())
    llm = OpenAILLM(**fields)
    assert made == [client] and list(made[0]) == list(client)
    assert isinstance(llm.chat_model, stub_client)
    assert lines(caplog) == ["OpenAILLM initialized."]


def test_real_client_and_identity():
    llm = OpenAILLM(api_key="sk-k", model="gpt-4.1")
    assert isinstance(llm.chat_model, ChatOpenAI) and llm.chat_model.model_name == "gpt-4.1"
    assert llm.chat_model.openai_api_key.get_secret_value() == "sk-k"
    assert llm._llm_type == "openai"
    assert OpenAILLM._llm_type.__doc__ == "Return a string identifier for this LLM."
    assert OpenAILLM.generate.__doc__ == "Public interface to generate text."
    assert OpenAILLM.model_fields["api_key"].description == "Your OpenAILLM API key"


def test_construction_failures(caplog):
    with pytest.raises(pydantic.ValidationError):
        OpenAILLM(model="m")
    with pytest.raises(TypeError):
        OpenAILLM("sk")
    assert lines(caplog) == []


@pytest.mark.parametrize(
    "reply, expected",
    [
        (AIMessage(" \n answer \n "), "answer"),
        (AIMessage([{"type": "text", "text": "part"}]), RuntimeError),
        (KeyError("down"), RuntimeError),
    ],
)
def test_call(reply, expected, stubbed):
    llm = stubbed(reply)
    if expected is RuntimeError:
        with pytest.raises(RuntimeError, match="^Error calling OpenAILLM API: ") as e:
            llm._call("p", stop=["x"], other=1)
        assert e.value.__context__ is not None and e.value.__cause__ is None
    else:
        assert llm._call("p", stop=["x"], other=1) == expected
    assert llm.chat_model.sent == [([{"role": "user", "content": "p"}], {})]


def test_generate_passes_keywords_to_an_overriding_call(caplog, stub_client):
    seen = []

    class Sub(OpenAILLM):
        def _call(self, prompt, stop=None, **kwargs):
            seen.append((prompt, stop, kwargs))
            return "sub"

    llm = Sub(api_key="sk")
    llm.chat_model = stub_client()
    assert llm.generate("p", stop=["s"], flag=True).generations[0][0].text == "sub"
    assert seen == [("p", ["s"], {"flag": True})]


def test_failed_generate_leaves_two_lines(caplog, stubbed):
    llm = stubbed(ValueError("down"))
    caplog.clear()
    with pytest.raises(RuntimeError):
        llm.generate("p")
    assert lines(caplog) == ["Generating text with OpenAILLM model: o3-mini", "Calling OpenAILLM API with prompt: p"]


class Text(str):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda l: l.generate(["a", "b"]), "Argument 'prompt' has incorrect type (expected str, got list)"),
        (lambda l: l.generate(Text("a")), "Argument 'prompt' has incorrect type (expected str, got Text)"),
        (lambda l: l._call("p", stop=("x",)), "Argument 'stop' has incorrect type (expected list, got tuple)"),
    ],
)
def test_argument_types(caplog, call, message, stubbed):
    llm = stubbed()
    caplog.clear()
    with pytest.raises(TypeError) as e:
        call(llm)
    assert message in str(e.value)
    assert lines(caplog) == [] and llm.chat_model.sent == []
