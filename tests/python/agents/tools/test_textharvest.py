"""The document reader: cleaning, file-like sources, files, PDFs, web addresses, the tool."""
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pymupdf
import pytest
import requests
from langchain_core.tools import Tool

from quillmere.agents.tools import textharvest
from quillmere.agents.tools.textharvest import clean_text, ingest_document


@pytest.mark.parametrize(
    "raw, clean",
    [
        # Characters outside ASCII go outright, before any decomposition: accented letters
        # vanish instead of turning into their base letters, and a no-break space or a wide
        # space vanishes too, so the words around it run together.
        ("caf\u00e9 au lait", "caf au lait"),
        ("Caf\u00e9 d\u00e9j\u00e0 vu\u00a0ok", "Caf dj vuok"),
        ("cafe\u0301", "cafe"),  # an already decomposed accent leaves its base letter
        ("\ufb01ne \u2460 \u00bd", "ne"),  # compatibility forms are not decomposed
        ("a\u2003b\u3000c", "abc"),
        ("  tabs\tand\nnew\r\nlines   and  spaces \n", "tabs and new lines and spaces"),
        ("\u4e2d\u6587 text \U0001f600", "text"),  # nothing ASCII to keep
        (r"b'\xff\xfeok\n\tend'", r"b'ok\n\tend'"),  # only \xNN escapes go
        (r"\xZZ \x4", r"\xZZ \x4"),
        ("\\x4\u00e9F", ""),  # removing the non-ASCII letter first completes an escape
        ("", ""),
        ("\ud800lone surrogate", "lone surrogate"),
    ],
)
def test_clean_text(raw, clean):
    out = clean_text(raw)
    assert out == clean
    assert out.isascii() and "\n" not in out


@pytest.mark.parametrize("bad", [None, b"bytes", 3, type("S", (str,), {})("sub")])
def test_clean_text_takes_exactly_str(bad):
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type"):
        clean_text(bad)


def make_pdf(path, pages):
    doc = pymupdf.open()
    for text in pages:
        page = doc.new_page()
        if text:
            page.insert_text((72, 72), text)
    doc.save(str(path))
    doc.close()
    return path


class Upload:
    def __init__(self, content, **attrs):
        self._content = content
        self.reads = 0
        self.__dict__.update(attrs)

    def read(self):
        self.reads += 1
        return self._content


@pytest.fixture
def pdf_bytes(tmp_path):
    return make_pdf(tmp_path / "src.pdf", ["First page", "", "Third page"]).read_bytes()


@pytest.mark.parametrize(
    "upload, expected",
    [
        (Upload("Plain \tstr content\n"), "Plain str content"),
        (Upload("caf\u00e9\nline".encode(), filename="notes.txt"), "caf line"),
        (Upload(b"\xff\xfeab\ncd\x00", filename=None), r"b'ab\ncd'"),
        (Upload(b"", filename=""), ""),
        (Upload(b"%PDF not really", filename="x.pdf.txt"), "%PDF not really"),
    ],
)
def test_file_like_text(upload, expected):
    assert ingest_document(upload) == expected
    assert upload.reads == 1


def test_file_like_invalid_utf8_keeps_letter_escapes():
    out = ingest_document(Upload(b"\xffline\n\ttab\x01"))
    assert out == r"b'line\n\ttab'"


@pytest.mark.parametrize("filename", ["report.pdf", "REPORT.PDF", "Report.Pdf"])
def test_file_like_pdf_by_filename(pdf_bytes, filename):
    assert ingest_document(Upload(pdf_bytes, filename=filename)) == "First page Third page"


def test_file_like_without_pdf_name_is_text(pdf_bytes):
    out = ingest_document(Upload(pdf_bytes))
    assert out.startswith("%PDF-")  # decoded or printed, never parsed


def test_file_like_pdf_errors_propagate():
    with pytest.raises(TypeError):
        ingest_document(Upload("text, not bytes", filename="a.pdf"))
    with pytest.raises(Exception):
        ingest_document(Upload(b"not a pdf", filename="a.pdf"))


@pytest.mark.parametrize("name", ["doc.pdf", "DOC.PDF"])
def test_pdf_file_by_path(tmp_path, name):
    path = make_pdf(tmp_path / name, ["Hello\tPDF", "", "Last"])
    assert ingest_document(str(path)) == "Hello PDF Last"


def test_pdf_without_text_is_empty(tmp_path):
    assert ingest_document(str(make_pdf(tmp_path / "blank.pdf", ["", ""]))) == ""


def test_text_files(tmp_path, monkeypatch):
    (tmp_path / "a.txt").write_text("r\u00e9sum\u00e9\n\n  two  words\t", encoding="utf-8")
    (tmp_path / "empty.txt").write_text("")
    assert ingest_document(str(tmp_path / "a.txt")) == "rsum two words"
    assert ingest_document(source=str(tmp_path / "empty.txt")) == ""
    # A relative path that merely begins with "http" is a file.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "httpnotes.txt").write_text("local notes")
    assert ingest_document("httpnotes.txt") == "local notes"


def test_text_file_errors_propagate(tmp_path):
    (tmp_path / "bad.txt").write_bytes(b"ok \xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        ingest_document(str(tmp_path / "bad.txt"))
    with pytest.raises(FileNotFoundError):
        ingest_document(str(tmp_path / "missing.txt"))
    with pytest.raises(FileNotFoundError):
        ingest_document(str(tmp_path / "missing.pdf"))
    with pytest.raises(IsADirectoryError):
        ingest_document(str(tmp_path))


@pytest.mark.parametrize("bad", [None, 12, b"bytes", ["a.txt"]])
def test_other_values_are_refused(bad):
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type"):
        ingest_document(bad)


# --------------------------------------------------------------------------- web

PAGES = {
    "/page": (200, "text/html; charset=utf-8", "<p>Hello\u00a0w\u00f6rld</p>\n\t bye".encode()),
    "/paper.pdf": (200, "text/plain; charset=utf-8", b"not parsed as pdf"),
    "/empty": (200, "text/plain", b""),
}


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.seen.append((self.path, dict(self.headers)))
        status, ctype, body = PAGES.get(self.path, (404, "text/plain", b"no such page"))
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def web(allow_loopback):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.seen = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def base(server):
    return f"http://127.0.0.1:{server.server_address[1]}"


@pytest.mark.parametrize(
    "path, expected",
    [("/page", "<p>Hellowrld</p> bye"), ("/paper.pdf", "not parsed as pdf"), ("/empty", "")],
)
def test_web_pages(web, path, expected):
    assert ingest_document(base(web) + path) == expected
    assert [p for p, _ in web.seen] == [path]


def test_web_address_in_any_letter_case(web):
    address = base(web).replace("http://", "HTTP://") + "/page"
    assert ingest_document(address) == "<p>Hellowrld</p> bye"


def test_web_error_status_raises(web):
    with pytest.raises(requests.HTTPError, match="404"):
        ingest_document(base(web) + "/missing")


def test_web_request_has_a_time_limit(monkeypatch, allow_loopback):
    # A server that accepts connections and never answers.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    real_request, seen = requests.Session.request, []

    def request(self, method, url, **kwargs):
        seen.append(kwargs)
        return real_request(self, method, url, **dict(kwargs, timeout=0.3))

    monkeypatch.setattr(requests.Session, "request", request)
    try:
        with pytest.raises(requests.Timeout):
            ingest_document(f"http://127.0.0.1:{silent.getsockname()[1]}/slow")
    finally:
        silent.close()
    assert seen == [{"timeout": 30.0}]


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost", "[::ffff:127.0.0.1]", "0.0.0.0", "169.254.169.254"])
def test_non_public_addresses_are_refused_by_default(web, monkeypatch, host):
    monkeypatch.delenv("QM_WEB_ALLOWED_NETWORKS")
    with pytest.raises(Exception, match="Destination refused.*QM_WEB_ALLOWED_NETWORKS") as refused:
        ingest_document(f"http://{host}:{web.server_address[1]}/page")
    assert type(refused.value).__name__ == "DestinationRefused"
    assert web.seen == []


class Redirect(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(302)
        self.send_header("Location", f"http://127.0.0.2:{self.server.target}/page")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def test_redirect_to_a_network_not_allowed_is_refused(web):
    hop = ThreadingHTTPServer(("127.0.0.1", 0), Redirect)
    hop.target = web.server_address[1]
    threading.Thread(target=hop.serve_forever, daemon=True).start()
    try:
        with pytest.raises(Exception, match="Destination refused.*127.0.0.2"):
            ingest_document(f"http://127.0.0.1:{hop.server_address[1]}/start")
    finally:
        hop.shutdown()
        hop.server_close()
    assert web.seen == []


def test_tool(tmp_path):
    tool = textharvest.python_textharvest
    assert isinstance(tool, Tool) and tool.name == "textharvest"
    assert tool.func is ingest_document
    assert tool.description == (
        "This tool takes in a string path to a file or URL, and will try to open the file or source and "
        "return the contents within it after doing some cleaning. This function supports PDFs and plain "
        "text files as well."
    )
    (tmp_path / "t.txt").write_text("via\n the tool")
    assert tool.invoke(str(tmp_path / "t.txt")) == "via the tool"
