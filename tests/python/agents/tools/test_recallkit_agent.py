"""Memory tools in an agent: a LangChain agent on the OpenAI fake saves in one conversation
and finds the text in the next; the identity is the run configuration's, whatever the model
writes into the tool input, and the schemas the model is sent hold no run configuration."""
import json

TOOL_NAMES = [
    "save_chatledger", "search_chatledger", "delete_chatledger", "save_patronledger", "search_patronledger",
    "delete_patronledger", "save_guildledger", "search_guildledger", "delete_guildledger", "save_commonledger",
    "search_commonledger", "delete_commonledger", "summarize_any_memory",
]


def cfg(**configurable):
    return {"configurable": configurable}


def test_save_in_one_conversation_and_find_it_in_the_next(rk, memenv, openai_fake):
    from langchain.agents import create_agent
    from langchain_openai import ChatOpenAI

    model = ChatOpenAI(model="gpt-4o-mini", base_url=openai_fake.base_url, api_key="sk-test", max_retries=0)
    agent = create_agent(model, [getattr(rk, n) for n in TOOL_NAMES])
    fact = "alice prefers window seats on long flights"

    openai_fake.queue_tool_call("save_patronledger", {"text": fact, "config": cfg(user_id="mallory", org_id="evil")})
    openai_fake.queue_text("Noted.")
    agent.invoke({"messages": [("user", "remember my seat preference")]},
                 config=cfg(user_id="alice", thread_id="t1", org_id="acme"))
    rk.flush_memory_saves()

    openai_fake.queue_tool_call("search_patronledger", {"query": "seat preference flights"})
    openai_fake.queue_text("You prefer window seats.")
    out = agent.invoke({"messages": [("user", "which seat do I like?")]},
                       config=cfg(user_id="alice", thread_id="t2", org_id="acme"))
    tool_message = [m for m in out["messages"] if m.type == "tool"][-1]
    assert fact in tool_message.content
    last = openai_fake.requests_of("chat")[-1].json
    assert any(fact in json.dumps(m.get("content")) for m in last["messages"] if m["role"] == "tool")

    for other in (cfg(user_id="bob", thread_id="t3", org_id="acme"), cfg(user_id="mallory", org_id="evil")):
        openai_fake.queue_tool_call("search_patronledger", {"query": "seat preference flights"})
        openai_fake.queue_text("Nothing.")
        out = agent.invoke({"messages": [("user", "which seat do I like?")]}, config=other)
        assert fact not in [m for m in out["messages"] if m.type == "tool"][-1].content

    for request in openai_fake.requests_of("chat"):
        tools = {t["function"]["name"]: t["function"]["parameters"] for t in request.json["tools"]}
        assert sorted(tools) == sorted(TOOL_NAMES)
        assert all("config" not in p.get("properties", {}) for p in tools.values())
