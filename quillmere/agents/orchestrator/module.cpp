// The orchestrator: the one agent front end of the process. It builds a supervisor
// agent over the chat model, the tool registry and the memory tools; turns a task
// or a conversation into chat messages behind a summary of what memory holds about
// the caller; answers questions about attached files through the OpenAI Responses
// service; and offers a small command line (`start_cli`) for the main job.
//
// Every operation reaches the platform and the package services through the names
// this module binds when it loads, looked up at each call, so rebinding one (as the
// example run rebinds `logger`) changes what later calls use.
#include "orchestrator.hpp"

using namespace orchestrator_internal;

namespace orchestrator_internal {
// Set from the module object at load, before any function built here can run; global() resolves
// every later name through it, so those helpers cannot work until this assignment has happened.
py::handle g_module;
// Non-owning like g_module; it points at the Orchestrator class once the class builder below has
// run, and is empty before that.
py::handle g_class;
}  // namespace orchestrator_internal

// The body binds names in an order that later steps depend on: the logger exists before the
// default-store probe, whose failure handler logs through it, and BaseAgent is imported before the
// class derived from it is built.
PYBIND11_MODULE(orchestrator, m) {
  qm::init_module(m);
  g_module = m;
  m.doc() = "The orchestrator: the agent front end over the chat model, the tool registry and memory.";
  m.attr("__version__") = "1.0";
  m.attr("__status__") = "Production";
  // Each standard module becomes an attribute of this module, e.g. orchestrator.time;
  // perf_counter() and wait_for_vector_store_file_ready read their clock through that attribute at
  // each call, so replacing it changes their timing.
  for (const char* name : {"logging", "os", "re", "sys", "time", "uuid", "warnings"}) m.attr(name) = qm::import(name);
  core::import_names(m, "typing", {"Any", "List", "Tuple"});
  core::import_names(m, "langchain_core.messages", {"AIMessage", "HumanMessage", "SystemMessage"});
  core::import_names(m, "langchain_core.tools", {"tool"});
  core::import_names(m, "langgraph.checkpoint.memory", {"MemorySaver"});
  core::import_names(m, "langgraph.graph.state", {"CompiledStateGraph"});
  {
    py::object factory;
    try {
      factory = py::module_::import("langchain.agents").attr("create_agent");
    } catch (py::error_already_set& e) {
      // `from langchain.agents import create_agent`: a missing package or name is an
      // ImportError; anything else ends the load.
      if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
      factory = qm::make_function(m, "_create_langchain_agent", "(*args, **kwargs)", [](Args&) -> py::object {
        qm::raise(PyExc_NotImplementedError, "langchain.agents.create_agent is unavailable in this environment.");
      });
    }
    m.attr("_create_langchain_agent") = factory;
  }
  core::import_names(m, "openai", {"OpenAI"});
  core::import_names(m, "quillmere.agents.actorbase", {"BaseAgent"});
  core::import_names(m, "quillmere.agents.memory.gistworks", {"summarize_memory"});
  // Bound as the module object itself rather than as selected names, so every member of it is
  // reachable as mem_tools.<name>.
  m.attr("mem_tools") = py::module_::import("quillmere.agents.tools.recallkit");
  core::import_names(m, "quillmere.agents.tools.textharvest", {"ingest_document"});
  core::import_names(m, "quillmere.llm.mindmill", {"LLMFactory"});
  core::import_names(m, "quillmere.registry.kitroster", {"ToolRegistry"});
  core::import_names(m, "quillmere.vectorstores.factory", {"VectorStoreFactory"});
  // Created under the module's dotted name, so the host's logging configuration for that name or
  // its parents decides which levels reach a handler.
  m.attr("logger") = m.attr("logging").attr("getLogger")("quillmere.agents.orchestrator");
  // The filter joins the interpreter's process-wide list and is not scoped to this module; message
  // is a regular expression matched at the start of the warning text, so any RuntimeWarning that
  // begins with that phrase is dropped, wherever it is raised.
  m.attr("warnings").attr("filterwarnings")("ignore", "message"_a = "fields may not start with an underscore",
                                            "category"_a = py::handle(PyExc_RuntimeWarning));

  // The prompts are plain str attributes of the module, so a caller can read or replace them like
  // any other module name.
  m.attr("single_agent_prompt") = py::str(
      "You are an AI Agent with access to a variety of tools, including memory, to assist the user.\n"
      "For each task, think first, which tool? what args?\n"
      "A task may require outputs and tool calls from multiple tools. Please be aware of which tools to use at each "
      "step, determine if another tool needs to be used.\n"
      "If a tool was created by the request of the user, then you can invoke that tool.\n"
      "\n"
      "Memory Usage and Tool Guidelines:\n"
      "- Store ephemeral chat turns in *chatledger*.\n"
      "- Store personal prefs/emotions/values in *patronledger* (profile for key-value, facts for triples, semantic "
      "for text).\n"
      "- Store organization for organization-specific things like policies/compliance/organizational facts and info "
      "in *guildledger*.\n"
      "- Store general/vendor-neutral facts/docs that apply across users and organizations in *commonledger* only "
      "when not user/org-specific.\n"
      "- Summarize long text (>1K chars) before storing via summarize_any_memory.\n"
      "- Query appropriate memory level before responding; enforce security_level filters.\n"
      "- Keep k small on searches; prefer summaries for long contexts.\n"
      "- Delegate complex memory tasks to specialist agents (e.g., compliance_agent).\n"
      "- Store org/user/thread data in their respective memory tools; use global memory only for vendor-neutral or "
      "public facts. Do NOT store sensitive information in global memory.\n"
      "If the user asks for a new AI Tool, Python Tool, or Python code, delegate to the code_gen_agent (which owns "
      "the python_tool_creator tool) first, if possible.\n");
  m.attr("extra_tools_prompt") = py::str(
      "You are an agent that holds all the user-generated agentic tools. Review the provided tools and decide "
      "whether any are applicable to the user's request.");
  // Asks for nothing but a JSON array, each object having rule and description and an optional
  // value; the embedded example shows the expected shape.
  m.attr("micropolicy_prompt") = py::str(
      "\n"
      "You are an expert in extracting compliance rules from text and return them exclusively as a valid JSON array. \n"
      "\n"
      "Each JSON object in the array MUST include these keys:\n"
      "- \"rule\": (string) A short, concise title of the compliance rule.\n"
      "- \"description\": (string) A clear, detailed explanation of the compliance rule.\n"
      "- \"value\": (optional string) A specific numerical value or threshold explicitly mentioned in the rule.\n"
      "\n"
      "JSON Example:\n"
      "[{\n"
      "\"rule\": \"RSA encryption key length\",\n"
      "\"description\": \"Minimum acceptable RSA encryption key length\",\n"
      "\"value\": \"2048\"\n"
      "}]\n"
      "\n"
      "STRICT REQUIREMENTS:\n"
      "- You MUST respond ONLY with a valid JSON array.\n"
      "- You MUST NOT include any summaries, commentary, explanations, or additional text outside the JSON "
      "structure.\n"
      "- The description should be an actionable issue that can be used to CHECK if a rule is being enforced. For "
      "example, instead of \"name a security officer\", use something like \"verify there is a named security "
      "officer\"\n");

  // Nothing of the package reads the default store; a provider that cannot give it
  // (an unset Chroma folder, a server that is down) must not make the module unusable,
  // nor write to a host's standard error: the line is at info level.
  {
    // Starts as None, so when get_store raises, recall_vector_store still exists and holds None;
    // anything that reads it has to handle that value.
    py::object store = py::none();
    qm::catch_ordinary([&] { store = m.attr("VectorStoreFactory").attr("get_store")(); },
                       [&](py::object exc) {
                         // The exception's text passes through core::scrub_text before logging,
                         // and it goes in as the argument to a fixed %s format, so a percent sign
                         // in it is never read as a format directive.
                         m.attr("logger").attr("info")("%s", py::str("Default vector store unavailable: ") +
                                                                  py::str(core::scrub_text(qm::host::str(exc))));
                       });
    m.attr("recall_vector_store") = store;
  }

  // One docstring serves both the module-level make_specialist and the static
  // Orchestrator.create_agent, which bind the same build_specialist under the same signature.
  const char* specialist_doc =
      "Compile a specialist agent from its name, its tools and a chat model; without a prompt, one is\n"
      "generated from the name and the tools' names and descriptions.";
  m.attr("make_specialist") =
      qm::make_function(m, "make_specialist", "(name: str, tools: list, llm, prompt: Optional[str] = None)",
                        build_specialist, {.doc = specialist_doc});

  py::object base = m.attr("BaseAgent");
  py::object dict_t = py::module_::import("builtins").attr("dict");
  // The metaclass passed is BaseAgent's own type, because Python requires a subclass's metaclass
  // to derive from the metaclass of each base; a mismatched one would make class creation fail.
  qm::ClassBuilder b(m, "Orchestrator", py::make_tuple(base), py::reinterpret_borrow<py::object>(py::type::of(base)));
  // Each implementation reads its arguments by position in the order of its signature string, self
  // or cls first; chat_via_responses, for instance, takes messages as a[1] and vector_store_id as
  // a[4], even though both are keyword-only. The class attributes start as _instance None and
  // _initialized False, the state before any instance exists.
  b.doc("Orchestrator orchestrates multiple specialist agents and manages memory tools.\n"
        "\n"
        "Singleton: constructing ``Orchestrator(...)`` anywhere returns the same\n"
        "shared instance. The first construction performs full initialization; later\n"
        "constructions are no-ops and return the existing instance, so call sites do\n"
        "not need to change.")
      .annotate("_instance", qm::import_attr("typing", "Optional")[py::str("Orchestrator")])
      .annotate("_initialized", py::module_::import("builtins").attr("bool"))
      .attr("_instance", py::none())
      .attr("_initialized", py::bool_(false))
      .def("__new__", "(cls, *args, **kwargs)", core::singleton_new)
      .def("load_orchestrator",
           "(self, *, tools=None, prompt: Optional[str] = None, name: str = 'supervisor', checkpointer=None) -> CompiledStateGraph",
           load_orchestrator)
      .def("__init__",
           "(self, kitroster: ToolRegistry, llm=None, provider: str = None, llm_model=None, base_prompt: str = None)",
           orch_init)
      .def_classmethod("get_instance",
                       "(cls, kitroster: Optional[ToolRegistry] = None, llm=None, llm_model=None, base_prompt: Optional[str] = None)",
                       get_instance,
                       {.doc = "Return the singleton, initialising it on the first call; the other parameters are used "
                               "only then.",
                        .check_first = {"base_prompt"}})
      .def_static("create_agent", "(name: str, tools: list, llm, prompt: Optional[str] = None)", build_specialist,
                  {.doc = specialist_doc})
      .def_static("_content_to_text", "(content) -> str", [](Args& a) { return content_to_text(a[0]); })
      .def_classmethod("_normalize_task_input", "(cls, task_input) -> List[Dict[str, str]]", normalize_task_input)
      .def_classmethod("_coerce_task_messages", "(cls, task_input) -> list", coerce_task_messages)
      .def("_build_memory_summary", "(self, config: dict) -> str", build_memory_summary,
           {.doc = "Return a cached or freshly-computed memory summary based on config.\n\n"
                   "The summary is kept per user, thread, organisation and role level for a time-to-live\n"
                   "to avoid recomputation bursts."})
      .def("run_task", "(self, task: Union[str, list, dict], file_id: str = None, vector_store_id: str = None, *args, **kwargs)",
           run_task,
           {.doc = "Run one task on a fresh agent and return its reply (or the pair (reply, result) with\n"
                   "additional=True). Options: use_memory, allow_tools, allowed_tool_names, config, file_ids."})
      .def("chat",
           "(self, messages: List[dict], config: dict = None, additional: bool = False, file_ids: List[str] = None, "
           "vector_store_id: str = None)",
           chat,
           {.doc = "Multi-turn conversational entry point.\n\n"
                   "For chat front ends that keep the turn history and send it on every request, and for\n"
                   "service endpoints where the caller supplies the conversation history."})
      .def("upload_file", "(self, file_path: str)", upload_file)
      .def("_ensure_oa_client", "(self) -> OpenAI", ensure_oa_client)
      .def("_ensure_assistant", "(self) -> str", ensure_assistant,
           {.doc = "Create or reuse a single assistant with file_search enabled."})
      .def("_chat_via_openai_responses",
           "(self, *, messages: list[dict], mem_summary: str | None, file_ids: list[str], vector_store_id: str = None) "
           "-> Tuple[str, dict]",
           chat_via_responses)
      .def("start_cli", "(self) -> int", start_cli,
           {.doc = "Answer user turns read from standard input, one conversation thread for the session;\n"
                   "each reply is written as its non-empty lines followed by one empty line. Returns 0\n"
                   "at the end of input, 1 when a turn failed."});
  // release() gives up the builder's ownership without a decrement, so the reference now behind
  // g_class is never dropped.
  g_class = b.build().release();

  // Bound at module level rather than as a method because it needs only a client, a store id and a
  // file id; with the defaults of 1200 and 1.5 seconds, it makes about 800 listings at most before
  // TimeoutError if each listing returned instantly.
  m.attr("wait_for_vector_store_file_ready") = qm::make_function(
      m, "wait_for_vector_store_file_ready",
      "(client, vector_store_id: str, file_id: str, timeout_s: int = 1200, poll_s: float = 1.5)", wait_ready,
      {.doc = "Poll the vector store until the file is indexed; RuntimeError when indexing failed,\n"
              "TimeoutError after timeout_s seconds."});

  // A minimal object with read() and a filename attribute, wrapped around downloaded bytes so that
  // ingest_document can be handed a file-like argument; it is found later through
  // global("_FileLike").
  qm::ClassBuilder(m, "_FileLike")
      .doc("An uploaded file's content and name, read whole by the document reader.")
      .def("__init__", "(self, data: bytes, filename: str)", file_like_init)
      .def("read", "(self)", file_like_read)
      .build();

  // The lambda captures the module object and passes it straight to example_run, so that run does
  // not go through g_module.
  m.attr("__qm_main__") = qm::make_function(m, "__qm_main__", "()", [m](Args&) -> py::object { return example_run(m); });
}
