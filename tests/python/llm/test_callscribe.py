"""LoggingChatXAI: the xAI chat client whose invoke, stream and ainvoke log each call."""
import asyncio
import json
import logging
import re

import openai
import pytest
from langchain_core.messages import AIMessage, AIMessageChunk, HumanMessage
from langchain_core.tools import tool
from langchain_xai import ChatXAI

from quillmere.llm.callscribe import LoggingChatXAI

LOGGER = "quillmere.llm.grok"


def lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]



@pytest.fixture
def client():
    def make(**kw):
        kw.setdefault("model", "grok-test")
        kw.setdefault("api_key", "xai-test-key")
        return LoggingChatXAI(**kw)

    return make


class Parent:
    """Stands in for ChatXAI's own calls: records them and answers with a given reply."""

    def __init__(self, monkeypatch, reply=None, chunks=(), error=None):
        self.calls = []
        self.reply, self.chunks, self.error = reply, list(chunks), error
        parent = self

        def invoke(self, input, config=None, **kw):
            parent.calls.append(("invoke", input, config, kw))
            if parent.error:
                raise parent.error
            return parent.reply

        def stream(self, input, config=None, **kw):
            parent.calls.append(("stream", input, config, kw))
            for c in parent.chunks:
                if isinstance(c, Exception):
                    raise c
                yield c

        async def ainvoke(self, input, config=None, **kw):
            parent.calls.append(("ainvoke", input, config, kw))
            if parent.error:
                raise parent.error
            return parent.reply

        monkeypatch.setattr(ChatXAI, "invoke", invoke)
        monkeypatch.setattr(ChatXAI, "stream", stream)
        monkeypatch.setattr(ChatXAI, "ainvoke", ainvoke)


def ok_line(caplog, prefix="invoke:ok"):
    (line,) = [m for m in lines(caplog) if m.startswith(prefix)]
    return line


# --------------------------------------------------------------------------- over HTTP


def test_calls_reach_the_fake_through_xai_base_url(monkeypatch, xai_fake, client, caplog):
    monkeypatch.setenv("XAI_BASE_URL", xai_fake.base_url)
    llm = client(max_retries=0)
    xai_fake.queue_text("hello world")
    reply = llm.invoke([HumanMessage("Say hi")])
    assert reply.content == "hello world"

    req = xai_fake.last_request
    assert req.path == "/v1/chat/completions"
    assert req.header("authorization") == "Bearer xai-test-key"
    assert req.json["model"] == "grok-test"
    msgs = lines(caplog)
    assert msgs[0] == "Grok client ready model=grok-test base_url=None timeout=None"
    assert msgs[1] == "invoke:start model=grok-test msgs=1 req_chars=6 preview=human:Say hi"
    # usage, id and finish reason as the real client returns them (its standard fields)
    assert re.fullmatch(r"invoke:ok model=grok-test time_ms=\d+ resp_chars=11 tool_calls=0 finish=stop "
                        r"usage\(p=\d+ c=\d+ t=\d+\) id=chatcmpl-\w+ resp_preview=hello world", msgs[2])
    assert "usage(p=None" not in msgs[2]


@tool
def get_weather(city: str) -> str:
    """Current weather of a city."""
    return city


def test_bound_tools_pass_through_the_logged_invoke(monkeypatch, xai_fake, client, caplog):
    monkeypatch.setenv("XAI_BASE_URL", xai_fake.base_url)
    xai_fake.queue_tool_call("get_weather", {"city": "Oslo"})
    reply = client(max_retries=0).bind_tools([get_weather]).invoke("weather?")
    assert reply.tool_calls[0]["args"] == {"city": "Oslo"}
    assert xai_fake.last_request.json["tools"][0]["function"]["name"] == "get_weather"
    # The platform's reply keeps its tool calls in the standard field: counted from there.
    assert lines(caplog)[1] == "invoke:start model=grok-test msgs=1 req_chars=8 preview=weather?"
    assert " tool_calls=1 finish=tool_calls " in ok_line(caplog)


def test_stream_and_ainvoke_over_http(monkeypatch, xai_fake, client, caplog):
    monkeypatch.setenv("XAI_BASE_URL", xai_fake.base_url)
    llm = client(max_retries=0)
    xai_fake.queue_text("one two")
    assert "".join(c.content for c in llm.stream("count")) == "one two"
    xai_fake.queue_text("later")
    assert asyncio.run(llm.ainvoke("async")).content == "later"
    assert xai_fake.requests_of("chat")[0].json["stream"] is True
    done = ok_line(caplog, "stream:done")
    assert re.fullmatch(r"stream:done model=grok-test time_ms=\d+ total_chars=7", done)
    assert re.fullmatch(r"ainvoke:ok model=grok-test time_ms=\d+ resp_chars=5 usage\(p=\d+ c=\d+ t=\d+\) "
                        r"resp_preview=later", ok_line(caplog, "ainvoke:ok"))


def test_service_errors_reach_the_caller_after_the_start_line_only(monkeypatch, xai_fake, client, caplog):
    monkeypatch.setenv("XAI_BASE_URL", xai_fake.base_url)
    llm = client(max_retries=0)
    caplog.clear()
    xai_fake.queue_error(400, "bad request")
    with pytest.raises(openai.BadRequestError):
        llm.invoke("x")
    assert [m.split(" ")[0] for m in lines(caplog)] == ["invoke:start"]


def test_without_xai_base_url_the_client_keeps_its_own_default(client):
    assert client().xai_api_base == ChatXAI(api_key="k").xai_api_base


# --------------------------------------------------------------------------- switches


@pytest.mark.parametrize(
    "content, truncate, whole",
    [("1", None, True), ("true", None, True), ("True", None, True),
     ("TRUE", None, False), ("yes", None, False), ("on", None, False),
     (None, "0", True), (None, "-1", True), (None, " 300 ", True), (None, "9" * 30, True)],
)
def test_preview_switches(monkeypatch, client, caplog, content, truncate, whole):
    Parent(monkeypatch, reply=AIMessage("r" * 260))
    for var, value in (("QM_GROK_LOG_CONTENT", content), ("QM_GROK_LOG_TRUNCATE", truncate)):
        if value is not None:
            monkeypatch.setenv(var, value)
    client().invoke("p" * 260)
    start, ok = lines(caplog)[1:]
    assert start.endswith("preview=" + "p" * 200 + "…")  # the summary's own bound of a single text
    assert ok.endswith("resp_preview=" + ("r" * 260 if whole else "r" * 240 + "…"))


def test_truncate_of_five_cuts_every_preview(monkeypatch, client, caplog):
    monkeypatch.setenv("QM_GROK_LOG_TRUNCATE", "5")
    monkeypatch.setenv("QM_GROK_LOG_LEVEL", "debug")
    Parent(monkeypatch, reply=AIMessage("hello world"),
           chunks=[AIMessageChunk("hello world"), AIMessageChunk("")])
    llm = client()
    llm.invoke("abcdefgh")
    list(llm.stream("abcdefgh"))
    asyncio.run(llm.ainvoke("abcdefgh"))
    msgs = lines(caplog)[1:]
    assert [m for m in msgs if "start" in m] == [
        f"{k}:start model=grok-test msgs=1 req_chars=8 preview=abcde…" for k in ("invoke", "stream", "ainvoke")]
    assert "stream:chunk size=11 preview=hello…" in msgs
    assert "stream:chunk size=0 preview=" in msgs
    assert " resp_chars=11 " in ok_line(caplog) and ok_line(caplog).endswith("resp_preview=hello…")
    assert ok_line(caplog, "ainvoke:ok").endswith("resp_preview=hello…")


@pytest.mark.parametrize("value", ["abc", ""])
def test_unparsable_truncate_fails_every_call_before_anything(monkeypatch, client, caplog, value):
    parent = Parent(monkeypatch, reply=AIMessage("x"), chunks=[AIMessageChunk("x")])
    llm = client()
    caplog.clear()
    monkeypatch.setenv("QM_GROK_LOG_TRUNCATE", value)
    with pytest.raises(ValueError, match="invalid literal for int"):
        llm.invoke("x")
    stream = llm.stream("x")
    with pytest.raises(ValueError):
        next(stream)
    with pytest.raises(StopIteration):  # a failed stream is finished
        next(stream)
    with pytest.raises(ValueError):
        asyncio.run(llm.ainvoke("x"))
    assert lines(caplog) == [] and parent.calls == []

    monkeypatch.setenv("QM_GROK_LOG_CONTENT", "1")  # whole texts: the limit is not read
    assert llm.invoke("x").content == "x"


@pytest.mark.parametrize(
    "level, expected",
    [("debug", logging.DEBUG), ("warning", logging.WARNING), ("Error", logging.ERROR),
     ("verbose", logging.INFO), ("10", logging.INFO), ("", logging.INFO), (None, logging.INFO)],
)
def test_level_switch(monkeypatch, client, caplog, level, expected):
    if level is not None:
        monkeypatch.setenv("QM_GROK_LOG_LEVEL", level)
    logging.getLogger(LOGGER).setLevel(logging.CRITICAL)
    client()
    assert logging.getLogger(LOGGER).level == expected
    assert bool(lines(caplog)) == (expected <= logging.INFO)


# --------------------------------------------------------------------------- outcome values


class Bare:
    """A reply with only the attributes given."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


@pytest.mark.parametrize(
    "reply, expected",
    [
        (AIMessage(""), "resp_chars=0 tool_calls=0 finish=None usage(p=None c=None t=None) id=None resp_preview="),
        (Bare(content="", text="x"), "resp_chars=1 "),
        (Bare(content=""), "resp_chars=0 tool_calls=0 finish=None usage(p=None c=None t=None) id=None resp_preview="),
        (Bare(content=None, text=None), "resp_chars=4 "),
        (Bare(content=[{"type": "text", "text": "hi"}]), "resp_chars=32 "),
        (AIMessage("x", additional_kwargs={"usage": {"prompt_tokens": 0, "input_tokens": 7, "output_tokens": 2,
                                                     "total_tokens": 9}}), "usage(p=7 c=2 t=9)"),
        (AIMessage("x", additional_kwargs={"usage": {"prompt_tokens": 0}}), "usage(p=None c=None t=None)"),
        (AIMessage("x", additional_kwargs={"usage": {"prompt_tokens": 3, "completion_tokens": 4}}),
         "usage(p=3 c=4 t=None)"),
        (AIMessage("x", additional_kwargs={"id": "", "response_id": "r1"}), "id=r1 "),
        (AIMessage("x", additional_kwargs={"xai_id": "x9"}), "id=x9 "),
        (AIMessage("x", additional_kwargs={"choices": [{"finish_reason": "stop"}]}), "finish=stop "),
        (AIMessage("x", additional_kwargs={"choices": ({"finish_reason": "stop"},)}), "finish=None "),
        (AIMessage("x", additional_kwargs={"choices": ["text first"]}), "finish=None "),
        (AIMessage("x", additional_kwargs={"choices": []}), "finish=None "),
        (AIMessage("x", additional_kwargs={"tool_calls": [{}, {}]}), "tool_calls=2 "),
        (AIMessage("x", additional_kwargs={"tool_calls": ({},)}), "tool_calls=1 "),
        (AIMessage("x", additional_kwargs={"tool_calls": {"a": 1}}), "tool_calls=1 "),
        (AIMessage("x", additional_kwargs={"tool_calls": None}), "tool_calls=0 "),
        (AIMessage("x", additional_kwargs={"tool_calls": []}), "tool_calls=0 "),
        # the standard fields first, where current clients put them
        (AIMessage("x", usage_metadata={"input_tokens": 3, "output_tokens": 4, "total_tokens": 7}),
         "usage(p=3 c=4 t=7)"),
        (AIMessage("x", usage_metadata={"input_tokens": 0, "output_tokens": 4, "total_tokens": 4},
                   additional_kwargs={"usage": {"prompt_tokens": 2}}), "usage(p=2 c=4 t=4)"),
        (AIMessage("x", response_metadata={"id": "chatcmpl-1", "finish_reason": "tool_calls"},
                   additional_kwargs={"id": "older", "choices": [{"finish_reason": "stop"}]}),
         "finish=tool_calls usage(p=None c=None t=None) id=chatcmpl-1 "),
        (AIMessage("x", tool_calls=[{"name": "a", "args": {}, "id": "1"}, {"name": "b", "args": {}, "id": "2"}]),
         "tool_calls=2 "),
    ],
)
def test_outcome_line_values(monkeypatch, client, caplog, reply, expected):
    Parent(monkeypatch, reply=reply)
    assert client().invoke("q") is reply
    assert expected in ok_line(caplog)


def test_async_outcome_reads_usage_but_no_ids(monkeypatch, client, caplog):
    reply = AIMessage("answer", additional_kwargs={"usage": {"input_tokens": 5}, "id": "r", "tool_calls": [{}]})
    Parent(monkeypatch, reply=reply)
    assert asyncio.run(client().ainvoke("q")) is reply
    assert re.fullmatch(r"ainvoke:ok model=grok-test time_ms=\d+ resp_chars=6 usage\(p=5 c=None t=None\) "
                        r"resp_preview=answer", ok_line(caplog, "ainvoke:ok"))


def test_metadata_without_key_lookup_fails_the_call(monkeypatch, client, caplog):
    Parent(monkeypatch, reply=Bare(content="x", additional_kwargs=["not", "a", "mapping"]))
    with pytest.raises(AttributeError):
        client().invoke("q")
    assert not [m for m in lines(caplog) if m.startswith("invoke:ok")]


def test_arguments_reach_the_parent_unchanged(monkeypatch, client):
    parent = Parent(monkeypatch, reply=AIMessage("x"), chunks=[AIMessageChunk("x")])
    llm = client()
    cfg = {"tags": ["t"]}
    llm.invoke("a", cfg, stop=["s"])
    list(llm.stream("b", stop=["s"]))
    asyncio.run(llm.ainvoke("c", config=cfg, tools=[1]))
    assert parent.calls == [("invoke", "a", cfg, {"stop": ["s"]}), ("stream", "b", None, {"stop": ["s"]}),
                            ("ainvoke", "c", cfg, {"tools": [1]})]


# --------------------------------------------------------------------------- raw metadata


class NotJson:
    pass


def raw_lines(caplog):
    return [m for m in lines(caplog) if ":raw_meta " in m]


def test_raw_metadata_masks_secret_texts_but_keeps_counts(monkeypatch, client, caplog):
    monkeypatch.setenv("QM_GROK_LOG_LEVEL", "debug")
    monkeypatch.setenv("QM_GROK_LOG_JSON", "1")
    meta = {"usage": {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7,
                      "prompt_tokens_details": {"cached_tokens": 1}},
            "api_key": "xai-leaked", "session_token": "tok-1", "nested": [{"Authorization": "Bearer z"}],
            "endpoint": "https://user:pw@example.test/v1", "id": "r1"}
    Parent(monkeypatch, reply=AIMessage("x", additional_kwargs=meta))
    llm = client()
    llm.invoke("q")
    asyncio.run(llm.ainvoke("q"))
    inv, ainv = raw_lines(caplog)
    assert inv.startswith("invoke:raw_meta ") and ainv.startswith("ainvoke:raw_meta ")
    shown = json.loads(inv[len("invoke:raw_meta "):])
    assert shown == {"usage": {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7,
                               "prompt_tokens_details": {"cached_tokens": 1}},
                     "api_key": "***", "session_token": "***", "nested": [{"Authorization": "***"}],
                     "endpoint": "https://***@example.test/v1", "id": "r1"}
    assert "xai-leaked" not in caplog.text and "tok-1" not in caplog.text


@pytest.mark.parametrize(
    "meta, switch, level, expected",
    [
        ({"x": NotJson()}, "1", "debug", None),
        ({"blob": "y" * 5000}, "1", "debug", json.dumps({"blob": "y" * 5000})[:4000]),
        ({"a": 1}, "TRUE", "debug", None),
        ({"a": 1}, "1", "info", None),
    ],
    ids=["not-json", "cut-at-4000", "switch-off", "debug-hidden"],
)
def test_raw_metadata_rules(monkeypatch, client, caplog, meta, switch, level, expected):
    monkeypatch.setenv("QM_GROK_LOG_LEVEL", level)
    monkeypatch.setenv("QM_GROK_LOG_JSON", switch)
    reply = AIMessage("x", additional_kwargs=meta)
    Parent(monkeypatch, reply=reply)
    assert client().invoke("q") is reply
    raw = raw_lines(caplog)
    assert raw == ([] if expected is None else ["invoke:raw_meta " + expected])


# --------------------------------------------------------------------------- stream life cycle


def test_stream_is_lazy_and_logs_each_chunk_before_handing_it_out(monkeypatch, client, caplog):
    monkeypatch.setenv("QM_GROK_LOG_LEVEL", "debug")
    parent = Parent(monkeypatch, chunks=[AIMessageChunk("ab"), AIMessageChunk("cde")])
    llm = client()
    caplog.clear()
    stream = llm.stream("go")
    assert lines(caplog) == [] and parent.calls == []
    first = next(stream)
    assert first.content == "ab"
    assert lines(caplog) == ["stream:start model=grok-test msgs=1 req_chars=2 preview=go",
                             "stream:chunk size=2 preview=ab"]
    assert [c.content for c in stream] == ["cde"]
    assert lines(caplog)[2] == "stream:chunk size=3 preview=cde"
    assert re.fullmatch(r"stream:done model=grok-test time_ms=\d+ total_chars=5", lines(caplog)[3])



@pytest.mark.parametrize("t0, ms", [(-1e300, 2**63 - 1), (1e300, -(2**63)), (float("nan"), 0)])
def test_stream_time_beyond_any_clock_saturates(monkeypatch, client, caplog, t0, ms):
    Parent(monkeypatch, chunks=[AIMessageChunk("ab")])
    stream = client().stream("go")
    next(stream)
    stream._t0 = t0  # a start reading no clock gives
    assert list(stream) == []
    assert lines(caplog)[-1] == f"stream:done model=grok-test time_ms={ms} total_chars=2"

@pytest.mark.parametrize(
    "chunks, consume, expected_kinds, error",
    [
        ([], list, ["stream:start", "stream:done"], None),
        ([AIMessageChunk("a"), AIMessageChunk("b")], lambda s: (next(s), s.close()),
         ["stream:start", "stream:chunk"], None),
        ([AIMessageChunk("a"), RuntimeError("boom")], list, ["stream:start", "stream:chunk"], RuntimeError),
    ],
    ids=["empty", "abandoned", "parent-fails"],
)
def test_stream_endings(monkeypatch, client, caplog, chunks, consume, expected_kinds, error):
    monkeypatch.setenv("QM_GROK_LOG_LEVEL", "debug")
    Parent(monkeypatch, chunks=chunks)
    llm = client()
    caplog.clear()
    if error:
        with pytest.raises(error):
            consume(llm.stream("x"))
    else:
        consume(llm.stream("x"))
    assert [m.split(" ")[0] for m in lines(caplog)] == expected_kinds
    if not chunks:
        assert lines(caplog)[1].endswith("total_chars=0")


def test_unawaited_ainvoke_does_nothing(monkeypatch, client, caplog):
    parent = Parent(monkeypatch, reply=AIMessage("x"))
    llm = client()
    caplog.clear()
    pending = llm.ainvoke("x")
    assert lines(caplog) == [] and parent.calls == []
    assert asyncio.run(pending).content == "x"


def test_parent_error_passes_through_with_only_the_start_line(monkeypatch, client, caplog):
    boom = KeyError("service down")
    Parent(monkeypatch, error=boom)
    llm = client()
    caplog.clear()
    with pytest.raises(KeyError) as e:
        llm.invoke("x")
    assert e.value is boom
    with pytest.raises(KeyError):
        asyncio.run(llm.ainvoke("x"))
    assert [m.split(" ")[0] for m in lines(caplog)] == ["invoke:start", "ainvoke:start"]


def test_class_shape():
    assert LoggingChatXAI.__bases__ == (ChatXAI,)
    assert LoggingChatXAI.__doc__.startswith("ChatXAI with verbose logging for debugging Grok requests.\n\n")
    assert "- QM_GROK_LOG_LEVEL: logging level name (default INFO)" in LoggingChatXAI.__doc__
    assert set(LoggingChatXAI.model_fields) == set(ChatXAI.model_fields)
    assert "_logger" in LoggingChatXAI.__private_attributes__
    a, b = LoggingChatXAI(api_key="k"), LoggingChatXAI(api_key="k")
    assert a._logger is b._logger is logging.getLogger(LOGGER)
    assert asyncio.iscoroutinefunction(LoggingChatXAI.ainvoke)


def test_serialises_under_its_own_module_and_loads_back_when_allowed(client):
    from langchain_core.load import dumpd, load

    llm = client(max_retries=0, temperature=0.25)
    dumped = dumpd(llm)
    assert dumped["id"] == ["quillmere", "llm", "callscribe", "LoggingChatXAI"]
    assert LoggingChatXAI.get_lc_namespace() == ["quillmere", "llm", "callscribe"]
    again = load(dumped, allowed_objects=[LoggingChatXAI], valid_namespaces=["quillmere"],
                 secrets_map={"XAI_API_KEY": "xai-test-key"})
    assert type(again) is LoggingChatXAI
    assert (again.model_name, again.temperature) == ("grok-test", 0.25)
    with pytest.raises(ValueError):  # not allowed: not rebuilt
        load(dumped, secrets_map={"XAI_API_KEY": "xai-test-key"})
