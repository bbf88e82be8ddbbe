"""The code parser: metadata, imports, functions, classes, errors and its command line."""
import json
import logging
import os
import subprocess
import sys
import textwrap

import pytest

from quillmere.code_gen import treesifter
from quillmere.code_gen.treesifter import CodeParser, parse_file

LOGGER = "quillmere.code_gen.treesifter"
LAUNCHER = os.path.join(os.path.dirname(sys.executable), "quillmere")


def src(text):
    return textwrap.dedent(text).lstrip("\n")


@pytest.mark.parametrize(
    "code, metadata",
    [
        ("", {}),
        ("__version__ = '1.0'", {"__version__": "1.0"}),
        ("__all__ = ['a', 'b']\n__num__ = -3.5\n__t__ = (1, None, b'x')", {"__all__": ["a", "b"], "__num__": -3.5,
                                                                            "__t__": (1, None, b"x")}),
        ("__author__ = get_author()\n__x__ = name", {"__author__": None, "__x__": None}),
        ("__ = 1", {"__": 1}),
        ("__a__ = __b__ = 1", {}),
        ("__a__: str = 'x'", {}),
        ("__a__, __b__ = 1, 2", {}),
        ("__a__ += 1\n_private__ = 1\n__half = 2\nobj.__x__ = 3\nd['__y__'] = 4", {}),
        ("if True:\n    __a__ = 1\ndef f():\n    __b__ = 2\nclass C:\n    __c__ = 3", {}),
        ("__v__ = 1\n__w__ = 2\n__v__ = 3", {"__v__": 3, "__w__": 2}),
    ],
)
def test_metadata(code, metadata):
    got = CodeParser(code).get_metadata()
    assert got == metadata and list(got) == list(metadata)


@pytest.mark.parametrize(
    "code, imports",
    [
        ("import os, os.path as p", {"os", "os.path"}),
        ("from .sibling import x\nfrom . import y\nfrom ..pkg.sub import z", {"sibling", "pkg.sub"}),
        ("def f():\n    import json\nclass C:\n    try:\n        import re\n    except ImportError:\n"
         "        pass\nimport json", {"json", "re"}),
        ("x = 1", set()),
    ],
)
def test_imports(code, imports):
    got = CodeParser(code).get_imports()
    assert type(got) is list and sorted(got) == sorted(imports) and len(got) == len(imports)


CODE = src('''
    """Module doc."""
    import os

    __version__ = "2.0"

    def plain():
        pass

    @decorator
    def documented(a):
        """
            Indented
              more

        """

    async def coro():
        """Not listed."""

    class Shape(Base):
        """A shape."""

        def __init__(self):
            """Make one."""

        async def later(self):
            pass

        class Inner:
            pass

        def area(self):
            return 0

    def outer():
        class Hidden:
            pass
''')


def test_functions_and_classes():
    parser = CodeParser(CODE)
    assert parser.get_functions() == [
        {"name": "plain", "docstring": None},
        {"name": "documented", "docstring": "Indented\n  more"},
        {"name": "outer", "docstring": None},
    ]
    assert parser.get_classes() == [
        {"name": "Shape", "docstring": "A shape.", "methods": [
            {"name": "__init__", "docstring": "Make one."},
            {"name": "area", "docstring": None},
        ]},
    ]
    assert list(parser.get_classes()[0]) == ["name", "docstring", "methods"]


def test_parse_logs_and_returns_fresh_summaries(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    parser = CodeParser(CODE)
    summary = parser.parse()
    assert list(summary) == ["metadata", "imports", "functions", "classes"]
    assert summary["metadata"] == {"__version__": "2.0"} and summary["imports"] == ["os"]
    summary["functions"].clear()
    assert parser.parse()["functions"] != []
    msgs = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert msgs[:2] == ["Initializing CodeParser", "Parsed AST tree successfully"]
    assert msgs[2:8] == ["Running full code parse", "Extracting metadata from code", "Extracting imports from code",
                         "Extracting functions from code", "Extracting classes from code",
                         "Parse result: " + str(summary | {"functions": parser.get_functions()})]
    assert parser.code == CODE and parser.logger.name == LOGGER


@pytest.mark.parametrize("code", ["def broken(:\n", "x = 1\x00", "\ufeffx = 1"])
def test_syntax_error_is_logged_and_raised_unchanged(caplog, code):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(SyntaxError) as err:
        CodeParser(code)
    (rec,) = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert rec.getMessage() == f"Failed to parse code: {err.value}"
    assert rec.exc_info[1] is err.value


@pytest.mark.parametrize("call, name", [(lambda: CodeParser(3), "code"), (lambda: parse_file(None), "file_path")])
def test_argument_types(caplog, call, name):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call()
    assert caplog.records == []


def test_parse_file(tmp_path):
    (tmp_path / "m.py").write_text("__author__ = 'Zo\u00eb'\nimport sys\n", encoding="utf-8")
    assert parse_file(str(tmp_path / "m.py"))["metadata"] == {"__author__": "Zo\u00eb"}
    (tmp_path / "bad.py").write_bytes(b"x = '\xff'")
    with pytest.raises(UnicodeDecodeError):
        parse_file(str(tmp_path / "bad.py"))
    with pytest.raises(FileNotFoundError):
        parse_file(str(tmp_path / "missing.py"))


def launch(*args):
    return subprocess.run([LAUNCHER, "run", "quillmere.code_gen.treesifter", *args],
                          capture_output=True, text=True, timeout=120)


def test_command_line(tmp_path):
    (tmp_path / "m.py").write_text(CODE + "__caf\u00e9__ = 'd\u00e9j\u00e0'\n", encoding="utf-8")
    (tmp_path / "empty.py").write_text("")
    out = launch(str(tmp_path / "m.py"), "ignored")
    assert out.returncode == 0, out.stderr
    expected = parse_file(str(tmp_path / "m.py"))
    assert out.stdout == json.dumps(expected, indent=4) + "\n"
    assert "\\u00e9" in out.stdout

    out = launch(str(tmp_path / "empty.py"))
    assert out.stdout == '{\n    "metadata": {},\n    "imports": [],\n    "functions": [],\n    "classes": []\n}\n'

    out = launch()
    assert (out.returncode, out.stdout) == (0, "Usage: python treesifter <file_path>\n")


@pytest.mark.parametrize(
    "content, message",
    [
        ("def broken(:\n", "invalid syntax"),
        ("__s__ = {1, 2}\n", "Object of type set is not JSON serializable"),
    ],
)
def test_command_line_errors_exit_1(tmp_path, content, message):
    path = tmp_path / "m.py"
    path.write_text(content)
    out = launch(str(path))
    assert out.returncode == 1
    assert out.stdout.startswith(f"Error parsing file '{path}': ") and message in out.stdout
    assert out.stdout.count("\n") == 1


def test_missing_file_is_an_error_line():
    out = launch("/nonexistent/x.py")
    assert out.returncode == 1
    assert out.stdout.startswith("Error parsing file '/nonexistent/x.py': [Errno 2] No such file")


def test_logger_is_main_under_the_launcher(tmp_path):
    path = tmp_path / "bad.py"
    path.write_text("def broken(:\n")
    out = launch(str(path))
    # The error record reaches the last-resort handler under the program's own logger name.
    assert "Failed to parse code:" in out.stderr
    assert treesifter.CodeParser is CodeParser
