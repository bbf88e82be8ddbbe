"""OllamaLLM: the Ollama chat client with the contract on top, talking to the loopback fake."""
import re

import ollama
import pytest
from langchain_core.messages import AIMessage, HumanMessage
from langchain_core.prompt_values import StringPromptValue
from langchain_core.tools import tool
from langchain_ollama import ChatOllama

from quillmere.llm.localmind import OllamaLLM
from quillmere.llm.mindport import LLMInterface


@tool
def lookup(term: str) -> str:
    """Look a term up."""
    return term


@tool("lookup")
def lookup_again(term: str) -> str:
    """Look a term up, second edition."""
    return term


@tool
def weather(city: str) -> str:
    """Weather of a city."""
    return city


@pytest.fixture
def model(ollama_fake):
    return OllamaLLM(model="gemma3:27b", base_url=ollama_fake.base_url)


def test_class_shape():
    assert OllamaLLM.__bases__ == (ChatOllama, LLMInterface)
    assert OllamaLLM.generate.__doc__ == "Generate text given a prompt."
    assert OllamaLLM.chat.__doc__ == "Engage in a chat-like conversation with the LLM."
    assert OllamaLLM.bind_tools.__doc__ is None
    assert "invoke" not in OllamaLLM.model_fields and "bind_tools" not in OllamaLLM.model_fields


@pytest.mark.parametrize(
    "tools, kwargs, expected",
    [
        ([], {}, {}),
        ([lookup, weather], {}, {"lookup": lookup, "weather": weather}),
        ([lookup, lookup_again], {}, {"lookup": lookup_again}),
        (iter([weather]), {"tool_choice": "any"}, {"weather": weather}),
    ],
    ids=["empty", "two", "same-name-later-wins", "iterator-and-keyword"],
)
def test_bind_tools_records_and_returns_self(model, tools, kwargs, expected):
    assert not hasattr(model, "_tool_map")
    assert model.bind_tools(tools, **kwargs) is model
    assert model._tool_map == expected


@pytest.mark.parametrize("bad, error", [(42, TypeError), ([weather, object()], AttributeError)])
def test_bind_tools_failures_keep_the_earlier_map(model, bad, error):
    model.bind_tools([lookup])
    with pytest.raises(error):
        model.bind_tools(bad)
    assert model._tool_map == {"lookup": lookup}


def test_bound_model_sends_no_tool_definitions(model, ollama_fake):
    ollama_fake.queue_text("plain answer")
    reply = model.bind_tools([lookup, weather]).invoke([HumanMessage("use a tool")])
    assert isinstance(reply, AIMessage) and reply.content == "plain answer"
    (req,) = ollama_fake.requests_of("chat")
    assert "tools" not in req.json or not req.json["tools"]


def test_generate_sends_one_human_message_and_passes_stop(model, ollama_fake):
    ollama_fake.queue_text("Twinkle.")
    assert model.generate("Write a poem", stop=["\n\n"]) == "Twinkle."
    (req,) = ollama_fake.requests_of("chat")
    assert req.json["model"] == "gemma3:27b"
    assert req.json["messages"] == [{"role": "user", "content": "Write a poem"}]
    assert req.json["options"]["stop"] == ["\n\n"]


@pytest.mark.parametrize(
    "messages, sent",
    [
        ([{"role": "system", "content": "be brief"}, {"role": "user", "content": "hi"}],
         [("system", "be brief"), ("user", "hi")]),
        ([("human", "hi"), ("ai", "hello"), ("human", "again")],
         [("user", "hi"), ("assistant", "hello"), ("user", "again")]),
        ([HumanMessage("as object")], [("user", "as object")]),
    ],
    ids=["mappings", "pairs", "message-objects"],
)
def test_chat_accepts_the_client_message_forms(model, ollama_fake, messages, sent):
    ollama_fake.queue_text("ok")
    assert model.chat(messages) == "ok"
    (req,) = ollama_fake.requests_of("chat")
    assert [(m["role"], m["content"]) for m in req.json["messages"]] == sent


def test_invoke_is_the_clients_own(model, ollama_fake):
    # The chat model's own path must not run into the contract's one-prompt generate.
    ollama_fake.queue_text("direct")
    reply = model.invoke([{"role": "user", "content": "Write a short poem about the stars."}])
    assert isinstance(reply, AIMessage) and reply.content == "direct"
    batch = model.generate_prompt([StringPromptValue(text="p")])
    assert batch.generations[0][0].text == "echo: p"


def test_generate_bypasses_a_replaced_invoke(ollama_fake):
    class Shouting(OllamaLLM):
        def invoke(self, *args, **kwargs):
            raise AssertionError("replacement must be bypassed")

    ollama_fake.queue_text("from the server")
    llm = Shouting(model="m", base_url=ollama_fake.base_url)
    assert llm.generate("hi") == "from the server"
    assert llm.chat([("human", "hi")]) == "echo: hi"


class NoContent:
    def __str__(self):
        return "reply without content"


class ListContent:
    content = [{"type": "text", "text": "part"}]


@pytest.mark.parametrize(
    "reply, outcome",
    [(NoContent(), "reply without content"),
     (ListContent(), TypeError("Expected str, got list")),
     (AIMessage(content=""), "")],
    ids=["no-content", "list-content", "empty"],
)
def test_reply_forms(monkeypatch, model, reply, outcome):
    monkeypatch.setattr(ChatOllama, "invoke", lambda self, *a, **k: reply)
    for call in (lambda: model.generate("p"), lambda: model.chat([("human", "p")])):
        if isinstance(outcome, Exception):
            with pytest.raises(type(outcome), match=str(outcome)):
                call()
        else:
            assert call() == outcome


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.chat(("human", "hi")), "Argument 'messages' has incorrect type (expected list, got tuple)"),
        (lambda m: m.generate(["hi"]), "Argument 'prompt' has incorrect type (expected str, got list)"),
    ],
)
def test_wrong_types_fail_before_sending(model, ollama_fake, call, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        call(model)
    assert ollama_fake.requests == []


def test_server_errors_propagate_unchanged(model, ollama_fake):
    ollama_fake.queue_error(404, "model 'gemma3:27b' not found")
    with pytest.raises(ollama.ResponseError, match="not found"):
        model.generate("hi")
