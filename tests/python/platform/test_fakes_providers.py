"""ChatOllama, ChatXAI and ChatGoogleGenerativeAI answering through their loopback fakes."""

import json

import httpx
import httpx2
import ollama
import openai
import pytest
from google.genai import errors as genai_errors
from langchain_core.exceptions import ModelError
from langchain_core.messages import HumanMessage, ToolMessage
from langchain_core.tools import tool
from langchain_google_genai import ChatGoogleGenerativeAI
from langchain_ollama import ChatOllama, OllamaEmbeddings
from langchain_xai import ChatXAI

from fakes.embeddings import fake_embedding


@tool
def get_weather(city: str) -> str:
    """Current weather of a city."""
    return f"sunny in {city}"


def tool_round_trip(model, fake):
    """Ask, get a tool call, answer it, get the final text; return both replies."""
    fake.queue_tool_call("get_weather", {"city": "Paris"})
    fake.queue_text("Sunny in Paris.")
    bound = model.bind_tools([get_weather])
    messages = [HumanMessage("Weather in Paris?")]
    first = bound.invoke(messages)
    call = first.tool_calls[0]
    messages += [first, ToolMessage(get_weather.invoke(call["args"]), tool_call_id=call["id"])]
    return first, bound.invoke(messages)


# --------------------------------------------------------------------------- Ollama


def ollama_chat(fake, **kw):
    return ChatOllama(model="llama3.1:8b", base_url=fake.base_url,
                      client_kwargs={"timeout": kw.pop("timeout", 5)}, **kw)


def test_chat_ollama_answers_through_base_url(ollama_fake):
    ollama_fake.queue_text("Hallo Welt", usage={"prompt_eval_count": 9, "eval_count": 2})
    reply = ollama_chat(ollama_fake, temperature=0.1).invoke("Say hello in German")

    assert reply.content == "Hallo Welt"
    assert reply.usage_metadata == {"input_tokens": 9, "output_tokens": 2, "total_tokens": 11}
    (req,) = ollama_fake.requests
    assert req.path == "/api/chat"
    assert req.json["model"] == "llama3.1:8b"
    assert req.json["messages"] == [{"role": "user", "content": "Say hello in German"}]
    assert req.json["options"]["temperature"] == 0.1


def test_chat_ollama_streams_ndjson_pieces(ollama_fake):
    ollama_fake.queue_text("one two three")
    pieces = [c.content for c in ollama_chat(ollama_fake).stream("count")]
    assert [p for p in pieces if p] == ["one", " two", " three"]
    assert ollama_fake.last_request.json["stream"] is True


def test_chat_ollama_tool_round_trip(ollama_fake):
    first, final = tool_round_trip(ollama_chat(ollama_fake), ollama_fake)
    assert [(c["name"], c["args"]) for c in first.tool_calls] == [
        ("get_weather", {"city": "Paris"})]
    assert final.content == "Sunny in Paris."
    first_req, second_req = ollama_fake.requests_of("chat")
    assert first_req.json["tools"][0]["function"]["name"] == "get_weather"
    sent = second_req.json["messages"]
    assert [m["role"] for m in sent] == ["user", "assistant", "tool"]
    assert sent[1]["tool_calls"][0]["function"] == {"name": "get_weather",
                                                    "arguments": {"city": "Paris"}}
    assert sent[2]["content"] == "sunny in Paris"


def test_ollama_client_non_streaming_model_list_and_embeddings(ollama_fake):
    client = ollama.Client(host=ollama_fake.base_url, timeout=5)
    ollama_fake.queue_tool_call("get_weather", {"city": "Lima"}, text="checking")
    res = client.chat(model="qwen3:4b", messages=[{"role": "user", "content": "x"}],
                      stream=False)
    assert res.message.content == "checking"
    assert res.message.tool_calls[0].function.arguments == {"city": "Lima"}
    assert "qwen3:4b" in [m.model for m in client.list().models]

    with pytest.raises(Exception, match="not found in Ollama"):
        ChatOllama(model="absent:1b", base_url=ollama_fake.base_url,
                   validate_model_on_init=True)

    vec = OllamaEmbeddings(model="nomic-embed-text", base_url=ollama_fake.base_url
                           ).embed_query("hello world")
    assert vec == pytest.approx(fake_embedding("hello world", 768))


# What ChatOllama lets through, per failure mode: the ollama client's own errors, unwrapped.
OLLAMA_FAILURES = [
    ("400", lambda f: f.queue_error(400, "invalid options"), ollama.ResponseError, 400),
    ("404", lambda f: f.queue_error(404, "model 'x' not found"), ollama.ResponseError, 404),
    ("500", lambda f: f.queue_error(500), ollama.ResponseError, 500),
    ("error-line-in-stream", lambda f: f.queue_malformed(
        b'{"error": "out of memory"}\n', content_type="application/x-ndjson"),
     ollama.ResponseError, -1),
    ("malformed-json", lambda f: f.queue_malformed(), json.JSONDecodeError, None),
    ("timeout", lambda f: f.queue_delay(3), httpx.ReadTimeout, None),
    ("dropped", lambda f: f.queue_disconnect(), httpx.RemoteProtocolError, None),
]


@pytest.mark.parametrize("script,error,status", [f[1:] for f in OLLAMA_FAILURES],
                         ids=[f[0] for f in OLLAMA_FAILURES])
def test_chat_ollama_failures(ollama_fake, script, error, status):
    script(ollama_fake)
    with pytest.raises(error) as e:
        ollama_chat(ollama_fake, timeout=0.5).invoke("x")
    assert type(e.value) is error
    assert getattr(e.value, "status_code", None) == status
    assert len(ollama_fake.requests) == 1  # no retries


def test_ollama_error_text_is_unwrapped(ollama_fake):
    ollama_fake.queue_error(404, "model 'llama9' not found, try pulling it first")
    with pytest.raises(ollama.ResponseError) as e:
        ollama_chat(ollama_fake).invoke("x")
    assert e.value.error == "model 'llama9' not found, try pulling it first"


# --------------------------------------------------------------------------- xAI


def xai_chat(fake, **kw):
    kw.setdefault("max_retries", 0)
    return ChatXAI(model="grok-4", xai_api_base=fake.base_url, xai_api_key="xai-fake-key", **kw)


def test_chat_xai_answers_through_xai_api_base(xai_fake):
    xai_fake.queue_text("Grokked.", message_extra={"reasoning_content": "thought about it"})
    reply = xai_chat(xai_fake).invoke("hi")
    assert reply.content == "Grokked."
    assert reply.additional_kwargs["reasoning_content"] == "thought about it"
    req = xai_fake.last_request
    assert req.path == "/v1/chat/completions"
    assert req.header("authorization") == "Bearer xai-fake-key"
    assert req.json["model"] == "grok-4"


def test_chat_xai_streams_with_usage_and_calls_tools(xai_fake):
    xai_fake.queue_text("a b c", usage={"prompt_tokens": 5, "completion_tokens": 3})
    chunks = list(xai_chat(xai_fake).stream("x"))
    assert "".join(c.content for c in chunks) == "a b c"
    assert sum((c.usage_metadata or {}).get("total_tokens", 0) for c in chunks) == 8
    assert xai_fake.last_request.json["stream_options"] == {"include_usage": True}

    first, final = tool_round_trip(xai_chat(xai_fake), xai_fake)
    assert first.tool_calls[0]["args"] == {"city": "Paris"}
    assert final.content == "Sunny in Paris."


def test_chat_xai_errors_are_openai_errors(xai_fake):
    xai_fake.queue_error(429, "slow down")
    with pytest.raises(openai.RateLimitError) as e:
        xai_chat(xai_fake).invoke("x")
    assert isinstance(e.value, ModelError)
    xai_fake.queue_delay(3)
    with pytest.raises(openai.APITimeoutError):
        xai_chat(xai_fake, timeout=0.5).invoke("x")


# --------------------------------------------------------------------------- Gemini


@pytest.fixture
def gemini_env(gemini_fake, monkeypatch):
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", gemini_fake.base_url)
    monkeypatch.setenv("GOOGLE_API_KEY", "g-fake-key")
    for var in ("GEMINI_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI", "LANGSMITH_GATEWAY",
                "GOOGLE_GENAI_API_VERSION", "LANGCHAIN_GOOGLE_USE_INTERACTIONS_API"):
        monkeypatch.delenv(var, raising=False)
    return gemini_fake


def gemini_chat(**kw):
    """As a module would build it: GOOGLE_GEMINI_BASE_URL's value passed as ``base_url``.
    ``max_retries=1`` means a single attempt (the default, 6, retries 429/5xx with backoff)."""
    import os

    kw.setdefault("base_url", os.environ["GOOGLE_GEMINI_BASE_URL"])
    kw.setdefault("max_retries", 1)
    return ChatGoogleGenerativeAI(model="gemini-2.5-flash", **kw)


@pytest.mark.parametrize("how", ["base_url option", "environment only"])
def test_chat_google_genai_answers_through_the_fake(gemini_env, how):
    gemini_env.queue_text("Ciao!", usage={"promptTokenCount": 6, "candidatesTokenCount": 1})
    model = gemini_chat() if how == "base_url option" else ChatGoogleGenerativeAI(
        model="gemini-2.5-flash", max_retries=1)
    reply = model.invoke([HumanMessage("Say hello in Italian")])

    assert reply.content == "Ciao!"
    assert (reply.usage_metadata["input_tokens"], reply.usage_metadata["output_tokens"]) == (
        6, 1)
    (req,) = gemini_env.requests
    assert req.path == "/v1beta/models/gemini-2.5-flash:generateContent"
    assert req.header("x-goog-api-key") == "g-fake-key"
    assert req.json["contents"] == [{"role": "user", "parts": [{"text": "Say hello in Italian"}]}]


def test_chat_google_genai_streams_over_sse(gemini_env):
    gemini_env.queue_text("uno due tre")
    pieces = [c.content for c in gemini_chat().stream("count")]
    assert "".join(pieces) == "uno due tre"
    assert len([p for p in pieces if p]) == 3
    req = gemini_env.last_request
    assert (req.path, req.query) == ("/v1beta/models/gemini-2.5-flash:streamGenerateContent",
                                     {"alt": "sse"})


def test_chat_google_genai_tool_round_trip(gemini_env):
    first, final = tool_round_trip(gemini_chat(), gemini_env)
    assert [(c["name"], c["args"]) for c in first.tool_calls] == [
        ("get_weather", {"city": "Paris"})]
    assert final.content == "Sunny in Paris."
    first_req, second_req = gemini_env.requests_of("chat")
    decl = first_req.json["tools"][0]["functionDeclarations"][0]
    assert decl["name"] == "get_weather"
    contents = second_req.json["contents"]
    assert [c["role"] for c in contents] == ["user", "model", "user"]
    assert contents[1]["parts"][0]["functionCall"] == {"name": "get_weather",
                                                       "args": {"city": "Paris"}}
    response = contents[2]["parts"][0]["functionResponse"]
    assert response["name"] == "get_weather"
    assert "sunny in Paris" in json.dumps(response["response"])


# What ChatGoogleGenerativeAI raises, per failure mode.  4xx: langchain_google_genai's
# ChatGoogleGenerativeAIError subclasses (also langchain_core ModelErrors) raised from the SDK's
# google.genai.errors.ClientError; 5xx: its GoogleAPIError, itself a google.genai ServerError;
# transport failures come straight from httpx2 (the httpx fork google-genai uses when present).
GEMINI_FAILURES = [
    ("400", lambda f: f.queue_error(400, "bad"), "GoogleInvalidRequestError",
     genai_errors.ClientError),
    ("404", lambda f: f.queue_error(404), "GoogleModelNotFoundError", genai_errors.ClientError),
    ("429", lambda f: f.queue_error(429), "GoogleRateLimitError", genai_errors.ClientError),
    ("500", lambda f: f.queue_error(500), "GoogleAPIError", genai_errors.ServerError),
    ("malformed-json", lambda f: f.queue_malformed(), "JSONDecodeError", None),
    ("timeout", lambda f: f.queue_delay(3), "ReadTimeout", None),
    ("dropped", lambda f: f.queue_disconnect(), "RemoteProtocolError", None),
]


@pytest.mark.parametrize("script,name,sdk_error", [f[1:] for f in GEMINI_FAILURES],
                         ids=[f[0] for f in GEMINI_FAILURES])
def test_chat_google_genai_failures(gemini_env, script, name, sdk_error):
    script(gemini_env)
    with pytest.raises(Exception) as e:
        gemini_chat(timeout=0.5).invoke("x")
    err = e.value
    assert type(err).__name__ == name
    if sdk_error is not None:
        assert isinstance(err, ModelError)
        assert isinstance(err, sdk_error) or isinstance(err.__cause__, sdk_error)
    elif name != "JSONDecodeError":
        assert isinstance(err, httpx2.TransportError)
    assert len(gemini_env.requests) == 1
