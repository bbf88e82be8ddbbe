// Module set-up: the records, the orchestrator class and what the module imports at load.
#include "rankswarm.hpp"

namespace rankswarm_detail {

// Set only in the module initialiser, before any record is built, because as_dataclass and every
// M() lookup read names from it.
py::handle g_mod;
// The same logger object is published as the module's `logger` attribute, so Python code and these
// sources write to one channel.
const qm::Logger g_log("quillmere.agents.rankswarm");

namespace {

// --------------------------------------------------------------------------- records

py::object dataclass_field(py::kwargs kw) {
  // The Lazy is static, so `dataclasses.field` is resolved on the first call and reused
  // afterwards; the keyword arguments pass through unchanged.
  static qm::Lazy field("dataclasses", "field");
  return field(**kw);
}

// Builds the class without finishing it and passes it through `dataclasses.dataclass`, which turns
// the annotated attributes into fields. It then rebinds the module attribute under the class's
// qualname to the decorated class, so later M() lookups return the dataclass and not the raw
// class.
py::object as_dataclass(qm::ClassBuilder& b) {
  static qm::Lazy dataclass("dataclasses", "dataclass");
  py::object cls = dataclass(b.build(false));
  g_mod.attr(b.qualname().c_str()) = cls;
  return cls;
}

// `print` on the discard stream drops its arguments and returns None.
py::object discard_print(Args&) { return py::none(); }
// `input` on the discard stream returns empty text, so a prompt through this stream gets an empty
// reply and never waits.
py::object discard_input(Args&) { return py::str(""); }

}  // namespace

}  // namespace rankswarm_detail

using namespace rankswarm_detail;

PYBIND11_MODULE(rankswarm, m) {
  qm::init_module(m);
  // inc_ref keeps the module alive for the process; it must come before the first as_dataclass
  // call below, which writes through g_mod.
  g_mod = m.inc_ref();
  // These modules are published as attributes so the host-side helpers can reach them by name.
  for (const char* name : {"asyncio", "json", "logging", "re"}) m.attr(name) = qm::import(name);
  m.attr("dataclass") = qm::import_attr("dataclasses", "dataclass");
  m.attr("field") = qm::import_attr("dataclasses", "field");
  py::object typing = qm::import("typing");
  for (const char* name : {"Any", "Callable", "Dict", "List", "Optional", "Tuple"}) m.attr(name) = typing.attr(name);
  // Only an ImportError is turned into the install message below; any other failure inside this
  // block propagates unchanged.
  try {
    // AutoGen's first import loads FLAML, which warns that its AutoML part is not
    // installed; nothing here uses it, so that notice is left out of this import.
    py::object autogen;
    // The dot is escaped so the pattern matches it literally; the warning filter applies only
    // while this one import runs.
    ignoring_warnings(py::str("flaml\\.automl is not available"), PyExc_UserWarning, "flaml",
                      [&] { autogen = qm::import("autogen"); });
    // Both classes are read after the import succeeds; later sources reach them through M().
    m.attr("AssistantAgent") = autogen.attr("AssistantAgent");
    m.attr("UserProxyAgent") = autogen.attr("UserProxyAgent");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    // The original ImportError is passed along with the new one, so the underlying cause stays
    // visible beside the install hint.
    qm::raise_from(PyExc_ImportError,
                   "AutoGen is required for the hierarchical orchestrator. Install `autogen-agentchat`>=0.2.36.", e);
  }
  // Each of these imports runs at load, so a missing dependency makes the module fail to import.
  m.attr("BaseTool") = qm::import_attr("langchain_core.tools", "BaseTool");
  m.attr("BaseAgent") = qm::import_attr("quillmere.agents.actorbase", "BaseAgent");
  m.attr("GlobalMemory") = qm::import_attr("quillmere.agents.memory.commonledger", "GlobalMemory");
  m.attr("OrgMemory") = qm::import_attr("quillmere.agents.memory.guildledger", "OrgMemory");
  m.attr("summarize_memory") = qm::import_attr("quillmere.agents.memory.gistworks", "summarize_memory");
  m.attr("ThreadMemory") = qm::import_attr("quillmere.agents.memory.chatledger", "ThreadMemory");
  m.attr("UserMemory") = qm::import_attr("quillmere.agents.memory.patronledger", "UserMemory");
  // Kept in a local because KnowledgeGraphToolset uses it twice: as a field annotation and,
  // through get_instance, as that field's default factory.
  py::object kgraph_factory = qm::import_attr("quillmere.kgraph.factory", "KGraphFactory");
  m.attr("KGraphFactory") = kgraph_factory;
  m.attr("ToolRegistry") = qm::import_attr("quillmere.registry.kitroster", "ToolRegistry");
  m.attr("Config") = qm::import_attr("quillmere.utils.config", "Config");

  m.attr("logger") = g_log.obj();

  // These are module-level functions; planning code calls `_safe_json_loads` through M(), so it
  // must be published here under exactly this name.
  m.attr("_default_config") = qm::make_function(m, "_default_config", "()", default_config);
  m.attr("_safe_json_loads") = qm::make_function(m, "_safe_json_loads", "(candidate: str)", safe_json_loads);
  m.attr("_ensure_event_loop") = qm::make_function(m, "_ensure_event_loop", "()", ensure_event_loop);
  m.attr("_tool_signature") = qm::make_function(
      m, "_tool_signature", "(name: str, description: str, parameters: dict) -> Dict[str, Any]", tool_signature_fn);

  // Workflows running in the current context, and the stream AutoGen prints to meanwhile.
  m.attr("_ACTIVE_WORKFLOWS") =
      qm::import_attr("contextvars", "ContextVar")("quillmere_rankswarm_workflows", "default"_a = py::tuple());
  // Set while one of our chats runs; AutoGen's model-client logger leaves out the cost
  // line of a model outside its price list for those chats only.
  m.attr("_OWN_CALLS") =
      qm::import_attr("contextvars", "ContextVar")("quillmere_rankswarm_own_calls", "default"_a = false);
  m.attr("_quiet_cost_line") = qm::make_function(m, "_quiet_cost_line", "(record)", quiet_cost_line);
  // The filter is installed once, at load, on AutoGen's model-client logger for the whole process;
  // quiet_cost_line decides per record, using _OWN_CALLS, whether the record is dropped.
  qm::import_attr("logging", "getLogger")("autogen.oai.client").attr("addFilter")(m.attr("_quiet_cost_line"));
  // This is a plain class, not a dataclass; build(false) leaves it open for the two methods, and a
  // single shared instance is created below.
  py::object discard_cls = qm::ClassBuilder(m, "_DiscardStream")
                               .doc("An AutoGen output stream that shows nothing.")
                               .def("print", "(self, *objects, sep=' ', end='\\n', flush=False) -> None", discard_print)
                               .def("input", "(self, prompt='', *, password=False) -> str", discard_input)
                               .build(false);
  m.attr("_DISCARD_STREAM") = discard_cls();

  // ---- records
  py::object any = typing.attr("Any");
  // Borrowing adds a reference to the built-in type object without taking ownership of it.
  auto builtin = [](PyTypeObject* t) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t)); };
  py::object str_t = builtin(&PyUnicode_Type), int_t = builtin(&PyLong_Type), list_t = builtin(&PyList_Type);
  {
    // Its two annotations become dataclass fields, so ToolBinding(tool, config_factory) is the
    // constructor once as_dataclass runs.
    qm::ClassBuilder b(m, "ToolBinding");
    b.doc("Adapt LangChain tools so AutoGen agents can call them.")
        .annotate("tool", m.attr("BaseTool"))
        .annotate("config_factory", typing.attr("Callable")[py::make_tuple(py::ellipsis(), typing.attr("Dict"))])
        .def("as_callable", "(self) -> Callable[..., Any]", binding_as_callable)
        .def("signature", "(self) -> Dict[str, Any]", binding_signature);
    as_dataclass(b);
  }
  {
    qm::ClassBuilder b(m, "MemoryToolset");
    // Fields without defaults have to come before fields with defaults in a dataclass, so the
    // three ids are declared first and security_level defaults to None.
    py::object opt_str = typing.attr("Optional")[str_t];
    b.annotate("user_id", str_t)
        .annotate("thread_id", str_t)
        .annotate("org_id", str_t)
        .annotate("security_level", opt_str)
        .attr("security_level", py::none());
    // The four slots begin as None on every instance and are left out of both `__init__` and
    // `repr`. role_level is keyword-only, so it may follow them in the constructor.
    for (const char* slot : {"_thread_mem", "_user_mem", "_org_mem", "_global_mem"})
      b.annotate(slot, any).attr(slot, dataclass_field(py::dict("default"_a = py::none(), "init"_a = false,
                                                                "repr"_a = false)));
    // The caller's role level: bounds the user and organisation searches.
    b.annotate("role_level", int_t)
        .attr("role_level", dataclass_field(py::dict("default"_a = 0, "kw_only"_a = true, "repr"_a = false)));
    b.def("_thread", "(self)", mt_thread)
        .def("_user", "(self)", mt_user)
        .def("_org", "(self)", mt_org)
        .def("_global", "(self)", mt_global)
        .def("save_thread", "(self, text: str) -> str", mt_save_thread)
        .def("search_thread", "(self, query: str, k: int = 5) -> Optional[list]", mt_search_thread)
        .def("clear_thread", "(self) -> str", mt_clear_thread)
        .def("save_user", "(self, text: str, *, role_level: int = 0) -> str", mt_save_user)
        .def("search_user", "(self, query: str, k: int = 5) -> Optional[list]", mt_search_user)
        .def("save_org", "(self, text: str) -> str", mt_save_org)
        .def("search_org", "(self, query: str, k: int = 5) -> Optional[list]", mt_search_org)
        .def("save_global", "(self, text: str) -> str", mt_save_global)
        .def("search_global", "(self, query: str, k: int = 5) -> Optional[list]", mt_search_global);
    as_dataclass(b);
  }
  {
    qm::ClassBuilder b(m, "KnowledgeGraphToolset");
    // The factory field calls KGraphFactory.get_instance once per instance when no factory is
    // passed.
    b.annotate("user_id", str_t)
        .annotate("org_id", str_t)
        .annotate("factory", kgraph_factory)
        .attr("factory", dataclass_field(py::dict("default_factory"_a = kgraph_factory.attr("get_instance"),
                                                  "repr"_a = false)))
        .def("_graph", "(self)", kg_graph)
        .def("upsert_fact", "(self, subject: str, predicate: str, obj: str, metadata: Optional[dict] = None) -> str",
             kg_upsert_fact)
        .def("search", "(self, query: str, k: int = 5) -> Optional[list]", kg_search)
        .def("neighbours", "(self, entity: str, depth: int = 2) -> Optional[list]", kg_neighbours);
    as_dataclass(b);
  }
  {
    // tool_signatures uses list as its default factory, so each specialist gets its own list
    // rather than one shared list. run is registered as async.
    qm::ClassBuilder b(m, "SpecialistAgent");
    b.doc("Wrapper combining an AutoGen assistant with a dedicated controller.")
        .annotate("name", str_t)
        .annotate("role", str_t)
        .annotate("agent", m.attr("AssistantAgent"))
        .annotate("controller", m.attr("UserProxyAgent"))
        .annotate("tool_signatures", typing.attr("List")[typing.attr("Dict")])
        .attr("tool_signatures", dataclass_field(py::dict("default_factory"_a = list_t)))
        .def("run", "(self, instruction: str, *, silent: bool = True, summary_method: str = 'last_msg', max_turns: int = 1)",
             specialist_run, {.is_async = true});
    as_dataclass(b);
  }

  // ---- the orchestrator
  qm::ClassBuilder(m, "HierarchicalAutoGenOrchestrator", py::make_tuple(m.attr("BaseAgent")),
                   py::reinterpret_borrow<py::object>(py::type::of(m.attr("BaseAgent"))))
      .doc("AutoGen-based orchestrator coordinating hierarchical specialist agents.")
      .attr("PLAN_PROMPT", py::str(kPlanPrompt))
      .def("__init__",
           "(self, kitroster, *, llm_config: Optional[dict] = None, provider: Optional[str] = None, "
           "llm_model: Optional[str] = None, max_tools_per_agent: int = 10) -> None",
           orch_init)
      .def("run_task", "(self, task: str, *args, **kwargs) -> str", run_task)
      .def("chat", "(self, messages: list, config: Optional[dict] = None, additional: bool = False)", chat)
      .def("_build_llm_config", "(self, *, provider: Optional[str], model_name: Optional[str]) -> Dict[str, Any]",
           build_llm_config_m)
      .def("_resolve_llm_config", "(self, provided, provider: Optional[str], model_name: Optional[str])",
           resolve_llm_config)
      .def("_setup_agents", "(self) -> None", setup_agents)
      .def("_allocate_tools", "(self) -> Dict[str, List[Any]]", allocate_tools)
      .def("_tool_config_payload", "(self) -> Dict[str, Any]", tool_config_payload)
      .def("_execute_workflow", "(self, user_message: str, *, config: Optional[dict] = None, additional: bool = False)",
           execute_workflow, {.is_async = true})
      .def("_plan_workflow", "(self, user_message: str, identity: dict, recallkit, knowledge_tools)", plan_workflow,
           {.is_async = true})
      .def("_format_agent_instruction",
           "(self, role: str, plan: dict, user_message: str, identity: dict, *, extra_inputs: Optional[dict] = None) "
           "-> str",
           format_instruction)
      .def("_resolve_identity", "(self, config: Optional[dict]) -> Dict[str, str]", resolve_identity)
      .def("_resolve_role_level", "(self, config: Optional[dict]) -> int", resolve_role_level)
      .def("_memory_summary", "(self, identity: dict) -> str", memory_summary)
      .def("_inject_runtime_tools", "(self, specialist, role: str, recallkit, knowledge_tools) -> List[str]",
           inject_runtime_tools)
      .def("_clear_runtime_tools", "(self, specialist, names: list) -> None", clear_runtime_tools)
      .build();

  // Only the orchestrator is listed in `__all__`, so a star import brings in just that name; the
  // records and helpers stay reachable as module attributes.
  py::list all;
  all.append("HierarchicalAutoGenOrchestrator");
  m.attr("__all__") = all;
}
