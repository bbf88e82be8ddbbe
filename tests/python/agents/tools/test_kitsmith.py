"""The tool-creation tool: fences, outcomes, and the created tools' reach through the invoker."""
import pytest
from langchain_core.tools import StructuredTool
from pydantic import BaseModel

from quillmere.agents.tools import kitsmith, latecaller
from quillmere.agents.tools.kitsmith import _create_python_tool, create_python_tool
from quillmere.agents.tools.latecaller import _dynamic_execute, _dynamic_tool_lister

NOTICE = "No Tool or StructuredTool instance found in the provided code."

UPPER = (
    "from langchain_core.tools import Tool\n"
    "upper = Tool(name='upper', func=lambda text='': text.upper(), description='Upper-cases text')\n"
)


pytestmark = pytest.mark.usefixtures("empty_dynamic_tables")


def test_module_surface():
    tool = kitsmith.kitsmith
    assert type(tool) is StructuredTool and tool.name == "python_tool_creator"
    assert tool.func is kitsmith._create_python_tool and tool.args_schema is kitsmith._ToolCreateInput
    assert tool.description == (
        "Register a new Python-based Tool for an Agentic AI. Input must be a JSON string with two keys:\n"
        "  \u2022 name: the unique identifier for the new tool\n"
        "  \u2022 code: the full Python source defining exactly one Tool instance, including all required "
        "imports (e.g. `from langchain_core.tools import Tool, StructuredTool`).\n"
        "The code should end by assigning a `Tool(...)` to a variable. If your tool requires multiple "
        "parameters, wrap them into a single JSON `args` object. Be mindful of quotes and f-strings, and "
        "ensure the code is safe\u2014this tool will execute it directly.")
    schema = kitsmith._ToolCreateInput
    assert issubclass(schema, BaseModel)
    js = schema.model_json_schema()
    assert js["required"] == ["name", "code"]
    assert js["properties"]["name"]["description"] == "The Tool name"
    assert js["properties"]["code"]["description"] == "The Python source code defining one Tool instance"
    assert kitsmith.register_tool is latecaller.register_tool


FENCES = {
    "bare source": UPPER,
    "python fence": "Here it is:\n```python\n" + UPPER + "```\nDone.",
    "untagged fence": "```\n" + UPPER + "```",
    "py tag": "```py\n" + UPPER + "```",
    "capitalised tag": "```Python\n" + UPPER + "```",
    "longer tag": "```python3\n" + UPPER + "```",
    "tag with blanks": "```python  \r\n" + UPPER + "```",
    "tight python tag": "```python" + UPPER.replace("\n", ";\n", 1) + "```",
    "code on the fence line": "```from langchain_core.tools import Tool\n"
                              "upper = Tool(name='upper', func=lambda text='': text.upper(), "
                              "description='Upper-cases text')```",
    "two blocks": "```python\n" + UPPER + "```\nand\n```python\nraise RuntimeError('second block ran')\n```",
}


@pytest.mark.parametrize("code", FENCES.values(), ids=FENCES.keys())
def test_fence_forms_that_register(code):
    assert _create_python_tool("upper", code) == "Registered new dynamic tool: upper"
    assert _dynamic_execute("upper", {"text": "abc"}) == "ABC"
    assert _dynamic_tool_lister() == '{"upper": "Upper-cases text"}'


@pytest.mark.parametrize(
    "code, expected_start, must_contain",
    [
        ("```python\n" + UPPER, "Error executing code for t:\n", "SyntaxError"),  # no closing fence
        ("def broken(:\n    pass\n", "Error executing code for t:\n", "SyntaxError"),
        ("import json\nraise ValueError('no tool today')\n", "Error executing code for t:\nTraceback",
         "ValueError: no tool today\n"),
        ("import qm_not_a_module_anywhere\n", "Error executing code for t:\nTraceback",
         "ModuleNotFoundError: No module named 'qm_not_a_module_anywhere'"),
    ],
)
def test_error_reports(code, expected_start, must_contain):
    out = _create_python_tool("t", code)
    assert out.startswith(expected_start) and must_contain in out and out.endswith("\n")
    assert latecaller.dynamic_registry == {}


@pytest.mark.parametrize("code", ["``````", "```python\n```", "x = 1\ndef f():\n    return 2\n",
                                  "from langchain_core.tools import Tool, StructuredTool\n"])
def test_sources_without_a_tool(code):
    assert _create_python_tool("t", code) == NOTICE
    assert latecaller.dynamic_registry == {}


def test_first_bound_tool_wins_under_its_own_name():
    code = (
        "from langchain_core.tools import Tool, StructuredTool\n"
        "def add(a: int, b: int) -> int:\n"
        "    '''Adds.'''\n"
        "    return a + b\n"
        "first = StructuredTool.from_function(add, name='adder')\n"
        "second = Tool(name='other', func=len, description='len')\n"
    )
    assert _create_python_tool("requested-name", code) == "Registered new dynamic tool: adder"
    assert list(latecaller.dynamic_registry) == ["adder"]
    assert latecaller.dynamic_info == {"adder": "Adds."}
    assert _dynamic_execute("adder", {"a": 2, "b": 40}) == 42


def test_same_name_replaces_the_earlier_tool():
    _create_python_tool("v", UPPER)
    _create_python_tool("v", UPPER.replace("text.upper()", "text.lower()").replace("Upper-cases", "Lower-cases"))
    assert _dynamic_execute("upper", {"text": "AbC"}) == "abc"
    assert _dynamic_tool_lister() == '{"upper": "Lower-cases text"}'


def test_created_functions_keep_their_namespace():
    code = (
        "import math\n"
        "from langchain_core.tools import Tool\n"
        "SCALE = 10\n"
        "def helper(x):\n"
        "    return math.floor(x) * SCALE\n"
        "def run(value=1.7):\n"
        "    return helper(value)\n"
        "t = Tool(name='scaled', func=run, description='scales')\n"
    )
    assert _create_python_tool("scaled", code) == "Registered new dynamic tool: scaled"
    assert _dynamic_execute("scaled", {"value": 3.9}) == 30
    assert _dynamic_execute("scaled") == 10


def test_each_run_has_a_fresh_namespace():
    _create_python_tool("a", "LEAK = 1\n" + UPPER)
    out = _create_python_tool("b", "print(LEAK)\n")
    assert "NameError: name 'LEAK' is not defined" in out


@pytest.mark.parametrize("signal", ["SystemExit(2)", "KeyboardInterrupt()"])
def test_interrupts_pass_through(signal):
    with pytest.raises((SystemExit, KeyboardInterrupt)):
        _create_python_tool("t", f"raise {signal}\n")


def test_public_function_does_all_the_steps():
    assert create_python_tool("upper", "```py\n" + UPPER + "```") == "Registered new dynamic tool: upper"
    assert _dynamic_execute("upper", {"text": "q"}) == "Q"
    assert create_python_tool("x", "y = 2") == NOTICE


@pytest.mark.parametrize("args", [(None, UPPER), ("n", 5)])
def test_arguments_must_be_text(args):
    with pytest.raises(TypeError, match="has incorrect type"):
        _create_python_tool(*args)


def test_through_the_tool_then_the_invoker():
    out = kitsmith.kitsmith.invoke({"name": "upper", "code": "```python\n" + UPPER + "```"})
    assert out == "Registered new dynamic tool: upper"
    assert latecaller.dynamic_invoker.invoke({"tool_name": "upper", "args": {"text": "hi"}}) == "HI"
