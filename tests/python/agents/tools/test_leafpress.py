"""The Markdown-to-PDF tool through the real wkhtmltopdf, read back with PyMuPDF."""
import os
import shutil
import tempfile
import threading
import time
import types
import warnings

import pytest
from langchain_core.tools import StructuredTool

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import pymupdf

from quillmere.agents.tools import leafpress
from quillmere.agents.tools.leafpress import pdf_generator

pytestmark = pytest.mark.skipif(shutil.which("wkhtmltopdf") is None and not os.environ.get("CI"),
                                reason="wkhtmltopdf is not installed")


def image_bytes(kind):
    pix = pymupdf.Pixmap(pymupdf.csRGB, pymupdf.IRect(0, 0, 40, 30), False)
    pix.set_rect(pix.irect, (200, 30, 30))
    return pix.tobytes(kind)


def read_pdf(path):
    with pymupdf.open(path) as doc:
        return "".join(p.get_text() for p in doc), sum(len(p.get_images()) for p in doc)


def test_module_surface():
    tool = leafpress.leafpress_tool
    assert type(tool) is StructuredTool and tool.name == "pdf_file_creator"
    assert tool.description == ("Creates a PDF file from markdown text, optionally embedding PNG/JPEG plots. Usage: "
                                "pdf_generator(md, image_paths=[...]) returns the path to the generated PDF.")
    assert leafpress.CreatePDFInput.__doc__ == "Input schema for the pdf_generator tool."
    js = leafpress.CreatePDFInput.model_json_schema()
    assert list(js["properties"]) == ["md", "image_paths"] and js["required"] == ["md"]


def test_markdown_and_table(tmp_path):
    path = pdf_generator("# Report\n\n| Name | Score |\n|---|---|\n| Ann | 42 |\n")
    try:
        assert path.endswith(".pdf") and os.path.dirname(path) == tempfile.gettempdir()
        text, images = read_pdf(path)
        assert "Report" in text and all(cell in text for cell in ("Name", "Score", "Ann", "42"))
        assert images == 0
    finally:
        os.remove(path)


def test_images_embedded_and_missing_skipped(tmp_path):
    png = tmp_path / "a.png"
    png.write_bytes(image_bytes("png"))
    jpg = tmp_path / "b.JPG"
    jpg.write_bytes(image_bytes("jpeg"))
    path = pdf_generator("Plots", [str(png), str(tmp_path / "missing.png"), str(jpg)])
    try:
        text, images = read_pdf(path)
        assert "Plots" in text and images == 2
    finally:
        os.remove(path)


def test_image_types_in_the_html(tmp_path, monkeypatch):
    seen = {}

    def from_string(html, path, options=None, configuration=None):
        seen["html"], seen["options"] = html, options
        open(path, "wb").close()
    monkeypatch.setattr(leafpress, "pdfkit", types.SimpleNamespace(from_string=from_string,
                                                                    configuration=lambda **kw: kw))
    names = ["a.JPG", "b.jpeg", "c.png", "d.gif", "e"]
    for n in names:
        (tmp_path / n).write_bytes(b"\x01\x02")
    path = pdf_generator("x", [str(tmp_path / n) for n in names])
    os.remove(path)
    kinds = [part.split(";")[0] for part in seen["html"].split('data:image/')[1:]]
    assert kinds == ["jpeg", "jpeg", "png", "png", "png"]
    assert seen["html"].endswith('<p><img src="data:image/png;base64,AQI=" /></p>')
    proxy = seen["options"].pop("proxy")
    assert proxy.startswith("socks5://127.0.0.1:")
    assert seen["options"] == {"disable-local-file-access": None, "disable-javascript": None,
                               "proxy-hostname-lookup": None}


def test_raw_html_shows_as_text(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("TOPSECRETCONTENT")
    md = (f'<iframe src="file://{secret}" width="400" height="100"></iframe>\n\n'
          '<script>document.write("SCRIPTRAN" + "OUTPUT")</script>\n\nafter')
    path = pdf_generator(md)
    try:
        text, _ = read_pdf(path)
        flat = " ".join(text.split())
        assert "<iframe" in flat and "<script>" in flat and "after" in flat
        assert "TOPSECRETCONTENT" not in flat and "SCRIPTRANOUTPUT" not in flat
    finally:
        os.remove(path)


def test_two_calls_two_files():
    a, b = pdf_generator("same"), pdf_generator("same")
    try:
        assert a != b and os.path.isfile(a) and os.path.isfile(b)
    finally:
        os.remove(a)
        os.remove(b)


def test_without_the_program(monkeypatch):
    monkeypatch.setenv("PATH", "/nonexistent")
    out = pdf_generator("hello")
    assert out.startswith("Error generating PDF: ") and "wkhtmltopdf" in out


def test_argument_types():
    for args in ((None,), ("x", "a.png"), ("x", ("a.png",))):
        with pytest.raises(TypeError, match="has incorrect type"):
            pdf_generator(*args)


# Images named in the Markdown: fetched by the tool under the address rule and embedded, or
# left out (alt text kept) with a warning; the conversion goes on either way. 127.0.0.1 is
# allowed, 127.0.0.2 is not and must see nothing.
@pytest.mark.parametrize("src,embedded", [
    ("{web}/img.png", 1),
    ("{web}/hop", 0),  # a redirect to the refused server
    ("{bad}/internal-admin?action=x", 0),
    ("http://[::ffff:127.0.0.2]:{bad_port}/img.png", 0),
    ("{web}/missing.png", 0),  # 404
    ("{web}/page", 0),  # not an image
    ("chart.png", 0),  # a relative path
    ("{png_file}", 0),  # a local file by its path
    ("file://{png_file}", 0),
    ("data:image/svg+xml;base64,PHN2Zy8+", 0),
])
def test_markdown_images(web, web2, tmp_path, monkeypatch, caplog, src, embedded):
    monkeypatch.setenv("QM_WEB_ALLOWED_NETWORKS", "127.0.0.1/32")
    png = tmp_path / "p.png"
    png.write_bytes(image_bytes("png"))
    web.add("/img.png", image_bytes("png"), content_type="image/png")
    web.add("/page", "<p>not an image</p>")
    web.redirect("/hop", web2.url("/img.png"))
    web2.add("/img.png", image_bytes("png"), content_type="image/png")
    web2.add("/internal-admin", "done")
    url = src.format(web=web.origin, bad=web2.origin, bad_port=web2.port, png_file=png)
    caplog.set_level("WARNING", "quillmere.agents.tools.leafpress")
    path = pdf_generator(f"# Report\n\nBefore ![the chart]({url}) after\n")
    try:
        text, images = read_pdf(path)
    finally:
        os.remove(path)
    assert "Report" in text and "Before" in text and "after" in text
    assert images == embedded
    assert web2.requests == []
    assert [t for t in threading.enumerate() if t.name.startswith("quillmere-guard-")] == []
    if not embedded:
        assert "the chart" in text
        assert [r.getMessage().split(":")[0] for r in caplog.records] == ["Image left out of the PDF"]


def test_the_renderer_opens_no_print_connection(loopback_listener, monkeypatch):
    """The renderer's print support asks the print server named by CUPS_SERVER (by default
    127.0.0.1:631) for its printers; for the conversion it is pointed at nothing, so a server
    named in the host's environment sees no connection."""
    port, seen = loopback_listener
    monkeypatch.setenv("CUPS_SERVER", f"127.0.0.1:{port}")
    path = pdf_generator("# Printed\n\ntext")
    try:
        assert "Printed" in read_pdf(path)[0]
    finally:
        os.remove(path)
    time.sleep(0.2)  # a late connection would still be counted
    assert seen == []
