"""The memory and graph toolsets over recording stand-in layers, the per-stage runtime tools
and their removal."""
import logging
import warnings

import pytest

from quillmere.agents import rankswarm as rs

ROLES = ["data_retrieval", "data_processing", "decision_making", "output_generation"]


class Layer:
    """Records (layer, method, args, kwargs) into a shared list."""

    made = []

    def __init__(self, kind, calls, result):
        self.kind, self.calls, self.result = kind, calls, result

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((self.kind, name, args, kwargs))
            return self.result(name) if callable(self.result) else self.result
        return call


@pytest.fixture
def layers(monkeypatch):
    calls, opened = [], []

    def opener(kind):
        def make(*args, **kwargs):
            opened.append((kind, args, kwargs))
            if kwargs.get("org_id") == "broken" or args[:1] == ("broken",):
                raise ValueError("cannot open")
            return Layer(kind, calls, lambda name: ["t"] if "search" in name else "id-1")
        return make

    for kind in ("ThreadMemory", "UserMemory", "OrgMemory", "GlobalMemory"):
        monkeypatch.setattr(rs, kind, opener(kind))
    return calls, opened


def test_memory_toolset_layer_calls(layers):
    calls, opened = layers
    mt = rs.MemoryToolset("u", "t", "o", "1", role_level=4)
    assert mt.save_thread("a") == "thread memory saved"
    assert mt.search_thread("q") == ["t"]
    assert mt.clear_thread() == "thread memory cleared"
    assert mt.save_user("b") == "user memory saved"
    assert mt.search_user("q", k=2.9) == ["t"]
    assert mt.save_org("c") == "org memory saved"
    assert mt.search_org("q") == ["t"]
    assert mt.save_global("d") == "global memory saved"
    assert mt.search_global("q", 50) == ["t"]
    assert calls == [
        ("ThreadMemory", "add", ("a",), {}),
        ("ThreadMemory", "similarity_search", ("q", 5), {}),
        ("ThreadMemory", "clear", (), {}),
        ("UserMemory", "add_semantic_item", ("b",), {"role_level": 0}),
        ("UserMemory", "semantic_search", ("q",), {"k": 2, "caller_role_level": 4}),
        ("OrgMemory", "add_semantic_item", ("c",), {}),
        ("OrgMemory", "semantic_search", ("q",), {"k": 5, "caller_role_level": 4}),
        ("GlobalMemory", "add_document", ("d",), {}),
        ("GlobalMemory", "search", ("q", 50), {}),
    ]
    # Each layer opened once, with the identity in its own call shape.
    assert opened == [("ThreadMemory", (), {"user_id": "u", "thread_id": "t", "org_id": "o"}),
                      ("UserMemory", ("u",), {"org_id": "o"}), ("OrgMemory", ("o",), {}), ("GlobalMemory", (), {})]
    assert rs.MemoryToolset("u", "t", "o")._thread() is not mt._thread()


def test_memory_toolset_keeps_nothing_when_opening_fails(layers):
    calls, opened = layers
    mt = rs.MemoryToolset("u", "t", "broken")
    for _ in range(2):
        with pytest.raises(ValueError, match="cannot open"):
            mt.save_user("x")
    assert mt._user_mem is None and len(opened) == 2
    with pytest.raises(TypeError, match="Argument 'text'"):
        mt.save_user(None)
    with pytest.raises(TypeError, match="Argument 'k'"):
        mt.search_org("q", k="3")
    assert len(opened) == 2


class Graph:
    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def upsert_fact(self, *args):
        self.calls.append(("upsert_fact", args, {}))
        return "fact-1"

    def search(self, *args, **kw):
        self.calls.append(("search", args, kw))
        return self.result if self.result is not None else []

    def get_neighbours(self, *args, **kw):
        self.calls.append(("get_neighbours", args, kw))
        return []


class Factory:
    def __init__(self, graph):
        self.graph = graph

    def get_kgraph(self, *args):
        assert args == ()
        return self.graph


@pytest.mark.parametrize("metadata, passed, caller_after", [
    (None, {"user_id": "u", "org_id": "o"}, None),
    ({}, {"user_id": "u", "org_id": "o"}, {}),
    ({"user_id": "mallory", "org_id": "evil", "k": 1}, {"user_id": "u", "org_id": "o", "k": 1},
     {"user_id": "u", "org_id": "o", "k": 1}),
])
def test_upsert_fact_identity_is_the_toolset_s(metadata, passed, caller_after):
    graph = Graph()
    kg = rs.KnowledgeGraphToolset("u", "o", Factory(graph))
    assert kg.upsert_fact("s", "p", "o2", metadata) == "fact-1"
    assert graph.calls[0][1][:3] == ("s", "p", "o2") and graph.calls[0][1][3] == passed
    assert metadata == caller_after


@pytest.mark.parametrize("depth, walked", [(None, 2), (0, 1), (-3, 1), (9, 5), (3.7, 3), (10**30, 5), (-10**30, 1)])
def test_neighbours_depth_and_scope(depth, walked):
    graph = Graph()
    kg = rs.KnowledgeGraphToolset("u", "", Factory(graph))
    kg.neighbours("e") if depth is None else kg.neighbours("e", depth)
    assert graph.calls == [("get_neighbours", ("e",), {"depth": walked, "user_id": "u", "org_id": ""})]


def test_graph_search_and_result_kind():
    graph = Graph()
    kg = rs.KnowledgeGraphToolset("u", "", Factory(graph))
    assert kg.search("q") == []
    assert graph.calls == [("search", ("q",), {"user_id": "u", "org_id": "", "k": 5})]
    graph.result = ("a",)
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        kg.search("q")


# --------------------------------------------------------------------------- runtime tools


class Recorder:
    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if self.result is not None:
                return self.result
            return "saved" if "save" in name or "upsert" in name else []
        return call


EXPECTED = {
    "data_retrieval": ["memory_thread_search", "memory_user_search", "memory_org_search", "memory_global_search",
                       "knowledge_graph_search"],
    "data_processing": ["data_processing_memory_thread_save", "data_processing_memory_user_save"],
    "decision_making": ["knowledge_graph_upsert", "knowledge_graph_search", "knowledge_graph_neighbours"],
    "output_generation": ["output_generation_memory_thread_save", "output_generation_memory_user_save"],
}


@pytest.mark.parametrize("role", ROLES)
def test_injection_per_role_and_removal(orchestrator, role):
    orch = orchestrator()
    spec = orch.specialists[role]
    names = orch._inject_runtime_tools(spec, role, Recorder(), Recorder())
    assert names == EXPECTED[role]
    assert list(spec.agent.function_map) == names and list(spec.controller.function_map) == names
    offered = [t["function"]["name"] for t in spec.agent.llm_config["tools"]]
    assert offered == names and spec.tool_signatures == []
    orch._clear_runtime_tools(spec, names)
    assert spec.agent.function_map == {} and spec.controller.function_map == {}
    assert "tools" not in spec.agent.llm_config


def test_runtime_tool_schemas(orchestrator):
    orch = orchestrator()
    spec = orch.specialists["data_retrieval"]
    orch._inject_runtime_tools(spec, "data_retrieval", Recorder(), Recorder())
    tools = spec.agent.llm_config["tools"]
    assert tools[0] == {"type": "function", "function": {
        "name": "memory_thread_search", "description": "Similarity search within short-term thread memory.",
        "parameters": {"type": "object", "properties": {
            "query": {"type": "string", "description": "Natural language search query."},
            "k": {"type": "integer", "default": 5, "minimum": 1, "maximum": 20}}, "required": ["query"]}}}
    assert tools[4]["function"]["description"] == "Search the knowledge graph for relevant facts."
    spec = orch.specialists["decision_making"]
    orch._inject_runtime_tools(spec, "decision_making", Recorder(), Recorder())
    upsert, search, neighbours = (t["function"] for t in spec.agent.llm_config["tools"])
    assert list(upsert["parameters"]["properties"]) == ["subject", "predicate", "obj", "metadata"]
    assert upsert["parameters"]["required"] == ["subject", "predicate", "obj"]
    assert search["description"] == "Search the knowledge graph for relevant entities."
    assert search["parameters"]["properties"]["query"] == {"type": "string"}
    assert neighbours["parameters"]["properties"]["depth"] == {"type": "integer", "default": 2, "minimum": 1,
                                                               "maximum": 5}


@pytest.mark.parametrize("role", ["Data_Retrieval", "planner", ""])
def test_other_roles_touch_nothing(orchestrator, role):
    orch = orchestrator()
    spec = orch.specialists["data_retrieval"]
    assert orch._inject_runtime_tools(spec, role, None, None) == []
    assert spec.agent.function_map == {} and "tools" not in spec.agent.llm_config
    with pytest.raises(TypeError, match="Argument 'role'"):
        orch._inject_runtime_tools(spec, None, None, None)


def test_runtime_tool_argument_binding():
    from quillmere.agents.rankswarm import HierarchicalAutoGenOrchestrator as Orch

    class Agent:
        llm_config = False

        def __init__(self):
            self.function_map = {}

        def register_function(self, fmap):
            self.function_map.update(fmap)

    spec = rs.SpecialistAgent(name="n", role="r", agent=Agent(), controller=Agent())
    mem, kg = Recorder(), Recorder()
    Orch._inject_runtime_tools(None, spec, "data_retrieval", mem, kg)
    f = spec.agent.function_map
    f["memory_thread_search"]("q")
    f["memory_user_search"]("q", k=50)
    f["memory_org_search"]("q", 2.9)
    f["memory_global_search"](query="q", k=True)
    f["knowledge_graph_search"]("q")
    assert mem.calls == [("search_thread", ("q", 5), {}), ("search_user", ("q",), {"k": 50}),
                         ("search_org", ("q",), {"k": 2}), ("search_global", ("q", 1), {})]
    assert kg.calls == [("search", ("q", 5), {})]
    assert f["knowledge_graph_search"].__name__ == "kg_lookup"
    for bad, name in [(lambda: f["memory_org_search"]("q", k="3"), "k"),
                      (lambda: f["memory_org_search"](None), "query")]:
        with pytest.raises(TypeError, match=f"Argument '{name}'"):
            bad()

    Orch._inject_runtime_tools(None, spec, "decision_making", mem, kg)
    f = spec.agent.function_map
    f["knowledge_graph_upsert"]("s", "p", "o")
    f["knowledge_graph_neighbours"]("e", 9)
    assert kg.calls[-2:] == [("upsert_fact", ("s", "p", "o", None), {}), ("neighbours", ("e", 9), {})]
    with pytest.raises(TypeError, match="Argument 'metadata'"):
        f["knowledge_graph_upsert"]("s", "p", "o", [])
    bad = Recorder(result=("t",))
    Orch._inject_runtime_tools(None, spec, "data_retrieval", bad, bad)
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        spec.agent.function_map["memory_user_search"]("q")
    Orch._inject_runtime_tools(None, spec, "output_generation", Recorder(result=3), None)
    with pytest.raises(TypeError, match="Expected str, got int"):
        spec.agent.function_map["output_generation_memory_user_save"]("t")


def test_removal_edge_cases(orchestrator, caplog):
    caplog.set_level(logging.DEBUG)
    orch = orchestrator()
    spec = orch.specialists["decision_making"]
    orch._clear_runtime_tools(spec, [])
    with pytest.raises(TypeError, match="Argument 'names'"):
        orch._clear_runtime_tools(spec, None)
    names = orch._inject_runtime_tools(spec, "decision_making", Recorder(), Recorder())
    orch._clear_runtime_tools(spec, names + ["knowledge_graph_upsert", "never_held"])
    assert spec.agent.function_map == {}
    lines = [r.getMessage() for r in caplog.records if r.name == "quillmere.agents.rankswarm"]
    assert lines == ["Failed to remove tool signature for knowledge_graph_upsert",
                     "Failed to remove tool signature for never_held"]
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]


def overridden(seen):
    return [str(w.message) for w in seen if "is being overridden" in str(w.message)]


def test_removal_keeps_the_library_quiet_for_our_calls_only(orchestrator):
    orch = orchestrator()
    spec = orch.specialists["data_retrieval"]
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        before = list(warnings.filters)
        for _ in range(2):  # one removal per request, every request
            names = orch._inject_runtime_tools(spec, "data_retrieval", Recorder(), Recorder())
            orch._clear_runtime_tools(spec, names)
        assert overridden(seen) == [] and spec.agent.function_map == {}
        assert warnings.filters == before
        # The host's own removal of the same name through the library still warns.
        spec.agent.register_function({"memory_thread_search": len})
        spec.agent.register_function({"memory_thread_search": None})
    assert overridden(seen) == ["Function 'memory_thread_search' is being overridden."]


@pytest.mark.parametrize("fails", [False, True])
def test_removal_filter_leaves_other_filters_alone(fails):
    """What others add to the warnings list during our call stays; ours goes, on failure too."""
    from quillmere.agents.rankswarm import HierarchicalAutoGenOrchestrator as Orch

    class Agent:
        llm_config = False

        def __init__(self):
            self.function_map = {"t": len}

        def register_function(self, fmap):
            warnings.filterwarnings("ignore", message="added meanwhile")
            if fails:
                raise RuntimeError("refused")
            self.function_map = {k: v for k, v in {**self.function_map, **fmap}.items() if v is not None}

    spec = rs.SpecialistAgent(name="n", role="r", agent=Agent(), controller=None)
    with warnings.catch_warnings():
        before = list(warnings.filters)
        if fails:
            with pytest.raises(RuntimeError, match="refused"):
                Orch._clear_runtime_tools(None, spec, ["t"])
        else:
            Orch._clear_runtime_tools(None, spec, ["t"])
            assert spec.agent.function_map == {}
        assert warnings.filters[1:] == before and warnings.filters[0][1].pattern == "added meanwhile"
