"""Dynamic tools: registration, the invoker and the lister."""
import json

import pytest
from langchain_core.tools import StructuredTool, Tool
from pydantic import BaseModel, ValidationError

from quillmere.agents.tools import latecaller
from quillmere.agents.tools.latecaller import _dynamic_execute, _dynamic_tool_lister, register_tool


pytestmark = pytest.mark.usefixtures("empty_dynamic_tables")


def recorder(calls, result="done"):
    def fn(*args, **kwargs):
        calls.append((args, kwargs))
        return result
    return fn


def test_module_surface():
    assert latecaller.__doc__ == "Runtime registration and invocation of user-generated tools."
    assert register_tool.__doc__ == "Register *func* under *name* so it can be invoked dynamically."
    inv, lst = latecaller.dynamic_invoker, latecaller.dynamic_lister
    assert type(inv) is StructuredTool and type(lst) is Tool
    assert (inv.name, inv.description) == (
        "user_generated_tool_invoker",
        "Call any user-generated tool by specifying 'tool_name' and an optional 'args' dictionary.")
    assert (lst.name, lst.description) == (
        "user_generated_tool_lister",
        "Returns a JSON mapping of dynamically registered tool names to their descriptions.")
    schema = latecaller._InvokeSchema
    assert issubclass(schema, BaseModel) and inv.args_schema is schema
    props = schema.model_json_schema()["properties"]
    assert props["tool_name"]["description"] == "Name of the registered tool to call"
    assert props["args"]["description"] == "Dictionary of arguments for the tool"
    assert schema.model_json_schema()["required"] == ["tool_name"]
    assert schema(tool_name="t").args is None


def test_empty_tables():
    assert _dynamic_tool_lister() == "{}"
    assert _dynamic_execute("ghost") == \
        "Tool 'ghost' not found. Call user_generated_tool_lister to see available tools."


def test_registration_builds_a_single_input_tool():
    fn = recorder([])
    register_tool("t", fn, "a tool")
    stored = latecaller.dynamic_registry["t"]
    assert type(stored) is Tool and (stored.name, stored.func, stored.description) == ("t", fn, "a tool")
    assert latecaller.dynamic_info == {"t": "a tool"}


def test_reregistration_replaces_in_place():
    register_tool("first", recorder([], 1), "one")
    register_tool("second", recorder([], 2), "two")
    register_tool("first", recorder([], 3), "three")
    assert _dynamic_tool_lister() == '{"first": "three", "second": "two"}'
    assert _dynamic_execute("first") == 3


@pytest.mark.parametrize(
    "args, expected_kwargs",
    [(None, {}), ({}, {}), ({"a": 1, "b": [2]}, {"a": 1, "b": [2]})],
)
def test_invocation_passes_only_keywords(args, expected_kwargs):
    calls = []
    register_tool("rec", recorder(calls), "records")
    assert _dynamic_execute("rec", args) == "done"
    assert calls == [((), expected_kwargs)]


def test_invocation_without_args_argument():
    calls = []
    register_tool("rec", recorder(calls), "records")
    _dynamic_execute("rec")
    assert calls == [((), {})]


@pytest.mark.parametrize("result", [42, {"k": [1, 2]}, None, 3.5])
def test_results_come_back_unchanged(result):
    register_tool("r", lambda: result, "returns")
    assert _dynamic_execute("r") is result


def raise_bare():
    raise ValueError


def raise_msg(x):
    raise RuntimeError(f"bad {x}")


@pytest.mark.parametrize(
    "func, args, expected",
    [
        (lambda: 1, {"nope": 1}, "Error executing tool 't': <lambda>() got an unexpected keyword argument 'nope'"),
        (lambda x: x, None, "Error executing tool 't': <lambda>() missing 1 required positional argument: 'x'"),
        (raise_bare, None, "Error executing tool 't': "),
        (raise_msg, {"x": 5}, "Error executing tool 't': bad 5"),
        (lambda: {}["missing"], None, "Error executing tool 't': 'missing'"),
    ],
)
def test_failures_become_error_text(func, args, expected):
    register_tool("t", func, "fails")
    assert _dynamic_execute("t", args) == expected


def test_uncallable_func_gives_error_text():
    register_tool("t", lambda: 1, "ok")
    latecaller.dynamic_registry["t"].func = None
    assert _dynamic_execute("t").startswith("Error executing tool 't': ")


def test_interrupts_pass_through():
    def stop():
        raise KeyboardInterrupt

    register_tool("stop", stop, "interrupts")
    with pytest.raises(KeyboardInterrupt):
        _dynamic_execute("stop")


def test_non_ascii_names_and_descriptions():
    register_tool("wetter_zürich", lambda: "sonnig", "Wetter für Zürich ☀ 𝄞")
    listing = _dynamic_tool_lister()
    assert listing == '{"wetter_z\\u00fcrich": "Wetter f\\u00fcr Z\\u00fcrich \\u2600 \\ud834\\udd1e"}'
    assert json.loads(listing) == {"wetter_zürich": "Wetter für Zürich ☀ 𝄞"}
    assert _dynamic_execute("wetter_zürich") == "sonnig"
    assert _dynamic_execute("wetter_zurich ☀") == \
        "Tool 'wetter_zurich ☀' not found. Call user_generated_tool_lister to see available tools."


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: register_tool(1, print, "d"), "Argument 'name' has incorrect type (expected str, got int)"),
        (lambda: register_tool("n", print, None), "Argument 'description' has incorrect type (expected str, got NoneType)"),
        (lambda: _dynamic_execute(None), "Argument 'tool_name' has incorrect type (expected str, got NoneType)"),
        (lambda: _dynamic_execute("x", [("a", 1)]), "Argument 'args' has incorrect type (expected dict, got list)"),
    ],
)
def test_argument_checks(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message
    assert latecaller.dynamic_registry == {} and latecaller.dynamic_info == {}


def test_rejected_tool_leaves_both_tables_alone():
    with pytest.raises(ValidationError):
        register_tool("t", "not callable", "d")
    assert latecaller.dynamic_registry == {} and latecaller.dynamic_info == {}


def test_through_the_agent_tools():
    calls = []
    register_tool("add", lambda a, b: calls.append((a, b)) or a + b, "adds")
    assert latecaller.dynamic_invoker.invoke({"tool_name": "add", "args": {"a": 2, "b": 3}}) == 5
    assert latecaller.dynamic_invoker.invoke({"tool_name": "missing"}).startswith("Tool 'missing' not found.")
    assert latecaller.dynamic_lister.invoke("any text at all") == '{"add": "adds"}'
    # a model's tool call
    out = latecaller.dynamic_invoker.invoke(
        {"type": "tool_call", "id": "c1", "name": "user_generated_tool_invoker",
         "args": {"tool_name": "add", "args": {"a": 1, "b": 1}}})
    assert out.content == "2" and out.tool_call_id == "c1"
