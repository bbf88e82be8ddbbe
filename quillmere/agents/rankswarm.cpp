// The hierarchical orchestrator: a planner agent splits each request into four stages
// that four specialist agents (AutoGen 0.2 assistant/controller pairs) carry out in
// turn, each offered per-request memory and knowledge-graph tools bound to the caller.
#include <memory>
#include <string>
#include <vector>

#include "qm/interop.hpp"

namespace py = qm::py;
using namespace py::literals;
using qm::Args;
using qm::Step;

namespace {

// The module, kept for the process (never released: no destructor runs after the interpreter ends).
py::handle g_mod;
// The module exposes this logger as logger and writes its debug and warning lines through it.
const qm::Logger g_log("quillmere.agents.rankswarm");

// Names the module imported at load; looked up on the module at each use.
py::object M(const char* name) { return g_mod.attr(name); }

// Stage roles in run order. One index pairs a role with its description here and with its cue list
// in role_cues, and it names the stage the workflow runs at that step.
const char* const kRoles[4] = {"data_retrieval", "data_processing", "decision_making", "output_generation"};
const char* const kRoleDescriptions[4] = {
    "Collect data from tools, search, and memory for downstream processing.",
    "Clean and transform retrieved data into structured insights.",
    "Prioritise actions leveraging memory, knowledge graph, and current goals.",
    "Assemble a final report or user-facing response summarising all outcomes.",
};
const char* const kPlannerSystem =
    "You are the Quillmere orchestrator. Coordinate specialists using memory and knowledge graph tools.";
// The four key names must match kRoles: the planner's reply is read by those keys, and a present
// key whose value is not a mapping sends the workflow to the fallback plan.
const char* const kPlanPrompt =
    "You are the lead coordinator for Quillmere.\n"
    "Summarise the user's objective, then break it into four stages: data_retrieval, data_processing, "
    "decision_making, output_generation.\n"
    "Return a compact JSON object with keys 'data_retrieval', 'data_processing', 'decision_making', "
    "'output_generation'.\n"
    "Each value must be an object containing 'goal' and 'inputs'.\n"
    "The 'inputs' value should be a short natural-language string combining relevant context.\n"
    "If additional loops are needed, describe them under an optional 'notes' field.";
// A stage's chat goes on while the assistant asks for tools, for at most this many rounds
// beyond the answers it is allowed.
constexpr long long kMaxToolRounds = 8;
// Used when OLLAMA.HOST is absent from the configuration.
constexpr const char* kDefaultOllamaHost = "http://127.0.0.1:11434";

// --------------------------------------------------------------------------- small host helpers

py::object deepcopy(py::handle v) {
  static qm::Lazy f("copy", "deepcopy");
  return f(v);
}

// A dict passes at once; anything else must register as a collections.abc Mapping.
bool is_mapping(py::handle v) {
  static qm::Lazy mapping_t("collections.abc", "Mapping");
  return PyDict_Check(v.ptr()) || py::isinstance(v, mapping_t.get());
}

// Works with any object that has get(key, default), not only with dicts.
py::object mget(py::handle mapping, const char* key, py::object dflt = py::none()) {
  return mapping.attr("get")(key, dflt);
}

// With default_str, values that JSON cannot encode are written through str; without it they raise.
py::object json_text(py::handle v, bool default_str) {
  py::dict kw;
  if (default_str) kw["default"] = py::module_::import("builtins").attr("str");
  return qm::host::json_dumps(v, kw);
}

// Gives the first n items, as text[:n]; shorter text comes back whole.
py::object cut(py::handle text, long long n) { return text[py::slice(py::none(), py::int_(n), py::none())]; }

// Python's ordering of two integers of any size (no C++ range involved).
bool py_less(py::handle a, py::handle b) {
  // A negative result means the comparison itself raised, so the pending Python error is rethrown.
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The integer brought into [lo, hi] (no bound on that side when it is none).
py::object clamp(py::handle v, py::object lo, py::object hi) {
  // Returns the bound object itself when v lies outside: clamp(9, 1, 5) gives 5, and clamp(0, 1,
  // None) gives 1.
  if (!lo.is_none() && py_less(v, lo)) return lo;
  if (!hi.is_none() && py_less(hi, v)) return hi;
  return py::reinterpret_borrow<py::object>(v);
}

// A new plain dict with the entries of a mapping (pybind11's dict(obj) would share a dict).
py::dict copy_dict(py::handle mapping) {
  static qm::Lazy dict_t("builtins", "dict");
  return dict_t(mapping);
}

py::object as_text(py::handle v) { return PyUnicode_Check(v.ptr()) ? py::reinterpret_borrow<py::object>(v) : py::str(v); }

// Contextvar of the orchestrators whose workflow runs in the current context.
py::object active_var() { return M("_ACTIVE_WORKFLOWS"); }

// The discarding output stream AutoGen prints through while a chat runs.
struct IoScope {
  // Token of the stream swap; empty while no swap is in force.
  py::object token;
  // Installs the discarding stream. Each enter must be followed by a leave, since a second enter
  // would replace the token.
  void enter() {
    static qm::Lazy iostream("autogen.io.base", "IOStream");
    token = iostream.get().attr("_default_io_stream").attr("set")(M("_DISCARD_STREAM"));
  }
  void leave() {
    // leave does nothing without a token and clears the token before the reset, so a second leave
    // does nothing; a failing reset is ignored.
    if (!token) return;
    static qm::Lazy iostream("autogen.io.base", "IOStream");
    py::object t = std::move(token);
    token = py::object();
    qm::catch_ordinary([&] { iostream.get().attr("_default_io_stream").attr("reset")(t); }, [](py::object) {});
  }
};

// --------------------------------------------------------------------------- module functions

py::object default_config(Args&) { return M("Config")(); }

// Parses text as JSON. On a decode error it strips a leading json code fence or a trailing fence
// and tries once more, so a fenced object such as {"a": 1} still parses. Other errors propagate,
// and text that fails both times gives None.
py::object safe_json_loads(Args& a) {
  static qm::Lazy decode_error("json", "JSONDecodeError"), re_sub("re", "sub"), re_flags("re", "IGNORECASE"),
      re_multi("re", "MULTILINE");
  py::object candidate = a[0];
  try {
    return qm::host::json_loads(candidate);
  } catch (py::error_already_set& e) {
    if (!e.matches(decode_error.get())) throw;
  }
  py::object flags = re_flags.get() | re_multi.get();
  py::object cleaned = re_sub("^```json|```$", "", candidate.attr("strip")(), "flags"_a = flags);
  try {
    return qm::host::json_loads(cleaned);
  } catch (py::error_already_set& e) {
    if (!e.matches(decode_error.get())) throw;
  }
  return py::none();
}

// Returns the running loop when there is one; otherwise it creates and installs a new loop, even
// if the thread had another loop installed.
py::object ensure_event_loop(Args&) {
  static qm::Lazy get_running("asyncio", "get_running_loop"), new_loop("asyncio", "new_event_loop"),
      set_loop("asyncio", "set_event_loop");
  try {
    return get_running();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
  }
  py::object loop = new_loop();
  set_loop(loop);
  return loop;
}

// Builds the OpenAI function-tool record: type function, with name, description and parameters
// under function.
py::dict tool_signature(py::handle name, py::handle description, py::handle parameters) {
  py::dict fn;
  fn["name"] = name;
  fn["description"] = description;
  fn["parameters"] = parameters;
  py::dict rec;
  rec["type"] = "function";
  rec["function"] = fn;
  return rec;
}

py::object tool_signature_fn(Args& a) { return tool_signature(a[0], a[1], a[2]); }

// --------------------------------------------------------------------------- MemoryToolset

py::object lazy_slot(py::handle self, const char* slot, const std::function<py::object()>& open) {
  py::object cur = self.attr(slot);
  if (!cur.is_none()) return cur;
  py::object layer = open();  // a failure leaves the slot empty
  self.attr(slot) = layer;
  return layer;
}

py::object mt_thread(Args& a) {
  py::object s = a[0];
  return lazy_slot(s, "_thread_mem", [&] {
    return M("ThreadMemory")("user_id"_a = s.attr("user_id"), "thread_id"_a = s.attr("thread_id"),
                             "org_id"_a = s.attr("org_id"));
  });
}
py::object mt_user(Args& a) {
  py::object s = a[0];
  return lazy_slot(s, "_user_mem", [&] { return M("UserMemory")(s.attr("user_id"), "org_id"_a = s.attr("org_id")); });
}
py::object mt_org(Args& a) {
  py::object s = a[0];
  return lazy_slot(s, "_org_mem", [&] { return M("OrgMemory")(s.attr("org_id")); });
}
py::object mt_global(Args& a) {
  py::object s = a[0];
  return lazy_slot(s, "_global_mem", [&] { return M("GlobalMemory")(); });
}

py::object mt_save_thread(Args& a) {
  // Each memory operation opens its layer on first use through the accessor methods.
  a[0].attr("_thread")().attr("add")(a[1]);
  return py::str("thread memory saved");
}
py::object mt_search_thread(Args& a) { return a[0].attr("_thread")().attr("similarity_search")(a[1], a[2]); }
py::object mt_clear_thread(Args& a) {
  a[0].attr("_thread")().attr("clear")();
  return py::str("thread memory cleared");
}
py::object mt_save_user(Args& a) {
  a[0].attr("_user")().attr("add_semantic_item")(a[1], "role_level"_a = a[2]);
  return py::str("user memory saved");
}
// Searches of the user and organisation layers never reach above the caller's role level.
py::object mt_search_user(Args& a) {
  // The caller's level comes from the toolset's role_level field, never from the arguments of the
  // search.
  return a[0].attr("_user")().attr("semantic_search")(a[1], "k"_a = a[2],
                                                      "caller_role_level"_a = a[0].attr("role_level"));
}
py::object mt_save_org(Args& a) {
  a[0].attr("_org")().attr("add_semantic_item")(a[1]);
  return py::str("org memory saved");
}
py::object mt_search_org(Args& a) {
  return a[0].attr("_org")().attr("semantic_search")(a[1], "k"_a = a[2],
                                                     "caller_role_level"_a = a[0].attr("role_level"));
}
py::object mt_save_global(Args& a) {
  a[0].attr("_global")().attr("add_document")(a[1]);
  return py::str("global memory saved");
}
// k is passed positionally to the global layer, unlike the user and organisation searches.
py::object mt_search_global(Args& a) { return a[0].attr("_global")().attr("search")(a[1], a[2]); }

// --------------------------------------------------------------------------- KnowledgeGraphToolset

py::object kg_graph(Args& a) { return a[0].attr("factory").attr("get_kgraph")(); }

// The identity of a fact is the toolset's: the metadata is written by the model, so its
// user_id and org_id never choose whose fact it is.
py::object kg_upsert_fact(Args& a) {
  py::object self = a[0], metadata = a[4];
  // None or an empty mapping becomes a new dict. A non-empty dict from the model is written into,
  // so its user_id and org_id are overwritten.
  if (metadata.is_none() || py::len(metadata) == 0) metadata = py::dict();
  metadata["user_id"] = self.attr("user_id");
  metadata["org_id"] = self.attr("org_id");
  return self.attr("_graph")().attr("upsert_fact")(a[1], a[2], a[3], metadata);
}

py::object kg_search(Args& a) {
  py::object self = a[0];
  // Searches are scoped to the toolset's user_id and org_id.
  return self.attr("_graph")().attr("search")(a[1], "user_id"_a = self.attr("user_id"),
                                              "org_id"_a = self.attr("org_id"), "k"_a = a[2]);
}

py::object kg_neighbours(Args& a) {
  py::object self = a[0];
  // The depth is held to 1 through 5, the range neighbours_params advertises: 9 becomes 5 and 0
  // becomes 1.
  py::object depth = clamp(a[2], py::int_(1), py::int_(5));
  return self.attr("_graph")().attr("get_neighbours")(a[1], "depth"_a = depth, "user_id"_a = self.attr("user_id"),
                                                       "org_id"_a = self.attr("org_id"));
}

// --------------------------------------------------------------------------- SpecialistAgent.run

bool asks_for_tools(py::handle msg) {
  // Only dict messages are inspected; a truthy tool_calls or function_call marks a request for
  // tools.
  if (!PyDict_Check(msg.ptr())) return false;
  py::dict d = py::reinterpret_borrow<py::dict>(msg);
  for (const char* key : {"tool_calls", "function_call"})
    if (d.contains(key) && qm::truth(d[key])) return true;
  return false;
}

// The controller's termination test for one run: the chat ends at the max_turns-th reply
// of the assistant that asks for no tool. AutoGen asks twice about one message (its sync and
// async checks both run in an async chat): a message is counted once.
py::object termination_test(py::object max_turns) {
  // The counter state is shared through a shared_ptr by every call of the returned function and
  // lives as long as that function does.
  struct Count {
    long long answers = 0;
    py::object last;
    bool verdict = false;
  };
  auto c = std::make_shared<Count>();
  return qm::make_function(g_mod, "_stage_finished", "(message)", [c, max_turns](Args& a) -> py::object {
    py::object msg = a[0];
    // A repeat check of the same message object returns the stored verdict without counting again.
    if (c->last && msg.is(c->last)) return py::bool_(c->verdict);
    c->last = msg;
    // The && short-circuits, so a tool request never increments answers. With max_turns 2, a tool
    // request continues, the first answer counts 1 and continues, and the second answer counts 2
    // and ends the chat.
    c->verdict = !asks_for_tools(msg) && !py_less(py::int_(++c->answers), max_turns);
    return py::bool_(c->verdict);
  });
}

py::object content_text(py::handle msg) {
  // Yields text only for dict messages of role assistant or tool whose content, stripped, is
  // non-empty; non-string content such as a list is turned into text first.
  if (!PyDict_Check(msg.ptr())) return py::none();
  py::dict d = py::reinterpret_borrow<py::dict>(msg);
  py::object role = d.contains("role") ? py::object(d["role"]) : py::object(py::none());
  if (role.is_none() || !(py::str("assistant").equal(role) || py::str("tool").equal(role))) return py::none();
  py::object content = d.contains("content") ? py::object(d["content"]) : py::object(py::none());
  if (content.is_none()) return py::none();
  if ((PyUnicode_Check(content.ptr()) || PyList_Check(content.ptr())) && py::len(content) == 0) return py::none();
  py::object text = as_text(content).attr("strip")();
  return py::len(text) ? text : py::object(py::none());
}

// State of one run, shared between the awaitable's steps and its error handler.
struct RunState {
  py::object self, instruction;
  bool silent = true;
  py::object summary_method;
  py::object max_turns;
  IoScope io;
};

// The awaitable has two steps. The first installs the termination test, starts the chat and hands
// its coroutine back to be awaited; the second receives the chat result and builds (text, meta).
py::object specialist_run(Args& a) {
  auto st = std::make_shared<RunState>();
  st->self = a[0];
  st->instruction = a[1];
  st->silent = a.truth(2);
  st->summary_method = a[3];
  st->max_turns = a[4];
  auto started = std::make_shared<bool>(false);
  return qm::make_awaitable(
      [st, started](py::object sent) -> Step {
        py::object agent = st->self.attr("agent"), controller = st->self.attr("controller");
        if (!*started) {
          *started = true;
          // The controller's test is replaced on every run, so answer counting starts from zero
          // each time.
          controller.attr("_is_termination_msg") = termination_test(st->max_turns);
          // A positive max_turns gets kMaxToolRounds extra rounds, so tool requests do not use up
          // the chat: max_turns 1 allows 9 rounds, while the termination test still ends the chat
          // at the first answer. Zero or a negative value is passed on unchanged.
          py::object rounds = py_less(py::int_(0), st->max_turns) ? st->max_turns + py::int_(kMaxToolRounds)
                                                                  : st->max_turns;
          // The discarding stream is installed only for silent runs; for other runs the leave
          // below does nothing.
          if (st->silent) st->io.enter();
          return {controller.attr("a_initiate_chat")(agent, "message"_a = st->instruction, "silent"_a = st->silent,
                                                      "summary_method"_a = st->summary_method, "max_turns"_a = rounds),
                  false};
        }
        // The stream is restored before any result processing, so a failure below does not leave
        // output discarded.
        st->io.leave();
        py::object result = sent;
        // The text falls back first to the latest assistant or tool content in the assistant's
        // record and then to a non-empty default_auto_reply; it may still end up empty.
        py::object text = py::str(result.attr("summary")).attr("strip")();
        if (py::len(text) == 0) {
          // The assistant's own record of the chat: its replies and the tool results it read.
          py::object record = agent.attr("chat_messages").attr("get")(controller, py::list());
          py::list msgs(record);
          for (Py_ssize_t i = static_cast<Py_ssize_t>(msgs.size()) - 1; i >= 0; --i) {
            py::object t = content_text(msgs[i]);
            if (!t.is_none()) {
              text = t;
              break;
            }
          }
        }
        if (py::len(text) == 0) {
          py::object dflt = py::getattr(agent, "default_auto_reply", py::none());
          if (PyUnicode_Check(dflt.ptr()) && py::len(dflt)) text = dflt;
        }
        py::dict meta;
        meta["chat_id"] = py::getattr(result, "chat_id", py::none());
        // History and human inputs are deep-copied, so the returned meta shares no objects with
        // the chat result.
        meta["history"] = deepcopy(result.attr("chat_history"));
        meta["human_inputs"] = deepcopy(result.attr("human_input"));
        return {py::make_tuple(text, meta), true};
      },
      [st](py::error_already_set& e) -> Step {
        // Restores the output stream and rethrows the error unchanged.
        st->io.leave();
        throw e;
      });
}

// --------------------------------------------------------------------------- model settings

py::object build_llm_config(py::handle self, py::handle provider_arg, py::handle model_name) {
  py::object config = self.attr("config");
  py::object provider;
  // An explicit non-empty provider is used as given; only the configured LLM_PROVIDER, which
  // defaults to openai, is lower-cased.
  if (!provider_arg.is_none() && py::len(provider_arg)) provider = py::reinterpret_borrow<py::object>(provider_arg);
  else provider = config.attr("get")("LLM_PROVIDER", "openai").attr("lower")();
  const bool named_model = !model_name.is_none() && py::len(model_name);
  if (py::str("openai").equal(provider)) {
    // OpenAI needs a truthy OPENAI_API_KEY. OPENAI_BASE_URL is added as api_base only when it is
    // set, and LLM_TIMEOUT, default 120, is turned into an int.
    py::object key = config.attr("get")("OPENAI_API_KEY", "");
    if (!qm::truth(key)) qm::raise(PyExc_ValueError, "OPENAI_API_KEY is required for AutoGen OpenAI configuration.");
    py::object model = named_model ? py::reinterpret_borrow<py::object>(model_name)
                                   : config.attr("get")("OPENAI_MODEL", "gpt-4o-mini");
    py::object base = config.attr("get")("OPENAI_BASE_URL", "");
    py::dict entry;
    entry["model"] = model;
    entry["api_key"] = key;
    if (qm::truth(base)) entry["api_base"] = base;
    py::dict out;
    py::list cl;
    cl.append(entry);
    out["config_list"] = cl;
    out["timeout"] = qm::host::to_int(config.attr("get")("LLM_TIMEOUT", 120));
    return out;
  }
  if (py::str("ollama").equal(provider)) {
    // The Ollama entry carries a provider marker, which agent_llm_config turns into an
    // OpenAI-compatible endpoint; no timeout is set here.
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
  // Any other provider raises ValueError naming it.
  qm::raise(PyExc_ValueError, "Unsupported AutoGen provider '" + qm::host::str(provider) +
                                  "'. Provide llm_config explicitly.");
}

// What AutoGen receives for a built configuration: its own key names, Ollama through its
// OpenAI-compatible endpoint, and no on-disk reply cache.
py::object agent_llm_config(py::handle built) {
  // Non-dict values such as False come back unchanged. The deep copy keeps the built configuration
  // in llm_config as it was.
  if (!PyDict_Check(built.ptr())) return py::reinterpret_borrow<py::object>(built);
  py::dict out = deepcopy(built);
  if (out.contains("config_list")) {
    for (py::handle h : out["config_list"]) {
      if (!PyDict_Check(h.ptr())) continue;
      py::dict e = py::reinterpret_borrow<py::dict>(h);
      if (e.contains("api_base")) e["base_url"] = e.attr("pop")("api_base");
      if (e.contains("provider") && py::str("ollama").equal(e["provider"])) {
        e.attr("pop")("provider");
        // Trailing slashes are stripped before /v1 is appended, so a base URL ending in a slash
        // gives no double slash; api_key is set to the literal text ollama.
        e["base_url"] = py::str(e["base_url"]).attr("rstrip")("/") + py::str("/v1");
        e["api_key"] = "ollama";
      }
    }
  }
  out["cache_seed"] = py::none();
  return out;
}

py::object resolve_llm_config(Args& a) {
  py::object provided = a[1];
  // False is returned as is, as is any mapping; everything else, None included, is replaced by a
  // configuration built from the provider and the model name.
  if (provided.ptr() == Py_False) return provided;
  if (is_mapping(provided)) return provided;
  return a[0].attr("_build_llm_config")("provider"_a = a[2], "model_name"_a = a[3]);
}

py::object build_llm_config_m(Args& a) { return build_llm_config(a[0], a[1], a[2]); }

// --------------------------------------------------------------------------- construction and setup

py::object orch_init(Args& a) {
  py::object self = a[0];
  // Slot layout: registry, llm_config, provider, llm_model and max_tools_per_agent in slots 1 to
  // 5.
  qm::super(M("HierarchicalAutoGenOrchestrator"), self).attr("__init__")();
  self.attr("registry") = a[1];
  // The per-role tool cap is at least 1 and has no upper bound: 0 becomes 1.
  self.attr("max_tools_per_agent") = clamp(a[5], py::int_(1), py::none());
  self.attr("config") = M("_default_config")();
  py::object given = a[2];
  self.attr("llm_config") = self.attr("_resolve_llm_config")(given, a[3], a[4]);
  // An explicit configuration reaches the agents as given; a built one in AutoGen's terms.
  self.attr("_agent_llm_config") =
      PyDict_Check(given.ptr()) ? self.attr("llm_config") : agent_llm_config(self.attr("llm_config"));
  self.attr("_orchestrator_agent") = py::none();
  self.attr("_orchestrator_controller") = py::none();
  self.attr("specialists") = py::dict();
  self.attr("_tool_bindings") = py::dict();
  // Until a workflow runs, registry tools see this system identity and role level 0 through
  // _tool_config_payload.
  py::dict ident;
  ident["user_id"] = "system";
  ident["thread_id"] = "shared";
  ident["org_id"] = self.attr("config").attr("get")("ORG_ID", "default");
  ident["security_level"] = "system";
  self.attr("_current_identity") = ident;
  self.attr("_current_role_level") = 0;
  static qm::Lazy lock_t("threading", "Lock");
  // Serialises the workflows of this orchestrator; execute_workflow only tries the lock without
  // blocking.
  self.attr("_workflow_lock") = lock_t();
  // Every attribute is set before this call, which reads the agent configuration, the registry,
  // the cap and the config payload method.
  self.attr("_setup_agents")();
  return py::none();
}

py::object make_controller(const std::string& name) {
  // No code execution: a controller reply must never run code blocks of a model reply.
  return M("UserProxyAgent")("name"_a = name, "human_input_mode"_a = "NEVER", "code_execution_config"_a = false);
}

py::object setup_agents(Args& a) {
  py::object self = a[0];
  py::object llm = self.attr("_agent_llm_config");
  // The planner pair is an assistant with the planner system message and its controller;
  // _plan_workflow drives it.
  self.attr("_orchestrator_agent") =
      M("AssistantAgent")("name"_a = "orchestrator", "llm_config"_a = llm, "system_message"_a = kPlannerSystem);
  self.attr("_orchestrator_controller") = make_controller("workflow_controller");
  // Allocation runs before the loop, which reads the bindings of each role.
  self.attr("_tool_bindings") = self.attr("_allocate_tools")();
  py::object specialists = self.attr("specialists");
  for (int i = 0; i < 4; ++i) {
    const std::string role = kRoles[i];
    py::object agent =
        M("AssistantAgent")("name"_a = role, "llm_config"_a = llm, "system_message"_a = kRoleDescriptions[i]);
    py::object controller = make_controller(role + "_controller");
    py::object bindings = self.attr("_tool_bindings").attr("get")(role, py::list());
    py::list schemas;
    // Registry tools go to the assistant and to its controller under the tool name, and a later
    // binding with the same name replaces the earlier callable in the map. Schemas reach the
    // assistant's configuration only when it has one.
    if (qm::truth(bindings)) {
      py::dict fmap;
      for (py::handle b : bindings) fmap[b.attr("tool").attr("name")] = b.attr("as_callable")();
      agent.attr("register_function")(fmap);
      // The controller is where AutoGen executes the assistant's tool calls.
      controller.attr("register_function")(py::dict(fmap));
      for (py::handle b : bindings) schemas.append(b.attr("signature")());
      if (qm::truth(agent.attr("llm_config")))
        for (py::handle s : schemas) agent.attr("update_tool_signature")(s, "is_remove"_a = py::none());
    }
    // Each specialist is keyed by role name, and the workflow looks it up by the same key.
    specialists[py::str(role)] =
        M("SpecialistAgent")("name"_a = role, "role"_a = kRoleDescriptions[i], "agent"_a = agent,
                             "controller"_a = controller, "tool_signatures"_a = schemas);
  }
  return py::none();
}

// --------------------------------------------------------------------------- registry tools

// Cue words of each stage role, in stage order; a cue matches anywhere inside the
// lower-cased name or description of a tool.
const std::vector<std::vector<const char*>>& role_cues() {
  // Cues are plain substrings: priorit matches both prioritise and prioritize, and a tool named
  // web_search matches search in the first list.
  static const std::vector<std::vector<const char*>> cues = {
      {"search", "fetch", "http", "web", "query", "scrape", "vector"},
      {"process", "clean", "summarize", "python", "pandas", "transform"},
      {"plan", "decision", "memory", "graph", "priorit", "evaluate"},
      {"report", "write", "generate", "pdf", "render", "notify"},
  };
  return cues;
}

// The lower-cased text of a tool attribute; empty or none counts as the empty text.
std::string lowered(py::handle tool, const char* attr) {
  py::object v = tool.attr(attr);
  // Falsy values, None included, read as empty text, so no cue matches them.
  if (v.is_none() || !qm::truth(v)) return "";
  return py::str(v.attr("lower")());
}

// The earliest role among those whose lists are shortest.
int least_loaded(const std::vector<py::list>& lists) {
  int best = 0;
  // Only a strictly shorter list replaces the best, so ties go to the earlier role: sizes 2, 0, 0,
  // 0 give role 1.
  for (int i = 1; i < 4; ++i)
    if (lists[i].size() < lists[best].size()) best = i;
  return best;
}

int role_of(py::handle tool, const std::vector<py::list>& lists) {
  const std::string name = lowered(tool, "name"), description = lowered(tool, "description");
  const auto& cues = role_cues();
  // The first role in stage order with any cue in the name or description wins, even if a later
  // role matches more cues; a tool matching no cue goes to the least-loaded role.
  for (int i = 0; i < 4; ++i)
    for (const char* cue : cues[i])
      if (name.find(cue) != std::string::npos || description.find(cue) != std::string::npos) return i;
  return least_loaded(lists);
}

py::object allocate_tools(Args& a) {
  py::object self = a[0];
  // The registry's tools are fetched once, at setup.
  py::list tools(self.attr("registry").attr("as_langchain_tools")());
  py::dict out;
  std::vector<py::list> lists(4);
  // out holds the same list objects as lists, so the appends below show up in the returned dict.
  // An empty registry gives four empty lists.
  for (int i = 0; i < 4; ++i) out[kRoles[i]] = lists[i];
  if (tools.empty()) return out;
  py::object cap = self.attr("max_tools_per_agent");
  // The bound method is stored rather than its result, so each tool call reads the identity
  // current at that moment.
  py::object factory = self.attr("_tool_config_payload");
  for (py::handle tool : tools) {
    int role = role_of(tool, lists);
    // A role already holding cap tools passes the tool to the least-loaded role, which is taken
    // without checking it against the cap. With cap 2, three search tools go to data_retrieval,
    // data_retrieval, then data_processing.
    if (!py_less(py::int_(lists[role].size()), cap)) role = least_loaded(lists);
    lists[role].append(M("ToolBinding")(tool, factory));
  }
  return out;
}

// What a registry tool receives as its run configuration: the current request's identity
// and its role level, in new mappings on every call.
py::object tool_config_payload(Args& a) {
  py::object self = a[0];
  py::dict configurable = copy_dict(self.attr("_current_identity"));
  // role_level is written as text, the form resolve_role_level accepts: level 3 becomes "3".
  configurable["role_level"] = py::str(py::getattr(self, "_current_role_level", py::int_(0)));
  py::dict out;
  out["configurable"] = configurable;
  return out;
}

// The operation producing the JSON schema of an argument schema, or none: pydantic 2's
// model_json_schema where it exists (schema() warns on every call there), else schema().
py::object schema_operation(py::handle args_schema) {
  // model_json_schema is tried before schema, and only a callable attribute counts.
  for (const char* op : {"model_json_schema", "schema"}) {
    py::object fn;
    if (qm::lookup_attr(args_schema, op, fn) && PyCallable_Check(fn.ptr())) return fn;
  }
  return py::none();
}

py::object args_schema_of(py::handle tool) {
  py::object s;
  // A tool lacking args_schema gives None, the same as a tool whose schema is None.
  if (!qm::lookup_attr(tool, "args_schema", s)) return py::none();
  return s;
}

// Whether the tool's argument schema declares a "config" argument; any failure while
// reading it counts as no.
bool declares_config(py::handle tool) {
  bool yes = false;
  qm::catch_ordinary(
      [&] {
        py::object args_schema = args_schema_of(tool);
        // An empty or missing schema means no config argument.
        if (args_schema.is_none() || !qm::truth(args_schema)) return;
        py::object schema;
        if (is_mapping(args_schema)) {
          schema = args_schema;
        } else {
          py::object op = schema_operation(args_schema);
          if (op.is_none()) return;
          schema = op();
        }
        if (!is_mapping(schema)) return;
        py::object props = mget(schema, "properties", py::dict());
        // Only a top-level property named config counts.
        yes = qm::truth(props.attr("__contains__")("config"));
      },
      [](py::object) {});
  return yes;
}

// The tool's parameters without "config": the callable fills it from the run
// configuration, so the model is not offered it.
py::object without_config(py::object params) {
  // Anything without a mapping of properties that holds config is returned as is, the same object.
  if (!is_mapping(params)) return params;
  py::object props = mget(params, "properties");
  if (!is_mapping(props) || !qm::truth(props.attr("__contains__")("config"))) return params;
  // The copy leaves the tool's own schema untouched; required is filtered only when it is a list.
  py::dict out = copy_dict(params);
  py::dict kept;
  for (py::handle k : props)
    if (!py::str("config").equal(k)) kept[k] = props[k];
  out["properties"] = kept;
  if (out.contains("required") && PyList_Check(py::object(out["required"]).ptr())) {
    py::list req;
    for (py::handle r : out["required"])
      if (!py::str("config").equal(r)) req.append(r);
    out["required"] = req;
  }
  return out;
}

py::object fallback_params() {
  py::dict p;
  p["type"] = "object";
  p["properties"] = py::dict();
  p["required"] = py::list();
  return p;
}

// The description falls back to the name. Parameters come from the schema operation, or else from
// LangChain's OpenAI conversion for a BaseTool, minus config. A tool with neither keeps the empty
// fallback without a log line, while an exception or a non-mapping result also falls back but is
// logged at debug level.
py::object binding_signature(Args& a) {
  static qm::Lazy base_tool("langchain_core.tools", "BaseTool"),
      to_openai("langchain_core.utils.function_calling", "convert_to_openai_tool");
  py::object tool = a[0].attr("tool");
  py::object name = tool.attr("name"), description = tool.attr("description");
  if (description.is_none() || !qm::truth(description)) description = name;
  py::object params = fallback_params();
  bool fell_back = false;
  qm::catch_ordinary(
      [&] {
        py::object args_schema = args_schema_of(tool);
        py::object op = (!args_schema.is_none() && qm::truth(args_schema)) ? schema_operation(args_schema)
                                                                           : py::object(py::none());
        py::object produced;
        if (!op.is_none()) {
          produced = op();
        } else if (py::isinstance(tool, base_tool.get())) {
          // A plain Tool or a JSON-schema mapping: the parameters LangChain itself offers.
          produced = to_openai(tool)[py::str("function")][py::str("parameters")];
        } else {
          return;
        }
        if (!is_mapping(produced)) {
          fell_back = true;
          return;
        }
        params = without_config(produced);
      },
      [&](py::object) { fell_back = true; });
  if (fell_back) g_log.debug("Falling back to default schema for tool %s", name);
  return tool_signature(name, description, params);
}

// One call of a bound tool: the model's keyword arguments as the tool's input, the
// caller's run configuration injected (never the model's), the tool's result unchanged.
py::object call_bound_tool(py::handle binding, py::handle kwargs) {
  static qm::Lazy runnable("langchain_core.runnables", "Runnable");
  py::object tool = binding.attr("tool"), factory = binding.attr("config_factory");
  // The model's arguments are copied into a new dict. A schema-declared config argument is then
  // set from the payload factory, replacing any config the model supplied.
  py::dict input = copy_dict(kwargs);
  if (declares_config(tool)) input["config"] = factory();
  // A Runnable tool also gets the payload as its run config. The factory is called again, so the
  // argument and the run config are separate dicts.
  const bool takes_config = py::isinstance(tool, runnable.get());
  py::object run_config = takes_config ? factory() : py::object();
  try {
    if (takes_config) return tool.attr("invoke")(input, "config"_a = run_config);
    return tool.attr("invoke")(input);
  } catch (py::error_already_set& e) {
    // Ordinary failures are logged as a warning; every failure is rethrown unchanged.
    if (qm::is_ordinary(e)) {
      py::object exc = qm::exception_object(e);
      g_log.log_exc(qm::level::WARNING, exc, "Tool '%s' invocation failed: %s", tool.attr("name"), exc);
    }
    throw;
  }
}

py::object binding_as_callable(Args& a) {
  py::object binding = a[0];
  py::object tool = binding.attr("tool");
  py::object name = tool.attr("name"), description = tool.attr("description");
  // Declared under a fixed identifier (tool names need not be one), then named after the tool.
  py::object fn = qm::make_function(g_mod, "_callable", "(**kwargs)",
                                    [binding](Args& x) { return call_bound_tool(binding, x[0]); });
  // The callable takes the tool's name and description, and an empty description falls back to the
  // name.
  fn.attr("__qualname__") = name;
  fn.attr("__name__") = name;
  fn.attr("__doc__") = (description.is_none() || !qm::truth(description)) ? name : description;
  return fn;
}

// --------------------------------------------------------------------------- identity

py::object identity_source(py::handle config) {
  // A config that is not a mapping gives None. A config with a configurable key gives that value,
  // which may itself not be a mapping, so callers check it.
  if (!PyDict_Check(config.ptr()) && !is_mapping(config)) return py::none();
  if (qm::truth(py::reinterpret_borrow<py::object>(config).attr("__contains__")("configurable")))
    return config[py::str("configurable")];
  return py::reinterpret_borrow<py::object>(config);
}

py::object resolve_identity(Args& a) {
  py::object self = a[0], config = a[1];
  py::dict ident;
  // Defaults apply per key: only a truthy value in the source replaces one, converted to text. A
  // configurable user_id of 42 gives user_id "42", with the other keys at their defaults and
  // org_id taken from ORG_ID.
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
  py::object src = identity_source(a[1]);
  if (src.is_none() || !is_mapping(src)) return py::int_(0);
  py::object v = mget(src, "role_level");
  // A present non-text value such as the integer 3 raises TypeError; only text reaches the integer
  // conversion.
  if (v.is_none()) return py::int_(0);
  if (!PyUnicode_Check(v.ptr()))
    qm::raise(PyExc_TypeError, "role_level must be text or None, got " + qm::host::type_name(v));
  if (py::len(v) == 0) return py::int_(0);
  return qm::host::to_int(v);
}

// --------------------------------------------------------------------------- summary and instructions

py::object memory_summary(Args& a) {
  py::object self = a[0], identity = a[1];
  py::object out = py::str("");
  qm::catch_ordinary(
      [&] {
        // The filter matches entries of the user or of the organisation through an $or of the two
        // ids, with at most 8000 tokens and the current role level as the caller level.
        py::object user = identity[py::str("user_id")], org = identity[py::str("org_id")];
        py::dict u, o;
        u["user_id"] = user;
        o["org_id"] = org;
        py::list either;
        either.append(u);
        either.append(o);
        py::dict filter;
        filter["$or"] = either;
        out = M("summarize_memory")(filter, "org_id"_a = org, "max_tokens"_a = 8000, "user_id"_a = user,
                                    "caller_role_level"_a = py::getattr(self, "_current_role_level", py::int_(0)));
      },
      [&](py::object exc) {
        // Any ordinary failure, a missing identity key included, gives empty text and a debug
        // line, so planning and stage 0 go on without a summary.
        g_log.debug("Memory summarisation skipped: %s", exc);
        out = py::str("");
      });
  return out;
}

py::object format_instruction(Args& a) {
  py::object role = a[1], plan = a[2], user_message = a[3], identity = a[4], extra = a[5];
  // A stage missing from the plan reads as an empty dict, so its goal and inputs take their
  // defaults; the notes come from the plan's top level.
  py::object entry = plan.attr("get")(role, py::dict());
  auto pick = [&](py::handle m, const char* key, py::object dflt) -> py::object { return m.attr("get")(key, dflt); };
  py::object goal = pick(entry, "goal", py::str("Execute your specialist task"));
  py::object inputs = pick(entry, "inputs", py::str(""));
  py::object notes = pick(plan, "notes", py::str(""));
  py::dict payload;
  payload["user_request"] = user_message;
  payload["identity"] = identity;
  payload["plan_goal"] = goal;
  payload["plan_inputs"] = inputs;
  payload["shared_notes"] = notes;
  payload["context"] = qm::truth(extra) ? extra : py::dict();
  // The context payload is serialised with str for values JSON cannot encode and cut to 2000
  // characters, so a long payload is truncated mid-text.
  py::object context = cut(json_text(payload, true), 2000);
  // The title replaces underscores with spaces, so data_retrieval reads as data retrieval.
  py::object title = role.attr("replace")("_", " ");
  return py::str("You are the ") + title + py::str(" specialist.\nTask objective: ") + as_text(goal) +
         py::str("\nPrimary inputs: ") + as_text(inputs) + py::str("\nShared notes: ") + as_text(notes) +
         py::str("\nAdditional context:\n") + context + py::str("\nReturn your result in concise natural language.");
}

// --------------------------------------------------------------------------- planning

py::dict fallback_plan(py::handle user_message) {
  auto stage = [](py::object goal, py::object inputs) {
    py::dict d;
    d["goal"] = goal;
    d["inputs"] = inputs;
    return d;
  };
  py::dict plan;
  plan["data_retrieval"] =
      stage(py::str("Collect raw data relevant to the user request."), py::reinterpret_borrow<py::object>(user_message));
  plan["data_processing"] = stage(py::str("Normalise and clean the collected data, highlighting anomalies."),
                                  py::str("Use results from data retrieval."));
  plan["decision_making"] = stage(py::str("Evaluate processed insights and prioritise recommended actions."),
                                  py::str("Combine processed data with memory/knowledge graph context."));
  plan["output_generation"] = stage(py::str("Produce a concise narrative report with actionable steps."),
                                    py::str("Summarise decisions and cite supporting data."));
  plan["notes"] = "Fallback plan due to planner failure.";
  return plan;
}

// started marks that the next step is the second one. in_chat is true only while the planner chat
// is in flight and decides which errors fall back.
struct PlanState {
  py::object self, user_message;
  bool started = false;
  bool in_chat = false;
  IoScope io;
};

py::object plan_workflow(Args& a) {
  // Slots 1, 2 and 4 hold the user message, the identity and the knowledge-graph toolset.
  py::object self = a[0], user_message = a[1], identity = a[2], knowledge_tools = a[4];
  auto st = std::make_shared<PlanState>();
  st->self = self;
  st->user_message = user_message;
  auto fallback_on = [st](py::object exc) -> Step {
    g_log.warning("Planner failed; using fallback plan. Error: %s", exc);
    return {fallback_plan(st->user_message), true};
  };
  return qm::make_awaitable(
      [st, identity, knowledge_tools, fallback_on](py::object sent) -> Step {
        py::object self = st->self;
        if (!st->started) {
          st->started = true;
          py::object planner = self.attr("_orchestrator_agent"), controller = self.attr("_orchestrator_controller");
          // in_chat is still false here, so this error is never turned into a fallback plan.
          if (planner.is_none() || controller.is_none())
            qm::raise(PyExc_RuntimeError, "Orchestrator agents not initialised");
          py::object summary = self.attr("_memory_summary")(identity);
          // Up to two graph hits are fetched, and only for a non-empty request; the memory summary
          // and the hits are each cut to 800 characters in the prompt.
          py::object hits = py::len(st->user_message) ? knowledge_tools.attr("search")(st->user_message, "k"_a = 2)
                                                      : py::object(py::list());
          // PLAN_PROMPT is read through self, so an instance or subclass attribute replaces the
          // class text.
          py::object message = py::object(self.attr("PLAN_PROMPT")) + py::str("\nCurrent context:\n- Identity: ") +
                               json_text(identity, false) + py::str("\n- Memory summary: ") + cut(summary, 800) +
                               py::str("\n- Knowledge graph hits: ") + cut(json_text(hits, false), 800) +
                               py::str("\n- User request: ") + st->user_message;
          st->in_chat = true;
          st->io.enter();
          py::object chat;
          bool failed = false;
          py::object err;
          qm::catch_ordinary(
              [&] {
                // A single-turn, silent chat whose summary is the planner's last message.
                chat = controller.attr("a_initiate_chat")(planner, "message"_a = message, "summary_method"_a = "last_msg",
                                                          "silent"_a = true, "max_turns"_a = 1);
              },
              [&](py::object exc) {
                failed = true;
                err = exc;
              });
          // A failure while starting the chat restores the stream and returns the fallback plan at
          // once, without awaiting anything.
          if (failed) {
            st->io.leave();
            st->in_chat = false;
            return fallback_on(err);
          }
          return {chat, false};
        }
        st->io.leave();
        // The second step receives the chat result. Its summary text is parsed leniently by the
        // module-level _safe_json_loads.
        py::object reply = py::str(sent.attr("summary")).attr("strip")();
        py::object plan = M("_safe_json_loads")(reply);
        st->in_chat = false;
        // Only a dict counts as a plan; a JSON list or a failed parse gives the fallback.
        if (!PyDict_Check(plan.ptr())) {
          g_log.warning("Planner returned non-JSON output; falling back to template. Output: %s", reply);
          return {fallback_plan(st->user_message), true};
        }
        // A stage entry that is present must be a mapping: the instructions read its goal.
        for (const char* role : kRoles) {
          py::dict p = py::reinterpret_borrow<py::dict>(plan);
          if (p.contains(role) && !is_mapping(p[role])) {
            g_log.warning("Planner returned an unusable plan; falling back to template. Output: %s", reply);
            return {fallback_plan(st->user_message), true};
          }
        }
        // Missing stages are allowed, because the instructions fill in default goals and inputs.
        return {plan, true};
      },
      [st, fallback_on](py::error_already_set& e) -> Step {
        // An ordinary error raised while the chat was awaited becomes the fallback plan. Any other
        // error, or one outside the chat, is rethrown after the stream is restored.
        st->io.leave();
        if (!st->in_chat || !qm::is_ordinary(e)) throw e;
        st->in_chat = false;
        return fallback_on(qm::exception_object(e));
      });
}

// --------------------------------------------------------------------------- runtime tools

py::dict search_params(bool described) {
  py::dict query;
  query["type"] = "string";
  if (described) query["description"] = "Natural language search query.";
  py::dict k;
  k["type"] = "integer";
  k["default"] = 5;
  k["minimum"] = 1;
  k["maximum"] = 20;
  py::dict props;
  props["query"] = query;
  props["k"] = k;
  py::dict p;
  p["type"] = "object";
  p["properties"] = props;
  py::list req;
  req.append("query");
  p["required"] = req;
  return p;
}

py::dict save_params() {
  py::dict text;
  text["type"] = "string";
  py::dict props;
  props["text"] = text;
  py::list req;
  req.append("text");
  py::dict p;
  p["type"] = "object";
  p["properties"] = props;
  p["required"] = req;
  return p;
}

py::dict upsert_params() {
  // subject, predicate and obj are required. metadata is an optional object, which the upsert
  // completes with the toolset's identity.
  py::dict props;
  for (const char* n : {"subject", "predicate", "obj"}) {
    py::dict t;
    t["type"] = "string";
    props[n] = t;
  }
  py::dict md;
  md["type"] = "object";
  props["metadata"] = md;
  py::list req;
  for (const char* n : {"subject", "predicate", "obj"}) req.append(n);
  py::dict p;
  p["type"] = "object";
  p["properties"] = props;
  p["required"] = req;
  return p;
}

py::dict neighbours_params() {
  py::dict entity;
  entity["type"] = "string";
  py::dict depth;
  depth["type"] = "integer";
  depth["default"] = 2;
  depth["minimum"] = 1;
  depth["maximum"] = 5;
  py::dict props;
  props["entity"] = entity;
  props["depth"] = depth;
  py::list req;
  req.append("entity");
  py::dict p;
  p["type"] = "object";
  p["properties"] = props;
  p["required"] = req;
  return p;
}

py::object runtime_fn(const char* name, const char* sig, qm::Impl impl) {
  return qm::make_function(g_mod, name, sig, std::move(impl));
}

constexpr const char* kSearchSig = "(query: str, k: int = 5) -> Optional[list]";

// Registers the per-request memory and graph functions a stage may use, bound to this request's
// toolsets. It returns the registration names that _clear_runtime_tools withdraws after the stage.
py::object inject_runtime_tools(Args& a) {
  py::object specialist = a[1], role = a[2], mem = a[3], kg = a[4];
  const std::string r = py::str(role);
  py::dict functions;
  py::list signatures;
  // Each tool is keyed by its registration name in both the function map and the schema. The
  // function's own name may differ: kg_lookup is registered as knowledge_graph_search.
  auto add = [&](const std::string& reg, py::object fn, const char* desc, py::dict params) {
    functions[py::str(reg)] = fn;
    signatures.append(tool_signature(py::str(reg), py::str(desc), params));
  };
  // data_retrieval gets five searches, over the four memory layers and the graph.
  if (r == "data_retrieval") {
    py::dict sp = search_params(true);
    add("memory_thread_search",
        runtime_fn("memory_thread_search", kSearchSig,
                   [mem](Args& x) { return mem.attr("search_thread")(x[0], x[1]); }),
        "Similarity search within short-term thread memory.", sp);
    add("memory_user_search",
        runtime_fn("memory_user_search", kSearchSig,
                   [mem](Args& x) { return mem.attr("search_user")(x[0], "k"_a = x[1]); }),
        "Search personalised long-term user memory.", sp);
    add("memory_org_search",
        runtime_fn("memory_org_search", kSearchSig,
                   [mem](Args& x) { return mem.attr("search_org")(x[0], "k"_a = x[1]); }),
        "Search organisation-wide knowledge base.", sp);
    add("memory_global_search",
        runtime_fn("memory_global_search", kSearchSig,
                   [mem](Args& x) { return mem.attr("search_global")(x[0], x[1]); }),
        "Search global knowledge base.", sp);
    add("knowledge_graph_search",
        runtime_fn("kg_lookup", kSearchSig, [kg](Args& x) { return kg.attr("search")(x[0], x[1]); }),
        "Search the knowledge graph for relevant facts.", sp);
  }
  // Save tools are prefixed with the role, as in data_processing_memory_thread_save, so the names
  // of the two stages differ. User saves run with the default role level 0.
  if (r == "data_processing" || r == "output_generation") {
    py::dict sp = save_params();
    add(r + "_memory_thread_save",
        runtime_fn("memory_thread_save", "(text: str) -> Optional[str]",
                   [mem](Args& x) { return mem.attr("save_thread")(x[0]); }),
        "Persist notable insights into thread memory.", sp);
    add(r + "_memory_user_save",
        runtime_fn("memory_user_save", "(text: str) -> Optional[str]",
                   [mem](Args& x) { return mem.attr("save_user")(x[0]); }),
        "Persist curated findings into user memory.", sp);
  }
  // decision_making gets graph writes, graph searches and neighbour traversal.
  if (r == "decision_making") {
    add("knowledge_graph_upsert",
        runtime_fn("kg_upsert", "(subject: str, predicate: str, obj: str, metadata: Optional[dict] = None) -> Optional[str]",
                   [kg](Args& x) { return kg.attr("upsert_fact")(x[0], x[1], x[2], x[3]); }),
        "Insert or update a fact in the knowledge graph.", upsert_params());
    add("knowledge_graph_search",
        runtime_fn("kg_search", kSearchSig, [kg](Args& x) { return kg.attr("search")(x[0], x[1]); }),
        "Search the knowledge graph for relevant entities.", search_params(false));
    add("knowledge_graph_neighbours",
        runtime_fn("kg_neighbours", "(entity: str, depth: int = 2) -> Optional[list]",
                   [kg](Args& x) { return kg.attr("neighbours")(x[0], x[1]); }),
        "Traverse neighbours for an entity in the knowledge graph.", neighbours_params());
  }
  py::list registered;
  // A role with no runtime tools registers nothing and returns an empty list. Schemas go to the
  // assistant only when it has an llm_config.
  if (py::len(functions)) {
    py::object agent = specialist.attr("agent");
    agent.attr("register_function")(functions);
    // The controller executes the tool calls of the assistant's replies.
    specialist.attr("controller").attr("register_function")(py::dict(functions));
    if (qm::truth(agent.attr("llm_config")))
      for (py::handle s : signatures) agent.attr("update_tool_signature")(s, "is_remove"_a = py::none());
    for (auto item : functions) registered.append(item.first);
  }
  return registered;
}

// Withdraws the names an agent holds ({name: None} for a name it lacks is refused).
void withdraw_functions(py::handle agent, py::handle names) {
  py::dict held = agent.attr("function_map");
  py::dict drop;
  for (py::handle n : names)
    if (held.contains(n)) drop[n] = py::none();
  if (py::len(drop)) agent.attr("register_function")(drop);
}

py::object clear_runtime_tools(Args& a) {
  py::object specialist = a[1], names = a[2];
  // An empty name list does nothing.
  if (py::len(names) == 0) return py::none();
  py::object agent = specialist.attr("agent");
  withdraw_functions(agent, names);
  // The controller is optional here and is read with a None default.
  py::object controller = py::getattr(specialist, "controller", py::none());
  if (!controller.is_none()) withdraw_functions(controller, names);
  py::object llm = agent.attr("llm_config");
  // Without an llm_config there are no schemas to remove.
  if (!qm::truth(llm)) return py::none();
  for (py::handle n : names) {
    // AutoGen logs an error of its own for a removal from a configuration without tools.
    py::object cfg = agent.attr("llm_config");
    if (!PyDict_Check(cfg.ptr()) || !py::reinterpret_borrow<py::dict>(cfg).contains("tools")) {
      g_log.debug("Failed to remove tool signature for %s", n);
      continue;
    }
    qm::catch_ordinary([&] { agent.attr("update_tool_signature")(n, "is_remove"_a = true); },
                       [&](py::object) { g_log.debug("Failed to remove tool signature for %s", n); });
  }
  return py::none();
}

// --------------------------------------------------------------------------- the workflow

struct WorkflowState {
  py::object self, user_message, config;
  bool additional = false;
  int phase = 0;
  int stage = 0;
  // locked and active_token record what release must undo. injected is true while runtime tools
  // sit on the current specialist.
  bool locked = false;
  py::object active_token;
  IoScope io;
  py::object identity, recall, kg, plan, log, names, specialist;
  py::dict texts;
  bool injected = false;

  // Restores the stream, drops this orchestrator from the active set and unlocks, each at most
  // once, so a second call does nothing.
  void release() {
    io.leave();
    if (active_token) {
      py::object t = std::move(active_token);
      active_token = py::object();
      qm::catch_ordinary([&] { active_var().attr("reset")(t); }, [](py::object) {});
    }
    if (locked) {
      locked = false;
      self.attr("_workflow_lock").attr("release")();
    }
  }
};

// Stage 0 adds the memory summary. Stage 1 adds the retrieval text, the request and the plan
// notes. Stage 2 adds the processing text with user-memory and graph searches (k 3, skipped for an
// empty request). Stage 3 adds the three earlier texts and the identity.
py::dict stage_inputs(WorkflowState& st, int i) {
  py::dict in;
  py::object req = st.user_message;
  switch (i) {
    case 0:
      in["memory_summary"] = st.self.attr("_memory_summary")(st.identity);
      break;
    case 1:
      in["upstream"] = st.texts["data_retrieval"];
      in["user_request"] = req;
      in["notes"] = st.plan.attr("get")("notes", "");
      break;
    case 2:
      in["processed"] = st.texts["data_processing"];
      in["memory_reference"] = py::len(req) ? st.recall.attr("search_user")(req, "k"_a = 3) : py::object(py::list());
      in["knowledge_graph"] = py::len(req) ? st.kg.attr("search")(req, "k"_a = 3) : py::object(py::list());
      break;
    default:
      in["decisions"] = st.texts["decision_making"];
      in["processed"] = st.texts["data_processing"];
      in["retrieved"] = st.texts["data_retrieval"];
      in["identity"] = st.identity;
  }
  return in;
}

// Stage 0 computes its inputs after injecting tools, while the other stages compute theirs before.
// So if stage 0's inputs fail, injected is already set, and for the other stages nothing is
// registered yet.
Step start_stage(WorkflowState& st) {
  const int i = st.stage;
  py::str role(kRoles[i]);
  st.specialist = st.self.attr("specialists")[role];
  py::dict inputs;
  if (i != 0) inputs = stage_inputs(st, i);
  st.names = st.self.attr("_inject_runtime_tools")(st.specialist, role, st.recall, st.kg);
  st.injected = true;
  if (i == 0) inputs = stage_inputs(st, i);
  py::object instruction = st.self.attr("_format_agent_instruction")(role, st.plan, st.user_message, st.identity,
                                                                     "extra_inputs"_a = inputs);
  py::object run = st.specialist.attr("run");
  // phase is set before the run coroutine is handed back, so the run's result arrives at the phase
  // 3 branch.
  st.phase = 3;
  if (i == 3) return {run(instruction, "summary_method"_a = "last_msg"), false};
  return {run(instruction), false};
}

// An awaitable state machine that runs one request: the lock and the identity, then the plan, then
// the four stages in order, each with runtime tools injected before it and withdrawn after it.
py::object execute_workflow(Args& a) {
  auto st = std::make_shared<WorkflowState>();
  st->self = a[0];
  st->user_message = a[1];
  st->config = a[2];
  st->additional = a.truth(3);
  return qm::make_awaitable(
      [st](py::object sent) -> Step {
        py::object self = st->self;
        if (st->phase == 0) {
          // One workflow at a time per orchestrator; a call from inside its own workflow
          // would wait for itself.
          py::object me = py::int_(reinterpret_cast<uintptr_t>(self.ptr()));
          // The check repeats on every retry, since phase stays 0 until the lock is held.
          py::tuple running = active_var().attr("get")();
          for (py::handle h : running)
            if (me.equal(h))
              qm::raise(PyExc_RuntimeError,
                        "A workflow of this orchestrator is already running in this context; it cannot wait for "
                        "another one");
          // A busy lock is not waited on: the step awaits a 5 ms sleep and then runs phase 0
          // again, so the event loop keeps running in the meantime.
          if (!qm::truth(self.attr("_workflow_lock").attr("acquire")("blocking"_a = false))) {
            static qm::Lazy sleep("asyncio", "sleep");
            return {sleep(0.005), false};
          }
          st->locked = true;
          py::list now(running);
          now.append(me);
          // The token restores the previous tuple on release; the tuple holds object addresses as
          // integers.
          st->active_token = active_var().attr("set")(py::tuple(now));
          st->io.enter();
          // Identity and role level of this request, then its toolsets and its plan.
          st->identity = self.attr("_resolve_identity")(st->config);
          py::object role_level = self.attr("_resolve_role_level")(st->config);
          // Registry tools receive these attributes through _tool_config_payload, so they are set
          // before any stage runs. The copy keeps later changes to the identity dict away from
          // them.
          self.attr("_current_identity") = copy_dict(st->identity);
          self.attr("_current_role_level") = role_level;
          py::object id = st->identity;
          // security_level goes positionally after org_id, and role_level goes by keyword because
          // that field is keyword-only.
          st->recall = M("MemoryToolset")(id["user_id"], id["thread_id"], id["org_id"],
                                          id.attr("get")("security_level"), "role_level"_a = role_level);
          st->kg = M("KnowledgeGraphToolset")(id["user_id"], id["org_id"]);
          st->phase = 1;
          return {self.attr("_plan_workflow")(st->user_message, st->identity, st->recall, st->kg), false};
        }
        if (st->phase == 1) {
          // The plan is the value produced by _plan_workflow's awaitable; the log records it next
          // to a dict of stage entries.
          st->plan = sent;
          py::dict log;
          log["plan"] = st->plan;
          log["stages"] = py::dict();
          st->log = log;
          st->stage = 0;
          return start_stage(*st);
        }
        // phase 3: a stage finished
        py::tuple res = py::reinterpret_borrow<py::tuple>(sent);
        py::object text = res[0], meta = res[1];
        // injected is cleared before the withdrawal, so if the withdrawal itself fails the error
        // handler does not try it again. Tools are withdrawn before the next stage starts.
        st->injected = false;
        self.attr("_clear_runtime_tools")(st->specialist, st->names);
        py::str role(kRoles[st->stage]);
        st->texts[role] = text;
        py::dict entry;
        entry["output"] = text;
        entry["meta"] = meta;
        st->log["stages"][role] = entry;
        // After stage 3 the state is released before returning. The result is the
        // output_generation text, or that text with the log when additional is set.
        if (++st->stage < 4) return start_stage(*st);
        st->release();
        py::object out = st->texts["output_generation"];
        if (st->additional) return {py::make_tuple(out, st->log), true};
        return {out, true};
      },
      [st](py::error_already_set& e) -> Step {
        // On any error, runtime tools still registered are withdrawn, and a failure there is only
        // logged. Everything held is then released and the error rethrown.
        if (st->injected) {
          st->injected = false;
          qm::catch_ordinary([&] { st->self.attr("_clear_runtime_tools")(st->specialist, st->names); },
                             [](py::object exc) { g_log.debug("Runtime tools not withdrawn after a failed stage: %s", exc); });
        }
        st->release();
        throw e;
      });
}

// --------------------------------------------------------------------------- front end

// The loop the calling thread had installed before this call, without creating one.
py::object installed_loop() {
  static qm::Lazy policy("asyncio", "get_event_loop_policy");
  // Reads the policy's private thread-local slot, so no loop is created; a policy without that
  // slot gives None.
  py::object local = py::getattr(policy(), "_local", py::none());
  if (local.is_none()) return py::none();
  return py::getattr(local, "_loop", py::none());
}

// Ends a loop as asyncio.run does: pending tasks cancelled, async generators and the
// default executor shut down, then closed.
void finish_loop(py::handle loop) {
  // Cleanup errors are ignored, and close runs regardless.
  static qm::Lazy all_tasks("asyncio", "all_tasks"), gather("asyncio", "gather");
  qm::catch_ordinary(
      [&] {
        py::object tasks = all_tasks(loop);
        if (py::len(tasks)) {
          for (py::handle t : tasks) t.attr("cancel")();
          loop.attr("run_until_complete")(gather(*py::tuple(tasks), "return_exceptions"_a = true));
        }
        loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
        loop.attr("run_until_complete")(loop.attr("shutdown_default_executor")());
      },
      [](py::object) {});
  loop.attr("close")();
}

py::object drive(py::object coro) {
  static qm::Lazy set_loop("asyncio", "set_event_loop"), asyncio_run("asyncio", "run"),
      copy_context("contextvars", "copy_context"), pool_t("concurrent.futures", "ThreadPoolExecutor");
  // The loop installed before the call is put back afterwards, even when it is None.
  py::object previous = installed_loop();
  py::object loop = M("_ensure_event_loop")();
  if (qm::truth(loop.attr("is_running")())) {
    // Called from code the running loop executes: blocking that loop on itself would never
    // end, so the workflow runs to completion on a new loop in a worker thread.
    py::object pool = pool_t("max_workers"_a = 1, "thread_name_prefix"_a = "rankswarm");
    // The copied context carries _ACTIVE_WORKFLOWS into the worker, so a nested call from inside
    // this orchestrator's own workflow raises instead of polling its lock forever.
    py::object ctx = copy_context();
    py::object result;
    try {
      py::object fut = pool.attr("submit")(ctx.attr("run"), asyncio_run.get(), coro);
      result = fut.attr("result")();
    } catch (...) {
      // The pool is shut down with wait on both the failing and the succeeding path.
      pool.attr("shutdown")("wait"_a = true);
      throw;
    }
    pool.attr("shutdown")("wait"_a = true);
    return result;
  }
  py::object result;
  try {
    // No loop was running, so this is the loop ensure_event_loop just created and installed; it is
    // finished and closed afterwards.
    result = loop.attr("run_until_complete")(coro);
  } catch (...) {
    // On failure, cleanup errors are ignored so that the original error propagates.
    qm::catch_ordinary([&] { finish_loop(loop); }, [](py::object) {});
    set_loop(previous);
    throw;
  }
  finish_loop(loop);
  set_loop(previous);
  return result;
}

py::object run_task(Args& a) {
  py::object self = a[0];
  py::dict kwargs = a[3];
  // Only the config keyword is read, and the result is the final text alone.
  py::object config = kwargs.contains("config") ? py::object(kwargs["config"]) : py::object(py::none());
  return drive(self.attr("_execute_workflow")(a[1], "config"_a = config));
}

py::object chat(Args& a) {
  py::object self = a[0], messages = a[1];
  py::object request = py::str("");
  // The request is the content of the last message; an empty list sends empty text.
  if (py::len(messages)) request = messages[py::int_(-1)][py::str("content")];
  return drive(self.attr("_execute_workflow")(request, "config"_a = a[2], "additional"_a = a.truth(3)));
}

// --------------------------------------------------------------------------- records

py::object dataclass_field(py::kwargs kw) {
  static qm::Lazy field("dataclasses", "field");
  return field(**kw);
}

// The module attribute holds the dataclass-decorated class, which is the one the other code looks
// up through M.
py::object as_dataclass(qm::ClassBuilder& b) {
  static qm::Lazy dataclass("dataclasses", "dataclass");
  py::object cls = dataclass(b.build(false));
  g_mod.attr(b.qualname().c_str()) = cls;
  return cls;
}

py::object discard_print(Args&) { return py::none(); }
// Returns empty text without reading anything.
py::object discard_input(Args&) { return py::str(""); }

}  // namespace

PYBIND11_MODULE(rankswarm, m) {
  qm::init_module(m);
  // g_mod must be set before any function here runs, since M resolves every name on it.
  g_mod = m.inc_ref();
  // Imports are stored as module attributes because M looks names up on the module at each use;
  // replacing one there changes what the code calls.
  for (const char* name : {"asyncio", "json", "logging", "re"}) m.attr(name) = qm::import(name);
  m.attr("dataclass") = qm::import_attr("dataclasses", "dataclass");
  m.attr("field") = qm::import_attr("dataclasses", "field");
  py::object typing = qm::import("typing");
  for (const char* name : {"Any", "Callable", "Dict", "List", "Optional", "Tuple"}) m.attr(name) = typing.attr(name);
  // Only an ImportError from importing autogen is rewrapped with an install hint, chained to the
  // original; other errors propagate.
  try {
    py::object autogen = qm::import("autogen");
    m.attr("AssistantAgent") = autogen.attr("AssistantAgent");
    m.attr("UserProxyAgent") = autogen.attr("UserProxyAgent");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    qm::raise_from(PyExc_ImportError,
                   "AutoGen is required for the hierarchical orchestrator. Install `autogen-agentchat`>=0.2.36.", e);
  }
  m.attr("BaseTool") = qm::import_attr("langchain_core.tools", "BaseTool");
  m.attr("BaseAgent") = qm::import_attr("quillmere.agents.actorbase", "BaseAgent");
  m.attr("GlobalMemory") = qm::import_attr("quillmere.agents.memory.commonledger", "GlobalMemory");
  m.attr("OrgMemory") = qm::import_attr("quillmere.agents.memory.guildledger", "OrgMemory");
  m.attr("summarize_memory") = qm::import_attr("quillmere.agents.memory.gistworks", "summarize_memory");
  m.attr("ThreadMemory") = qm::import_attr("quillmere.agents.memory.chatledger", "ThreadMemory");
  m.attr("UserMemory") = qm::import_attr("quillmere.agents.memory.patronledger", "UserMemory");
  py::object kgraph_factory = qm::import_attr("quillmere.kgraph.factory", "KGraphFactory");
  m.attr("KGraphFactory") = kgraph_factory;
  m.attr("ToolRegistry") = qm::import_attr("quillmere.registry.kitroster", "ToolRegistry");
  m.attr("Config") = qm::import_attr("quillmere.utils.config", "Config");

  m.attr("logger") = g_log.obj();

  // These are reached through M, so the code calls whatever the module attribute holds at that
  // moment.
  m.attr("_default_config") = qm::make_function(m, "_default_config", "()", default_config);
  m.attr("_safe_json_loads") = qm::make_function(m, "_safe_json_loads", "(candidate: str)", safe_json_loads);
  m.attr("_ensure_event_loop") = qm::make_function(m, "_ensure_event_loop", "()", ensure_event_loop);
  m.attr("_tool_signature") = qm::make_function(
      m, "_tool_signature", "(name: str, description: str, parameters: dict) -> Dict[str, Any]", tool_signature_fn);

  // Workflows running in the current context, and the stream AutoGen prints to meanwhile.
  m.attr("_ACTIVE_WORKFLOWS") =
      qm::import_attr("contextvars", "ContextVar")("quillmere_rankswarm_workflows", "default"_a = py::tuple());
  py::object discard_cls = qm::ClassBuilder(m, "_DiscardStream")
                               .doc("An AutoGen output stream that shows nothing.")
                               .def("print", "(self, *objects, sep=' ', end='\\n', flush=False) -> None", discard_print)
                               .def("input", "(self, prompt='', *, password=False) -> str", discard_input)
                               .build(false);
  // This single instance serves every IoScope.
  m.attr("_DISCARD_STREAM") = discard_cls();

  // ---- records
  py::object any = typing.attr("Any");
  // Borrowed references to built-in types, used as field annotations.
  auto builtin = [](PyTypeObject* t) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t)); };
  py::object str_t = builtin(&PyUnicode_Type), int_t = builtin(&PyLong_Type), list_t = builtin(&PyList_Type);
  {
    qm::ClassBuilder b(m, "ToolBinding");
    // config_factory is called with no arguments and returns the run-configuration dict.
    b.doc("Adapt LangChain tools so AutoGen agents can call them.")
        .annotate("tool", m.attr("BaseTool"))
        .annotate("config_factory", typing.attr("Callable")[py::make_tuple(py::ellipsis(), typing.attr("Dict"))])
        .def("as_callable", "(self) -> Callable[..., Any]", binding_as_callable)
        .def("signature", "(self) -> Dict[str, Any]", binding_signature);
    as_dataclass(b);
  }
  {
    qm::ClassBuilder b(m, "MemoryToolset");
    py::object opt_str = typing.attr("Optional")[str_t];
    // Positional fields: user_id, thread_id, org_id, then security_level, which defaults to None.
    b.annotate("user_id", str_t)
        .annotate("thread_id", str_t)
        .annotate("org_id", str_t)
        .annotate("security_level", opt_str)
        .attr("security_level", py::none());
    // The layer slots are not constructor arguments and start as None; the accessors fill them on
    // first use.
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
    // factory defaults to the result of KGraphFactory.get_instance(), called for each new toolset.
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
    qm::ClassBuilder b(m, "SpecialistAgent");
    // run is async. With max_turns 1 the chat ends at the first answer that asks for no tool,
    // within 9 rounds.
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

  // __all__ names only the orchestrator.
  py::list all;
  all.append("HierarchicalAutoGenOrchestrator");
  m.attr("__all__") = all;
}
