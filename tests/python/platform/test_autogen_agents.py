"""The conversable multi-agent library (`autogen`, 0.2 line) runs a tool-calling chat against the
pinned OpenAI SDK, offline (the project's loopback OpenAI fake)."""

import asyncio
import json
from typing import Annotated

import pytest


@pytest.fixture
def autogen():
    import autogen

    return autogen


def _add(a: Annotated[int, "first addend"], b: Annotated[int, "second addend"]) -> int:
    return a + b


def test_register_function_wires_caller_and_executor(autogen):
    assistant = autogen.AssistantAgent(
        "assistant",
        llm_config={"config_list": [{"model": "m", "api_key": "sk-test",
                                     "base_url": "http://127.0.0.1:9/v1"}]})
    executor = autogen.UserProxyAgent("user", human_input_mode="NEVER",
                                      code_execution_config=False, llm_config=False)
    autogen.register_function(_add, caller=assistant, executor=executor, name="add",
                              description="Add two integers.")

    (schema,) = assistant.llm_config["tools"]
    assert schema["function"]["name"] == "add"
    assert schema["function"]["parameters"]["properties"]["a"] == {
        "type": "integer", "description": "first addend"}
    assert schema["function"]["parameters"]["required"] == ["a", "b"]

    ok, reply = executor.execute_function({"name": "add", "arguments": json.dumps({"a": 2, "b": 5})})
    assert ok and reply["content"] == "7"


def test_a_initiate_chat_runs_a_tool_round(autogen, openai_fake, no_network):
    openai_fake.queue_tool_call("add", {"a": 2, "b": 3}, id="call_1")
    openai_fake.queue_text("The sum is 5. TERMINATE")
    llm_config = {"config_list": [{"model": "fake-model", "api_key": "sk-test",
                                   "base_url": openai_fake.base_url}],
                  "cache_seed": None}  # no disk cache of completions
    assistant = autogen.AssistantAgent("assistant", llm_config=llm_config)
    user = autogen.UserProxyAgent(
        "user", human_input_mode="NEVER", code_execution_config=False, llm_config=False,
        max_consecutive_auto_reply=3,
        is_termination_msg=lambda m: "TERMINATE" in (m.get("content") or ""))
    autogen.register_function(_add, caller=assistant, executor=user, name="add",
                              description="Add two integers.")

    result = asyncio.run(user.a_initiate_chat(assistant, message="What is 2+3?", silent=True))

    assert result.chat_history[-1]["content"] == "The sum is 5. TERMINATE"
    tool_turn = result.chat_history[2]
    assert tool_turn["tool_responses"] == [
        {"tool_call_id": "call_1", "role": "tool", "content": "5"}]
    chats = openai_fake.requests_of("chat")
    assert len(chats) == 2
    second_request_messages = chats[1].json["messages"]
    assert second_request_messages[-1] == {"tool_call_id": "call_1", "role": "tool",
                                           "content": "5"}
