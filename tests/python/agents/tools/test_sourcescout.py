"""The code explorer tool: its four actions in a temporary root, and the root's walls."""
import logging
import os

import pytest
from langchain_core.tools import StructuredTool

from quillmere.agents.tools import sourcescout
from quillmere.agents.tools.sourcescout import code_explorer

LOGGER = "quillmere.agents.tools.sourcescout"
DOC = ("\n    Explore the code base. Actions:\n"
       "      - list: list files/directories at a given path (or project root if not specified)\n"
       "      - read: return the content of a file at the given path\n"
       "      - search: find lines containing the given pattern across the code base\n"
       "      - tree: show a directory tree starting at the given path (or project root)\n    ")


@pytest.fixture
def root(tmp_path, monkeypatch):
    r = tmp_path / "root"
    r.mkdir()
    (r / "a.txt").write_text("alpha\nneedle one\n")
    (r / "B").mkdir()
    (r / "b").mkdir()
    (r / "b" / "c.txt").write_text("  needle two  \r\nx\x0bneedle three\n")
    (r / "b.txt").write_text("bee")
    (r / ".hidden").write_text("needle hidden")
    (tmp_path / "outside.txt").write_text("secret needle")
    monkeypatch.chdir(r)
    return r


def test_module_surface():
    tool = sourcescout.sourcescout
    assert type(tool) is StructuredTool and tool.name == "code_explorer" and tool.description == DOC
    assert code_explorer.__doc__ == DOC
    js = sourcescout.CodeExplorerInput.model_json_schema()
    assert list(js["properties"]) == ["action", "path", "pattern", "max_results"]
    assert js["required"] == ["action"] and js["properties"]["max_results"]["default"] == 10
    assert sourcescout.logger.name == LOGGER


def test_list_sorts_by_code_point(root):
    assert code_explorer("list") == {"entries": [".hidden", "B", "a.txt", "b", "b.txt"]}
    assert code_explorer("list", "b") == {"entries": ["c.txt"]}
    assert code_explorer("list", "") == code_explorer("list")


def test_tree(root):
    (root / "b" / "d").mkdir()
    (root / "b" / "d" / "e.py").write_text("")
    out = code_explorer(action="tree")["tree"]
    assert out.split("\n") == [
        "\u251c\u2500\u2500 .hidden", "\u251c\u2500\u2500 B", "\u251c\u2500\u2500 a.txt", "\u251c\u2500\u2500 b",
        "\u2502   \u251c\u2500\u2500 c.txt", "\u2502   \u2514\u2500\u2500 d",
        "\u2502       \u2514\u2500\u2500 e.py", "\u2514\u2500\u2500 b.txt"]
    assert code_explorer("tree", "B") == {"tree": ""}


def test_read(root):
    assert code_explorer("read", "a.txt") == {"content": "alpha\nneedle one\n"}
    (root / "bad.bin").write_bytes(b"ok\xff\xfeyes\r\nz")
    assert code_explorer("read", "bad.bin") == {"content": "okyes\nz"}


@pytest.mark.parametrize("call,message", [
    (("read",), "Missing 'path' parameter for read action"),
    (("read", ""), "Missing 'path' parameter for read action"),
    (("read", "b"), "File not found: b"),
    (("read", "nope"), "File not found: nope"),
    (("list", "nope"), "Path not found: nope"),
    (("tree", "a.txt"), "Directory not found: a.txt"),
    (("tree", "nope"), "Directory not found: nope"),
    (("search", None, ""), "Missing 'pattern' parameter for search action"),
    (("LIST",), "Unknown action: LIST"),
])
def test_reported_failures(root, call, message):
    assert code_explorer(*call) == {"error": message}


def test_list_of_a_file_goes_through_the_catch_all(root, caplog):
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        out = code_explorer("list", "a.txt")
    assert "Not a directory" in out["error"] and list(out) == ["error"]
    (rec,) = caplog.records
    assert rec.getMessage().startswith("Exception in code_explorer: ") and rec.exc_info


@pytest.mark.parametrize("action", ["list", "read", "tree"])
@pytest.mark.parametrize("path", ["..", "../outside.txt", "ABS", "b/../../outside.txt", "out_link"])
def test_paths_outside_the_root_are_refused(root, action, path):
    os.symlink(root.parent, root / "out_link")
    if path == "ABS":
        path = str(root.parent / "outside.txt")
    assert code_explorer(action, path) == {"error": "Path outside project root: " + path}


def test_absolute_path_inside_root_is_served(root):
    assert code_explorer("read", str(root / "a.txt")) == {"content": "alpha\nneedle one\n"}


def test_search(root):
    out = code_explorer("search", pattern="needle", max_results=100)["matches"]
    found = {(m["path"], m["line"], m["text"]) for m in out}
    assert found == {("a.txt", 2, "needle one"), (os.path.join("b", "c.txt"), 1, "needle two"),
                     (os.path.join("b", "c.txt"), 3, "needle three"), (".hidden", 1, "needle hidden")}
    assert all(list(m) == ["path", "line", "text"] for m in out)


@pytest.mark.parametrize("limit,count", [(0, 1), (-3, 1), (1, 1), (2.9, 2), (True, 1)])
def test_search_limit(root, limit, count):
    assert len(code_explorer("search", None, "needle", limit)["matches"]) == count


def test_search_stops_inside_a_file(root):
    (root / "b").rename(root / "moved")  # keep one file with several hits
    for p in root.iterdir():
        if p.is_file():
            p.unlink()
    (root / "many.txt").write_text("needle\n" * 5)
    assert [m["line"] for m in code_explorer("search", pattern="needle", max_results=3)["matches"]] == [1, 2, 3]


def test_search_skips_links_out_and_unreadable_files(root, caplog):
    os.symlink(root.parent / "outside.txt", root / "leak.txt")
    os.symlink(root.parent, root / "out_dir")
    (root / "locked.txt").write_text("needle locked")
    os.chmod(root / "locked.txt", 0)
    try:
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            out = code_explorer("search", pattern="needle", max_results=100)["matches"]
    finally:
        os.chmod(root / "locked.txt", 0o644)
    texts = {m["text"] for m in out}
    assert "secret needle" not in texts
    if os.geteuid() != 0:
        assert "needle locked" not in texts
        assert any(r.getMessage().startswith("Failed to read '") for r in caplog.records)


def test_tree_shows_links_without_entering_them(root):
    os.symlink(root.parent, root / "b" / "up")   # leads out
    os.symlink(root / "b", root / "b" / "loop")  # back to its own branch
    lines = code_explorer("tree", "b")["tree"].split("\n")
    assert lines == ["\u251c\u2500\u2500 c.txt", "\u251c\u2500\u2500 loop", "\u2514\u2500\u2500 up"]


def test_logging(root, caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        code_explorer("list")
    msgs = [r.getMessage() for r in caplog.records]
    assert msgs[0] == "CodeExplorer called with action=list, path=None, pattern=None, max_results=10"
    assert msgs[1].startswith("List entries at '" + str(root) + "': ['.hidden',")


def test_argument_errors_are_raised(root):
    with pytest.raises(TypeError, match="max_results"):
        code_explorer("search", None, "x", None)
    with pytest.raises(TypeError, match="has incorrect type"):
        code_explorer(None)
    with pytest.raises(TypeError, match="has incorrect type"):
        code_explorer("list", 5)


def test_tool_invocation(root):
    assert sourcescout.sourcescout.invoke({"action": "read", "path": "b.txt"}) == {"content": "bee"}
