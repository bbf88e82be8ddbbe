"""The tool registry: singleton, registration and its fallbacks, listings, the meta-tool."""
import logging

import pytest
from langchain_core.tools import StructuredTool, Tool

from quillmere.registry import kitroster
from quillmere.registry.kitroster import ToolRegistry

LOGGER = "quillmere.registry.kitroster"


@pytest.fixture
def fresh():
    """A not-yet-allocated registry class state, restored afterwards."""
    ToolRegistry._instance = None
    ToolRegistry._initialised = False
    yield
    ToolRegistry._instance = None
    ToolRegistry._initialised = False


@pytest.fixture
def registry(fresh):
    return ToolRegistry()


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def lines(caplog, level=None):
    return [(r.levelname, r.getMessage()) for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelname == level)]


def make_tool(name, description="does things", kind=Tool):
    if kind is StructuredTool:
        def fn(text: str) -> str:
            return text
        return StructuredTool.from_function(fn, name=name, description=description)
    return Tool(name=name, func=lambda s: s, description=description)


class Bare:
    # Any object handed to register_tool; no docstring, so __doc__ is None.

    def __init__(self, **attrs):
        for k, v in attrs.items():
            setattr(self, k, v)


# ---------------------------------------------------------------------------- singleton


def test_one_instance_initialised_once(fresh, monkeypatch):
    calls = []
    real = kitroster.load_config
    monkeypatch.setattr(kitroster, "load_config", lambda: calls.append(1) or real())
    first = ToolRegistry()
    first.register_tool(make_tool("keep"))
    config, logger = first.config, first.logger
    assert ToolRegistry() is first and ToolRegistry.get_instance() is first
    assert calls == [1]
    assert first.config is config and first.logger is logger and first.list_tools() == ["keep"]
    assert logger.name == LOGGER
    assert ToolRegistry._initialised is True


def test_failed_load_config_leaves_it_allocated_then_initialises_same_object(fresh, monkeypatch):
    real = kitroster.load_config

    def failing():
        raise RuntimeError("config unavailable")

    monkeypatch.setattr(kitroster, "load_config", failing)
    with pytest.raises(RuntimeError, match="config unavailable"):
        ToolRegistry()
    allocated = ToolRegistry._instance
    assert allocated is not None and ToolRegistry._initialised is False
    assert not hasattr(allocated, "_tools")
    monkeypatch.setattr(kitroster, "load_config", real)
    assert ToolRegistry() is allocated
    assert allocated.list_tools() == []


def test_construction_with_argument_fails_after_allocating(fresh):
    with pytest.raises(TypeError):
        ToolRegistry("unexpected")
    allocated = ToolRegistry._instance
    assert allocated is not None and ToolRegistry._initialised is False
    assert ToolRegistry() is allocated and ToolRegistry._initialised is True


# ---------------------------------------------------------------------------- registration


def function(name, doc):
    """A new plain function (registration writes attributes onto it)."""
    def fn():
        pass
    fn.__name__, fn.__doc__ = name, doc
    return fn


@pytest.mark.parametrize(
    "make, key, description, doc, log",
    [
        # no name at all: the declared name, one ERROR line; the documentation text as is
        (lambda: function("documented", "  Plain function documentation.  "), "documented", "  Plain function documentation.  ",
         "  Plain function documentation.  ",
         [("ERROR", "Tool name set to default: documented"),
          ("WARNING", "Tool 'documented' has invalid or missing 'description' field. "
                      "Using default description:   Plain function documentation.  ")]),
        # no documentation either: both become the default text
        (lambda: function("undocumented", None), "undocumented", "No description provided.", "No description provided.",
         [("ERROR", "Tool name set to default: undocumented"),
          ("WARNING", "Tool 'undocumented' has invalid or missing 'description' field. "
                      "Using default description: No description provided.")]),
        # empty name is a name; a good description is kept
        (lambda: Bare(name="", description="fine"), "", "fine", None, []),
        # blank description with documentation text: that text, documentation left alone
        (lambda: Bare(name="b", description=" \n\t", __doc__="\n Use me. \n"), "b", "\n Use me. \n",
         "\n Use me. \n",
         [("WARNING", "Tool 'b' has invalid or missing 'description' field. "
                      "Using default description: \n Use me. \n")]),
        # blank documentation counts as none
        (lambda: Bare(name="c", description="", __doc__="   "), "c", "No description provided.",
         "No description provided.",
         [("WARNING", "Tool 'c' has invalid or missing 'description' field. "
                      "Using default description: No description provided.")]),
        # descriptions that are not text, or missing
        (lambda: Bare(name="n", description=42), "n", "No description provided.", "No description provided.",
         [("WARNING", "Tool 'n' has invalid or missing 'description' field. "
                      "Using default description: No description provided.")]),
        (lambda: Bare(name="z", description=None), "z", "No description provided.", "No description provided.",
         [("WARNING", "Tool 'z' has invalid or missing 'description' field. "
                      "Using default description: No description provided.")]),
        (lambda: Bare(name="m"), "m", "No description provided.", "No description provided.",
         [("WARNING", "Tool 'm' has invalid or missing 'description' field. "
                      "Using default description: No description provided.")]),
    ],
    ids=["declared-name", "declared-name-no-doc", "empty-name", "blank-desc-doc", "blank-desc-blank-doc",
         "number-desc", "none-desc", "missing-desc"],
)
def test_registration_fallbacks(registry, logs, make, key, description, doc, log):
    obj = make()
    registry.register_tool(obj)
    assert registry.get_tool(key) is obj
    assert obj.name == key and obj.description == description
    if doc is not None:
        assert obj.__doc__ == doc
    assert [entry for entry in lines(logs) if entry[0] != "DEBUG"] == log
    assert ("DEBUG", f"Registered tool: {key}") in lines(logs)


def test_real_tools_with_blank_description(registry, logs):
    class Undocumented(Tool):
        pass

    blank = Undocumented(name="u", func=lambda s: s, description="   ")
    registry.register_tool(blank)
    assert blank.description == "No description provided." and blank.__doc__ == "No description provided."
    plain = Tool(name="p", func=lambda s: s, description="")
    registry.register_tool(plain)
    assert plain.description == Tool.__doc__  # the class's documentation text


def test_object_without_any_name_is_refused_untouched(registry, logs):
    class Nameless:
        __slots__ = ()

    with pytest.raises(AttributeError):
        registry.register_tool(Nameless())
    assert registry.list_tools() == [] and lines(logs) == []


def test_attribute_errors_propagate_before_the_table_changes(registry):
    class Exploding:
        name = "boom"

        @property
        def description(self):
            raise KeyError("broken property")

    with pytest.raises(KeyError):
        registry.register_tool(Exploding())
    assert registry.list_tools() == []


def test_duplicate_name_overrides_in_place(registry, logs):
    first, other, second = make_tool("dup"), make_tool("other"), make_tool("dup", "newer", StructuredTool)
    for t in (first, other, second):
        registry.register_tool(t)
    assert lines(logs, "WARNING") == [("WARNING", "Tool with name 'dup' is already registered. Overriding.")]
    assert registry.list_tools() == ["dup", "other"]
    assert registry.get_tool("dup") is second
    assert registry.as_langchain_tools() == [second, other]
    assert registry.as_langchain_tools()[0] is second


def test_names_compare_exactly(registry):
    for name in ("Tool", "tool", "tool "):
        registry.register_tool(make_tool(name))
    assert registry.list_tools() == ["Tool", "tool", "tool "]
    assert registry.get_tool("TOOL") is None


@pytest.mark.parametrize("bad", [None, 3, b"name", ["name"]])
def test_get_tool_requires_text(registry, bad):
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got "):
        registry.get_tool(bad)


def test_lists_are_new_objects(registry):
    t = make_tool("a")
    registry.register_tool(t)
    names, tools = registry.list_tools(), registry.as_langchain_tools()
    names.append("x")
    tools.clear()
    assert registry.list_tools() == ["a"] and registry.as_langchain_tools()[0] is t


# ---------------------------------------------------------------------------- listing


def test_listing_empty_table(registry, logs):
    assert registry.inspect_tools() == "No tools are currently registered."
    assert lines(logs) == []
    assert registry.inspect_tools("stray", key="v") == "No tools are currently registered."
    assert lines(logs) == [
        ("WARNING", "Received unexpected positional arguments in inspect_tools: ('stray',)"),
        ("WARNING", "Received unexpected arguments in inspect_tools: {'key': 'v'}"),
    ]


def test_listing_lines_read_current_attributes(registry, logs):
    alpha, beta = make_tool("alpha", "one"), make_tool("beta", "two")
    registry.register_tool(alpha)
    registry.register_tool(beta)
    assert registry.inspect_tools() == "alpha: one\nbeta: two"
    assert [m for lvl, m in lines(logs, "INFO")][0].startswith("Inspecting tools: {'alpha': ")
    beta.description = "first line\nsecond line"
    alpha.name = "renamed"  # the key stays, the line shows the object's name now
    assert registry.inspect_tools() == "renamed: one\nbeta: first line\nsecond line"
    assert registry.list_tools() == ["alpha", "beta"]


def test_meta_tool(registry, logs):
    registry.register_tool(make_tool("alpha", "one"))
    meta, again = registry.as_langchain_registry_tool(), registry.as_langchain_registry_tool()
    assert meta is not again and isinstance(meta, Tool)
    assert (meta.name, meta.description) == ("kitroster", "List all registered tools")
    assert registry.list_tools() == ["alpha"]  # building it registers nothing
    registry.register_tool(meta)
    registry.register_tool(make_tool("omega", "last"))
    logs.clear()
    out = meta.invoke("what tools are there?")
    assert out == "alpha: one\nkitroster: List all registered tools\nomega: last"
    assert lines(logs, "WARNING") == [
        ("WARNING", "Received unexpected positional arguments in inspect_tools: ('what tools are there?',)")]
