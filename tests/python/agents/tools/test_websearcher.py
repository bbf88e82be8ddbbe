"""The SerpAPI search tool through the real client library against a loopback SerpAPI fake."""
import logging
import os
import subprocess
import sys

import pytest
import requests
from langchain_core.tools import StructuredTool

from quillmere.agents.tools import websearcher
from quillmere.agents.tools.websearcher import google_search

pytestmark = pytest.mark.usefixtures("no_network")
LOG = "quillmere.agents.tools.websearcher"
RESULTS = [{"position": 1, "title": "A", "link": "https://a.example"},
           {"position": 2, "title": "B", "link": "https://b.example", "extra": {"x": 1}}]


@pytest.fixture
def serp(web, monkeypatch):
    monkeypatch.setenv("SERPAPI_BASE_URL", web.origin)
    monkeypatch.setenv("SERPAPI_API_KEY", "cfg-key-123")
    web.add("/search", json={"search_metadata": {"status": "Success"}, "organic_results": RESULTS})
    return web


def test_surface():
    tool = websearcher.websearcher
    assert type(tool) is StructuredTool and tool.name == "websearcher"
    assert tool.description == google_search.__doc__
    assert google_search.__doc__.split("\n")[1] == ("    Perform a Google search using SerpAPI and return the "
                                                    "organic search results.")
    assert websearcher.GoogleSearchInput.__doc__ == "Input schema for the SerpAPI search tool."
    assert list(websearcher.GoogleSearchInput.model_fields) == ["query", "num_results", "api_key"]


def test_results_and_request(serp, caplog):
    caplog.set_level(logging.INFO, LOG)
    long_query = "x " * 300
    assert websearcher.websearcher.invoke({"query": long_query, "num_results": 3}) == RESULTS
    req = serp.requests[0]
    assert req.path == "/search"
    assert (req.query["engine"], req.query["q"], req.query["num"], req.query["api_key"]) == (
        "google", long_query, "3", "cfg-key-123")
    assert caplog.messages == [f"Performing Google search (SerpAPI): query={long_query}, num_results=3"]


@pytest.mark.parametrize("arg,sent", [("", "cfg-key-123"), (None, "cfg-key-123"), ("arg-key", "arg-key")])
def test_key_choice(serp, arg, sent):
    google_search("q", 2.9, arg)
    assert serp.requests[0].query["api_key"] == sent and serp.requests[0].query["num"] == "2"


def test_no_key_anywhere(serp, monkeypatch, caplog):
    monkeypatch.delenv("SERPAPI_API_KEY")
    caplog.set_level(logging.INFO, LOG)
    with pytest.raises(ValueError, match="^SERPAPI_API_KEY must be provided as an argument or environment variable$"):
        google_search("q")
    assert serp.requests == [] and caplog.records == []


def test_missing_library_comes_first(serp, monkeypatch):
    monkeypatch.delenv("SERPAPI_API_KEY")
    monkeypatch.setattr(websearcher, "GoogleSearch", None)
    with pytest.raises(ImportError, match="install via 'pip install google-search-results'"):
        google_search("q")


@pytest.mark.parametrize("answer,expected", [
    ({"search_metadata": {"status": "Success"}}, []),
    ({"search_metadata": {"status": "Success"}, "error": "Google hasn't returned any results for this query."}, []),
    ({"search_metadata": {"status": "Success"}, "organic_results": None}, None),
])
def test_answers_without_results(serp, answer, expected):
    serp.add("/search", json=answer)
    assert google_search("q") == expected


def test_service_error_raises(serp):
    serp.add("/search", json={"error": "Invalid API key. Your key cfg-key-123 is wrong."}, status=401)
    with pytest.raises(RuntimeError) as info:
        google_search("q")
    assert str(info.value) == "SerpAPI error: Invalid API key. Your key *** is wrong."


def test_wrong_results_kind_is_refused(serp):
    serp.add("/search", json={"organic_results": {"a": 1}})
    with pytest.raises(TypeError, match="^Expected list, got dict$"):
        google_search("q")


def test_client_failure_is_reraised_without_the_key(serp, monkeypatch):
    monkeypatch.setenv("SERPAPI_BASE_URL", "http://127.0.0.1:9")  # nothing listens
    with pytest.raises(requests.ConnectionError) as info:
        google_search("q", api_key="arg-secret-77")
    assert "arg-secret-77" not in str(info.value) and "***" in str(info.value)
    assert info.value.__cause__ is None and info.value.__suppress_context__


def test_unrebuildable_failure_becomes_runtime_error(serp, monkeypatch):
    class Picky(Exception):
        def __init__(self, a, b):
            super().__init__(f"{a} {b}")

    class Broken:
        def __init__(self, params):
            self.params = params

        def get_dict(self):
            raise Picky("bad key", self.params["api_key"])

    monkeypatch.setattr(websearcher, "GoogleSearch", Broken)
    with pytest.raises(RuntimeError, match=r"^bad key \*\*\*$"):
        google_search("q")


def test_self_test_through_launcher(serp, tmp_path):
    env = dict(os.environ)
    proc = subprocess.run([os.path.join(os.path.dirname(sys.executable), "quillmere"), "run",
                           "quillmere.agents.tools.websearcher"],
                          capture_output=True, text=True, env=env, timeout=120, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str(RESULTS)
    assert serp.requests[0].query["q"] == "OpenAI GPT-4" and serp.requests[0].query["num"] == "3"
