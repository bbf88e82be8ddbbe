"""LangChain 1.x, its providers and LangGraph work together at the pinned versions, offline
(the project's loopback OpenAI fake stands in for the model service)."""

import pytest


def test_create_agent_tool_loop_with_memory(openai_fake, no_network):
    from langchain.agents import create_agent
    from langchain_core.messages import ToolMessage
    from langchain_core.tools import tool
    from langchain_openai import ChatOpenAI
    from langgraph.checkpoint.memory import MemorySaver

    @tool
    def add(a: int, b: int) -> int:
        """Add two integers."""
        return a + b

    openai_fake.queue_tool_call("add", {"a": 2, "b": 3}, id="call_1")
    openai_fake.queue_text("The sum is 5.")
    openai_fake.queue_text("Still 5.")
    model = ChatOpenAI(model="fake-model", api_key="sk-test", base_url=openai_fake.base_url,
                       max_retries=0)
    agent = create_agent(model, tools=[add], checkpointer=MemorySaver())
    config = {"configurable": {"thread_id": "t1"}}

    first = agent.invoke({"messages": [{"role": "user", "content": "2+3?"}]}, config)
    tool_messages = [m for m in first["messages"] if isinstance(m, ToolMessage)]
    assert [m.content for m in tool_messages] == ["5"]
    assert first["messages"][-1].content == "The sum is 5."

    chats = openai_fake.requests_of("chat")
    assert chats[0].path == "/v1/chat/completions"
    assert [t["function"]["name"] for t in chats[0].json["tools"]] == ["add"]

    second = agent.invoke({"messages": [{"role": "user", "content": "again?"}]}, config)
    assert second["messages"][-1].content == "Still 5."
    # the checkpointer replayed the whole thread to the model
    roles = [m["role"] for m in openai_fake.requests_of("chat")[2].json["messages"]]
    assert roles == ["user", "assistant", "tool", "assistant", "user"]

    other = agent.get_state({"configurable": {"thread_id": "t2"}})
    assert other.values.get("messages", []) == []


def test_llmchain_with_prompt_template():
    from langchain_classic.chains import LLMChain
    from langchain_core.language_models.fake import FakeListLLM
    from langchain_core.prompts import PromptTemplate

    seen = []

    class Recording(FakeListLLM):
        def _call(self, prompt, stop=None, run_manager=None, **kwargs):
            seen.append(prompt)
            return super()._call(prompt, stop, run_manager, **kwargs)

    prompt = PromptTemplate.from_template("Tell me about {topic} in {n} words")
    chain = LLMChain(llm=Recording(responses=["cats purr"]), prompt=prompt)
    assert chain.invoke({"topic": "cats", "n": 2}) == {"topic": "cats", "n": 2, "text": "cats purr"}
    assert seen == ["Tell me about cats in 2 words"]


def test_community_faiss_store(no_network):
    from langchain_community.vectorstores import FAISS
    from langchain_core.embeddings import DeterministicFakeEmbedding

    store = FAISS.from_texts(["red apple", "blue sky", "green grass"],
                             DeterministicFakeEmbedding(size=32),
                             metadatas=[{"i": 0}, {"i": 1}, {"i": 2}])
    hits = store.similarity_search("blue sky", k=2)
    assert hits[0].page_content == "blue sky" and hits[0].metadata == {"i": 1}


def _providers():
    from langchain_google_genai import ChatGoogleGenerativeAI
    from langchain_ollama import ChatOllama, OllamaEmbeddings
    from langchain_openai import ChatOpenAI, OpenAIEmbeddings
    from langchain_xai import ChatXAI

    return {
        "openai": lambda: ChatOpenAI(model="gpt-4o-mini", api_key="sk-test",
                                     base_url="http://127.0.0.1:9/v1"),
        "openai-embeddings": lambda: OpenAIEmbeddings(model="text-embedding-3-small",
                                                      api_key="sk-test",
                                                      base_url="http://127.0.0.1:9/v1"),
        "ollama": lambda: ChatOllama(model="llama3", base_url="http://127.0.0.1:9"),
        "ollama-embeddings": lambda: OllamaEmbeddings(model="nomic-embed-text",
                                                      base_url="http://127.0.0.1:9"),
        "xai": lambda: ChatXAI(model="grok-4", xai_api_key="xai-test"),
        "google-genai": lambda: ChatGoogleGenerativeAI(model="gemini-2.5-flash",
                                                       google_api_key="g-test"),
    }


@pytest.mark.parametrize("name", ["openai", "openai-embeddings", "ollama", "ollama-embeddings",
                                  "xai", "google-genai"])
def test_provider_clients_construct_offline(name, no_network):
    from langchain_core.embeddings import Embeddings
    from langchain_core.language_models import BaseChatModel

    client = _providers()[name]()
    assert isinstance(client, Embeddings if name.endswith("embeddings") else BaseChatModel)
