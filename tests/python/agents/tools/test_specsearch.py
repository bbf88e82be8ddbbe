"""The model-service web search tool against the OpenAI fake's Responses route."""
import pytest
from langchain_core.tools import Tool

from quillmere.agents.tools import specsearch
from quillmere.agents.tools.specsearch import search_query

pytestmark = pytest.mark.usefixtures("no_network")


@pytest.fixture
def service(openai_fake, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test-specsearch")
    monkeypatch.setenv("OPENAI_BASE_URL", openai_fake.base_url)
    return openai_fake


def test_surface():
    tool = specsearch.openai_search_tool
    assert type(tool) is Tool and tool.name == "web_search_tool"
    assert tool.description == ("Invokes a websearch using OpenAI's framework. The function takes in a single "
                                "string input and returns a string with the result.")


def test_query_goes_to_responses_with_web_search(service):
    service.queue_text("Paris is the capital.")
    service.queue_text("second")
    assert specsearch.openai_search_tool.invoke("capital of France?") == "Paris is the capital."
    assert search_query(query="") == "second"
    first, second = service.requests_of("responses")
    assert first.json == {"model": "gpt-4.1", "tools": [{"type": "web_search_preview"}],
                          "input": "capital of France?"}
    assert first.header("authorization") == "Bearer sk-test-specsearch"
    assert second.json["input"] == ""


def test_service_failure_is_an_error_text(service):
    service.queue_error(400, "tool not offered")
    out = search_query("q")
    assert out.startswith("Error: ") and "tool not offered" in out


def test_missing_key_is_an_error_text(monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    assert search_query("q").startswith("Error: ")


@pytest.mark.parametrize("args,kwargs", [((1,), {}), ((None,), {}), ((["q"],), {}), (("q", "x"), {}),
                                         ((), {"text": "q"})])
def test_refused_calls(service, args, kwargs):
    with pytest.raises(TypeError):
        search_query(*args, **kwargs)
    assert service.requests == []
