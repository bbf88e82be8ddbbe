// Model settings, construction, agent setup and the caller's identity.
#include "rankswarm.hpp"

namespace rankswarm_detail {

// --------------------------------------------------------------------------- model settings

py::object build_llm_config(py::handle self, py::handle provider_arg, py::handle model_name) {
  // An explicit non-empty provider is used as given, while the configured LLM_PROVIDER (default
  // "openai") is lowercased, so only the configured value matches regardless of case.
  py::object config = self.attr("config");
  py::object provider;
  if (!provider_arg.is_none() && py::len(provider_arg)) provider = py::reinterpret_borrow<py::object>(provider_arg);
  else provider = config.attr("get")("LLM_PROVIDER", "openai").attr("lower")();
  // A model name that is None or empty counts as absent, and the configured default is used
  // instead.
  const bool named_model = !model_name.is_none() && py::len(model_name);
  if (py::str("openai").equal(provider)) {
    py::object key = config.attr("get")("OPENAI_API_KEY", "");
    // A missing or empty key raises here, before any agent is built.
    if (!qm::truth(key)) qm::raise(PyExc_ValueError, "OPENAI_API_KEY is required for AutoGen OpenAI configuration.");
    py::object model = named_model ? py::reinterpret_borrow<py::object>(model_name)
                                   : config.attr("get")("OPENAI_MODEL", "gpt-4o-mini");
    py::object base = config.attr("get")("OPENAI_BASE_URL", "");
    py::dict entry;
    entry["model"] = model;
    entry["api_key"] = key;
    // The key is named api_base here; agent_llm_config renames it to base_url for AutoGen.
    if (qm::truth(base)) entry["api_base"] = base;
    py::dict out;
    py::list cl;
    cl.append(entry);
    out["config_list"] = cl;
    // The timeout is converted with to_int, default 120; the Ollama branch sets no timeout.
    out["timeout"] = qm::host::to_int(config.attr("get")("LLM_TIMEOUT", 120));
    return out;
  }
  if (py::str("ollama").equal(provider)) {
    // "OLLAMA.HOST" is a single key passed to config.get, not a nested lookup.
    py::object host = config.attr("get")("OLLAMA.HOST", kDefaultOllamaHost);
    py::object model = named_model ? py::reinterpret_borrow<py::object>(model_name)
                                   : config.attr("get")("OLLAMA.MODEL", "gemma2:9b");
    py::dict entry;
    entry["model"] = model;
    entry["base_url"] = host;
    entry["provider"] = "ollama";
    py::list cl;
    cl.append(entry);
    py::dict out;
    out["config_list"] = cl;
    return out;
  }
  // Any other provider name raises ValueError, with the name included in the message.
  qm::raise(PyExc_ValueError, "Unsupported AutoGen provider '" + qm::host::str(provider) +
                                  "'. Provide llm_config explicitly.");
}

// What AutoGen receives for a built configuration: its own key names, Ollama through its
// OpenAI-compatible endpoint, and no on-disk reply cache.
py::object agent_llm_config(py::handle built) {
  // A value that is not a dict, such as False, comes back unchanged. The deep copy leaves
  // self.llm_config with its original keys. Example: {"config_list": [{"model": "gemma2:9b",
  // "base_url": kDefaultOllamaHost, "provider": "ollama"}]} becomes an entry with base_url = host
  // + "/v1", api_key "ollama" and no provider key, plus cache_seed None.
  if (!PyDict_Check(built.ptr())) return py::reinterpret_borrow<py::object>(built);
  py::dict out = deepcopy(built);
  if (out.contains("config_list")) {
    for (py::handle h : out["config_list"]) {
      if (!PyDict_Check(h.ptr())) continue;
      py::dict e = py::reinterpret_borrow<py::dict>(h);
      if (e.contains("api_base")) e["base_url"] = e.attr("pop")("api_base");
      if (e.contains("provider") && py::str("ollama").equal(e["provider"])) {
        e.attr("pop")("provider");
        // rstrip first, so a host given as ".../" still ends in "/v1" rather than "//v1".
        e["base_url"] = py::str(e["base_url"]).attr("rstrip")("/") + py::str("/v1");
        e["api_key"] = "ollama";
      }
    }
  }
  out["cache_seed"] = py::none();
  return out;
}

// False (agents without a model) and any mapping are returned as given. Everything else, including
// None, is built from provider (index 2) and model name (index 3).
py::object resolve_llm_config(Args& a) {
  py::object provided = a[1];
  if (provided.ptr() == Py_False) return provided;
  if (is_mapping(provided)) return provided;
  return a[0].attr("_build_llm_config")("provider"_a = a[2], "model_name"_a = a[3]);
}

py::object build_llm_config_m(Args& a) { return build_llm_config(a[0], a[1], a[2]); }

// --------------------------------------------------------------------------- construction and setup

bool names_a_model(py::handle v) { return PyUnicode_Check(v.ptr()) && py::len(v) > 0; }

// Model settings must name a model for every entry AutoGen may call: the entry's own
// "model" or the settings' top-level one (AutoGen lays the top-level keys under each entry).
// Without one the library fails late, or with a message about other services.
void check_model_named(py::handle llm) {
  // A config_list that is None or absent is treated like an empty list, so the top-level model
  // must then be named. A value that is neither a list nor a tuple raises. When there is a
  // top-level model, entries do not need their own, but each entry must still be a mapping.
  // Example: {"config_list": [{"model": "x"}, {}]} with no top-level model fails on entry 2, since
  // entries are counted from 1.
  if (!is_mapping(llm)) return;  // false: agents without a model
  const bool top = names_a_model(mget(llm, "model"));
  py::object entries = mget(llm, "config_list");
  const bool listed = PyList_Check(entries.ptr()) || PyTuple_Check(entries.ptr());
  if (!entries.is_none() && !listed)
    qm::raise(PyExc_ValueError, "llm_config's 'config_list' must be a list of mappings, got " +
                                    qm::host::type_name(entries));
  if (!listed || py::len(entries) == 0) {
    if (!top)
      qm::raise(PyExc_ValueError,
                "llm_config names no model: set 'model' in it, or in each entry of its 'config_list'.");
    return;
  }
  Py_ssize_t i = 0;
  for (py::handle entry : entries) {
    ++i;
    if (!is_mapping(entry))
      qm::raise(PyExc_ValueError, "llm_config's 'config_list' must hold mappings; entry " + std::to_string(i) +
                                      " is a " + qm::host::type_name(entry));
    if (!top && !names_a_model(mget(entry, "model")))
      qm::raise(PyExc_ValueError, "llm_config names no model for entry " + std::to_string(i) +
                                      " of its 'config_list': set 'model' in that entry, or in llm_config itself.");
  }
}

// Arguments: 1 registry, 2 llm_config, 3 provider, 4 llm_model, 5 max_tools_per_agent. `config`
// has to be set before `_resolve_llm_config`, because building reads self.config; every attribute
// has to be set before `_setup_agents` runs last.
py::object orch_init(Args& a) {
  py::object self = a[0];
  qm::super(M("HierarchicalAutoGenOrchestrator"), self).attr("__init__")();
  self.attr("registry") = a[1];
  // A lower bound of 1 with no upper bound, so 0 or a negative value becomes 1.
  self.attr("max_tools_per_agent") = clamp(a[5], py::int_(1), py::none());
  self.attr("config") = M("_default_config")();
  py::object given = a[2];
  self.attr("llm_config") = self.attr("_resolve_llm_config")(given, a[3], a[4]);
  check_model_named(self.attr("llm_config"));
  // An explicit configuration reaches the agents as given; a built one in AutoGen's terms.
  self.attr("_agent_llm_config") =
      PyDict_Check(given.ptr()) ? self.attr("llm_config") : agent_llm_config(self.attr("llm_config"));
  self.attr("_orchestrator_agent") = py::none();
  self.attr("_orchestrator_controller") = py::none();
  self.attr("specialists") = py::dict();
  self.attr("_tool_bindings") = py::dict();
  // This identity stays in place until a request resolves its own.
  py::dict ident;
  ident["user_id"] = "system";
  ident["thread_id"] = "shared";
  ident["org_id"] = self.attr("config").attr("get")("ORG_ID", "default");
  ident["security_level"] = "system";
  self.attr("_current_identity") = ident;
  self.attr("_current_role_level") = 0;
  static qm::Lazy lock_t("threading", "Lock");
  self.attr("_workflow_lock") = lock_t();
  self.attr("_setup_agents")();
  return py::none();
}

py::object make_controller(const std::string& name) {
  // No code execution: a controller reply must never run code blocks of a model reply.
  return M("UserProxyAgent")("name"_a = name, "human_input_mode"_a = "NEVER", "code_execution_config"_a = false);
}

// Creates one planner pair and one assistant/controller pair per role, and replaces _tool_bindings
// with a fresh allocation. Entries in `specialists` are overwritten by role name, so calling this
// again replaces all four.
py::object setup_agents(Args& a) {
  py::object self = a[0];
  py::object llm = self.attr("_agent_llm_config");
  self.attr("_orchestrator_agent") =
      M("AssistantAgent")("name"_a = "orchestrator", "llm_config"_a = llm, "system_message"_a = kPlannerSystem);
  self.attr("_orchestrator_controller") = make_controller("workflow_controller");
  self.attr("_tool_bindings") = self.attr("_allocate_tools")();
  py::object specialists = self.attr("specialists");
  for (int i = 0; i < 4; ++i) {
    const std::string role = kRoles[i];
    py::object agent =
        M("AssistantAgent")("name"_a = role, "llm_config"_a = llm, "system_message"_a = kRoleDescriptions[i]);
    py::object controller = make_controller(role + "_controller");
    // A role with no bindings gets an empty list, so its specialist has no tools and no schemas.
    py::object bindings = self.attr("_tool_bindings").attr("get")(role, py::list());
    py::list schemas;
    if (qm::truth(bindings)) {
      py::dict fmap;
      // Callables are keyed by tool name, so a later tool with a duplicate name replaces the
      // earlier one.
      for (py::handle b : bindings) fmap[b.attr("tool").attr("name")] = b.attr("as_callable")();
      agent.attr("register_function")(fmap);
      // The controller is where AutoGen executes the assistant's tool calls.
      controller.attr("register_function")(py::dict(fmap));
      for (py::handle b : bindings) schemas.append(b.attr("signature")());
      // Schemas are only advertised when the assistant has a model configuration; with llm_config
      // False the functions are registered but never offered to the model.
      if (qm::truth(agent.attr("llm_config")))
        for (py::handle s : schemas) agent.attr("update_tool_signature")(s, "is_remove"_a = py::none());
    }
    specialists[py::str(role)] =
        M("SpecialistAgent")("name"_a = role, "role"_a = kRoleDescriptions[i], "agent"_a = agent,
                             "controller"_a = controller, "tool_signatures"_a = schemas);
  }
  return py::none();
}

// --------------------------------------------------------------------------- identity

py::object identity_source(py::handle config) {
  // Anything that is not a mapping gives None. If there is a "configurable" key, its value is used
  // instead of the whole config, and it may itself not be a mapping, so callers check is_mapping
  // again.
  if (!PyDict_Check(config.ptr()) && !is_mapping(config)) return py::none();
  if (qm::truth(py::reinterpret_borrow<py::object>(config).attr("__contains__")("configurable")))
    return config[py::str("configurable")];
  return py::reinterpret_borrow<py::object>(config);
}

// Defaults are replaced only by values that are truthy, converted with as_text. Example:
// {"configurable": {"user_id": ""}} keeps user_id "anonymous", while a non-empty value replaces
// it.
py::object resolve_identity(Args& a) {
  py::object self = a[0], config = a[1];
  py::dict ident;
  ident["user_id"] = "anonymous";
  ident["thread_id"] = "default";
  ident["org_id"] = self.attr("config").attr("get")("ORG_ID", "default");
  ident["security_level"] = "1";
  py::object src = identity_source(config);
  if (!src.is_none() && is_mapping(src)) {
    for (const char* key : {"user_id", "thread_id", "org_id", "security_level"}) {
      py::object v = mget(src, key);
      if (qm::truth(v)) ident[key] = as_text(v);
    }
  }
  return ident;
}

// The caller's role level: text under "role_level" (absent, None or empty: 0); anything
// else than whole-number text is refused.
py::object resolve_role_level(Args& a) {
  // A non-empty text value is converted with to_int, so "2" gives 2. An int 2 raises TypeError
  // because it is not text, and text that is not a whole number raises whatever to_int raises.
  py::object src = identity_source(a[1]);
  if (src.is_none() || !is_mapping(src)) return py::int_(0);
  py::object v = mget(src, "role_level");
  if (v.is_none()) return py::int_(0);
  if (!PyUnicode_Check(v.ptr()))
    qm::raise(PyExc_TypeError, "role_level must be text or None, got " + qm::host::type_name(v));
  if (py::len(v) == 0) return py::int_(0);
  return qm::host::to_int(v);
}

}  // namespace rankswarm_detail
