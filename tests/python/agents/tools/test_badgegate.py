"""Microsoft Graph: device-code sign-in against a TLS identity fake, per-caller binding, and the
request tool against a Graph fake."""
import json
import logging
import os
import subprocess
import sys
import textwrap
import threading
from types import SimpleNamespace

import msal
import pytest
from langchain_core.tools import Tool

from fakes.identity_fake import IdentityFake
from fakes.web_fake import WebFake, make_test_ca
from quillmere.utils import config as config_mod

pytestmark = pytest.mark.usefixtures("no_network")
LOG = "quillmere.agents.tools.badgegate"


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    d = tmp_path_factory.mktemp("ms")
    ctx, ca = make_test_ca(d)
    idp = IdentityFake(ctx)
    graph = WebFake()
    path = d / "config.toml"
    path.write_text(f'[MS]\nCLIENT_ID = "cid"\nTENANT_ID = "tenant1"\nAUTHORITY_HOST = "{idp.origin}/"\n'
                    f'GRAPH_BASE_URL = "{graph.origin}/v1.0/"\n')
    # The module is loaded under the process's own configuration (so no tool object appears in
    # this process for later registry scans); the tests hand it theirs.
    from quillmere.agents.tools import badgegate

    old = os.environ.get("QM_CONFIG")
    os.environ["QM_CONFIG"] = str(path)
    config_mod._reload()
    cfg = config_mod.Config()
    if old is None:
        os.environ.pop("QM_CONFIG", None)
    else:
        os.environ["QM_CONFIG"] = old
    config_mod._reload()
    yield SimpleNamespace(idp=idp, graph=graph, ca=ca, bg=badgegate, cfg=cfg, path=path)
    idp.stop()
    graph.stop()


@pytest.fixture
def ms(env, monkeypatch):
    bg = env.bg
    for name, value in (("CONFIG", env.cfg), ("CLIENT_ID", "cid"), ("TENANT_ID", "tenant1"),
                        ("config_missing", False), ("_app", None), ("_cache", msal.SerializableTokenCache()),
                        ("_bindings", {})):
        monkeypatch.setattr(bg, name, value)
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", env.ca)
    env.idp.reset()
    env.graph.requests.clear()

    def messages(req):
        return 200, {"Content-Type": "application/json"}, json.dumps({"value": [], "seen": req.header("authorization")})

    env.graph.handle("/v1.0/me/messages", messages)
    env.tool = getattr(bg, "badgegate", None) or Tool(
        name="badgegate", func=bg.make_entra_request,
        description="Calls Microsoft Graph under /me using delegated device-code authentication")
    return env


def run_as(ms, user=None, org=None, raw="me/messages"):
    conf = {}
    if user:
        conf["user_id"] = user
    if org:
        conf["org_id"] = org
    return ms.tool.invoke(raw, config={"configurable": conf})


def test_first_sign_in_then_silent_reuse(ms, capsys, caplog):
    caplog.set_level(logging.DEBUG, LOG)
    ms.idp.sign_in("alice")
    first = run_as(ms, "u1", "o1")
    assert first == {"value": [], "seen": "Bearer at-alice-1"}
    printed = capsys.readouterr().out.splitlines()
    assert printed == ["To sign in, open https://example.com/devicelogin and enter the code UC-1."]
    assert "Starting device code flow for scopes: ['Mail.Read', 'Calendars.Read']" in caplog.messages
    assert "Acquired new token for alice@example.com" in caplog.messages
    caplog.clear()
    assert run_as(ms, "u1", "o1")["seen"] == "Bearer at-alice-1"
    assert capsys.readouterr().out == "" and ms.idp.prompts == 1
    assert "Attempting silent token acquisition for alice@example.com" in caplog.messages
    assert "Reused token for alice@example.com" in caplog.messages
    assert "Headers: {'Authorization': '***', 'Content-Type': 'application/json'}" in caplog.messages
    # (the Graph fake echoes the header it saw, so its answer line is left out here)
    assert not any("at-alice" in r.getMessage() for r in caplog.records
                   if not r.getMessage().startswith("Response JSON: "))
    assert not ms.bg._lock.locked()


def test_two_identities_keep_their_own_tokens(ms, capsys):
    ms.idp.sign_in("alice")
    ms.idp.sign_in("bob")
    assert run_as(ms, "u1", "o1")["seen"] == "Bearer at-alice-1"
    assert run_as(ms, "u2", "o1")["seen"] == "Bearer at-bob-2"
    assert run_as(ms, "u1", "o1")["seen"] == "Bearer at-alice-1"
    assert run_as(ms, "u2", "o1")["seen"] == "Bearer at-bob-2"
    assert ms.idp.prompts == 2
    # Calls without a user share one binding of their own.
    ms.idp.sign_in("carol")
    assert run_as(ms)["seen"] == "Bearer at-carol-3"
    assert run_as(ms, org="o9")["seen"] == "Bearer at-carol-3"
    assert ms.idp.prompts == 3


def test_one_prompt_for_two_threads_of_one_identity(ms, capsys):
    ms.idp.sign_in("alice")
    ms.idp.sign_in("mallory")
    out = {}
    threads = [threading.Thread(target=lambda i=i: out.setdefault(i, run_as(ms, "u1", "o1"))) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert out[0]["seen"] == out[1]["seen"] == "Bearer at-alice-1"
    assert ms.idp.prompts == 1


@pytest.mark.parametrize("setup,expected", [
    (lambda idp: idp.fail_flow({"error": "invalid_client", "error_description": "no such app"}),
     "Token acquisition error: Device flow error: "),
    (lambda idp: (idp.sign_in("alice"), idp.fail_token({"error": "expired_token", "error_description": "code expired"})),
     "Token acquisition error: Device flow token error: code expired"),
])
def test_sign_in_failures(ms, caplog, capsys, setup, expected):
    setup(ms.idp)
    caplog.set_level(logging.ERROR, LOG)
    out = run_as(ms, "u1")
    assert list(out) == ["error"] and out["error"].startswith(expected)
    assert len(caplog.records) == 1 and ms.graph.requests == []
    assert not ms.bg._lock.locked()
    # The next call can sign in (on a new application: msal replays a failed request's answer
    # for a while to the same one).
    ms.bg._app = None
    ms.idp.sign_in("alice")
    assert run_as(ms, "u1")["seen"].startswith("Bearer at-alice")


# --------------------------------------------------------------------------- the request tool


@pytest.fixture
def graph(ms, monkeypatch):
    calls = []

    def token(*, identity=None):
        calls.append(identity)
        return "tok-123"

    monkeypatch.setattr(ms.bg, "get_delegated_token", token)
    ms.token_calls = calls
    return ms


def sent(ms):
    (req,) = ms.graph.requests
    return req


@pytest.mark.parametrize("raw,path,prefixed", [
    ("me/messages", "/v1.0/me/messages", False),
    ("  /me/events  ", "/v1.0/me/events", False),
    ("messages", "/v1.0/me/messages", True),
    ("me", "/v1.0/me/me", True),
    ("Me/x", "/v1.0/me/Me/x", True),
    ("users/abc/messages", "/v1.0/me/users/abc/messages", True),
    ("https://graph.example/v1.0/me/events", "/v1.0/me/events", False),
    ("", "/v1.0/me/", True),
])
def test_paths(graph, caplog, raw, path, prefixed):
    graph.graph.add(path, json={"ok": 1})
    caplog.set_level(logging.DEBUG, LOG)
    assert graph.bg.make_entra_request(raw) == {"ok": 1}
    req = sent(graph)
    assert req.path == path and req.method == "GET" and req.body == b"" and req.query == {}
    assert req.header("authorization") == "Bearer tok-123" and req.header("content-type") == "application/json"
    assert any(m.startswith("Prefixed path with 'me/': ") for m in caplog.messages) == prefixed


@pytest.mark.parametrize("raw", ["me/../users/victim/messages", "me/%2e%2e/users/x", "me/./x", "../x?y=1"])
def test_dot_segments_are_refused_unsent(graph, raw):
    out = graph.bg.make_entra_request(raw)
    assert list(out) == ["error"] and out["error"].startswith("Invalid Graph path: ")
    assert graph.graph.requests == []


def test_methods_bodies_and_identity(graph):
    graph.graph.add("/v1.0/me/events/1", json={"patched": True})
    raw = json.dumps({"method": "patch", "path": "me/events/1", "body": {"subject": "s"},
                      "query_params": {"$select": "id"}})
    out = graph.tool.invoke(raw, config={"configurable": {"user_id": "u7", "org_id": "o7"}})
    assert out == {"patched": True}
    req = sent(graph)
    assert (req.method, req.json, req.query) == ("PATCH", {"subject": "s"}, {"$select": "id"})
    assert graph.token_calls == [("o7", "u7")]
    graph.graph.requests.clear()
    assert graph.bg.make_entra_request({"method": "delete", "path": "me/events/1"}) == {"patched": True}
    assert sent(graph).method == "DELETE"
    assert graph.bg.make_entra_request(graph.bg.EntraInput(method="GET", path="me/events/1",
                                                           body={"x": 1})) == {"patched": True}
    assert graph.token_calls[-1] == ("", "")


@pytest.mark.parametrize("raw,start", [
    ({"path": "me"}, "Invalid input for EntraInput: "),
    ('{"path": "me"', "Invalid input for EntraInput: "),
    (None, "Invalid input for EntraInput: "),
    ({"method": " GET", "path": "me"}, "Unsupported HTTP method:  GET"),
    ({"method": "head", "path": "me"}, "Unsupported HTTP method: HEAD"),
])
def test_refused_inputs(graph, raw, start):
    out = graph.bg.make_entra_request(raw)
    assert list(out) == ["error"] and out["error"].startswith(start)
    assert graph.graph.requests == [] and graph.token_calls == []


@pytest.mark.parametrize("status,body,expected", [
    (204, "", {"message": "Success \u2212 no content"}),
    (200, "null", None),
    (200, "[1]", {"error": "Expected dict, got list"}),
])
def test_answers(graph, status, body, expected):
    graph.graph.add("/v1.0/me/x", body, status=status, content_type="application/json")
    assert graph.bg.make_entra_request("me/x") == expected


def test_error_status_and_undecodable(graph, caplog):
    caplog.set_level(logging.INFO, LOG)
    graph.graph.add("/v1.0/me/x", '{"error": {"code": "NotFound"}}', status=404, content_type="application/json")
    out = graph.bg.make_entra_request("me/x")
    assert list(out) == ["error", "status", "body"] and out["status"] == 404
    assert out["body"] == '{"error": {"code": "NotFound"}}' and "404" in out["error"]
    assert "HTTP GET \u2192 status 404" in caplog.messages
    assert caplog.messages[-1].startswith("Graph API error: ") and "NotFound" in caplog.messages[-1]
    caplog.clear()
    graph.graph.add("/v1.0/me/x", "", status=202)
    out = graph.bg.make_entra_request("me/x")
    assert "Expecting value" in out["error"] and caplog.records[-1].getMessage() == "Unexpected error"


# --------------------------------------------------------------------------- load time

LOAD = textwrap.dedent("""
    import logging, sys
    logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(levelname)s %(message)s")
    from quillmere.agents.tools import badgegate as bg
    print("tool", hasattr(bg, "badgegate"))
    try:
        bg.get_delegated_token()
    except RuntimeError as e:
        print("raised", e, bg._app is None, bg._lock.locked())
    print("result", bg.make_entra_request("me/messages"))
""")


@pytest.mark.parametrize("section", ['', '[MS]\nTENANT_ID = "t"\n', '[MS]\nCLIENT_ID = "c"\nTENANT_ID = ""\n'])
def test_incomplete_configuration_in_a_fresh_process(tmp_path, section):
    path = tmp_path / "config.toml"
    path.write_text(section)
    proc = subprocess.run([sys.executable, "-c", LOAD], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, QM_CONFIG=str(path)), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "INFO MS.CLIENT_ID and MS.TENANT_ID not set in configuration; badgegate disabled.",
        "tool False",
        "raised MS.CLIENT_ID and MS.TENANT_ID must be set in your configuration. True False",
        "INFO make_entra_request invoked",
        "INFO Prepared URL: GET https://graph.microsoft.com/v1.0/me/messages",
        "result {'error': 'Token acquisition error: MS.CLIENT_ID and MS.TENANT_ID must be set in your "
        "configuration.'}",
    ]


def test_configured_process_offers_the_tool(env, tmp_path):
    proc = subprocess.run([sys.executable, "-c", "from quillmere.agents.tools import badgegate as bg; "
                           "print(type(bg.badgegate).__name__, bg.badgegate.name, bg.config_missing)"],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, QM_CONFIG=str(env.path)), cwd=tmp_path)
    assert proc.stdout.strip() == "Tool badgegate False", proc.stderr
