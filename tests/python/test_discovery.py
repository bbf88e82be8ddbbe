"""API discovery against a loopback SerpAPI fake."""
import logging
import os
import subprocess
import sys

import pytest

from fakes.web_fake import WebFake, no_network  # noqa: F401 (fixture)
from quillmere.discovery import Discovery

pytestmark = pytest.mark.usefixtures("no_network")
KEY = "disc-key-4242"


@pytest.fixture
def serp(monkeypatch):
    fake = WebFake()
    monkeypatch.setenv("SERPAPI_BASE_URL", fake.origin)
    monkeypatch.setenv("SERPAPI_API_KEY", KEY)
    yield fake
    fake.stop()


def test_construction_without_key_warns_then_raises(monkeypatch, caplog):
    monkeypatch.delenv("SERPAPI_API_KEY", raising=False)
    caplog.set_level(logging.INFO, "Discovery")
    for _ in range(2):
        with pytest.raises(Exception, match="^No SERPAPI_API_KEY found in configuration. API discovery will not "
                                            "work.$") as info:
            Discovery()
        assert type(info.value) is Exception
    assert caplog.messages == ["No SERPAPI_API_KEY found in configuration. API discovery may be limited."] * 2


def test_construction_and_request(serp, caplog):
    caplog.set_level(logging.INFO, "Discovery")
    serp.add("/search", json={"organic_results": [{"title": "Open API", "link": "https://o.example/api"}]})
    d = Discovery()
    assert d.search_api_key == KEY and d.search_engine_url == serp.origin + "/search"
    assert d.discover_apis("free apis") == [
        {"name": "Open API", "base_url": "https://o.example/api", "documentation_url": "https://o.example/api"}]
    assert serp.requests[0].query == {"q": "free apis", "api_key": KEY, "engine": "google", "hl": "en"}
    assert caplog.messages == ["Discovery agent initialized.", "Discovering APIs for query: free apis"]


@pytest.mark.parametrize("answer,names", [
    ({"organic_results": [{"title": "O", "link": "l1"}], "related_questions": [{"question": "Q", "link": "l2"}]},
     ["O"]),
    ({"organic_results": [], "related_questions": [{"question": "Q", "link": "l2"}]}, ["Q"]),
    ({"related_searches": [{"query": "S", "link": "l3"}]}, ["S"]),
    ({"organic_results": [{"title": "", "link": "l"}, {"title": "T"}],
      "related_questions": [{"question": "Q", "link": "l2"}]}, []),
    ({"organic_results": [{"title": "D", "displayed_link": "d.example/x"}]}, ["D"]),
    ({}, []),
])
def test_section_choice_and_records(serp, answer, names):
    serp.add("/search", json=answer)
    out = Discovery().discover_apis("q")
    assert [r["name"] for r in out] == names
    for r in out:
        assert r["base_url"] == r["documentation_url"]
    if names == ["D"]:
        assert out[0]["base_url"] == "d.example/x"


def test_http_failure_is_an_empty_list_and_a_scrubbed_error_line(serp, caplog):
    serp.add("/search", "boom", status=500)
    caplog.set_level(logging.DEBUG, "Discovery")
    assert Discovery().discover_apis("q") == []
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and errors[0].getMessage().startswith("API-discovery HTTP/JSON error: 500")
    assert errors[0].exc_info is not None
    formatted = logging.Formatter().format(errors[0])
    assert "Traceback" in formatted and KEY not in formatted


def test_cleared_key_skips(serp, caplog):
    d = Discovery()
    d.search_api_key = ""
    caplog.set_level(logging.INFO, "Discovery")
    assert d.discover_apis("q") == [] and serp.requests == []
    assert caplog.messages[-1] == "No SerpAPI key \u2013 skipping discovery."


def test_undecodable_answer_and_non_text_query(serp):
    serp.add("/search", "<html>", content_type="text/html")
    assert Discovery().discover_apis("q") == []
    with pytest.raises(TypeError):
        Discovery().discover_apis(None)


def test_self_test_through_launcher(serp, tmp_path):
    serp.add("/search", json={"organic_results": [{"title": "A", "link": "https://a.example"}]})
    proc = subprocess.run([os.path.join(os.path.dirname(sys.executable), "quillmere"), "run", "quillmere.discovery"],
                          capture_output=True, text=True, env=dict(os.environ), timeout=120, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "Discovered APIs:", "{'name': 'A', 'base_url': 'https://a.example', 'documentation_url': 'https://a.example'}"]
    assert "INFO:Discovery:Discovery agent initialized." in proc.stderr
    assert KEY not in proc.stderr
