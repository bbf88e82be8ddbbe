"""C++ functions become LangChain tools through the platform's own constructors."""
import pytest
from langchain_core.tools import StructuredTool, tool

probe = pytest.importorskip("interop_probe")


@pytest.mark.parametrize("make", [lambda fn: tool(fn), lambda fn: StructuredTool.from_function(fn)])
def test_cpp_function_as_tool_with_injected_run_configuration(make):
    t = make(probe.make_tool_fn())
    assert t.name == "lookup"
    assert t.description == "Look up a term for the current user."
    schema = t.get_input_schema().model_json_schema()
    assert set(schema["properties"]) == {"term", "limit"}
    assert schema["required"] == ["term"]
    assert schema["properties"]["limit"]["default"] == 3
    # The model never sees the run configuration; the tool runtime fills it in.
    assert "config" not in t.tool_call_schema.model_json_schema()["properties"]
    out = t.invoke({"term": "x", "limit": 2.0}, config={"configurable": {"user_id": "u1"}})
    assert out == "x:2:u1"
    with pytest.raises(Exception):
        t.invoke({"limit": 1})
