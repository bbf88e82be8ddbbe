"""The REST call tool: decoded answers, error records, the entry line, TLS verification."""
import logging

import pytest
from langchain_core.tools import StructuredTool

from fakes.web_fake import WebFake, make_test_ca
from quillmere.agents.tools import endpointer as mod
from quillmere.agents.tools.endpointer import endpointer

pytestmark = pytest.mark.usefixtures("no_network", "allow_loopback")
LOG = "quillmere.agents.tools.endpointer"


def test_surface_and_load_effects():
    tool = mod.rest_api_tool
    assert type(tool) is StructuredTool and tool.name == "rest_api_tool"
    assert tool.description == endpointer.__doc__
    doc = endpointer.__doc__.split("\n")
    assert len(doc) == 26 and doc[-1] == "    " and doc[20] == '            "url": "https://api.example.com/data",'
    schema = mod.RestApiInput.model_json_schema()
    assert list(schema["properties"]) == ["method", "url", "verify_ssl", "headers", "params", "body"]
    a, b = mod.RestApiInput(method="GET", url="u"), mod.RestApiInput(method="GET", url="u")
    assert a.verify_ssl is True and a.headers == {} and a.headers is not b.headers
    urllib3_log = logging.getLogger("requests.packages.urllib3")
    assert urllib3_log.level == logging.DEBUG and urllib3_log.propagate


@pytest.mark.parametrize("status,body,expected", [
    (200, '{"a": 1}', {"a": 1}),
    (200, "null", None),
    (404, "<h1>nope</h1>", {"error": "<h1>nope</h1>"}),
])
def test_answers(web, caplog, status, body, expected):
    web.add("/api", body, status=status, content_type="application/json")
    caplog.set_level(logging.INFO, LOG)
    assert endpointer("GET", web.url("/api")) == expected
    assert f"REST API call to {web.url('/api')} returned status: {status}" in caplog.messages
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]


@pytest.mark.parametrize("body,kind", [
    ("[1, 2]", "list"), ("[]", "list"), ("7", "int"), ("2.5", "float"), ('"x"', "str"), ("true", "bool"),
    ("false", "bool"),
])
def test_json_other_than_an_object_is_a_failure_record(web, caplog, body, kind):
    web.add("/api", body, content_type="application/json")
    caplog.set_level(logging.INFO, LOG)
    assert endpointer("GET", web.url("/api")) == {"error": f"REST API call failed: Expected dict, got {kind}"}
    err = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert len(err) == 1 and err[0].exc_info
    assert err[0].getMessage() == f"Error calling REST API: Expected dict, got {kind}"


@pytest.mark.parametrize("body", ["", "<html>"])
def test_undecodable_ok_answer_is_a_failure_record(web, caplog, body):
    web.add("/api", body, content_type="application/json")
    caplog.set_level(logging.INFO, LOG)
    out = endpointer("GET", web.url("/api"))
    assert out["error"].startswith("REST API call failed: Expecting value")
    err = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert len(err) == 1 and err[0].exc_info and err[0].getMessage().startswith("Error calling REST API: ")


def test_request_shape_and_masked_entry_line(web, caplog, capsys):
    web.add("/api", "{}", content_type="application/json")
    caplog.set_level(logging.INFO, LOG)
    headers = {"Authorization": "Bearer sekrit", "X-Trace": "t1"}
    endpointer("", web.url("/api"), True, headers, {"api_key": "k9", "q": "x"}, {"password": "pw9", "n": 1})
    endpointer("get", web.url("/api"))
    first, second = web.requests
    assert first.method == "GET" and first.query == {"api_key": "k9", "q": "x"}
    assert first.json == {"password": "pw9", "n": 1} and first.header("authorization") == "Bearer sekrit"
    assert second.method == "GET" and second.query == {} and second.body == b""
    assert second.header("authorization") is None
    line = caplog.messages[0]
    assert line.startswith("Calling REST API with received input: ")
    assert "X-Trace" in line and not any(s in line for s in ("sekrit", "k9", "pw9"))
    assert capsys.readouterr().out.splitlines()[0] == line


@pytest.mark.parametrize("kwargs,param", [
    ({"method": "GET", "url": 1}, "url"), ({"method": None, "url": "u"}, "method"),
    ({"method": "GET", "url": "u", "headers": None}, "headers"),
    ({"method": "GET", "url": "u", "body": []}, "body"),
])
def test_refused_arguments_send_nothing(web, caplog, capsys, kwargs, param):
    caplog.set_level(logging.DEBUG, LOG)
    with pytest.raises(TypeError, match=f"Argument '{param}'"):
        endpointer(**kwargs)
    assert caplog.records == [] and capsys.readouterr().out == ""


def test_connection_failure_record(caplog):
    caplog.set_level(logging.INFO, LOG)
    out = endpointer("GET", "http://127.0.0.1:9/x")
    assert out["error"].startswith("REST API call failed: ")
    assert not any("returned status" in m for m in caplog.messages)


@pytest.fixture
def tls_server(tmp_path):
    ctx, ca = make_test_ca(tmp_path)
    server = WebFake(tls=ctx)
    server.add("/api", '{"tls": true}', content_type="application/json")
    yield server
    server.stop()


def test_verification_stays_on_unless_the_user_allows_it(tls_server, caplog, monkeypatch):
    monkeypatch.delenv("REQUESTS_CA_BUNDLE", raising=False)
    monkeypatch.delenv("QM_WEB_ALLOW_INSECURE_TLS", raising=False)
    caplog.set_level(logging.INFO, LOG)
    url = tls_server.url("/api")
    assert "CERTIFICATE_VERIFY_FAILED" in endpointer("GET", url)["error"]
    out = endpointer("GET", url, False)
    assert "CERTIFICATE_VERIFY_FAILED" in out["error"]
    assert any("QM_WEB_ALLOW_INSECURE_TLS" in r.getMessage() for r in caplog.records
               if r.levelno == logging.WARNING)
    monkeypatch.setenv("QM_WEB_ALLOW_INSECURE_TLS", "true")
    assert endpointer("GET", url, False) == {"tls": True}
    assert "CERTIFICATE_VERIFY_FAILED" in endpointer("GET", url)["error"]


def test_trusted_ca_bundle_verifies(tmp_path, monkeypatch):
    ctx, ca = make_test_ca(tmp_path)
    server = WebFake(tls=ctx)
    try:
        server.add("/api", '{"tls": true}', content_type="application/json")
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", ca)
        assert endpointer("GET", server.url("/api")) == {"tls": True}
    finally:
        server.stop()


def test_self_test_through_launcher(web, tmp_path):
    import os
    import subprocess
    import sys

    web.add("/v2/list.json", '{"apis": 1}', content_type="application/json")
    env = dict(os.environ, QM_WEB_ALLOWED_NETWORKS="127.0.0.1/32")
    proc = subprocess.run([os.path.join(os.path.dirname(sys.executable), "quillmere"), "run",
                           "quillmere.agents.tools.endpointer", web.url("/v2/list.json")],
                          capture_output=True, text=True, env=env, timeout=120, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-3:] == ["REST API Tool result: {", '  "apis": 1', "}"]
