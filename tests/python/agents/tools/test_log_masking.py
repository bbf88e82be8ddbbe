"""Secrets stay out of every log line at DEBUG, the platform libraries' own loggers included
(urllib3, pyppeteer and websockets, openai and httpx): each tool that takes an address, and
each tool with a configured key, runs once with secrets in keys, headers and query strings."""
import logging
import sys

import pytest

pytestmark = pytest.mark.usefixtures("no_network")

SECRETS = {
    "serp": "serp-SECRET-0001", "query": "q-SECRET-0002", "token": "t-SECRET-0003",
    "bearer": "b-SECRET-0004", "param": "p-SECRET-0005", "header": "h-SECRET-0006",
    "openai": "sk-SECRET-0007", "userinfo": "u-SECRET-0008", "config": "c-SECRET-0009",
}


class Capture(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.setFormatter(logging.Formatter("%(name)s %(levelname)s %(message)s"))
        self.lines = []

    def emit(self, record):
        try:
            self.lines.append(self.format(record))
        except Exception:
            self.handleError(record)


@pytest.fixture
def debug_capture():
    root = logging.getLogger()
    handler, old = Capture(), root.level
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    yield handler
    root.removeHandler(handler)
    root.setLevel(old)


@pytest.fixture
def secret_env(web, monkeypatch, openai_fake):
    monkeypatch.setenv("QM_WEB_ALLOWED_NETWORKS", "127.0.0.1/32")
    monkeypatch.setenv("SERPAPI_BASE_URL", web.origin)
    monkeypatch.setenv("SERPAPI_API_KEY", SECRETS["serp"])
    monkeypatch.setenv("OPENAI_API_KEY", SECRETS["openai"])
    monkeypatch.setenv("OPENAI_BASE_URL", openai_fake.base_url)
    web.add("/search", json={"search_metadata": {"status": "Success"}, "organic_results": []})
    web.add("/p", "<html><head><title>T</title></head><body><h1>H</h1><p>x</p></body></html>")
    web.add("/api", json={"ok": 1})
    web.add("/fails", "no", status=500)
    return web


def page_url(web, path="/p"):
    return (f"http://user:{SECRETS['userinfo']}@127.0.0.1:{web.port}{path}"
            f"?q=1&api_key={SECRETS['query']}&access_token={SECRETS['token']}")


def run_every_tool(web, openai_fake, llm_factory):
    from quillmere.agents.tools.endpointer import endpointer
    from quillmere.agents.tools.leafpress import pdf_generator
    from quillmere.agents.tools.pagegleaner import scrape_webpage
    from quillmere.agents.tools.specsearch import search_query
    from quillmere.agents.tools.textharvest import ingest_document
    from quillmere.agents.tools.webcaller import make_http_request
    from quillmere.agents.tools.websearcher import google_search
    from quillmere.discovery import Discovery

    auth = {"Authorization": f"Bearer {SECRETS['bearer']}", "X-Api-Key": SECRETS["header"]}
    make_http_request(page_url(web), headers=auth)
    make_http_request(page_url(web, "/fails"), headers=auth)
    endpointer("GET", page_url(web, "/api"), headers=auth, params={"api_key": SECRETS["param"]})
    endpointer("POST", page_url(web, "/fails"), headers=auth, body={"password": SECRETS["param"]})
    scrape_webpage(page_url(web), headers=auth)
    scrape_webpage(page_url(web), headers=auth, timeout=30, render_js=True)
    ingest_document(page_url(web))
    out = pdf_generator(f"![img]({page_url(web, '/image.png')})")
    assert not out.startswith("Error")
    google_search("q", 3)
    Discovery().discover_apis("apis")
    openai_fake.queue_text("answer")
    search_query("question")
    llm_factory.get_llm_model().invoke("hello")


def test_no_secret_in_any_debug_line(secret_env, openai_fake, llm_factory, debug_capture, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", SECRETS["openai"])
    monkeypatch.setenv("OPENAI_BASE_URL", openai_fake.base_url)
    run_every_tool(secret_env, openai_fake, llm_factory)
    lines = debug_capture.lines
    text = "\n".join(lines)
    # The libraries did log the requests (so the check below means something) ...
    for name in ("urllib3.connectionpool", "pyppeteer.connection", "websockets.client", "openai._base_client",
                 "httpx2"):
        assert any(line.startswith(name) for line in lines), name
    assert "api_key=***" in text
    # ... and no secret reached any line.
    leaked = {k: [line for line in lines if v in line][:2] for k, v in SECRETS.items() if v in text}
    assert leaked == {}


def test_configured_secrets_traceback_and_unformattable_lines(debug_capture, config_file, monkeypatch, capsys):
    from quillmere.agents.tools import webcaller  # noqa: F401 (installs the masking)

    # Configured secrets are hidden wherever they stand, even where no name marks them.
    config_file(f'[SERVICE]\nSECRET_PATH = "{SECRETS["config"]}"\n')
    monkeypatch.setenv("MY_SERVICE_TOKEN", SECRETS["serp"])
    monkeypatch.setenv("TOKENIZERS_PARALLELISM", "false")  # too short to count as a secret
    log = logging.getLogger("urllib3.connectionpool")
    log.debug('"GET /%s/%s HTTP/1.1" 200 %s', SECRETS["config"], SECRETS["serp"], "false")
    try:
        raise ValueError(f"GET /x?token={SECRETS['token']}")
    except ValueError:
        log.debug("failed %s", {"api_key": SECRETS["param"]}, exc_info=True)
    # A line whose arguments do not fit its format: the handler reports it, masked (pytest's
    # own handler would raise, so this one goes to the capture alone).
    lone = logging.getLogger("urllib3.connectionpool.lone")
    lone.propagate = False
    lone.addHandler(debug_capture)
    try:
        lone.debug("bad format %d %d", f"password={SECRETS['query']}")
    finally:
        lone.removeHandler(debug_capture)
        lone.propagate = True
    logging.getLogger("myapp").debug("token=visible-in-host-lines")
    text = "\n".join(debug_capture.lines) + capsys.readouterr().err
    for key in ("config", "serp", "token", "param", "query"):
        assert SECRETS[key] not in text, key
    assert '"GET /***/*** HTTP/1.1" 200 false' in text
    assert "token=***" in text and "'api_key': '***'" in text
    assert "token=visible-in-host-lines" in text  # other loggers are the host's business


def test_configured_secret_in_an_address_path(secret_env, debug_capture, config_file, monkeypatch, capsys):
    """A bot token that sits in the path of an address: hidden in the HTTP and REST tools' own lines,
    in the REST tool's printed entry line and in urllib3's line for the same request."""
    from quillmere.agents.tools.endpointer import endpointer
    from quillmere.agents.tools.webcaller import make_http_request

    bot = "123456:AA-bot-SECRET-0010"
    config_file(f'[TELEGRAM]\nBOT_TOKEN = "{bot}"\n')
    url = f"{secret_env.origin}/bot{bot}/sendMessage"
    secret_env.add(f"/bot{bot}/sendMessage", json={"ok": True})
    assert make_http_request(url)["status_code"] == 200
    assert endpointer("GET", url) == {"ok": True}
    make_http_request(f"http://127.0.0.1:1/bot{bot}/x", timeout=1)  # the failure line too
    endpointer("GET", f"http://127.0.0.1:1/bot{bot}/x")
    out = capsys.readouterr().out
    lines = debug_capture.lines
    ours = [line for line in lines if line.startswith(("quillmere.agents.tools.webcaller",
                                                        "quillmere.agents.tools.endpointer"))]
    assert len(ours) >= 6 and any(line.startswith("urllib3.connectionpool") for line in lines)
    assert "/bot***/sendMessage" in "\n".join(ours) and "/bot***/sendMessage" in out
    assert bot not in "\n".join(lines) and bot not in out
