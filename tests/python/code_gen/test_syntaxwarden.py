"""The code validator: syntax verdict, metadata, docstrings, the report and its command line."""
import json
import logging
import os
import subprocess
import sys
import textwrap

import pytest

from quillmere.code_gen.syntaxwarden import CodeValidator, validate_file

LOGGER = "quillmere.code_gen.syntaxwarden"
LAUNCHER = os.path.join(os.path.dirname(sys.executable), "quillmere")
DEFAULTS = ["__author__", "__version__"]


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


@pytest.mark.parametrize("code", ["", "# only a comment\n"])
def test_empty_source_is_valid(code):
    assert CodeValidator(code).validate() == {
        "syntax_valid": True, "syntax_error": "", "missing_metadata": DEFAULTS, "docstring_warnings": []}


def test_syntax_error_report(log):
    v = CodeValidator("def broken(:\n    pass\n")
    assert v.tree is None and "invalid syntax" in v.syntax_error and "line 1" in v.syntax_error
    report = v.validate()
    assert list(report) == ["syntax_valid", "syntax_error", "missing_metadata", "docstring_warnings"]
    assert report == {"syntax_valid": False, "syntax_error": v.syntax_error,
                      "missing_metadata": [], "docstring_warnings": []}
    # the full validation runs neither check
    assert ("INFO", "Validating metadata fields in code") not in messages(log)
    assert v.validate_metadata() == DEFAULTS
    assert v.validate_docstrings() == []
    assert ("WARNING", "Skipping docstring validation due to parse errors") in messages(log)
    assert ("WARNING", f"Syntax error during parsing: {v.syntax_error}") in messages(log)
    assert ("ERROR", f"Syntax validation failed: {v.syntax_error}") in messages(log)


@pytest.mark.parametrize("code", ["if x:\npass\n", "  x = 1\n"])
def test_indentation_errors_are_syntax_errors(code):
    assert CodeValidator(code).validate_syntax()[0] is False


def test_other_parser_failures_propagate_and_keep_state():
    v = CodeValidator("def (")
    tree, error = v.tree, v.syntax_error
    v.code = 5
    with pytest.raises(TypeError):
        v._parse_code()
    assert (v.tree, v.syntax_error) == (tree, error)


@pytest.mark.parametrize(
    "code, required, missing",
    [
        ("__author__ = whoami()\n__version__ = '1'", None, []),
        ("__author__: str = 'a'\n__version__ = __other__ = '1'", None, DEFAULTS),
        ("__author__, __version__ = 'a', '1'", None, DEFAULTS),
        ("if True:\n    __author__ = 'a'\ndef f():\n    __version__ = '1'", None, DEFAULTS),
        ("__version__ = '1'\n__version__ = '2'", None, ["__author__"]),
        ("x = 1", [], []),
        ("__a__ = 1", ["__a__", "__b__", "__b__", "plain"], ["__b__", "__b__", "plain"]),
        ("__ = 1", ["__"], []),
    ],
)
def test_metadata(code, required, missing):
    v = CodeValidator(code)
    assert (v.validate_metadata() if required is None else v.validate_metadata(required)) == missing


def test_required_keys_must_be_a_list_or_none():
    with pytest.raises(TypeError, match="Argument 'required_keys' has incorrect type"):
        CodeValidator("").validate_metadata(("__author__",))


DOCS = textwrap.dedent('''
    def undocumented():
        pass

    def documented():
        """Yes."""

    def __init__():
        pass

    def blank():
        """

        """

    async def coro():
        pass

    class NoDoc:
        def __init__(self):
            pass

        def __repr__(self):
            pass

        def ok(self):
            """Fine."""

        async def later(self):
            pass

        class Nested:
            pass

        if True:
            def hidden(self):
                pass

    class Documented:
        """Doc."""

        def method(self):
            pass

    if True:
        def conditional():
            pass
''')


def test_docstrings():
    assert CodeValidator(DOCS).validate_docstrings() == [
        "Function 'undocumented' is missing a docstring.",
        "Function '__init__' is missing a docstring.",
        "Function 'blank' is missing a docstring.",
        "Class 'NoDoc' is missing a docstring.",
        "Method 'NoDoc.__repr__' is missing a docstring.",
        "Method 'Documented.method' is missing a docstring.",
    ]


def test_reparse_after_replacing_code(log):
    v = CodeValidator("def (")
    v.code = "x = 1"
    v._parse_code()
    assert v.tree is not None and v.syntax_error  # the old text stays
    assert v.validate_syntax() == (True, "")


def test_unknown_syntax_error():
    v = CodeValidator("x = 1")
    v.tree = None
    assert v.validate_syntax() == (False, "Unknown syntax error.")


def test_construction_logs_and_type_check(log):
    v = CodeValidator(code="x = 1")
    assert v.logger.name == LOGGER
    assert messages(log)[:3] == [("INFO", "Initializing CodeValidator"),
                                 ("INFO", "Parsing code to AST for syntax validation"),
                                 ("DEBUG", "AST parsing successful")]
    log.clear()
    for bad in (None, b"x = 1", type("S", (str,), {})("x")):
        with pytest.raises(TypeError, match="Argument 'code' has incorrect type"):
            CodeValidator(bad)
    with pytest.raises(TypeError, match="Argument 'file_path' has incorrect type"):
        validate_file(None)
    assert messages(log) == []


def launch(*args):
    return subprocess.run([LAUNCHER, "run", "quillmere.code_gen.syntaxwarden", *args],
                          capture_output=True, text=True, timeout=120)


def test_command_line(tmp_path):
    path = tmp_path / "m.py"
    path.write_text("__author__ = 'Zo\u00eb'\ndef f():\n    pass\n\nclass Caf\u00e9:\n    pass\n", encoding="utf-8")
    out = launch(str(path), "ignored")
    assert out.returncode == 0, out.stderr
    assert out.stdout == json.dumps(validate_file(str(path)), indent=4) + "\n"
    assert '"missing_metadata": [\n        "__version__"\n    ]' in out.stdout and "Caf\\u00e9" in out.stdout

    (tmp_path / "empty.py").write_text("")
    out = launch(str(tmp_path / "empty.py"))
    assert json.loads(out.stdout)["docstring_warnings"] == [] and '"docstring_warnings": []' in out.stdout

    out = launch()
    assert (out.returncode, out.stdout) == (0, "Usage: python syntaxwarden <file_path>\n")

    out = launch(str(tmp_path / "missing.py"))
    assert out.returncode == 1 and out.stdout == "" and "FileNotFoundError" in out.stderr
