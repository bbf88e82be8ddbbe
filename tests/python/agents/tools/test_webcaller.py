"""The HTTP call tool: the record for every answer, failures as records, the schema."""
import logging
import os
import subprocess
import sys

import pytest
from langchain_core.tools import StructuredTool

from quillmere.agents.tools import webcaller
from quillmere.agents.tools.webcaller import make_http_request

pytestmark = pytest.mark.usefixtures("no_network", "allow_loopback")
LOG = "quillmere.agents.tools.webcaller"
LAUNCHER = os.path.join(os.path.dirname(sys.executable), "quillmere")


def test_tool_surface():
    tool = webcaller.webcaller
    assert type(tool) is StructuredTool and tool.name == "webcaller"
    assert tool.description == make_http_request.__doc__
    doc = make_http_request.__doc__.split("\n")
    assert len(doc) == 26 and doc[0] == "" and doc[-1] == "    "
    assert doc[24] == ("        # Returns: {'status_code': 200, 'content': '{\"data\": \"example\"}', "
                       "'headers': {...}, 'error': null}")
    schema = webcaller.HTTPRequestInput.model_json_schema()
    assert list(schema["properties"]) == ["url", "method", "headers", "payload", "timeout"]
    assert schema["required"] == ["url"]
    assert webcaller.HTTPRequestInput(url="u").timeout == 10


@pytest.mark.parametrize("status,body,ctype,content", [
    (200, '{"a": [1, 2]}', "application/json", {"a": [1, 2]}),
    (404, "<h1>missing</h1>", "text/html", "<h1>missing</h1>"),
    (500, "null", "application/json", None),
    (200, "[1, 2]", "text/plain", [1, 2]),
    (200, "<p>x</p>", "application/json", "<p>x</p>"),
    (204, "", "text/plain", ""),
])
def test_every_answer_is_a_success_record(web, caplog, status, body, ctype, content):
    web.add("/r", body, status=status, content_type=ctype, headers={"X-Fake": "1"})
    caplog.set_level(logging.INFO, LOG)
    result = make_http_request(web.url("/r"))
    assert list(result) == ["status_code", "content", "headers", "error"]
    assert result["status_code"] == status and result["content"] == content
    assert result["error"] is None and result["headers"]["X-Fake"] == "1"
    assert type(result["headers"]) is dict
    assert f"HTTP request successful: status {status}" in caplog.messages
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]


def test_request_shape(web, caplog):
    web.add("/r", "{}", content_type="application/json")
    caplog.set_level(logging.INFO, LOG)
    make_http_request(web.url("/r"), "post", {"Accept": "x/y"}, {"k": 1}, 2.9)
    make_http_request(web.url("/r"), "GET", None, {})
    first, second = web.requests
    assert (first.method, first.json, first.header("accept")) == ("POST", {"k": 1}, "x/y")
    assert second.method == "GET" and second.body == b""
    assert caplog.messages[0] == f"Making HTTP post request to {web.url('/r')} with timeout 2s"


def test_failure_record_and_secret_free_log(caplog):
    caplog.set_level(logging.INFO, LOG)
    result = make_http_request("no-scheme.example/data")
    assert result["status_code"] is result["content"] is result["headers"] is None
    assert "Invalid URL" in result["error"]
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and errors[0].getMessage().startswith("Error during HTTP request to no-scheme")
    caplog.clear()
    make_http_request("http://user:pw@127.0.0.1:9/x?api_key=k1")
    assert not any("pw" in m or "k1" in m for m in caplog.messages)


@pytest.mark.parametrize("kwargs,param", [
    ({"url": 5}, "url"), ({"url": "u", "headers": []}, "headers"),
    ({"url": "u", "timeout": "5"}, "timeout"), ({"url": "u", "method": None}, "method"),
])
def test_refused_arguments_log_nothing(caplog, kwargs, param):
    caplog.set_level(logging.DEBUG, LOG)
    with pytest.raises(TypeError, match=f"Argument '{param}' has incorrect type"):
        make_http_request(**kwargs)
    assert caplog.records == []


def test_tool_call_through_langchain(web):
    web.add("/j", '{"ok": true}', content_type="application/json")
    out = webcaller.webcaller.invoke({"url": web.url("/j"), "method": "get"})
    assert out["content"] == {"ok": True}


def test_self_test_through_launcher(web, tmp_path):
    web.add("/", '{"home": 1}', content_type="application/json")
    env = dict(os.environ, QM_WEB_ALLOWED_NETWORKS="127.0.0.1/32")
    proc = subprocess.run([LAUNCHER, "run", "quillmere.agents.tools.webcaller", web.url("/")],
                          capture_output=True, text=True, env=env, timeout=120, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("make_http_request description: \n    Performs")
    assert "Smoke test passed!" in proc.stdout
