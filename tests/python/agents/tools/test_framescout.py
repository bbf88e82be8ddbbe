"""The CSV profiling tool: the three reports, errors with tracebacks, URLs refused."""
import pytest
from langchain_core.tools import Tool

from quillmere.agents.tools import framescout
from quillmere.agents.tools.framescout import summarize_csv


def test_module_surface():
    tool = framescout.csv_explorer_tool
    assert type(tool) is Tool and tool.name == "summarize_csv" and tool.func is summarize_csv
    assert tool.description == (
        "Given the function argument 'file_path' which is a string containing a file path to a CSV, load it into "
        "a pandas DataFrame and return a text summary that includes column data types, row count, descriptive "
        "statistics for all columns, and missing\u2010value counts per column.")


def sections(text):
    assert text.startswith("DataFrame Info:\n")
    head, rest = text[len("DataFrame Info:\n"):].split("\n\nDescriptive Statistics (all columns):\n")
    stats, missing = rest.split("\n\nMissing Values per Column:\n")
    return head, stats, missing


def test_numeric_and_text_columns(tmp_path):
    p = tmp_path / "m.csv"
    p.write_text("n,x,name\n1,2.5,ann\n2,,bob\n3,4.0,ann\n")
    info, stats, missing = sections(summarize_csv(str(p)))
    assert "RangeIndex: 3 entries" in info and "3 columns" in info
    assert "2 non-null" in info  # the empty cell of x
    for label in ("count", "unique", "top", "freq", "mean", "max"):
        assert label in stats
    assert "ann" in stats  # the top value of the text column
    assert missing.split("\n") == ["n       0", "x       1", "name    0"]


def test_all_numeric(tmp_path):
    p = tmp_path / "n.csv"
    p.write_text("a,b\n1,2\n3,4\n")
    info, stats, missing = sections(framescout.csv_explorer_tool.invoke(str(p)))
    assert "unique" not in stats and "mean" in stats and missing.split("\n") == ["a    0", "b    0"]


@pytest.mark.parametrize("content,needle", [
    (None, "No such file or directory"),
    ("", "No columns to parse from file"),
    ('a,b\n1,2\n1,2,3,4\n', "Error tokenizing data"),
])
def test_failures_are_text_with_traceback(tmp_path, content, needle):
    p = tmp_path / "f.csv"
    if content is not None:
        p.write_text(content)
    out = summarize_csv(str(p))
    assert out.startswith("Error summarizing CSV '" + str(p) + "': ") and needle in out
    assert "\nTraceback (most recent call last):\n" in out and out.endswith("\n")


def test_quoted_path_is_taken_as_is(tmp_path):
    p = tmp_path / "q.csv"
    p.write_text("a\n1\n")
    assert summarize_csv(' "' + str(p) + '"').startswith("Error summarizing CSV ' \"")


def test_urls_are_refused_without_a_request(loopback_listener, tmp_path):
    port, seen = loopback_listener
    local = tmp_path / "l.csv"
    local.write_text("a\n1\n")
    for url in (f"http://127.0.0.1:{port}/a.csv", f"file://{local}", "file:" + str(local), "s3://bucket/a.csv",
                f"zip://a.csv::http://127.0.0.1:{port}/x.zip"):
        out = summarize_csv(url)
        assert out.startswith("Error summarizing CSV '" + url + "': ") and "URL" in out, out
    assert seen == []


def test_argument_type():
    class S(str):
        pass
    for bad in (None, S("a.csv")):
        with pytest.raises(TypeError, match="has incorrect type"):
            summarize_csv(bad)
