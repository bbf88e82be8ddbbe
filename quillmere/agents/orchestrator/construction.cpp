// Construction: the supervisor and specialist builders, the singleton's set-up and warm-up.
#include "orchestrator.hpp"

namespace orchestrator_internal {

// ---------------------------------------------------------------------------
// Agent builder

py::object load_orchestrator(Args& a) {
  // Tools and prompt fall back to the instance's master_tools and base_prompt when falsy, so an
  // empty list also means the full tool set. The model is always base_llm, and the checkpointer is
  // passed on as given.
  py::object self = a[0], tools = a[1], prompt = a[2], name = a[3], checkpointer = a[4];
  mlog(level::INFO, "Compiling supervisor with langchain.create_agent");
  py::object model = self.attr("base_llm");
  if (!qm::truth(tools)) tools = self.attr("master_tools");
  if (!qm::truth(prompt)) prompt = self.attr("base_prompt");
  return global("_create_langchain_agent")("model"_a = model, "tools"_a = tools, "system_prompt"_a = prompt,
                                           "checkpointer"_a = checkpointer, "name"_a = name);
}

py::object build_specialist(Args& a) {
  py::object name = a[0], tools = a[1], llm = a[2], prompt = a[3];
  // The display name is the name split on "_" with the last piece dropped and the rest joined by
  // spaces: "SQL_database_agent" gives "SQL database". A name without "_" has one piece, so its
  // display name is empty.
  py::list pieces = name.attr("split")("_");
  py::object display = py::str(" ").attr("join")(pieces[py::slice(0, py::len(pieces) - 1, 1)]);
  py::list lines;
  // The catalogue has one "- name: description" line per tool, in the tools' order. An empty tool
  // list gives an empty catalogue.
  for (py::handle t : tools)
    lines.append(py::str("- ") + text_of(t.attr("name")) + py::str(": ") + text_of(t.attr("description")));
  py::object catalogue = py::str("\n").attr("join")(lines);
  // The built prompt is used only when the prompt is None. Any other value, even empty text, is
  // used as it stands.
  if (prompt.is_none()) {
    prompt = py::str("You are a ") + display + py::str(" agent.\n\nAVAILABLE TOOLS:\n") + catalogue +
             py::str("\n\nINSTRUCTIONS:\n- Assist ONLY with tasks related to the agent, or tasks that can be fulfilled by "
                     "the tools provided.\n- After you're done with your tasks, respond to the supervisor directly.\n- "
                     "Respond ONLY with the results of your work, do NOT include ANY other text.");
    // This is a substring test, so any name containing "SQL_database" gets the schema instruction,
    // appended directly after the last built line.
    if (qm::truth(name.attr("__contains__")("SQL_database")))
      prompt = prompt + py::str("Do not assume or ask the user for the Database schema. First use a query to determine this.");
  }
  // Each call makes a new in-memory checkpointer, so a specialist shares saved state neither with
  // other specialists nor with the supervisor's memory.
  py::object checkpointer = global("MemorySaver")();
  return global("_create_langchain_agent")("model"_a = llm, "tools"_a = tools, "system_prompt"_a = prompt,
                                           "name"_a = name, "checkpointer"_a = checkpointer);
}

// ---------------------------------------------------------------------------
// Construction

void warm_up() {
  // Every step is guarded and its failure swallowed. Only a failure to get the provider stops the
  // rest, since the store warm-ups need it.
  py::object provider;
  bool failed = false;
  qm::catch_ordinary(
      [&] {
        provider = qm::import_attr("quillmere.vectorstores.factory", "VectorStoreFactory").attr("get_provider")();
      },
      [&](py::object exc) {
        failed = true;
        mlog(level::DEBUG, "%s", py::str("Warm-up encountered a non-fatal error: ") + text_of(exc));
      });
  if (failed) return;
  qm::catch_ordinary(
      [&] {
        // This warms the store with no org and the "global" store. A failure here does not stop
        // the configured-org or knowledge-graph steps.
        provider.attr("get_store")("org_id"_a = py::none());
        provider.attr("get_store")("org_id"_a = "global");
      },
      [](py::object) {});
  qm::catch_ordinary(
      [&] {
        py::object cfg = qm::import_attr("quillmere.utils.config", "Config")();
        py::object org = cfg.attr("get")("ORG_ID", "");
        py::object org_text = qm::truth(org) ? py::object(text_of(org)) : py::object(py::str(""));
        // The configured org's store is warmed only when ORG_ID is set and non-empty.
        if (qm::truth(org_text)) provider.attr("get_store")("org_id"_a = org_text);
      },
      [](py::object) {});
  // The knowledge-graph instance is created eagerly and the result discarded.
  qm::catch_ordinary([] { qm::import_attr("quillmere.kgraph.factory", "KGraphFactory").attr("get_instance")(); },
                     [](py::object) {});
}

py::object orch_init(Args& a) {
  py::object self = a[0], kitroster = a[1], llm = a[2], provider = a[3], llm_model = a[4], base_prompt = a[5];
  py::object cls = py::type::of(self);
  // The guard is kept on the class, so once it is set, every later construction returns at once
  // and its arguments are ignored. The flag is set only after the supervisor compiles, so an init
  // that raised earlier runs again in full next time.
  if (qm::truth(cls.attr("_initialized"))) return py::none();

  qm::super(g_class, self).attr("__init__")();
  mlog(level::INFO, "Initializing Orchestrator");
  self.attr("registry") = kitroster;

  py::object agent_tools;
  // A missing attribute becomes None, so both a missing and a non-dict agent_tools raise the same
  // RuntimeError.
  if (!qm::lookup_attr(kitroster, "agent_tools", agent_tools)) agent_tools = py::none();
  if (!PyDict_Check(agent_tools.ptr()))
    qm::raise(PyExc_RuntimeError, "Tool registry 'agent_tools' mapping missing or invalid");
  mlog(level::INFO, "%s", py::str("Agent tool map keys: ") + text_of(py::list(agent_tools.attr("keys")())));

  self.attr("base_prompt") = qm::truth(base_prompt) ? base_prompt : global("single_agent_prompt");
  // A passed llm wins. Otherwise the factory builds one from provider and llm_model.
  if (qm::truth(llm))
    self.attr("base_llm") = llm;
  else
    self.attr("base_llm") = global("LLMFactory").attr("get_llm_model")("provider"_a = provider, "llm_model"_a = llm_model);
  self.attr("llm_model") = llm_model;
  self.attr("curr_counter") = py::int_(0);
  self.attr("memory") = global("MemorySaver")();
  self.attr("_oa_client") = py::none();
  self.attr("_assistant_id") = py::none();
  // In the order of the entries' times: expiry pops from the front in O(1).
  self.attr("_mem_cache") = qm::import_attr("collections", "OrderedDict")();
  // The TTL stays at 90 when the variable cannot be read as an integer.
  py::object ttl = py::int_(90);
  qm::catch_ordinary([&] { ttl = qm::host::to_int(env("QM_MEMORY_SUMMARY_TTL", "90")); }, [](py::object) {});
  self.attr("_mem_ttl") = ttl;

  mlog(level::INFO, "Compiling supervisor with langchain.create_agent");
  py::list collected;
  py::object lister;
  // Without a lister, or when it raises, the tool list is empty and the supervisor gets no tools.
  if (qm::lookup_attr(kitroster, "as_langchain_tools", lister)) {
    qm::catch_ordinary([&] { collected = py::list(lister()); }, [&](py::object) { collected = py::list(); });
  }
  py::list master;
  py::set seen;
  // This de-duplicates by name, and the first tool with a name wins: [a, b, a'] gives [a, b].
  // Tools whose name is missing or falsy are dropped.
  for (py::handle t : collected) {
    py::object name;
    if (!qm::lookup_attr(t, "name", name)) name = py::none();
    if (qm::truth(name) && !seen.contains(name)) {
      master.append(t);
      seen.add(name);
    }
  }
  self.attr("master_tools") = master;
  py::set names;
  for (const char* n : kMemoryToolNames) names.add(py::str(n));
  self.attr("_memory_tool_names") = names;
  // _non_recallkit is master_tools minus any tool whose name is in kMemoryToolNames, with order
  // kept.
  py::list non_memory;
  for (py::handle t : master) {
    py::object name;
    if (!qm::lookup_attr(t, "name", name)) name = py::str("");
    if (!names.contains(name)) non_memory.append(t);
  }
  self.attr("_non_recallkit") = non_memory;
  self.attr("_no_memory_prompt") = py::str(
      "You are an AI Agent executing a single-turn task. Do not read, write, or summarize any memory. Rely only on "
      "the task content and non-memory tools. Keep responses concise.");
  // load_orchestrator reads base_llm, master_tools and base_prompt, so they must be set first. The
  // supervisor's checkpointer is the instance's own memory.
  self.attr("supervisor") = self.attr("load_orchestrator")("checkpointer"_a = self.attr("memory"));
  cls.attr("_initialized") = true;
  // Warm-up runs after the flag is set, and its failures never reach the caller.
  warm_up();
  return py::none();
}

// A cached _instance is returned whatever the arguments. kitroster is required only when no
// instance exists yet.
py::object get_instance(Args& a) {
  py::object cls = a[0], kitroster = a[1], llm = a[2], llm_model = a[3], base_prompt = a[4];
  if (!cls.attr("_instance").is_none()) return cls.attr("_instance");
  if (kitroster.is_none()) qm::raise(PyExc_ValueError, "Orchestrator.get_instance requires kitroster on first call");
  return cls(kitroster, "llm"_a = llm, "llm_model"_a = llm_model, "base_prompt"_a = base_prompt);
}

}  // namespace orchestrator_internal
