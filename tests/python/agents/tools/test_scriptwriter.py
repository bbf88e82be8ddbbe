"""The script file writer tool: paths, content bytes, replacement and failures."""
import os

import pytest
from langchain_core.tools import StructuredTool

from quillmere.agents.tools import scriptwriter
from quillmere.agents.tools.scriptwriter import create_python_file_structured as write

PREFIX = "Error writing python file: "


def test_module_surface():
    tool = scriptwriter.python_file_writer_tool
    assert type(tool) is StructuredTool and tool.name == "python_file_writer"
    assert tool.description == ("Writes Python source code to a file. Takes a JSON object with:\n"
                                "- code: the Python code to write\n- file_path: destination .py file path\n"
                                "Returns the file_path on success or an error message.")
    schema = tool.args_schema
    assert schema is scriptwriter.CreatePythonFileInput
    assert schema.__doc__ == "Input schema for the create_python_file_structured tool."
    js = schema.model_json_schema()
    assert js["required"] == ["code", "file_path"]
    assert js["properties"]["file_path"]["description"] == "The full path where the .py file will be saved"


@pytest.mark.parametrize("path,code,data", [
    ("out.py", "print('x')\n", b"print('x')\n"),
    ("build/gen/main.py", "a = 1", b"a = 1"),
    ("notes.txt", "", b""),
    ("u.py", "s = 'h\u00e9\u20ac'\r\n", "s = 'h\u00e9\u20ac'\r\n".encode()),
])
def test_writes_exact_bytes_and_returns_path(tmp_path, monkeypatch, path, code, data):
    monkeypatch.chdir(tmp_path)
    assert write(code, path) == path
    assert (tmp_path / path).read_bytes() == data


def test_second_write_replaces(tmp_path):
    p = str(tmp_path / "a.py")
    write("one = 1\n", p)
    assert write(file_path=p, code="two = 2\n") == p
    assert open(p).read() == "two = 2\n"


def test_tool_invocation(tmp_path):
    p = str(tmp_path / "t.py")
    assert scriptwriter.python_file_writer_tool.invoke({"code": "x", "file_path": p}) == p
    with pytest.raises(Exception):
        scriptwriter.python_file_writer_tool.invoke({"code": 5, "file_path": p})


def test_failures_are_text(tmp_path):
    (tmp_path / "plain").write_text("keep")
    (tmp_path / "dir").mkdir()
    existing = tmp_path / "old.py"
    existing.write_text("old")
    cases = [
        ("x", str(tmp_path / "plain" / "sub" / "a.py")),  # a parent is a file
        ("x", str(tmp_path / "dir")),                       # names a directory
        ("x = '\ud800'", str(existing)),                    # cannot be encoded
    ]
    for code, path in cases:
        out = write(code, path)
        head, report = out.split("\n", 1)
        assert head.startswith(PREFIX) and report.endswith("Error: " + head[len(PREFIX):] + "\n"), out
    assert (tmp_path / "plain").read_text() == "keep"
    assert existing.read_text() == "old"  # a failed encode leaves the file as it was


@pytest.mark.parametrize("args", [(None, "a.py"), ("x", None), (b"x", "a.py")])
def test_argument_types(args):
    class S(str):
        pass
    with pytest.raises(TypeError, match="has incorrect type"):
        write(*args)
    with pytest.raises(TypeError, match="has incorrect type"):
        write(S("x"), "a.py")
