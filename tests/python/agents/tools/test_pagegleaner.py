"""The page scraping tool: extraction, headers, failure forms, and rendering in real Chromium."""
import asyncio
import logging
import os
import signal
import sys
import threading
import time

import pytest
from langchain_core.tools import StructuredTool

from fakes import waiting

from quillmere.agents.tools import pagegleaner
from quillmere.agents.tools.pagegleaner import scrape_webpage

pytestmark = pytest.mark.usefixtures("no_network", "allow_loopback")
LOG = "quillmere.agents.tools.pagegleaner"
UA = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/115.0.0.0 Safari/537.36")

PAGE = """<html><head><title>  The Title </title>
<meta name="description" content=" About it "><meta name="Keywords" content="no">
</head><body>
<meta name="keywords" content="outside head">
<h2>Second</h2><h1>First</h1><h2>  </h2>
<p>Hello <b>world</b></p><p>   </p><p>Two</p>
<a href="/rel">Rel</a><a href="#frag"></a><a>no href</a><a href="/rel">Rel</a>
<img src="a.png" alt="A"><img src="b.png"><img alt="no src">
<ul><li>A<ul><li>B</li></ul></li></ul><ol></ol>
<table><tr><td>outer<table><tr><td>i1</td><td>i2</td></tr></table></td></tr></table>
<table><tr><th>H</th><td></td></tr><tr></tr></table><table></table>
</body></html>"""


def test_surface():
    tool = pagegleaner.pagegleaner
    assert type(tool) is StructuredTool and tool.name == "webpage_scraper"
    assert tool.description.startswith("Scrape a webpage and return its structured content")
    assert scrape_webpage.__doc__.split("\n")[1] == ("    Fetches a webpage and returns a structured JSON of its key "
                                                     "components")
    assert len(scrape_webpage.__doc__.split("\n")) == 14
    schema = pagegleaner.WebPageScraperInput
    assert schema.__doc__ == "\n    Input schema for the scrape_webpage tool.\n    "
    assert list(schema.model_fields) == ["url", "headers", "timeout", "render_js"]


def test_extraction(web, caplog):
    web.add("/p", PAGE)
    caplog.set_level(logging.DEBUG, LOG)
    out = pagegleaner.pagegleaner.invoke({"url": web.url("/p")})
    assert out == {
        "url": web.url("/p"), "title": "The Title", "meta_description": "About it", "meta_keywords": None,
        "headings": [{"level": "h2", "text": "Second"}, {"level": "h1", "text": "First"}],
        "paragraphs": ["Helloworld", "Two"],
        "links": [{"href": "/rel", "text": "Rel"}, {"href": "#frag", "text": ""}, {"href": "/rel", "text": "Rel"}],
        "images": [{"src": "a.png", "alt": "A"}, {"src": "b.png", "alt": None}],
        "lists": [{"type": "ul", "items": ["AB", "B"]}, {"type": "ul", "items": ["B"]}, {"type": "ol", "items": []}],
        "tables": [[["outeri1i2", "i1", "i2"], ["i1", "i2"]], [["i1", "i2"]], [["H", ""]]],
    }
    msgs = caplog.messages
    assert msgs[0] == f"Scraping webpage: {web.url('/p')} (render_js=False)"
    assert "Extracted title: The Title" in msgs
    assert "Extracted meta_description: About it, meta_keywords: None" in msgs
    assert msgs[-1] == f"Completed scraping and structuring content for {web.url('/p')}"
    assert web.requests[0].header("user-agent") == UA


def test_headers_and_timeout(web):
    web.add("/p", "<p>x</p>")
    scrape_webpage(web.url("/p"), {"Accept": "text/html"}, 2.9)
    scrape_webpage(web.url("/p"), {})
    assert web.requests[0].header("accept") == "text/html"
    assert web.requests[0].header("user-agent") != UA
    assert web.requests[1].header("user-agent") == UA


@pytest.mark.parametrize("page,title,empty_when_rendered", [
    ("<html><body></body></html>", None, True),
    ("<html><head><title>   </title></head></html>", "", True),
    ("<html><body><h3>h</h3></body></html>", None, False),
])
def test_empty_pages(web, monkeypatch, caplog, page, title, empty_when_rendered):
    web.add("/p", page)
    out = scrape_webpage(web.url("/p"))
    assert out["title"] == title and out["links"] == []
    # The renderer missing: one error line, the plain fetch, then the empty check on the argument.
    monkeypatch.setitem(sys.modules, "requests_html", None)
    caplog.set_level(logging.INFO, LOG)
    out = scrape_webpage(web.url("/p"), render_js=True)
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and errors[0].getMessage().startswith("JS rendering failed for ")
    if empty_when_rendered:
        assert out == {"error": "Empty content after JS rendering"}
        assert any(r.levelno == logging.WARNING for r in caplog.records)
    else:
        assert out["headings"] == [{"level": "h3", "text": "h"}]


def test_error_status_and_bad_address(web, caplog):
    web.add("/gone", "<h1>Gone</h1>", status=404)
    caplog.set_level(logging.INFO, LOG)
    out = scrape_webpage(web.url("/gone"))
    assert list(out) == ["error"] and out["error"].startswith("404 Client Error")
    assert caplog.records[-1].getMessage().startswith(f"Failed to fetch {web.url('/gone')}: 404")
    assert caplog.records[-1].exc_info
    assert "No scheme supplied" in scrape_webpage("example.com/x")["error"]


@pytest.mark.parametrize("kwargs,param", [
    ({"url": 1}, "url"), ({"url": "u", "headers": []}, "headers"), ({"url": "u", "timeout": "5"}, "timeout"),
    ({"url": 1, "headers": [], "timeout": "5"}, "timeout"), ({"url": 1, "headers": []}, "url"),
])
def test_refused_arguments(caplog, kwargs, param):
    caplog.set_level(logging.DEBUG, LOG)
    with pytest.raises(TypeError, match=f"Argument '{param}'"):
        scrape_webpage(**kwargs)
    assert caplog.records == []


# --------------------------------------------------------------------------- real Chromium

RENDERED = """<html><head><title>Render</title></head><body>
<div id="root"></div>
<script>document.getElementById('root').innerHTML = '<h1>Built inline</h1>';</script>
<script src="/app.js"></script>
<img src="{other}/pixel.png">
<script src="/hop.js"></script>
</body></html>"""
APP_JS = ("var p = document.createElement('p'); p.textContent = 'From same-origin script';"
          "document.body.appendChild(p);")
EVIL_JS = "var p = document.createElement('p'); p.textContent = 'evil'; document.body.appendChild(p);"


def chromium_children():
    pid, found = os.getpid(), []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if int(fields[1]) == pid and "chrom" in comm.lower() and fields[0] != "Z":
            found.append(entry)
    return found


@pytest.fixture
def rendered_site(web, web2):
    web.add("/page", RENDERED.format(other=web2.origin))
    web.add("/app.js", APP_JS, content_type="application/javascript")
    web.redirect("/hop.js", web2.url("/evil.js"))
    web2.add("/evil.js", EVIL_JS, content_type="application/javascript")
    web2.add("/pixel.png", b"", content_type="image/png")
    return web, web2


def check_rendered(out, web2):
    assert out["title"] == "Render"
    assert out["headings"] == [{"level": "h1", "text": "Built inline"}]
    assert out["paragraphs"] == ["From same-origin script"]
    assert web2.requests == []  # the subresource and the redirect hop were blocked


def test_render_in_worker_thread_blocks_local_subresources(rendered_site):
    web, web2 = rendered_site
    before = signal.getsignal(signal.SIGINT)
    box = {}
    t = threading.Thread(target=lambda: box.setdefault("out", scrape_webpage(web.url("/page"), None, 30, True)))
    t.start()
    t.join(120)
    check_rendered(box["out"], web2)
    assert signal.getsignal(signal.SIGINT) is before
    deadline = time.monotonic() + 30 * waiting.SCALE
    while chromium_children() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert chromium_children() == []


def test_render_after_asyncio_run(rendered_site):
    web, web2 = rendered_site

    async def nothing():
        return 1

    asyncio.run(nothing())
    check_rendered(scrape_webpage(web.url("/page"), timeout=30, render_js=True), web2)
    assert "/page" in web.paths() and "/app.js" in web.paths()


# Each way a page can make the browser send a request outside the page's own target. Every
# case asks for BAD (a refused loopback server) first and then OK (another site, allowed);
# the page's load waits until OK was reached, so the request kind demonstrably ran.
WORKER_JS = ("fetch('{bad}/x', {{mode: 'no-cors'}}).catch(() => 0);"
             "fetch('{ok}/ok', {{mode: 'no-cors'}}).catch(() => 0);")
KINDS = {
    "fetch": "<script>" + WORKER_JS + "</script>",
    "image": '<img src="{bad}/x"><img src="{ok}/ok">',
    "iframe": '<iframe src="{bad}/x"></iframe><iframe src="{ok}/ok"></iframe>',
    "window.open": "<script>window.open('{bad}/x'); window.open('{ok}/ok');</script>",
    "worker": "<script>new Worker('/w.js');</script>",
    "shared worker": "<script>new SharedWorker('/w.js');</script>",
    "service worker": "<script>navigator.serviceWorker.register('/w.js');</script>",
    "cross-site frame's own fetch": '<iframe src="{ok}/frame"></iframe>',
    "websocket": "<script>new WebSocket('{bad_ws}/x'); new WebSocket('{ok_ws}/ok');</script>",
}


@pytest.fixture
def other_site(monkeypatch):
    from fakes.web_fake import WebFake
    fake = WebFake("127.0.0.3")
    monkeypatch.setenv("QM_WEB_ALLOWED_NETWORKS", "127.0.0.1/32,127.0.0.3/32")
    yield fake
    fake.stop()


@pytest.mark.parametrize("kind", list(KINDS))
def test_every_request_of_the_browser_passes_the_rule(web, web2, other_site, kind):
    ok, bad = other_site.origin, web2.origin
    names = {"ok": ok, "bad": bad, "ok_ws": ok.replace("http", "ws"), "bad_ws": bad.replace("http", "ws")}
    for fake in (web2, other_site):
        fake.add("/x", "<p>reached</p>")
        fake.add("/ok", "<p>ok</p>")
    other_site.add("/frame", "<script>" + WORKER_JS.format(**names) + "</script>")
    web.add("/w.js", WORKER_JS.format(**names), content_type="application/javascript")

    def gate(req):
        deadline = time.monotonic() + 20 * waiting.SCALE
        while "/ok" not in other_site.paths() and time.monotonic() < deadline:
            time.sleep(0.05)
        return 200, {"Content-Type": "text/html"}, "<p>gate</p>"
    web.handle("/gate", gate)
    web.add("/page", "<html><head><title>Kinds</title></head><body><h1>Rendered</h1>"
            + KINDS[kind].format(**names) + '<iframe src="/gate"></iframe></body></html>')

    out = scrape_webpage(web.url("/page"), timeout=60, render_js=True)
    assert out["title"] == "Kinds" and out["headings"] == [{"level": "h1", "text": "Rendered"}]
    assert "/ok" in other_site.paths()  # the kind of request did run
    assert web2.requests == []
    assert [t for t in threading.enumerate() if t.name.startswith("quillmere-guard-")] == []


def test_the_browser_control_port_is_refused(web, caplog):
    # With loopback allowed, a page that learns the browser's DevTools port still cannot reach it.
    caplog.set_level(logging.DEBUG, LOG)

    def devtools_port(req):
        for pid in chromium_children():
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                for arg in f.read().split(b"\0"):
                    if arg.startswith(b"--remote-debugging-port="):
                        return 200, {"Content-Type": "text/plain"}, arg.split(b"=")[1]
        return 404, {}, b""

    def refused_seen():
        return [r for r in caplog.records if "a control port" in r.getMessage()]

    def gate(req):
        deadline = time.monotonic() + 20 * waiting.SCALE
        while not refused_seen() and time.monotonic() < deadline:
            time.sleep(0.05)
        return 200, {"Content-Type": "text/html"}, "<p>gate</p>"
    web.handle("/port", devtools_port)
    web.handle("/gate", gate)
    web.add("/page", "<html><head><title>C</title></head><body><h1>x</h1><script>"
            "fetch('/port').then(r => r.text()).then(p => fetch('http://127.0.0.1:' + p + '/json/version',"
            " {mode: 'no-cors'})).catch(() => 0);</script><iframe src='/gate'></iframe></body></html>")
    out = scrape_webpage(web.url("/page"), timeout=60, render_js=True)
    assert out["title"] == "C" and "/port" in web.paths()
    assert refused_seen()


def test_webrtc_sends_no_udp_outside_the_proxy(web):
    """A page asks a STUN server on a refused address (a UDP listener on 127.0.0.2) for its
    candidates: ICE gathering runs to its end, and the listener receives nothing."""
    import socket
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.2", 0))
    listener.setblocking(False)
    port = listener.getsockname()[1]
    gathered = threading.Event()

    def received():
        try:
            return listener.recv(2048, socket.MSG_PEEK)
        except BlockingIOError:
            return b""

    def done(req):
        gathered.set()
        return 200, {"Content-Type": "text/plain"}, "ok"

    def gate(req):
        deadline = time.monotonic() + 20 * waiting.SCALE
        while not gathered.is_set() and not received() and time.monotonic() < deadline:
            time.sleep(0.05)
        return 200, {"Content-Type": "text/html"}, "<p>gate</p>"
    web.handle("/done", done)
    web.handle("/gate", gate)
    web.add("/page", "<html><head><title>RTC</title></head><body><h1>Rendered</h1><script>"
            f"const pc = new RTCPeerConnection({{iceServers: [{{urls: 'stun:127.0.0.2:{port}'}}]}});"
            "pc.createDataChannel('d');"
            "pc.onicegatheringstatechange = () => {"
            "  if (pc.iceGatheringState === 'complete') fetch('/done'); };"
            "pc.createOffer().then(o => pc.setLocalDescription(o));"
            '</script><iframe src="/gate"></iframe></body></html>')
    try:
        out = scrape_webpage(web.url("/page"), timeout=60, render_js=True)
        assert out["title"] == "RTC"
        assert received() == b""
        assert gathered.is_set()  # the gathering ran to its end
    finally:
        listener.close()
