"""The orchestrator over the real stack: LangChain's agent factory and LangGraph, ChatOpenAI on
the loopback fake, the memory tools over the real layers (FAISS provider, caching wrappers,
DuckDB) and the real summarizer."""
import pytest


@pytest.fixture
def live(memenv, rk, fresh, chat_model, memory_names, Registry, monkeypatch, openai_fake):
    """A constructed orchestrator over the thirteen memory tools; summaries recomputed on
    every call (both time-to-lives 0)."""
    from quillmere.agents.memory import gistworks
    from quillmere.llm.mindmill import LLMFactory

    monkeypatch.setenv("QM_MEMORY_SUMMARY_TTL", "0")
    monkeypatch.setenv("QM_SUMMARY_TTL_SECONDS", "0")
    monkeypatch.delenv("QM_DISABLE_MEMORY_SUMMARY", raising=False)
    monkeypatch.setattr(LLMFactory, "_CACHE", {})
    monkeypatch.setattr(gistworks, "_SUMMARY_CACHE", type(gistworks._SUMMARY_CACHE)())
    tools = [getattr(rk, name) for name in memory_names]
    orch = fresh(Registry(tools, {"memory_agent": tools}), llm=chat_model)
    orch.fake = openai_fake
    return orch


def cfg(user="u1", thread="t1", org="o1", **extra):
    return {"configurable": {"user_id": user, "thread_id": thread, "org_id": org, **extra}}


def chat_bodies(fake):
    return [r.json for r in fake.requests_of("chat")]


def texts(body):
    return [(m["role"], m.get("content")) for m in body["messages"]]


def test_run_task_with_memory_tools(live, rk, memenv, log):
    fake = live.fake
    fake.queue_tool_call("save_patronledger", {"text": "My favourite colour is purple"})
    fake.queue_tool_call("search_patronledger", {"query": "favourite colour"})
    fake.queue_text("Noted: purple.")
    reply, result = live.run_task("Remember: my favourite colour is purple", use_memory=True, config=cfg(),
                                  additional=True)
    assert reply == "Noted: purple."
    tool_messages = [m for m in result["messages"] if m.type == "tool"]
    assert [m.name for m in tool_messages] == ["save_patronledger", "search_patronledger"]
    # the schemas sent to the model hold no run configuration
    tools = {t["function"]["name"]: t["function"]["parameters"] for t in chat_bodies(fake)[0]["tools"]}
    assert len(tools) == 13 and "config" not in tools["save_patronledger"]["properties"]
    timing = [m for _, m in log() if m.startswith("timing: invoke_ms=")]
    assert len(timing) == 1 and timing[0].endswith(" response_messages=6 response_payload_chars=%d tool_calls=2" % sum(
        len(m.content if isinstance(m.content, str) else str(m.content)) for m in result["messages"]))
    assert any(m.startswith("timing: memory_summary_ms=") and m.endswith("uid=u1 tid=t1 oid=o1 len=0")
               for _, m in log())

    # the saved memory reaches the next call's memory context through the summarizer
    rk.flush_memory_saves(30)
    memenv.settle()
    fake.queue_text("The user likes purple.")  # the summarizer's request
    fake.queue_text("Purple!")
    assert live.run_task("What is my favourite colour?", use_memory=True, config=cfg()) == "Purple!"
    summarize_request, agent_request = chat_bodies(fake)[-2:]
    assert "My favourite colour is purple" in str(summarize_request["messages"])
    assert texts(agent_request)[1] == ("system", "MEMORY_CONTEXT:\nThe user likes purple.")


def test_summary_leaves_out_colleagues_and_higher_roles(live, memenv):
    from quillmere.agents.memory.guildledger import OrgMemory
    from quillmere.agents.memory.patronledger import UserMemory

    UserMemory("u1", "o1").add_semantic_item("own note about tea")
    UserMemory("colleague", "o1").add_semantic_item("colleague secret about salary")
    OrgMemory("o1").add_semantic_item("org policy: badges required")
    OrgMemory("o1").add_semantic_item("board only: merger plans", {"role_level": 5})
    memenv.settle()
    live.fake.queue_text("S")
    assert live._build_memory_summary(cfg(role_level="1")) == "S"
    sent = str(chat_bodies(live.fake)[-1]["messages"])
    assert "own note about tea" in sent and "org policy: badges required" in sent
    assert "colleague secret" not in sent and "merger plans" not in sent


@pytest.mark.parametrize("resend", [True, False])
def test_three_turn_chat(live, orch_mod, monkeypatch, resend):
    monkeypatch.setattr(orch_mod, "summarize_memory", lambda *a, **k: "likes tea")
    fake = live.fake
    turns, history = ["one", "two", "three"], []
    for i, turn in enumerate(turns):
        fake.queue_text(f"reply {i}")
        history.append({"role": "user", "content": turn})
        sent = list(history) if resend else [history[-1]]
        reply = live.chat(sent, config=cfg(thread=f"chat-{resend}"))
        assert reply == f"reply {i}"
        history.append({"role": "assistant", "content": reply})
    third = texts(chat_bodies(fake)[-1])
    assert third == [("system", live.base_prompt), ("system", "MEMORY_CONTEXT:\nlikes tea"),
                     ("user", "one"), ("assistant", "reply 0"), ("user", "two"), ("assistant", "reply 1"),
                     ("user", "three")]


def test_repeated_turn_text_is_still_answered(live):
    live.fake.queue_text("first")
    live.chat([{"role": "user", "content": "hello"}], config=cfg(thread="rep"))
    live.fake.queue_text("second")
    assert live.chat([{"role": "user", "content": "hello"}], config=cfg(thread="rep")) == "second"
    assert [c for r, c in texts(chat_bodies(live.fake)[-1]) if r == "user"] == ["hello", "hello"]


def test_configless_callers_stay_apart(live):
    live.fake.queue_text("ok")
    live.chat([{"role": "user", "content": "my pin is 4321"}])
    live.fake.queue_text("no idea")
    live.chat([{"role": "user", "content": "what is my pin?"}])
    assert "4321" not in str(chat_bodies(live.fake)[-1]["messages"])
    assert not live.memory.storage  # their threads are gone


def test_chat_roles_pair_and_lines(live, log):
    live.fake.queue_text("fine")
    reply, result = live.chat([{"role": "System", "content": "be terse"}, {"role": "user", "content": "hi"},
                               {"role": "AI", "content": "hello"}, {"role": "USER", "content": "ok?"}],
                              config=cfg(thread="roles"), additional="yes")
    assert reply == "fine" and result["messages"][-1].content == "fine"
    assert texts(chat_bodies(live.fake)[-1])[-4:] == [("system", "be terse"), ("user", "hi"), ("assistant", "hello"),
                                                     ("user", "ok?")]
    lines = [m for _, m in log()]
    assert "chat invoked: messages_count=4, additional=True" in lines
    assert any(m.startswith("Supervisor.invoke completed in ") and m.endswith(" ms") for m in lines)
    assert any(m.startswith("timing: invoke_ms=") and m.endswith(" chat_msgs=4 reply_chars=4") for m in lines)
    assert "chat completed with additional output: reply=fine" in lines


@pytest.mark.parametrize("role", ["tool", " user", ""])
def test_unknown_role_fails_before_the_model(live, role):
    before = len(chat_bodies(live.fake))
    with pytest.raises(ValueError, match=f"^Unknown message role: {role.lower()}$"):
        live.chat([{"role": "user", "content": "a"}, {"role": role, "content": "b"}], config=cfg())
    assert len(chat_bodies(live.fake)) == before


def test_chat_config_line_is_masked(live, log):
    live.fake.queue_text("x")
    live.chat([{"role": "user", "content": "a"}], config=cfg(api_key="sk-live-123"))
    (line,) = [m for _, m in log() if m.startswith("chat config: ")]
    assert "sk-live-123" not in line and "'api_key': '***'" in line


def test_chat_with_files_takes_the_responses_path(live, monkeypatch, log):
    from openai import OpenAI

    live._oa_client = OpenAI(base_url=live.fake.base_url, api_key="sk-test", max_retries=0)
    live.fake.queue_text("from responses", on="responses")
    reply, details = live.chat([{"role": "user", "content": "q"}, {"role": "assistant", "content": "a"}],
                               config=cfg(), additional=True, file_ids=["file-x"], vector_store_id="vs_1")
    assert reply == "from responses" and details["api"] == "responses"
    with pytest.raises(ValueError, match="^Unknown message role for Responses API: ai$"):  # refused, not sent
        live.chat([{"role": "ai", "content": "a"}, {"role": "user", "content": "q"}], config=cfg(),
                  file_ids=["file-x"], vector_store_id="vs_1")
    assert chat_bodies(live.fake) == [] and len(live.fake.requests_of("responses")) == 1
    monkeypatch.setenv("QM_FORCE_ASSISTANTS_FOR_FILES", " On ")
    with pytest.raises(RuntimeError, match="^Forced Assistants path via QM_FORCE_ASSISTANTS_FOR_FILES$"):
        live.chat([{"role": "user", "content": "q"}], config=cfg(), file_ids=["file-x"])
    assert ("ERROR", "Responses API chat failed: Forced Assistants path via QM_FORCE_ASSISTANTS_FOR_FILES") in log()


def test_memory_message_removed_when_memory_turns_empty(live, orch_mod, monkeypatch):
    answer = ["likes tea"]
    monkeypatch.setattr(orch_mod, "summarize_memory", lambda *a, **k: answer[0])
    live.fake.queue_text("r1")
    live.chat([{"role": "user", "content": "one"}], config=cfg(thread="forget"))
    answer[0] = ""
    live.fake.queue_text("r2")
    live.chat([{"role": "user", "content": "two"}], config=cfg(thread="forget"))
    assert texts(chat_bodies(live.fake)[-1]) == [("system", live.base_prompt), ("user", "one"), ("assistant", "r1"),
                                                 ("user", "two")]
