// The orchestrator: the one agent front end of the process. It builds a supervisor
// agent over the chat model, the tool registry and the memory tools; turns a task
// or a conversation into chat messages behind a summary of what memory holds about
// the caller; answers questions about attached files through the OpenAI Responses
// service; and offers a small command line (`start_cli`) for the main job.
//
// Every operation reaches the platform and the package services through the names
// this module binds when it loads, looked up at each call, so rebinding one (as the
// example run rebinds `logger`) changes what later calls use.
#include "qm/core/calllog.hpp"
#include "qm/core/mask.hpp"
#include "qm/core/textmodel.hpp"
#include "qm/core/toolkit.hpp"
#include "qm/core/singleton.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;
namespace level = qm::level;
namespace core = qm::core;

namespace {

// Set once while the module loads, before any bound function can run. Every global() lookup goes
// through it, so each lookup sees the module's current binding for a name.
py::handle g_module;  // this module, kept for the process
// Filled from the built Orchestrator class at the end of module load. orch_init passes it to
// super() so that initialisation continues with the next class in the method order, BaseAgent's
// __init__, called with no arguments.
py::handle g_class;   // Orchestrator

// A name that was never bound raises AttributeError here. For example,
// wait_for_vector_store_file_ready only exists once module load has passed the class definition.
py::object global(const char* name) { return g_module.attr(name); }

// Thirteen names: save, search and delete for each of the four ledgers, plus the summarizer. The
// constructor uses them to split master_tools into memory and non-memory tools, and the example
// run uses them to pick the memory agent's tools. A memory tool whose name is absent here counts
// as non-memory and can reach no-memory runs.
const char* const kMemoryToolNames[] = {
    "save_chatledger",   "search_chatledger",   "delete_chatledger",   "save_patronledger", "search_patronledger",
    "delete_patronledger", "save_guildledger",  "search_guildledger",  "delete_guildledger", "save_commonledger",
    "search_commonledger", "delete_commonledger", "summarize_any_memory"};

// Character cap on the memory summary placed in the agent's system message, applied by cut() in
// both run_task and chat.
constexpr Py_ssize_t kAgentMemoryLimit = 400000;
// Cap on the memory text sent as a system input item on the Responses path. It is half the agent
// cap, and chat relies on it because chat passes its summary to that path uncut.
constexpr Py_ssize_t kResponsesMemoryLimit = 200000;
// Upper bound on _mem_cache entries. Before each store, the oldest entries are removed while the
// count is 4096 or more, so at most 4096 remain after the new entry goes in.
constexpr Py_ssize_t kMemCacheCap = 4096;
// The memory message of a conversation thread: one id, so each call replaces the last.
const char* kMemoryMessageId = "quillmere-memory-context";

// ---------------------------------------------------------------------------
// Logging through the module's `logger` (looked up at each line)

bool log_enabled(int lvl) { return qm::truth(global("logger").attr("isEnabledFor")(lvl)); }

// The level picks the logger method: ERROR and above go to error, WARNING up to ERROR go to
// warning, INFO up to WARNING go to info, and anything lower goes to debug. For example, a custom
// level 25 is written through info.
template <class... A>
void mlog(int lvl, const char* fmt, A&&... args) {
  py::object logger = global("logger");
  // The enabled test runs first, so a disabled level hands nothing to the logger and no message is
  // formatted.
  if (!qm::truth(logger.attr("isEnabledFor")(lvl))) return;
  const char* method = lvl >= level::ERROR ? "error" : lvl >= level::WARNING ? "warning" : lvl >= level::INFO ? "info" : "debug";
  logger.attr(method)(fmt, std::forward<A>(args)...);
}

// Credentials that may turn up in error texts: the service keys of the process and
// the key of the orchestrator's own OpenAI client.
std::vector<std::string> known_secrets(py::handle self) {
  std::vector<std::string> out;
  // Only variables holding non-empty text are collected. An unset key gives the empty default and
  // adds nothing to the list.
  for (const char* var : {"OPENAI_API_KEY", "XAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY"}) {
    py::object v = core::env_get(var, "");
    if (qm::truth(v)) out.push_back(qm::host::str(v));
  }
  // self may be a null handle, as on the example run's error path. Then only the environment keys
  // are scrubbed.
  if (self) {
    py::object client;
    // _oa_client stays None until _ensure_oa_client creates it, so before the first Responses call
    // there is no client key to add.
    if (qm::lookup_attr(self, "_oa_client", client) && !client.is_none()) {
      py::object key;
      // Reading the key is wrapped so that a client whose api_key access raises still leaves the
      // environment keys to scrub with. The failure itself is dropped.
      qm::catch_ordinary([&] { if (qm::lookup_attr(client, "api_key", key)) out.push_back(core::secret_text(key)); },
                         [](py::object) {});
    }
  }
  return out;
}

// Renders the value as text and scrubs it against a secret list rebuilt at each call. A client
// created after start-up is therefore covered as well.
std::string scrubbed(py::handle self, py::handle value) { return core::scrub_text(qm::host::str(value), known_secrets(self)); }

// Hands the logger, level, format, arguments and exception to the core helper together with the
// same secret list that scrubbed() uses.
void log_exc(py::handle self, int lvl, py::handle exc, const char* fmt, py::tuple args) {
  core::log_exception_scrubbed(global("logger"), lvl, fmt, args, exc, known_secrets(self));
}

// ---------------------------------------------------------------------------
// Small host helpers

py::str text_of(py::handle v) { return py::str(v); }
bool is_str(py::handle v) { return PyUnicode_Check(v.ptr()); }
// Only bytes and bytearray count as raw data here. Any other buffer type is treated like an
// ordinary value and rendered with str().
bool is_bytes_like(py::handle v) { return PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()); }
Py_ssize_t text_len(py::handle v) { return py::len(v); }
// Goes through os.getenv on each call, so a variable set while the process runs is seen by later
// calls. An unset variable gives the default.
py::object env(const char* name, const char* deflt) { return global("os").attr("getenv")(name, deflt); }
// Monotonic seconds as a double. The memory cache measures entry ages with it, so a change to the
// wall clock does not expire entries.
double perf_counter() { return global("time").attr("perf_counter")().cast<double>(); }

// Undecodable bytes become U+FFFD replacement characters instead of raising. For example, b"\xff"
// gives one replacement character.
py::object decode_replace(py::handle data) { return data.attr("decode")("utf-8", "replace"); }

// A content value as text for the size counts: bytes decoded with replacement, any
// other value by its text form.
py::object content_text(py::handle content) {
  if (is_bytes_like(content)) return decode_replace(content);
  if (is_str(content)) return py::reinterpret_borrow<py::object>(content);
  // Lists of content parts, as chat models return them, are counted by the length of str() of the
  // list, not by the text of their parts.
  return text_of(content);
}

// Text at or under the limit comes back as the same object. Longer text keeps its first limit
// characters: a 250000-character summary cut at 200000 keeps characters 0 to 199999.
py::object cut(py::object text, Py_ssize_t limit) {
  if (text_len(text) <= limit) return text;
  return text[py::slice(0, limit, 1)];
}

// Slicing does not raise on short text: text shorter than n comes back whole.
py::object first_chars(py::handle text, Py_ssize_t n) { return py::reinterpret_borrow<py::object>(text)[py::slice(0, n, 1)]; }

// The test is case-insensitive. Surrounding whitespace is ignored only with strip, so " TRUE "
// counts as on only when strip is set. Any other text, including an empty default, is off.
bool env_switch_on(py::object value, bool strip) {
  if (strip) value = value.attr("strip")();
  std::string v = qm::host::str(value.attr("lower")());
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// The identity is fixed: user '1', organisation 'NA' and security level '1', all as text. No
// role_level is set, so role_level_of gives 0 for such a configuration.
py::dict default_run_config() {
  static qm::Lazy uuid4("uuid", "uuid4");
  py::dict configurable;
  configurable["user_id"] = "1";
  // Each configuration-less call gets a thread of its own: callers never share one.
  configurable["thread_id"] = uuid4().attr("hex");
  configurable["org_id"] = "NA";
  configurable["security_level"] = "1";
  py::dict cfg;
  cfg["configurable"] = configurable;
  return cfg;
}

// ---------------------------------------------------------------------------
// Agent builder

py::object load_orchestrator(Args& a) {
  // Arguments arrive in signature order: tools, prompt, name and checkpointer follow self and are
  // passed by keyword.
  py::object self = a[0], tools = a[1], prompt = a[2], name = a[3], checkpointer = a[4];
  mlog(level::INFO, "Compiling supervisor with langchain.create_agent");
  py::object model = self.attr("base_llm");
  // Any false value, None or an empty list, selects master_tools. Likewise an empty prompt selects
  // base_prompt.
  if (!qm::truth(tools)) tools = self.attr("master_tools");
  if (!qm::truth(prompt)) prompt = self.attr("base_prompt");
  // The agent factory is looked up at each call. When langchain.agents could not provide
  // create_agent at load, this call raises NotImplementedError.
  return global("_create_langchain_agent")("model"_a = model, "tools"_a = tools, "system_prompt"_a = prompt,
                                           "checkpointer"_a = checkpointer, "name"_a = name);
}

// The display name is the underscore-separated name without its last piece. 'compliance_agent'
// becomes 'compliance', 'SQL_database_agent' becomes 'SQL database', and a name with no underscore
// gives an empty display name.
py::object build_specialist(Args& a) {
  py::object name = a[0], tools = a[1], llm = a[2], prompt = a[3];
  py::list pieces = name.attr("split")("_");
  py::object display = py::str(" ").attr("join")(pieces[py::slice(0, py::len(pieces) - 1, 1)]);
  py::list lines;
  // Each tool needs name and description attributes. It gives one catalogue line of the form "-
  // name: description".
  for (py::handle t : tools)
    lines.append(py::str("- ") + text_of(t.attr("name")) + py::str(": ") + text_of(t.attr("description")));
  py::object catalogue = py::str("\n").attr("join")(lines);
  if (prompt.is_none()) {
    prompt = py::str("You are a ") + display + py::str(" agent.\n\nAVAILABLE TOOLS:\n") + catalogue +
             py::str("\n\nINSTRUCTIONS:\n- Assist ONLY with tasks related to the agent, or tasks that can be fulfilled by "
                     "the tools provided.\n- After you're done with your tasks, respond to the supervisor directly.\n- "
                     "Respond ONLY with the results of your work, do NOT include ANY other text.");
    // Only a generated prompt gets the schema hint. A prompt passed by the caller is used exactly
    // as given.
    if (qm::truth(name.attr("__contains__")("SQL_database")))
      prompt = prompt + py::str("Do not assume or ask the user for the Database schema. First use a query to determine this.");
  }
  // Each specialist gets a checkpointer of its own, so its threads are kept apart from the shared
  // supervisor's memory.
  py::object checkpointer = global("MemorySaver")();
  return global("_create_langchain_agent")("model"_a = llm, "tools"_a = tools, "system_prompt"_a = prompt,
                                           "name"_a = name, "checkpointer"_a = checkpointer);
}

// ---------------------------------------------------------------------------
// Construction

void warm_up() {
  // Opens ahead of the first request the stores and the graph factory that later calls use. Each
  // step's failure is swallowed, so construction does not fail here.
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
  // Without a provider no store can be opened, so the store steps and the graph step are skipped
  // too.
  if (failed) return;
  qm::catch_ordinary(
      [&] {
        // The store without an organisation and the 'global' store are opened one after the other.
        // A failure of the first skips the second, because both share one catch.
        provider.attr("get_store")("org_id"_a = py::none());
        provider.attr("get_store")("org_id"_a = "global");
      },
      [](py::object) {});
  qm::catch_ordinary(
      [&] {
        py::object cfg = qm::import_attr("quillmere.utils.config", "Config")();
        // A missing or empty ORG_ID in the configuration opens no organisation store. Any other
        // value is opened by its text form.
        py::object org = cfg.attr("get")("ORG_ID", "");
        py::object org_text = qm::truth(org) ? py::object(text_of(org)) : py::object(py::str(""));
        if (qm::truth(org_text)) provider.attr("get_store")("org_id"_a = org_text);
      },
      [](py::object) {});
  // Only the graph factory's instance is fetched here; no graph is requested from it.
  qm::catch_ordinary([] { qm::import_attr("quillmere.kgraph.factory", "KGraphFactory").attr("get_instance")(); },
                     [](py::object) {});
}

// Arguments arrive in signature order: kitroster, llm, provider, llm_model and base_prompt follow
// self.
py::object orch_init(Args& a) {
  py::object self = a[0], kitroster = a[1], llm = a[2], provider = a[3], llm_model = a[4], base_prompt = a[5];
  py::object cls = py::type::of(self);
  // Later Orchestrator(...) calls reach __init__ again on the shared instance. The class-wide flag
  // makes them return at once, so their arguments are ignored and every attribute keeps the value
  // set by the first call.
  if (qm::truth(cls.attr("_initialized"))) return py::none();

  qm::super(g_class, self).attr("__init__")();
  mlog(level::INFO, "Initializing Orchestrator");
  self.attr("registry") = kitroster;

  py::object agent_tools;
  // agent_tools must exist and be a dict or dict subclass. A missing attribute and any other type
  // both raise RuntimeError before the model is built or any tool is collected.
  if (!qm::lookup_attr(kitroster, "agent_tools", agent_tools)) agent_tools = py::none();
  if (!PyDict_Check(agent_tools.ptr()))
    qm::raise(PyExc_RuntimeError, "Tool registry 'agent_tools' mapping missing or invalid");
  mlog(level::INFO, "%s", py::str("Agent tool map keys: ") + text_of(py::list(agent_tools.attr("keys")())));

  // An empty base_prompt counts as absent and selects the module's single_agent_prompt.
  self.attr("base_prompt") = qm::truth(base_prompt) ? base_prompt : global("single_agent_prompt");
  // A given model object is used as it is. Otherwise LLMFactory builds one from provider and
  // llm_model. llm_model is stored either way, even when an llm was given.
  if (qm::truth(llm))
    self.attr("base_llm") = llm;
  else
    self.attr("base_llm") = global("LLMFactory").attr("get_llm_model")("provider"_a = provider, "llm_model"_a = llm_model);
  self.attr("llm_model") = llm_model;
  // Index in the agent's message list from which run_task logs intermediate messages. run_task
  // advances it after each call that does not ask for the additional output.
  self.attr("curr_counter") = py::int_(0);
  // Checkpointer of the shared supervisor. chat deletes the threads it creates for
  // configuration-less calls from it.
  self.attr("memory") = global("MemorySaver")();
  self.attr("_oa_client") = py::none();
  self.attr("_assistant_id") = py::none();
  // Maps (user, thread, organisation, role level) to (perf_counter time, summary). Entries are
  // popped before they are stored again, so insertion order is also storage order.
  self.attr("_mem_cache") = py::dict();
  py::object ttl = py::int_(90);
  // Seconds, from QM_MEMORY_SUMMARY_TTL. Text that is not a whole number leaves 90. Zero or a
  // negative value makes every entry stale at once, so each call recomputes.
  qm::catch_ordinary([&] { ttl = qm::host::to_int(env("QM_MEMORY_SUMMARY_TTL", "90")); }, [](py::object) {});
  self.attr("_mem_ttl") = ttl;

  mlog(level::INFO, "Compiling supervisor with langchain.create_agent");
  py::list collected;
  py::object lister;
  // A registry without as_langchain_tools, or one whose call raises, gives an empty tool list, and
  // the supervisor is then built with no tools.
  if (qm::lookup_attr(kitroster, "as_langchain_tools", lister)) {
    qm::catch_ordinary([&] { collected = py::list(lister()); }, [&](py::object) { collected = py::list(); });
  }
  py::list master;
  py::set seen;
  // Tools are deduplicated by name, keeping the first. Tools with no name attribute or an empty
  // name are dropped. For example, two tools named 'search' leave only the first.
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
  // Every tool kept in master has a non-empty name, so this split depends on the name alone.
  py::list non_memory;
  for (py::handle t : master) {
    py::object name;
    if (!qm::lookup_attr(t, "name", name)) name = py::str("");
    if (!names.contains(name)) non_memory.append(t);
  }
  // The tool pool for no-memory runs in run_task. allowed_tool_names can only pick from it, so
  // memory tools are never reachable there.
  self.attr("_non_recallkit") = non_memory;
  // System prompt of the no-memory agent that run_task builds when use_memory is off.
  self.attr("_no_memory_prompt") = py::str(
      "You are an AI Agent executing a single-turn task. Do not read, write, or summarize any memory. Rely only on "
      "the task content and non-memory tools. Keep responses concise.");
  // The shared supervisor gets master_tools, base_prompt, the name 'supervisor' and self.memory as
  // its checkpointer. chat runs on it, while run_task builds a fresh agent each time.
  self.attr("supervisor") = self.attr("load_orchestrator")("checkpointer"_a = self.attr("memory"));
  // Set only after the supervisor has compiled. If anything above raises, the flag stays false and
  // the next construction starts again from the beginning.
  cls.attr("_initialized") = true;
  // Warm-up runs after the flag is set, and none of its failures propagate, so it cannot leave the
  // instance half-built.
  warm_up();
  return py::none();
}

// Only the first call needs kitroster; once the class holds an instance, every argument is
// ignored. provider is not forwarded, so the first construction through here builds the model with
// provider None.
py::object get_instance(Args& a) {
  py::object cls = a[0], kitroster = a[1], llm = a[2], llm_model = a[3], base_prompt = a[4];
  if (!cls.attr("_instance").is_none()) return cls.attr("_instance");
  if (kitroster.is_none()) qm::raise(PyExc_ValueError, "Orchestrator.get_instance requires kitroster on first call");
  return cls(kitroster, "llm"_a = llm, "llm_model"_a = llm_model, "base_prompt"_a = base_prompt);
}

// ---------------------------------------------------------------------------
// Message normalisation

py::object content_to_text(py::handle content) {
  // Content that is None gives empty text rather than 'None'.
  if (content.is_none()) return py::str("");
  if (is_str(content)) return py::reinterpret_borrow<py::object>(content);
  if (is_bytes_like(content)) {
    py::object out;
    // Strict UTF-8 is tried first. A decode error falls back to replacement decoding, so bytes
    // always give text.
    qm::catch_ordinary([&] { out = content.attr("decode")("utf-8"); }, [&](py::object) { out = decode_replace(content); });
    return out;
  }
  // For a list or tuple of parts, a mapping's 'text' is preferred over its 'content', and a false
  // value gives ''. Other elements are rendered with str(), and empty pieces are dropped. For
  // example, [{'text': 'a'}, {'text': None}, 'b'] gives "a\nb".
  if (PyList_Check(content.ptr()) || PyTuple_Check(content.ptr())) {
    py::list parts;
    for (py::handle el : content) {
      py::object piece;
      if (PyDict_Check(el.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(el);
        if (d.contains("text")) {
          py::object v = d["text"];
          piece = text_of(qm::truth(v) ? v : py::str(""));
        } else if (d.contains("content")) {
          py::object v = d["content"];
          piece = text_of(qm::truth(v) ? v : py::str(""));
        } else {
          piece = text_of(el);
        }
      } else {
        piece = text_of(el);
      }
      if (qm::truth(piece)) parts.append(piece);
    }
    return py::str("\n").attr("join")(parts);
  }
  return text_of(content);
}

// The result is a non-empty list of {'role', 'content'} mappings whose content went through
// _content_to_text.
py::object normalize_task_input(Args& a) {
  py::object cls = a[0], task = a[1];
  // Looked up through the class, so a subclass's override of _content_to_text takes effect here.
  py::object to_text = cls.attr("_content_to_text");
  py::list out;
  auto entry = [&](py::object role, py::object content) {
    py::dict d;
    // A false role (None or empty) becomes 'user'. Any other role is kept as its text form,
    // unlowered.
    d["role"] = qm::truth(role) ? py::object(text_of(role)) : py::object(py::str("user"));
    d["content"] = content;
    out.append(d);
  };
  auto from_mapping = [&](py::handle item) {
    // A mapping without 'role' counts as a user turn. One without 'content' gets content ''
    // through the None case of the converter.
    py::dict d = py::reinterpret_borrow<py::dict>(item);
    py::object role = d.contains("role") ? py::object(d["role"]) : py::object(py::str("user"));
    py::object content = d.contains("content") ? py::object(d["content"]) : py::object(py::none());
    entry(role, to_text(content));
  };
  // In a list or tuple, mappings are read as turns and any other element becomes a user turn
  // holding its text.
  if (PyList_Check(task.ptr()) || PyTuple_Check(task.ptr())) {
    for (py::handle item : task) {
      if (PyDict_Check(item.ptr()))
        from_mapping(item);
      else
        entry(py::str("user"), to_text(item));
    }
  } else if (PyDict_Check(task.ptr())) {
    from_mapping(task);
  } else {
    entry(py::str("user"), to_text(task));
  }
  // An empty list or tuple still yields one empty user turn. Later steps index the last message,
  // so they rely on this.
  if (out.empty()) entry(py::str("user"), py::str(""));
  return out;
}

// Roles are expected lowercased already. 'user' and any unknown role become HumanMessage, and both
// 'assistant' and 'ai' become AIMessage.
py::object message_for_role(const std::string& role, py::object content) {
  if (role == "system") return global("SystemMessage")("content"_a = content);
  if (role == "assistant" || role == "ai") return global("AIMessage")("content"_a = content);
  return global("HumanMessage")("content"_a = content);
}

py::object coerce_task_messages(Args& a) {
  py::object cls = a[0], task = a[1];
  py::object msgs;
  bool direct = false;
  // Only the first element is checked. When it has both role and content, the list is used as
  // given, so every other element must also be a mapping with a get method.
  if (PyList_Check(task.ptr()) && py::len(task) > 0) {
    py::object first = task[py::int_(0)];
    direct = PyDict_Check(first.ptr()) && first.contains("role") && first.contains("content");
  }
  msgs = direct ? task : cls.attr("_normalize_task_input")(task);
  py::list out;
  for (py::handle m : msgs) {
    py::object role = m.attr("get")("role");
    // A missing or false role becomes 'user' and is then lowercased. A missing content becomes ''.
    if (!qm::truth(role)) role = py::str("user");
    role = role.attr("lower")();
    py::object content = m.attr("get")("content", "");
    out.append(message_for_role(qm::host::str(role), content));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Memory summary

// The caller's role level: "role_level" under "configurable"; absent, None or the
// empty text give 0, whole-number text its number, anything else is refused.
py::object role_level_of(py::handle configurable) {
  py::object v = configurable.attr("get")("role_level");
  if (v.is_none()) return py::int_(0);
  // An integer is refused as well, not only odd types. For example, 3 raises TypeError while '3'
  // gives 3.
  if (!is_str(v))
    qm::raise(PyExc_TypeError, "role_level must be text in the run configuration, got " + qm::host::type_name(v));
  if (!qm::truth(v)) return py::int_(0);
  return qm::host::to_int(v);
}

py::object build_memory_summary(Args& a) {
  py::object self = a[0];
  py::dict config = a[1];
  // Any of '1', 'true', 'yes' or 'on', in any case but not trimmed, turns the summary off. The
  // cache is not consulted then.
  if (env_switch_on(env("QM_DISABLE_MEMORY_SUMMARY", "false"), false)) return py::str("");

  // The run configuration must be a dict. A missing 'configurable' entry behaves like an empty
  // one, giving empty identity parts and role 0.
  py::object configurable = config.contains("configurable") ? py::object(config["configurable"]) : py::object(py::dict());
  // False values give '' and others their text form. For example, user_id 42 gives '42', while 0
  // or None give ''.
  auto part = [&](const char* key) -> py::object {
    py::object v = configurable.attr("get")(key, "");
    return qm::truth(v) ? py::object(text_of(v)) : py::object(py::str(""));
  };
  py::object user = part("user_id"), thread = part("thread_id"), org = part("org_id");
  // The role level is worked out before the cache lookup and outside the guarded block. A bad
  // role_level therefore raises out of this method instead of giving an empty summary.
  py::object role = role_level_of(configurable);
  py::object role_given = configurable.attr("get")("role_level");

  const double now = perf_counter();
  // The role is the parsed integer, so '03' and '3' share one cache entry.
  py::tuple key = py::make_tuple(user, thread, org, role);
  py::object cache = self.attr("_mem_cache");
  py::object entry = cache.attr("get")(key);
  // An entry younger than _mem_ttl is returned without the timing line. An older one falls through
  // and is recomputed and replaced below.
  if (!entry.is_none()) {
    py::object age = py::float_(now) - entry[py::int_(0)];
    if (age < self.attr("_mem_ttl")) return entry[py::int_(1)];
  }

  const double start = perf_counter();
  py::object summary = py::str("");
  qm::catch_ordinary(
      [&] {
        // The tool input carries the identity without role_level. The injected run configuration
        // below adds role_level only when the caller gave one.
        py::dict inner;
        inner["user_id"] = user;
        inner["thread_id"] = thread;
        inner["org_id"] = org;
        py::dict tool_cfg;
        tool_cfg["configurable"] = inner;
        py::dict tool_input;
        tool_input["level"] = "thread";
        tool_input["config"] = tool_cfg;
        // The tool reads the identity from its injected run configuration only.
        py::dict run_inner = inner.attr("copy")();
        if (!role_given.is_none()) run_inner["role_level"] = role_given;
        py::dict run_cfg;
        run_cfg["configurable"] = run_inner;
        py::object tool = global("mem_tools").attr("summarize_any_memory");
        py::object thread_summary = tool.attr("invoke")(tool_input, "config"_a = run_cfg);

        // The scoped filter matches either owner. User 'u1' with org 'o1' gives {'$or':
        // [{'user_id': 'u1'}, {'org_id': 'o1'}]}, user alone gives {'user_id': 'u1'}, and neither
        // gives {}.
        py::list parts;
        if (qm::truth(user)) parts.append(py::dict("user_id"_a = user));
        if (qm::truth(org)) parts.append(py::dict("org_id"_a = org));
        py::object filter;
        if (parts.size() == 2)
          filter = py::dict("$or"_a = parts);
        else if (parts.size() == 1)
          filter = parts[0];
        else
          filter = py::dict();
        // An empty organisation is passed as None, and an empty user as '0'.
        py::object org_arg = qm::truth(org) ? org : py::object(py::none());
        py::object user_arg = qm::truth(user) ? user : py::object(py::str("0"));
        py::object scoped = global("summarize_memory")(filter, "org_id"_a = org_arg, "max_tokens"_a = 8000,
                                                      "user_id"_a = user_arg, "caller_role_level"_a = role);
        // The thread summary comes first and the scoped summary second, joined by a newline. Empty
        // parts are skipped, so both empty give ''.
        py::list keep;
        if (qm::truth(thread_summary)) keep.append(thread_summary);
        if (qm::truth(scoped)) keep.append(scoped);
        summary = py::str("\n").attr("join")(keep);
      },
      [&](py::object exc) {
        summary = py::str("");
        mlog(level::DEBUG, "%s", py::str("Memory summarization failed: ") + py::str(scrubbed(self, exc)));
      });
  // Whole milliseconds spent computing, truncated toward zero.
  const long long elapsed = static_cast<long long>((perf_counter() - start) * 1000.0);
  mlog(level::INFO, "%s",
       py::str("timing: memory_summary_ms=" + std::to_string(elapsed) + " uid=") + user + py::str(" tid=") + thread +
           py::str(" oid=") + org + py::str(" len=" + std::to_string(text_len(summary))));

  // Store, dropping entries that have gone stale, and keep the newest kCap at most.
  if (cache.contains(key)) cache.attr("pop")(key);
  // Staleness is judged against now, taken before the summary was computed. An entry counts as
  // stale when its age had reached ttl at the start of this call.
  py::object ttl = self.attr("_mem_ttl");
  py::list stale;
  for (auto item : py::list(cache.attr("items")())) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    py::object age = py::float_(now) - kv[1][py::int_(0)];
    if (!(age < ttl)) stale.append(kv[0]);
  }
  for (py::handle k : stale) cache.attr("pop")(k, py::none());
  // The first key in the dict is the one stored earliest. At 4096 entries one is removed, leaving
  // room for the new one.
  while (py::len(cache) >= static_cast<size_t>(kMemCacheCap)) {
    py::object oldest = py::iter(cache).attr("__next__")();
    cache.attr("pop")(oldest);
  }
  // Stored with the start time now, not the finish time, so a slow summary ages from when it was
  // begun.
  cache[key] = py::make_tuple(py::float_(now), summary);
  return summary;
}

// ---------------------------------------------------------------------------
// OpenAI client, readiness and assistant

py::object ensure_oa_client(Args& a) {
  py::object self = a[0];
  // Created on first use with no arguments and then reused by the Responses path and the assistant
  // for the life of the instance.
  if (self.attr("_oa_client").is_none()) self.attr("_oa_client") = global("OpenAI")();
  return self.attr("_oa_client");
}

py::object wait_ready(Args& a) {
  // timeout is whole seconds and poll is seconds between checks, from the registered signature's
  // defaults of 1200 and 1.5.
  py::object client = a[0], store = a[1], file_id = a[2];
  const long long timeout = a.i64(3);
  const double poll = a.f64(4);
  py::object clock = global("time");
  const double start = clock.attr("time")().cast<double>();
  for (;;) {
    // Errors from the retrieve call are not caught and end the wait at once.
    py::object entry = client.attr("vector_stores").attr("files").attr("retrieve")(file_id, "vector_store_id"_a = store);
    // A false status falls back to the entry's state attribute.
    py::object status = core::getattr_or(entry, "status", py::none());
    if (!qm::truth(status)) status = core::getattr_or(entry, "state", py::none());
    // A status that is not text is ignored, and polling continues.
    if (!status.is_none() && is_str(status)) {
      const std::string s = qm::host::str(status);
      // Only 'completed' and 'failed' end the loop. Any other status, such as one still in
      // progress, polls again.
      if (s == "completed") return py::none();
      if (s == "failed") qm::raise(PyExc_RuntimeError, "Vector store indexing failed for file " + qm::host::str(file_id));
    }
    // The timeout is checked only after a status that did not end the loop, so at least one
    // retrieve happens even with timeout 0. The defaults allow about 800 sleeps of 1.5 seconds
    // before TimeoutError.
    if (clock.attr("time")().cast<double>() - start > static_cast<double>(timeout))
      qm::raise(PyExc_TimeoutError, "Timed out waiting for vector store to index file " + qm::host::str(file_id));
    clock.attr("sleep")(poll);
  }
}

py::object ensure_assistant(Args& a) {
  py::object self = a[0];
  py::object existing = self.attr("_assistant_id");
  // A cached id is reused, so at most one assistant is created per instance.
  if (qm::truth(existing)) return existing;
  py::object client = self.attr("_ensure_oa_client")();
  // Model choice: QM_ASSISTANTS_MODEL, then OPENAI_ASSISTANTS_MODEL, then a fixed default; an
  // empty variable falls through.
  py::object model = env("QM_ASSISTANTS_MODEL", "");
  if (!qm::truth(model)) model = env("OPENAI_ASSISTANTS_MODEL", "");
  if (!qm::truth(model)) model = py::str("gpt-4o");
  // Unlike the model, the name falls back only when the variable is unset. A variable set to empty
  // text gives an empty name.
  py::object name = global("os").attr("getenv")("QM_ASSISTANT_NAME");
  if (name.is_none()) name = py::str("Supervisor");
  py::object prompt = self.attr("base_prompt");
  py::object instructions = qm::truth(prompt) ? prompt : py::object(py::str("You are an AI assistant."));
  py::list tools;
  tools.append(py::dict("type"_a = "file_search"));
  // The created id is kept only on this instance, so each new process creates a fresh assistant on
  // the service.
  py::object created = client.attr("beta").attr("assistants").attr("create")("name"_a = name, "instructions"_a = instructions,
                                                                             "model"_a = model, "tools"_a = tools);
  py::object id = created.attr("id");
  self.attr("_assistant_id") = id;
  mlog(level::INFO, "%s", py::str("Assistants API: created assistant id=") + text_of(id) + py::str(" model=") + text_of(model));
  return id;
}

py::object upload_file(Args&) { return py::none(); }

// ---------------------------------------------------------------------------
// Responses path

py::dict input_item(const char* role, const char* part_type, py::object text) {
  // Builds one input item of the form {'role': role, 'content': [{'type': part_type, 'text':
  // text}]}.
  py::dict part;
  part["type"] = part_type;
  part["text"] = text;
  py::list content;
  content.append(part);
  py::dict item;
  item["role"] = role;
  item["content"] = content;
  return item;
}

py::object file_like_init(Args& a) {
  py::object self = a[0], data = a[1], filename = a[2];
  // data must be bytes or a bytes subclass, so bytearray is refused with TypeError. filename must
  // be exactly str.
  if (!PyBytes_Check(data.ptr()))
    qm::raise(PyExc_TypeError, "Argument 'data' has incorrect type (expected bytes, got " + qm::host::type_name(data) + ")");
  if (!PyUnicode_CheckExact(filename.ptr()))
    qm::raise(PyExc_TypeError,
              "Argument 'filename' has incorrect type (expected str, got " + qm::host::type_name(filename) + ")");
  self.attr("_data") = data;
  self.attr("filename") = filename;
  return py::none();
}

// Returns the whole content on every call. There is no read position and no size argument.
py::object file_like_read(Args& a) { return a[0].attr("_data"); }

// Appends one attachment item per file id (its text, or a placeholder) and returns
// how many were appended.
long embed_files(py::handle client, py::list norm_ids, py::list input_msgs) {
  long count = 0;
  for (py::handle fid : norm_ids) {
    // Each file is guarded on its own. A file whose step raises adds no item and is not counted,
    // and the loop goes on with the next.
    qm::catch_ordinary(
        [&] {
          py::object meta = py::none();
          // When metadata cannot be read, the file is named by its id.
          qm::catch_ordinary([&] { meta = client.attr("files").attr("retrieve")(fid); }, [&](py::object) { meta = py::none(); });
          py::object name = py::reinterpret_borrow<py::object>(fid);
          if (!meta.is_none()) {
            // A true filename is preferred over name. When both are false, the id stays the name.
            py::object v = core::getattr_or(meta, "filename", py::none());
            if (qm::truth(v)) {
              name = v;
            } else {
              v = core::getattr_or(meta, "name", py::none());
              if (qm::truth(v)) name = v;
            }
          }
          py::object raw = py::none();
          qm::catch_ordinary(
              [&] {
                py::object obj = client.attr("files").attr("content")(fid);
                py::object reader;
                py::object got = py::none();
                // A true result of read() is used. Otherwise, including when read is missing, the
                // object's content attribute is used.
                if (qm::lookup_attr(obj, "read", reader)) got = reader();
                raw = qm::truth(got) ? got : core::getattr_or(obj, "content", py::none());
              },
              [&](py::object) { raw = py::none(); });
          py::object text = py::none();
          // Only non-empty raw bytes reach the document reader. A bytearray fails _FileLike's
          // bytes check, and that error is caught here, giving the placeholder.
          if (is_bytes_like(raw) && py::len(raw) > 0) {
            qm::catch_ordinary(
                [&] { text = global("ingest_document")(global("_FileLike")(raw, name)); },
                [&](py::object) { text = py::none(); });
          }
          // Files without readable text still get an item. For example, an empty 'report.pdf'
          // gives "[attachment unavailable or binary-only: report.pdf size=0 bytes]".
          if (!qm::truth(text)) {
            const size_t size = is_bytes_like(raw) ? py::len(raw) : 0;
            text = py::str("[attachment unavailable or binary-only: ") + text_of(name) +
                   py::str(" size=" + std::to_string(size) + " bytes]");
          }
          // A file's text gains no system authority: it arrives as a user item.
          input_msgs.append(input_item("user", "input_text", py::str("ATTACHED FILE: ") + text_of(name) + py::str("\n\n") + text_of(text)));
          // Counted only after the item was appended, so the count equals the number of items
          // added.
          ++count;
        },
        [](py::object) {});
  }
  return count;
}

py::object extract_reply(py::handle resp) {
  py::object reply = py::none();
  // The response's output_text is tried first. An error reading it counts as no reply.
  qm::catch_ordinary([&] { reply = core::getattr_or(resp, "output_text", py::none()); }, [&](py::object) { reply = py::none(); });
  if (!qm::truth(reply)) {
    qm::catch_ordinary(
        [&] {
          py::list chunks;
          py::object output = core::getattr_or(resp, "output", py::none());
          if (qm::truth(output)) {
            // Only content parts typed 'output_text' or 'text' contribute. Each gives its
            // text.value, or else the text form of its text attribute.
            for (py::handle item : output) {
              py::object content = core::getattr_or(item, "content", py::none());
              if (!qm::truth(content)) continue;
              for (py::handle part : content) {
                py::object type = core::getattr_or(part, "type", py::none());
                if (!is_str(type)) continue;
                const std::string t = qm::host::str(type);
                if (t != "output_text" && t != "text") continue;
                py::object text = core::getattr_or(part, "text", py::none());
                py::object value = text.is_none() ? py::object(py::none()) : core::getattr_or(text, "value", py::none());
                if (!qm::truth(value)) {
                  py::object raw;
                  value = qm::lookup_attr(part, "text", raw) ? py::object(text_of(raw)) : py::object(py::str(""));
                }
                if (qm::truth(value)) chunks.append(text_of(value));
              }
            }
          }
          // Pieces from all output items are joined with newlines.
          if (!chunks.empty()) reply = py::str("\n").attr("join")(chunks);
        },
        [](py::object) {});
  }
  // Last resort: the text form of the whole output, or '' when the response has no output
  // attribute.
  if (!qm::truth(reply)) {
    py::object output;
    if (qm::lookup_attr(resp, "output", output)) {
      py::object shown = text_of(output);
      reply = qm::truth(shown) ? shown : py::object(py::str(""));
    } else {
      reply = py::str("");
    }
  }
  return reply;
}

// A plain substring test on the exception's text. Any message mentioning attachments,
// tool_resources or vector_store_ids counts as a file-parameter refusal.
bool names_file_parameter(py::handle exc) {
  const std::string text = qm::host::str(exc);
  return text.find("attachments") != std::string::npos || text.find("tool_resources") != std::string::npos ||
         text.find("vector_store_ids") != std::string::npos;
}

py::object chat_via_responses(Args& a) {
  static qm::Lazy copy_fn("copy", "copy");
  py::object self = a[0], messages = a[1], mem_summary = a[2], file_ids = a[3], vector_store_id = a[4];
  py::object client = self.attr("_ensure_oa_client")();
  // Model choice: QM_RESPONSES_MODEL, then OPENAI_RESPONSES_MODEL, then a fixed default; empty
  // values fall through.
  py::object model = env("QM_RESPONSES_MODEL", "");
  if (!qm::truth(model)) model = env("OPENAI_RESPONSES_MODEL", "");
  if (!qm::truth(model)) model = py::str("gpt-5-mini");

  py::list input_msgs, inst_chunks;
  py::object base_prompt = self.attr("base_prompt");
  // The base prompt leads the instructions, and system messages from the caller follow it in
  // order.
  if (qm::truth(base_prompt)) inst_chunks.append(base_prompt);
  // Memory goes in as a system input item capped at 200000 characters, ahead of every caller
  // message.
  if (!mem_summary.is_none() && qm::truth(mem_summary))
    input_msgs.append(input_item("system", "input_text", py::str("MEMORY_CONTEXT:\n") + cut(mem_summary, kResponsesMemoryLimit)));
  // Each message must be a mapping. Content is rendered with str(), not with the content-parts
  // converter.
  for (py::handle m : messages) {
    py::object role = m.attr("get")("role");
    if (!qm::truth(role)) role = py::str("");
    role = role.attr("lower")();
    py::object content = m.attr("get")("content", "");
    py::object text = text_of(content);
    const std::string r = qm::host::str(role);
    if (r == "system")
      inst_chunks.append(text);
    else if (r == "user")
      input_msgs.append(input_item("user", "input_text", text));
    else if (r == "assistant" || r == "ai")
      // The service takes an assistant's earlier turns as output text.
      input_msgs.append(input_item("assistant", "output_text", text));
    else
      qm::raise(PyExc_ValueError, "Unknown message role for Responses API: " + r);
  }
  // A store id switches on the file_search tool. The files are then not embedded at first and are
  // sent only as a fallback.
  const bool use_file_search = !vector_store_id.is_none() && qm::truth(vector_store_id);
  py::list tools;
  if (use_file_search) {
    py::list ids;
    ids.append(vector_store_id);
    tools.append(py::dict("type"_a = "file_search", "vector_store_ids"_a = ids));
  }
  const double t0 = qm::core::monotonic_seconds();

  static qm::Lazy compile_re("re", "compile");
  // Compiled once and kept for the process. It takes the first 'file-' token followed by a letter
  // or digit anywhere in the text: 'see file-ab_1 here' gives 'file-ab_1', while 'file-_x' matches
  // nothing.
  static PyObject* id_re = compile_re("(file-[A-Za-z0-9][A-Za-z0-9_-]*)").release().ptr();
  py::list norm_ids;
  {
    py::list raw_ids;
    for (py::handle fid : file_ids) {
      py::object text = text_of(fid);
      py::object match = py::handle(id_re).attr("search")(text);
      if (match.is_none()) {
        // Unrecognised ids are skipped, not sent. Their repr is logged after scrubbing.
        mlog(level::WARNING, "%s", py::str("Responses: skipping unrecognised file id format: " + scrubbed(self, py::str(qm::host::repr(text)))));
        continue;
      }
      raw_ids.append(match.attr("group")(1));
    }
    // Duplicates are dropped, keeping the first position.
    py::set seen;
    for (py::handle id : raw_ids)
      if (!seen.contains(id)) {
        seen.add(id);
        norm_ids.append(id);
      }
  }
  // The attachment count in this line is nonzero only when file search is on.
  mlog(level::DEBUG, "Responses API call: model=%s tools=%d attachments=%d msgs=%d", model, py::len(tools),
       use_file_search ? py::len(norm_ids) : 0, py::len(input_msgs));

  py::dict base_kwargs;
  base_kwargs["model"] = model;
  // With no input item (only system messages and no memory), the last message's content is sent as
  // plain input, so messages must not be empty then.
  if (py::len(input_msgs) > 0)
    base_kwargs["input"] = input_msgs;
  else
    base_kwargs["input"] = messages[py::int_(-1)].attr("get")("content", "");
  if (py::len(inst_chunks) > 0) base_kwargs["instructions"] = py::str("\n\n").attr("join")(inst_chunks);
  // The tools key is present only with file search.
  if (use_file_search) base_kwargs["tools"] = copy_fn(tools);

  bool inline_injected = false;
  // base_kwargs['input'] is the very list input_msgs whenever that list was non-empty at 1065, so
  // attachment items appended here are also sent by base_kwargs.
  if (py::len(norm_ids) > 0 && !use_file_search) inline_injected = embed_files(client, norm_ids, input_msgs) > 0;

  py::object create = client.attr("responses").attr("create");
  // Sends the request mapping as keyword arguments to the client's responses.create.
  auto send = [&](py::dict request) -> py::object { return create(**request); };
  auto file_resource_request = [&]() {
    // A shallow copy, so adding tool_resources leaves base_kwargs unchanged for the later
    // attempts.
    py::dict req = copy_fn(base_kwargs);
    py::dict fs;
    fs["file_ids"] = norm_ids;
    py::dict res;
    res["file_search"] = fs;
    req["tool_resources"] = res;
    return req;
  };
  // The inline request carries the files' text; it has no file-search tool, so it
  // never re-sends the store ids that were just refused.
  auto inline_request = [&]() {
    py::dict req;
    req["model"] = model;
    req["input"] = input_msgs;
    if (py::len(inst_chunks) > 0) req["instructions"] = py::str("\n\n").attr("join")(inst_chunks);
    return req;
  };

  py::object resp;
  try {
    // Attempt order: with a store, the base request. With ids and no store, the tool_resources
    // request, and on an ordinary failure the base request. With neither, the base request.
    if (use_file_search) {
      resp = send(base_kwargs);
    } else if (py::len(norm_ids) > 0) {
      try {
        resp = send(file_resource_request());
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        resp = send(base_kwargs);
      }
    } else {
      resp = send(base_kwargs);
    }
  } catch (py::error_already_set& first) {
    // Recovery is tried only for TypeError or a message naming a file parameter. Any other failure
    // propagates unchanged.
    if (!qm::is_ordinary(first)) throw;
    py::object first_exc = qm::exception_object(first);
    const bool recover = first.matches(PyExc_TypeError) || names_file_parameter(first_exc);
    if (!recover) throw;
    py::object step_exc;
    bool tried_step = false;
    // With file search on and ids present, the tool_resources request is tried next. Its failure
    // is kept for re-raising.
    if (use_file_search && py::len(norm_ids) > 0) {
      tried_step = true;
      try {
        resp = send(file_resource_request());
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        step_exc = qm::exception_object(e);
      }
    }
    // This tests for a null handle, meaning every request so far failed, not whether the response
    // is truthy.
    if (!resp) {
      // Inline text is sent when attachments were already embedded or can be embedded now. If
      // inline_request itself fails, that error propagates.
      if (inline_injected || embed_files(client, norm_ids, input_msgs) > 0) {
        resp = send(inline_request());
      } else {
        // With nothing to embed, the latest failure is raised again by its own type and object:
        // the tool_resources retry's if it ran, else the first.
        py::object again = tried_step ? step_exc : first_exc;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(again.ptr())), again.ptr());
        throw py::error_already_set();
      }
    }
  }
  const long long dt_ms = static_cast<long long>((qm::core::monotonic_seconds() - t0) * 1000.0);
  py::object reply = extract_reply(resp);
  // The file count logged is the raw number of ids given, before they were filtered and
  // deduplicated.
  mlog(level::INFO, "Responses chat completed: time_ms=%d chars=%d files=%d model=%s", dt_ms, text_len(text_of(reply)),
       py::len(file_ids), model);
  py::dict meta;
  meta["api"] = "responses";
  meta["model"] = model;
  meta["time_ms"] = dt_ms;
  // Returns (reply, {'api': 'responses', 'model': model, 'time_ms': ms}); run_task and chat both
  // expect exactly this pair.
  return py::make_tuple(reply, meta);
}

// ---------------------------------------------------------------------------
// Single-task run

py::object model_label(py::handle llm) {
  // Label for logs: model_name, else model, else the model object's class name.
  py::object v;
  if (qm::lookup_attr(llm, "model_name", v)) return text_of(v);
  if (qm::lookup_attr(llm, "model", v)) return text_of(v);
  return py::type::of(llm).attr("__name__");
}

py::object additional_kwargs_of(py::handle msg) {
  py::object extra;
  // A missing or empty additional_kwargs gives a new dict, so callers can call get on it directly.
  if (!qm::lookup_attr(msg, "additional_kwargs", extra) || !qm::truth(extra)) return py::dict();
  return extra;
}

py::object run_task(Args& a) {
  // Only the options read from kwargs affect the run; positional arguments after vector_store_id
  // are not read.
  py::object self = a[0], task = a[1], file_id = a[2], vsid = a[3];
  py::dict kwargs = a[5];
  auto opt = [&](const char* k, py::object deflt) { return kwargs.contains(k) ? py::object(kwargs[k]) : deflt; };
  // Any truthy value asks for the pair result instead of the reply alone.
  py::object additional = opt("additional", py::bool_(false));
  const bool use_memory = qm::truth(opt("use_memory", py::bool_(false)));
  const bool allow_tools = qm::truth(opt("allow_tools", py::bool_(false)));
  py::object allowed = opt("allowed_tool_names", py::none());
  // Only an exact list is accepted. A tuple or list subclass raises TypeError in the interpreter's
  // own message shape.
  if (!allowed.is_none() && !PyList_CheckExact(allowed.ptr())) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "list", Py_TYPE(allowed.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object config = opt("config", py::none());
  // An empty or missing config gets the default identity and a thread of its own.
  if (!qm::truth(config)) config = default_run_config();

  py::list ids;
  // file_id counts only when it is non-empty text.
  if (is_str(file_id) && qm::truth(file_id)) ids.append(file_id);
  py::object extra_ids = opt("file_ids", py::none());
  // A list, tuple or set contributes each element's text. Any other truthy value, such as a single
  // string, is one id.
  if (PyList_Check(extra_ids.ptr()) || PyTuple_Check(extra_ids.ptr()) || PySet_Check(extra_ids.ptr())) {
    for (py::handle f : extra_ids) ids.append(text_of(f));
  } else if (qm::truth(extra_ids)) {
    ids.append(text_of(extra_ids));
  }

  py::object task_text = is_str(task) ? task : py::object(text_of(task));
  py::object normalized = py::list();
  py::object store = vsid;
  // Deduplicated keeping first order. For example, file_id 'file-a' with file_ids ['file-a',
  // 'file-b'] gives ['file-a', 'file-b'].
  if (py::len(ids) > 0) {
    py::list unique;
    py::set seen;
    for (py::handle f : ids)
      if (!seen.contains(f)) {
        seen.add(f);
        unique.append(f);
      }
    ids = unique;
    normalized = self.attr("_normalize_task_input")(task);
    // A missing store id is taken from OPENAI_VECTOR_STORE_ID, trimmed. An empty value leaves
    // None.
    if (store.is_none() || !qm::truth(store)) {
      py::object from_env = env("OPENAI_VECTOR_STORE_ID", "").attr("strip")();
      store = qm::truth(from_env) ? from_env : py::object(py::none());
    }
    if (!store.is_none()) {
      py::object client;
      // Files are waited for in order, and the client is created at the first need. The first
      // failure drops the store for every file, so the Responses path then embeds the files inline
      // instead of searching.
      for (py::handle f : ids) {
        bool failed = false;
        qm::catch_ordinary(
            [&] {
              if (!client) client = self.attr("_ensure_oa_client")();
              global("wait_for_vector_store_file_ready")(client, store, f);
            },
            [&](py::object exc) {
              failed = true;
              mlog(level::WARNING, "run_task: waiting for vector store file failed (fid=%s vs=%s): %s", f, store,
                   py::str(scrubbed(self, exc)));
            });
        if (failed) {
          store = py::none();
          break;
        }
      }
    } else {
      mlog(level::WARNING, "run_task: vector_store_id missing; proceeding without file_search binding");
    }
  }

  mlog(level::INFO, "run_task invoked: additional=%s, use_memory=%s, task=%s", text_of(additional),
       use_memory ? "True" : "False", first_chars(task_text, 60));

  // Without use_memory no summary is built. With it, the environment switch can still make the
  // summary empty.
  py::object summary = use_memory ? self.attr("_build_memory_summary")(config) : py::object(py::str(""));
  py::list init_msgs;
  if (qm::truth(summary)) {
    summary = cut(summary, kAgentMemoryLimit);
    mlog(level::INFO, "%s",
         py::str("run_task: use_memory: ") + py::str(use_memory ? "True" : "False") +
             py::str(" mem_summary_len=" + std::to_string(text_len(summary)) +
                     " mem_cache_entries=" + std::to_string(py::len(self.attr("_mem_cache")))));
    // The memory message here has no fixed id: the agent built below is fresh, so there is no
    // earlier memory message to replace.
    init_msgs.append(global("SystemMessage")("content"_a = py::str("MEMORY_CONTEXT:\n") + summary));
  }
  if (!qm::truth(normalized)) normalized = self.attr("_normalize_task_input")(task);
  // Normalised input always starts with a role-and-content mapping, so _coerce_task_messages uses
  // it as given.
  for (py::handle m : self.attr("_coerce_task_messages")(normalized)) init_msgs.append(m);

  // With attachments the Responses path runs first. Any ordinary failure there is logged and the
  // agent runs with the same messages, without the files' content.
  if (py::len(ids) > 0) {
    py::object done;
    qm::catch_ordinary(
        [&] {
          py::object result = self.attr("_chat_via_openai_responses")(
              "messages"_a = normalized, "mem_summary"_a = qm::truth(summary) ? summary : py::object(py::none()),
              "file_ids"_a = ids, "vector_store_id"_a = store);
          // reply, meta = result
          py::list pair = py::list(result);
          // The result must unpack into exactly two values; otherwise a ValueError, caught here,
          // sends the run to the agent.
          if (pair.size() != 2)
            qm::raise(PyExc_ValueError, "expected the pair (reply, meta) from the Responses path, got " +
                                            std::to_string(pair.size()) + " values");
          py::object reply = pair[0], meta_h = pair[1];
          mlog(level::INFO, "run_task: Responses API path succeeded (attachments=%d, reply_chars=%d)", py::len(ids),
               text_len(text_of(reply)));
          // With additional, the pair holds the Responses metadata dict, not an agent result.
          done = qm::truth(additional) ? py::object(py::make_tuple(reply, meta_h)) : reply;
        },
        [&](py::object exc) {
          log_exc(self, level::ERROR, exc, "run_task: Responses API path failed; falling back to supervisor: %s",
                  py::make_tuple(py::str(scrubbed(self, exc))));
        });
    if (done) return done;
  }

  long long init_chars = 0;
  for (py::handle m : init_msgs) {
    py::object content = core::getattr_or(m, "content", py::str(""));
    init_chars += text_len(content_text(content));
  }
  mlog(level::INFO, "run_task: init_messages=%d init_payload_chars=%d task_chars=%d", py::len(init_msgs), init_chars,
       text_len(task_text));
  py::dict payload;
  payload["messages"] = init_msgs;

  py::object agent;
  // With memory, a fresh supervisor is compiled for each call, holding all master tools, a new
  // checkpointer and a unique name. It therefore sees no history kept by the shared supervisor.
  if (use_memory) {
    static qm::Lazy uuid4("uuid", "uuid4");
    py::object master = self.attr("master_tools");
    agent = self.attr("load_orchestrator")("tools"_a = master, "prompt"_a = self.attr("base_prompt"),
                                           "name"_a = py::str("supervisor_") + uuid4().attr("hex"),
                                           "checkpointer"_a = global("MemorySaver")());
    mlog(level::INFO, "run_task: using fresh supervisor with memory and %d tools", py::len(master));
  } else {
    py::list tools;
    // Without allow_tools the agent gets no tools. An empty or missing name list allows every
    // non-memory tool. For example, ['search_patronledger', 'calc'] keeps only a non-memory tool
    // named 'calc'.
    if (allow_tools) {
      if (!allowed.is_none() && py::len(allowed) > 0) {
        py::set wanted;
        for (py::handle n : allowed) wanted.add(text_of(n));
        for (py::handle t : self.attr("_non_recallkit")) {
          py::object name;
          if (qm::lookup_attr(t, "name", name) && wanted.contains(name)) tools.append(t);
        }
      } else {
        for (py::handle t : self.attr("_non_recallkit")) tools.append(t);
      }
    }
    py::object llm = self.attr("base_llm");
    // This agent keeps no checkpointer, so every call is a single turn.
    agent = global("_create_langchain_agent")("model"_a = llm, "tools"_a = tools, "system_prompt"_a = self.attr("_no_memory_prompt"),
                                              "checkpointer"_a = py::none(), "name"_a = "NoMemorySupervisor");
    mlog(level::INFO, "run_task: using no-memory %s supervisor with %d tools (allow_tools=%s)", model_label(llm),
         py::len(tools), allow_tools ? "True" : "False");
  }
  // Guards against an agent factory that returned None.
  if (agent.is_none()) qm::raise(PyExc_RuntimeError, "Supervisor not initialized; cannot execute task");

  const double start = qm::core::monotonic_seconds();
  py::object result, reply;
  py::object error_reply;
  qm::catch_ordinary(
      [&] {
        result = agent.attr("invoke")(payload, "config"_a = config);
        py::object last = result["messages"][py::int_(-1)];
        py::object content = last.attr("content");
        // Bytes are decoded with replacement, text is kept, and any other content is rendered with
        // str().
        reply = is_bytes_like(content) ? decode_replace(content) : (is_str(content) ? content : py::object(text_of(content)));
        mlog(level::DEBUG, "Supervisor responses: %s", result);
      },
      [&](py::object exc) {
        const std::string text = scrubbed(self, exc);
        log_exc(self, level::ERROR, exc, "%s",
                py::make_tuple(py::str("Exception in run_task for task '") + first_chars(task_text, 60) + py::str("': " + text)));
        error_reply = py::str("An error occurred in the task: '") + task_text + py::str("': " + text);
      });
  if (error_reply) return error_reply;

  py::list response_messages;
  if (PyDict_Check(result.ptr())) {
    py::object got = result.attr("get")("messages");
    if (!got.is_none()) response_messages = py::list(got);
  }
  long long out_chars = 0, tool_calls = 0;
  // A tool-call count is taken per message: a list or tuple adds its length and any other truthy
  // value adds 1. For example, a message with two calls adds 2.
  for (py::handle m : response_messages) {
    out_chars += text_len(content_text(core::getattr_or(m, "content", py::str(""))));
    py::object calls = additional_kwargs_of(m).attr("get")("tool_calls");
    // Current chat models keep the calls on the message itself, not in additional_kwargs.
    if (calls.is_none()) calls = core::getattr_or(m, "tool_calls", py::none());
    if (PyList_Check(calls.ptr()) || PyTuple_Check(calls.ptr()))
      tool_calls += static_cast<long long>(py::len(calls));
    else if (qm::truth(calls))
      tool_calls += 1;
  }
  const long long invoke_ms = static_cast<long long>((qm::core::monotonic_seconds() - start) * 1000.0);
  mlog(level::INFO,
       "timing: invoke_ms=%d task_chars=%d reply_chars=%d response_messages=%d response_payload_chars=%d tool_calls=%d",
       invoke_ms, text_len(task_text), text_len(reply), py::len(response_messages), out_chars, tool_calls);
  // The pair (reply, full agent result) is returned before intermediate messages are logged, and
  // curr_counter is left unchanged.
  if (qm::truth(additional)) return py::make_tuple(reply, result);

  py::object all = result["messages"];
  const long long n = static_cast<long long>(py::len(all));
  // Logs messages from curr_counter to the end, then stores the length. For example, a counter of
  // 3 with 7 messages logs indices 3 to 6 and sets the counter to 7.
  for (long long i = self.attr("curr_counter").cast<long long>(); i < n; ++i) {
    py::object m = all[py::int_(i)];
    py::object content = m.attr("content");
    // Empty text content marks a message made only of tool calls. Its calls are logged from
    // additional_kwargs, whose entries must be mappings with 'function'.
    if (is_str(content) && py::len(content) == 0) {
      py::object extra = additional_kwargs_of(m);
      if (extra.contains("tool_calls")) {
        for (py::handle call : extra["tool_calls"]) mlog(level::INFO, "tool call: %s", call["function"]);
      } else {
        // The message's own calls, shown in the same shape: name and arguments.
        py::object own = core::getattr_or(m, "tool_calls", py::none());
        if (PyList_Check(own.ptr()))
          for (py::handle call : own)
            mlog(level::INFO, "%s",
                 py::str("tool call: ") + text_of(py::dict("name"_a = call["name"], "arguments"_a = call["args"])));
      }
    } else if (log_enabled(level::DEBUG)) {
      py::object encoded = content_text(content).attr("encode")("utf-8");
      mlog(level::DEBUG, "intermediate message: %r...", encoded[py::slice(0, 60, 1)]);
    }
  }
  self.attr("curr_counter") = py::int_(n);
  mlog(level::INFO, "run_task completed: reply: %s", first_chars(reply, 120));
  return reply;
}

// ---------------------------------------------------------------------------
// Conversation run

// The turns a thread has shown so far, as (role, text): the callers' and the
// model's visible messages, without tool traffic and without the memory message.
py::list visible_turns(py::handle stored) {
  py::list out;
  for (py::handle m : stored) {
    py::object id = core::getattr_or(m, "id", py::none());
    // The memory message is recognised by its fixed id and skipped, so it never counts as a turn.
    if (is_str(id) && qm::host::str(id) == kMemoryMessageId) continue;
    const std::string type = qm::host::str(core::getattr_or(m, "type", py::str("")));
    std::string role;
    if (type == "human") {
      role = "user";
    } else if (type == "system") {
      role = "system";
    } else if (type == "ai") {
      // Model messages carrying tool calls are skipped, and tool results fall to the branch below,
      // so only spoken turns are compared.
      if (qm::truth(core::getattr_or(m, "tool_calls", py::none()))) continue;
      role = "assistant";
    } else {
      continue;
    }
    // Content is compared as text, so a list of content parts matches the joined text the caller
    // sends.
    out.append(py::make_tuple(py::str(role), content_to_text(m.attr("content"))));
  }
  return out;
}

py::object chat(Args& a) {
  py::object self = a[0], messages = a[1], config = a[2], additional = a[3], file_ids = a[4], vsid = a[5];
  const bool want_pair = qm::truth(additional);
  mlog(level::INFO, "chat invoked: messages_count=%d, additional=%s", py::len(messages), want_pair ? "True" : "False");
  // Only a configuration-less call owns its thread. That thread is deleted from the checkpointer
  // after the invoke, whether it succeeds or fails.
  const bool own_thread = config.is_none();
  if (own_thread) config = default_run_config();
  // The configuration is logged only at DEBUG and only after masking.
  if (log_enabled(level::DEBUG)) mlog(level::DEBUG, "chat config: %s", core::mask_secrets(config));

  // Unlike run_task, chat builds the summary on every call unless the environment switch turns it
  // off.
  py::object summary = self.attr("_build_memory_summary")(config);
  py::list chat_msgs;
  if (qm::truth(summary)) {
    summary = cut(summary, kAgentMemoryLimit);
    chat_msgs.append(global("SystemMessage")("content"_a = py::str("MEMORY_CONTEXT:\n") + summary, "id"_a = kMemoryMessageId));
  }
  py::list records;  // (role, message) of each caller record, after the role check
  // Roles are checked case-insensitively before anything is sent. 'ai' is recorded as 'assistant'
  // to match visible_turns. Each record keeps its raw content for the comparison below.
  for (py::handle rec : messages) {
    py::object role = rec.attr("get")("role", "").attr("lower")();
    py::object content = rec.attr("get")("content", "");
    const std::string r = qm::host::str(role);
    if (r != "system" && r != "user" && r != "assistant" && r != "ai")
      qm::raise(PyExc_ValueError, "Unknown message role: " + r);
    records.append(py::make_tuple(py::str(r == "ai" ? "assistant" : r), message_for_role(r, content), content));
  }

  // Only a non-empty list, or a list subclass, takes the Responses path. A tuple of ids goes to
  // the supervisor like a call without files.
  if (PyList_Check(file_ids.ptr()) && py::len(file_ids) > 0) {
    try {
      // When switched on, this RuntimeError is caught below, logged and re-raised, so the call
      // fails.
      if (env_switch_on(env("QM_FORCE_ASSISTANTS_FOR_FILES", ""), true))
        qm::raise(PyExc_RuntimeError, "Forced Assistants path via QM_FORCE_ASSISTANTS_FOR_FILES");
      // The caller's raw messages go as they are. The summary is cut to the Responses cap there,
      // not here.
      py::object result = self.attr("_chat_via_openai_responses")("messages"_a = messages, "mem_summary"_a = summary,
                                                                  "file_ids"_a = file_ids, "vector_store_id"_a = vsid);
      if (!PyTuple_Check(result.ptr()) && !PyList_Check(result.ptr()))
        qm::raise(PyExc_TypeError, "the Responses path did not return a pair");
      if (py::len(result) != 2) qm::raise(PyExc_ValueError, "the Responses path did not return a pair");
      py::object reply = result[py::int_(0)], details = result[py::int_(1)];
      return want_pair ? py::object(py::make_tuple(reply, details)) : reply;
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      py::object exc = qm::exception_object(e);
      log_exc(self, level::ERROR, exc, "%s", py::make_tuple(py::str("Responses API chat failed: " + scrubbed(self, exc))));
      throw;
    }
  }

  // A caller that resends the conversation repeats turns the thread already holds:
  // the longest leading run equal to the stored turns is left out, so only new turns
  // are added. The last record always counts as new.
  py::object supervisor = self.attr("supervisor");
  py::list stored;
  // Reading the thread's state is best-effort. Any ordinary failure counts as an empty thread, so
  // every record is sent.
  qm::catch_ordinary(
      [&] {
        py::object values = supervisor.attr("get_state")(config).attr("values");
        if (PyDict_Check(values.ptr())) {
          py::object got = values.attr("get")("messages");
          if (!got.is_none()) stored = py::list(got);
        }
      },
      [](py::object) {});
  py::list seen = visible_turns(stored);
  size_t skip = 0;
  // Stops at the first difference in role or text. For example, stored [user 'hi', assistant
  // 'hello'] with records [user 'hi', assistant 'hello', user 'more'] sends only 'more'.
  while (skip < records.size() && skip < seen.size()) {
    py::tuple rec = records[skip];
    py::tuple turn = seen[skip];
    if (!rec[0].equal(turn[0]) || !content_to_text(rec[2]).equal(turn[1])) break;
    ++skip;
  }
  // When every record matched, one step is taken back, so records equal to the two stored turns
  // resend just the second.
  if (skip > 0 && skip == records.size()) --skip;
  bool memory_stored = false;
  for (py::handle m : stored) {
    py::object id = core::getattr_or(m, "id", py::none());
    if (is_str(id) && qm::host::str(id) == kMemoryMessageId) memory_stored = true;
  }
  // When the summary is now empty but the thread still holds an earlier memory message, a
  // RemoveMessage with its id drops it, so outdated memory does not stay in the thread.
  if (!qm::truth(summary) && memory_stored)
    chat_msgs.append(qm::import_attr("langchain_core.messages", "RemoveMessage")("id"_a = kMemoryMessageId));
  // New records follow any memory message or removal, in the caller's order.
  for (size_t i = skip; i < records.size(); ++i) chat_msgs.append(py::tuple(records[i])[1]);

  py::dict input;
  input["messages"] = chat_msgs;
  py::object result;
  const double total_start = perf_counter();
  const double call_start = perf_counter();
  try {
    result = supervisor.attr("invoke")(input, "config"_a = config);
  } catch (py::error_already_set&) {
    // The owned thread is deleted before re-raising, so failed configuration-less calls leave no
    // thread behind either.
    if (own_thread) self.attr("memory").attr("delete_thread")(config["configurable"]["thread_id"]);
    throw;
  }
  if (own_thread) self.attr("memory").attr("delete_thread")(config["configurable"]["thread_id"]);
  const double call_ms = (perf_counter() - call_start) * 1000.0;
  mlog(level::INFO, "Supervisor.invoke completed in %.1f ms", call_ms);
  // The reply is the last message's raw content, which may be a list of parts rather than text.
  py::object reply = result["messages"][py::int_(-1)].attr("content");
  const long long total_ms = static_cast<long long>((perf_counter() - total_start) * 1000.0);
  // chat_msgs here counts all the caller's records, not only those sent.
  mlog(level::INFO, "timing: invoke_ms=%d chat_msgs=%d reply_chars=%d", total_ms, py::len(messages), text_len(text_of(reply)));
  if (want_pair) {
    mlog(level::INFO, "chat completed with additional output: reply=%s", reply);
    return py::make_tuple(reply, result);
  }
  mlog(level::INFO, "chat completed: reply=%s", reply);
  return reply;
}

// ---------------------------------------------------------------------------
// Command line of the main job

py::object start_cli(Args& a) {
  static qm::Lazy uuid4("uuid", "uuid4");
  py::object self = a[0];
  py::object cfg_obj = qm::import_attr("quillmere.utils.config", "Config")();
  auto setting = [&](const char* key, const char* deflt) -> py::object {
    py::object v = cfg_obj.attr("get")(key, "");
    return qm::truth(v) ? py::object(text_of(v)) : py::object(py::str(deflt));
  };
  py::dict configurable;
  // USER_ID and ORG_ID come from the configuration, with 'local' when empty. One thread id serves
  // the whole session, and since a config is passed, chat does not delete that thread.
  configurable["user_id"] = setting("USER_ID", "local");
  configurable["thread_id"] = uuid4().attr("hex");
  configurable["org_id"] = setting("ORG_ID", "local");
  configurable["security_level"] = "1";
  py::dict config;
  config["configurable"] = configurable;

  py::object stdin_ = py::module_::import("sys").attr("stdin");
  bool interactive = false;
  // The prompt is shown only on a terminal. A stdin whose isatty raises counts as not interactive.
  qm::catch_ordinary([&] { interactive = qm::truth(stdin_.attr("isatty")()); }, [](py::object) {});
  bool failed = false;
  for (;;) {
    if (interactive) qm::host::print("> ", false, false);
    py::object line = stdin_.attr("readline")();
    // readline returns empty text only at end of input. Blank lines are skipped after trimming.
    if (py::len(line) == 0) break;
    py::object text = line.attr("strip")();
    if (py::len(text) == 0) continue;
    py::list turn;
    turn.append(py::dict("role"_a = "user", "content"_a = text));
    qm::catch_ordinary(
        [&] {
          // Each line is one user turn. chat sends it even when it repeats an earlier line,
          // because the last record always counts as new.
          py::object reply = self.attr("chat")(turn, "config"_a = config);
          qm::host::print(qm::host::str(reply));
        },
        [&](py::object exc) {
          // A failed turn prints the scrubbed error to the error stream and the loop goes on; the
          // session then ends with status 1.
          failed = true;
          qm::host::print("error: " + scrubbed(self, exc), true);
        });
  }
  return py::int_(failed ? 1 : 0);
}

// ---------------------------------------------------------------------------
// The example run: the module executed as the program

py::object example_run(py::module_ m) {
  static qm::Lazy logging("logging"), sys("sys");
  qm::host::print("Starting...");
  py::object lg = py::reinterpret_borrow<py::object>(logging.get());
  py::object root = lg.attr("getLogger")();
  // Rebinding logger to the root logger reroutes the module's own lines, since mlog looks the name
  // up on every call.
  m.attr("logger") = root;
  root.attr("setLevel")(lg.attr("INFO"));
  py::object handler = lg.attr("StreamHandler")(sys.get().attr("stdout"));
  py::object formatter = lg.attr("Formatter")("%(asctime)s %(levelname)-8s - %(name)-45s:%(lineno)-5s - %(message)s",
                                              "%Y-%m-%d %H:%M:%S");
  handler.attr("setFormatter")(formatter);
  root.attr("addHandler")(handler);
  m.attr("stdout_handler") = handler;
  m.attr("formatter") = formatter;
  // These libraries' loggers are raised to WARNING so their request traffic stays out of the INFO
  // output.
  for (const char* noisy : {"httpcore", "openai", "urllib3", "httpx"})
    lg.attr("getLogger")(noisy).attr("setLevel")(lg.attr("WARNING"));
  lg.attr("getLogger")("quillmere").attr("setLevel")(lg.attr("INFO"));

  py::object registry = m.attr("ToolRegistry")();
  m.attr("registry") = registry;
  registry.attr("register_tool")(registry.attr("as_langchain_registry_tool")());
  registry.attr("load_tools_from_directory")();
  py::object available = registry.attr("as_langchain_tools")();
  m.attr("available_tools") = available;
  py::list names;
  for (py::handle t : available) names.append(t.attr("name"));
  m.attr("logger").attr("info")("%s", py::str("Available tools: ") + text_of(names));
  // The memory tools go under 'memory_agent' in agent_tools, the dict the constructor refuses to
  // start without.
  py::list memory_tools;
  py::set memory_names;
  for (const char* n : kMemoryToolNames) memory_names.add(py::str(n));
  for (py::handle t : available)
    if (memory_names.contains(t.attr("name"))) memory_tools.append(t);
  py::dict tool_agent_dict;
  tool_agent_dict["memory_agent"] = memory_tools;
  m.attr("tool_agent_dict") = tool_agent_dict;
  registry.attr("agent_tools") = tool_agent_dict;

  try {
    py::object orchestrator = m.attr("Orchestrator")(registry);
    m.attr("orchestrator") = orchestrator;
    py::dict inner;
    inner["user_id"] = "u1";
    inner["thread_id"] = "t1";
    inner["org_id"] = "o1";
    inner["security_level"] = "10";
    py::dict cfg;
    cfg["configurable"] = inner;
    m.attr("cfg") = cfg;
    // run_task defaults to use_memory off, so this first answer comes from the no-memory agent.
    py::object r2 = orchestrator.attr("run_task")("What is my favorite color?", "config"_a = cfg);
    qm::host::print("Task 2 Response: " + qm::host::str(r2));
    py::list first;
    first.append(py::dict("role"_a = "user",
                          "content"_a = "My name is Bramsey, I am a user. Please remember that my favorite color is purple?"));
    // Both chats share thread 't1', so the second finds the first in the supervisor's checkpointer
    // as well as in the memory summary.
    py::object c1 = orchestrator.attr("chat")(first, "config"_a = cfg);
    qm::host::print("Chat 1 Response: " + qm::host::str(c1));
    py::list second;
    second.append(py::dict("role"_a = "user", "content"_a = "I'm Bramsey, what is my favorite color?"));
    py::object c2 = orchestrator.attr("chat")(second, "config"_a = cfg);
    qm::host::print("Chat 2 Response: " + qm::host::str(c2));
    m.attr("response_chat_1") = c1;
    m.attr("response_chat_2") = c2;
    // Like an assert statement, the check is skipped when the interpreter runs with optimisation
    // (-O).
    if (!sys.get().attr("flags").attr("optimize").cast<int>() &&
        !qm::truth(text_of(c2).attr("lower")().attr("__contains__")("purple")))
      qm::raise(PyExc_AssertionError, "the second chat reply does not recall the favourite colour");
    qm::host::print("Smoke test passed: Memory successfully saved and recalled.");

    py::object client = m.attr("OpenAI")();
    m.attr("client") = client;
    // The relative path is resolved from the current working directory.
    py::object opened = py::module_::import("builtins").attr("open")("../tallywick/data/rfq_solicitation.pdf", "rb");
    py::object uploaded;
    core::close_after(opened, [&] {
      uploaded = client.attr("files").attr("create")("file"_a = opened, "purpose"_a = "assistants");
    });
    m.attr("uploaded_file") = uploaded;
    py::list file_list;
    file_list.append(uploaded.attr("id"));
    py::object store = client.attr("vector_stores").attr("create")("name"_a = "RFQ Vector Store", "file_ids"_a = file_list);
    m.attr("vector_store") = store;
    py::object vector_store_id = store.attr("id");
    m.attr("vector_store_id") = vector_store_id;
    qm::host::print("File id: " + qm::host::str(uploaded.attr("id")) + ", filename: " +
                    qm::host::str(uploaded.attr("filename")) + ", vector_store_id: " + qm::host::str(vector_store_id));
    // Waits until the uploaded file is indexed in the new store before the task is sent.
    m.attr("wait_for_vector_store_file_ready")(client, vector_store_id, uploaded.attr("id"));
    py::list task;
    task.append(py::dict("role"_a = "user",
                         "content"_a = "Analyze and summarize the attached solicitation, if you do not find the file, let me know"));
    py::list fixed;
    fixed.append("file-7Qm2Zx9Lp4Tn8Vb3Hc6Wd1");
    py::object r3 = orchestrator.attr("run_task")(task, "config"_a = cfg, "file_ids"_a = fixed,
                                                 "vector_store_id"_a = vector_store_id);
    m.attr("response_rfq") = r3;
    qm::host::print("Chat 3 Response: " + qm::host::str(r3));
    qm::host::print("RFQ File Summary Response: " + qm::host::str(r3));
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    qm::host::print("ERROR (example harness): " + scrubbed(py::handle(), qm::exception_object(e)));
    return py::int_(1);
  }
  return py::int_(0);
}

}  // namespace

PYBIND11_MODULE(orchestrator, m) {
  qm::init_module(m);
  // Set before anything else, so every global() lookup made during and after load finds the
  // module.
  g_module = m;
  m.doc() = "The orchestrator: the agent front end over the chat model, the tool registry and memory.";
  m.attr("__version__") = "1.0";
  m.attr("__status__") = "Production";
  // These modules are bound as attributes, because the helpers reach os, time and the others
  // through global() rather than through imports.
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
      // The replacement raises only when called, so the module still loads and the failure appears
      // when an agent is first compiled.
      factory = qm::make_function(m, "_create_langchain_agent", "(*args, **kwargs)", [](Args&) -> py::object {
        qm::raise(PyExc_NotImplementedError, "langchain.agents.create_agent is unavailable in this environment.");
      });
    }
    m.attr("_create_langchain_agent") = factory;
  }
  core::import_names(m, "openai", {"OpenAI"});
  core::import_names(m, "quillmere.agents.actorbase", {"BaseAgent"});
  core::import_names(m, "quillmere.agents.memory.gistworks", {"summarize_memory"});
  // The whole tools module is bound, and summarize_any_memory is looked up on it for each summary.
  m.attr("mem_tools") = py::module_::import("quillmere.agents.tools.recallkit");
  core::import_names(m, "quillmere.agents.tools.textharvest", {"ingest_document"});
  core::import_names(m, "quillmere.llm.mindmill", {"LLMFactory"});
  core::import_names(m, "quillmere.registry.kitroster", {"ToolRegistry"});
  core::import_names(m, "quillmere.vectorstores.factory", {"VectorStoreFactory"});
  m.attr("logger") = m.attr("logging").attr("getLogger")("quillmere.agents.orchestrator");
  // Registers a process-wide filter that hides RuntimeWarnings with this message, from any module.
  m.attr("warnings").attr("filterwarnings")("ignore", "message"_a = "fields may not start with an underscore",
                                            "category"_a = py::handle(PyExc_RuntimeWarning));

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
  // (an unset Chroma folder, a server that is down) must not make the module unusable.
  {
    py::object store = py::none();
    qm::catch_ordinary([&] { store = m.attr("VectorStoreFactory").attr("get_store")(); },
                       [&](py::object exc) {
                         m.attr("logger").attr("warning")("%s", py::str("Default vector store unavailable: ") +
                                                                     py::str(core::scrub_text(qm::host::str(exc))));
                       });
    // None when the provider could not give the default store.
    m.attr("recall_vector_store") = store;
  }

  const char* specialist_doc =
      "Compile a specialist agent from its name, its tools and a chat model; without a prompt, one is\n"
      "generated from the name and the tools' names and descriptions.";
  // The same builder is bound here as a module function and below as Orchestrator.create_agent.
  m.attr("make_specialist") =
      qm::make_function(m, "make_specialist", "(name: str, tools: list, llm, prompt: Optional[str] = None)",
                        build_specialist, {.doc = specialist_doc});

  py::object base = m.attr("BaseAgent");
  py::object dict_t = py::module_::import("builtins").attr("dict");
  // The class is created by its base's metaclass, so Orchestrator can derive from BaseAgent
  // whatever metaclass that class uses.
  qm::ClassBuilder b(m, "Orchestrator", py::make_tuple(base), py::reinterpret_borrow<py::object>(py::type::of(base)));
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
                   "returns 0 at the end of input, 1 when a turn failed."});
  // The class reference is released into g_class and held for the process, so orch_init's super()
  // call can use it.
  g_class = b.build().release();

  // Bound after the class, and run_task finds it by this name through global() at each call.
  m.attr("wait_for_vector_store_file_ready") = qm::make_function(
      m, "wait_for_vector_store_file_ready",
      "(client, vector_store_id: str, file_id: str, timeout_s: int = 1200, poll_s: float = 1.5)", wait_ready,
      {.doc = "Poll the vector store until the file is indexed; RuntimeError when indexing failed,\n"
              "TimeoutError after timeout_s seconds."});

  qm::ClassBuilder(m, "_FileLike")
      .doc("An uploaded file's content and name, read whole by the document reader.")
      .def("__init__", "(self, data: bytes, filename: str)", file_like_init)
      .def("read", "(self)", file_like_read)
      .build();

  // Captures the module, so the example run binds its results there as module attributes.
  m.attr("__qm_main__") = qm::make_function(m, "__qm_main__", "()", [m](Args&) -> py::object { return example_run(m); });
}
