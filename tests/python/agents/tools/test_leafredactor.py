"""The PDF redaction and highlighting tool, on documents made with PyMuPDF."""
import os
import subprocess
import sys
import warnings

import pytest
from langchain_core.tools import StructuredTool

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import pymupdf

from quillmere.agents.tools import leafredactor
from quillmere.agents.tools.leafredactor import redact_and_replace_or_highlight_pdf as edit


def make_pdf(path, pages):
    doc = pymupdf.open()
    for lines in pages:
        page = doc.new_page()
        for i, line in enumerate(lines):
            page.insert_text((72, 100 + 40 * i), line, fontsize=20)
    doc.save(str(path))
    doc.close()
    return str(path)


@pytest.fixture
def three_pages(tmp_path):
    return make_pdf(tmp_path / "in.pdf", [
        ["Invoice ACME Corp", "Paid to ACME Corp: $500"],
        ["Nothing to see on page two"],
        ["ACME Corp again", "Total $500 and $500"],
    ])


def texts(path):
    with pymupdf.open(path) as doc:
        return [p.get_text() for p in doc]


def test_module_surface():
    tool = leafredactor.pdf_redactor_tool
    assert type(tool) is StructuredTool and tool.name == "leafredactor"
    assert tool.args_schema is leafredactor.CreatePDFInput
    assert tool.description.startswith("Redacts+replaces text and/or highlights text in a PDF.")
    assert "inside the PDF.Input must be a JSON string" in tool.description
    assert " - replacements: dict of original\u2192new text (optional)\n" in tool.description
    assert tool.description.endswith("\n\nReturns a dict with counts for 'replaced' and 'highlighted'.")
    js = leafredactor.CreatePDFInput.model_json_schema()
    assert list(js["properties"]) == ["input_path", "output_path", "replacements", "highlight_texts"]
    assert js["required"] == ["input_path", "output_path"]
    assert leafredactor.pymupdf is not None


def test_replacements_counted_over_pages(three_pages, tmp_path, capsys):
    out = str(tmp_path / "out.pdf")
    result = edit(three_pages, out, {"ACME Corp": "Globex", "absent": "x"})
    assert result == {"replacements": {"ACME Corp": 3}, "highlights": {}}
    before, after = texts(three_pages), texts(out)
    assert after[1] == before[1]
    assert "ACME" not in "".join(after) and "".join(after).count("Globex") == 3
    with pymupdf.open(out) as doc, pymupdf.open(three_pages) as src:
        boxes, origs = doc[0].search_for("Globex"), src[0].search_for("ACME Corp")
        assert len(boxes) == len(origs) == 2
        for box, orig in zip(boxes, origs):
            assert orig.x0 - 1 <= box.x0 and box.x1 <= orig.x1 + 1 and orig.y0 - 1 <= box.y0 and box.y1 <= orig.y1 + 1
    assert capsys.readouterr().out == ""


def test_long_replacement_shrinks_to_its_box(three_pages, tmp_path):
    out = str(tmp_path / "out.pdf")
    long_text = "A much longer replacement text"
    edit(three_pages, out, {"ACME Corp": long_text})
    with pymupdf.open(out) as doc, pymupdf.open(three_pages) as src:
        orig = src[2].search_for("ACME Corp")[0]
        spans = [s for b in doc[2].get_text("dict")["blocks"] for l in b.get("lines", []) for s in l["spans"]
                 if s["text"] == long_text]
        (span,) = spans
        largest = 0.6 * orig.height
        measured = pymupdf.Font("helv").text_length(long_text, largest)
        assert measured > orig.width
        assert span["size"] == pytest.approx(largest * orig.width / measured, rel=0.02)
        assert span["bbox"][2] <= orig.x1 + 1


def test_highlights(three_pages, tmp_path, capsys):
    out = str(tmp_path / "out.pdf")
    result = edit(three_pages, out, None, ["$500", "$500", "page two", "missing", "", "$"])
    assert result["replacements"] == {}
    assert result["highlights"] == {"$500": 6, "page two": 1, "missing": 0, "": 0, "$": 0}
    with pymupdf.open(out) as doc:
        annots = [(a.type[1], a.colors["stroke"]) for p in doc for a in p.annots()]
    assert len(annots) == 7
    assert all(kind == "Highlight" and stroke == pytest.approx((1, 1, 0)) for kind, stroke in annots)
    assert capsys.readouterr().out == ""


def test_highlight_sees_replacements(three_pages, tmp_path):
    result = edit(three_pages, str(tmp_path / "o.pdf"), {"ACME Corp": "Globex"}, ["Globex", "ACME"])
    assert result == {"replacements": {"ACME Corp": 3}, "highlights": {"Globex": 3, "ACME": 0}}


def test_nothing_requested_saves_a_copy(three_pages, tmp_path):
    out = str(tmp_path / "same.pdf")
    assert edit(three_pages, out) == {"replacements": {}, "highlights": {}}
    assert texts(out) == texts(three_pages)


def test_empty_search_text_counts_nothing(three_pages, tmp_path):
    assert edit(three_pages, str(tmp_path / "o.pdf"), {"": "x"}) == {"replacements": {}, "highlights": {}}


def test_missing_input_prints_and_returns(tmp_path, capsys):
    out = tmp_path / "o.pdf"
    result = edit(str(tmp_path / "nope.pdf"), str(out), {"a": "b"})
    assert isinstance(result, str) and result.startswith("Error editing PDF: ")
    assert capsys.readouterr().out == result + "\n"
    assert not out.exists()


def test_argument_types(three_pages):
    for args in ((None, "o.pdf"), (three_pages, "o.pdf", [("a", "b")]), (three_pages, "o.pdf", None, "x")):
        with pytest.raises(TypeError, match="has incorrect type"):
            edit(*args)


def test_without_the_library(tmp_path):
    code = (
        "import sys\n"
        "class Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.split('.')[0] in ('fitz', 'pymupdf'):\n"
        "            raise ImportError('blocked ' + name)\n"
        "sys.meta_path.insert(0, Block())\n"
        "from quillmere.agents.tools import leafredactor as m\n"
        "assert m.pymupdf is None\n"
        "print(repr(m.redact_and_replace_or_highlight_pdf('x', 'y', {'a': 'b'})))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == repr("PyMuPDF (fitz) is not installed. Install with 'pip install pymupdf' to enable "
                              "PDF redaction/highlighting.") + "\n"
    assert out.stderr == ""


def test_loading_is_silent():
    code = "import warnings\nwarnings.simplefilter('error')\nimport quillmere.agents.tools.leafredactor as m\n" \
           "print(m.pymupdf.__name__)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and out.stdout == "fitz\n" and out.stderr == "", out.stderr


def test_short_replacement_keeps_largest_size_on_the_baseline(three_pages, tmp_path):
    out = str(tmp_path / "out.pdf")
    edit(three_pages, out, {"ACME Corp": "AC"})
    with pymupdf.open(out) as doc, pymupdf.open(three_pages) as src:
        orig = src[2].search_for("ACME Corp")[0]
        (span,) = [s for b in doc[2].get_text("dict")["blocks"] for l in b.get("lines", []) for s in l["spans"]
                   if s["text"] == "AC"]
    assert span["size"] == pytest.approx(0.6 * orig.height, rel=0.02)
    assert span["origin"][0] == pytest.approx(orig.x0, abs=0.5)
    assert span["origin"][1] == pytest.approx(orig.y1 - 0.25 * orig.height, abs=0.5)
