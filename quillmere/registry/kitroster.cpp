// The process-wide tool registry, its tool module loader, and a demonstration
// agent over the loaded tools (`quillmere run quillmere.registry.kitroster`).
//
// ToolRegistry is a singleton: every construction gives the same object, and only
// the first complete one initialises it. The loader fills it from the shipped tool
// modules (the compiled modules of quillmere.agents.tools) and then from custom
// directories of Python tool modules.
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;
namespace level = qm::level;

namespace {

// Stored once at module init with an extra reference, so the handle stays valid for the whole
// process; every helper here reads the module through it.
py::handle g_module;  // this module (kept for the process); its globals are read at call time

// Looks the name up on the module at each call, so a module attribute replaced after import is the
// one used, and an unset name raises AttributeError only when called.
py::object global(const char* name) { return g_module.attr(name); }

// A line through the registry's own `logger` attribute, with lazy %-arguments.
template <class... A>
void rlog(py::handle self, int lvl, const char* fmt, A&&... args) {
  // The logger is read from the registry object itself, so each call goes to whatever logger
  // registry_init stored there.
  py::object logger = self.attr("logger");
  // Checking isEnabledFor first skips the logging call entirely for a disabled level, so the
  // %-arguments are never formatted.
  if (!qm::truth(logger.attr("isEnabledFor")(lvl))) return;
  // The level maps down to the nearest named method; lvl itself is never passed on. A level
  // between WARNING and ERROR is therefore logged through warning().
  const char* method = lvl >= level::ERROR ? "error" : lvl >= level::WARNING ? "warning" : lvl >= level::INFO ? "info" : "debug";
  logger.attr(method)(fmt, std::forward<A>(args)...);
}

// Always logs at error and hands the given exception as exc_info, so the traceback printed is that
// exception's, not whatever is current.
template <class... A>
void rlog_exc(py::handle self, py::handle exc, const char* fmt, A&&... args) {
  py::object logger = self.attr("logger");
  if (!qm::truth(logger.attr("isEnabledFor")(level::ERROR))) return;
  logger.attr("error")(fmt, std::forward<A>(args)..., "exc_info"_a = exc);
}

// ---------------------------------------------------------------------------
// ToolRegistry: construction

py::object registry_new(Args& a) {
  // Singleton creation: the first call builds the object with object.__new__(cls), dropping any
  // constructor arguments, and stores it on the class; every later call returns that stored
  // object.
  static qm::Lazy object_t("builtins", "object");
  py::object cls = a[0];
  if (cls.attr("_instance").is_none()) cls.attr("_instance") = object_t.get().attr("__new__")(cls);
  return cls.attr("_instance");
}

// Python calls __init__ after every construction, even when __new__ returned the existing
// instance, so this guard makes all calls after the first successful one do nothing.
py::object registry_init(Args& a) {
  static qm::Lazy get_logger("logging", "getLogger");
  py::object self = a[0];
  if (qm::truth(self.attr("_initialised"))) return py::none();
  // If load_config raises, the flag below is never set and the next construction tries the whole
  // setup again.
  self.attr("config") = global("load_config")();
  self.attr("logger") = get_logger(qm::dunder_name(g_module));
  self.attr("_tools") = py::dict();
  // The flag is set on the type, not the instance, and only after every field exists, so a
  // half-built registry is never marked initialised.
  py::type::of(self).attr("_initialised") = true;
  return py::none();
}

// ---------------------------------------------------------------------------
// ToolRegistry: the table

py::object register_tool(Args& a) {
  py::object self = a[0], tool = a[1];
  py::object name;
  // A tool with no name attribute takes its __name__; if that is missing as well, the
  // AttributeError propagates and nothing is registered.
  if (!qm::lookup_attr(tool, "name", name)) {
    py::object declared = tool.attr("__name__");
    tool.attr("name") = declared;
    rlog(self, level::ERROR, "Tool name set to default: %s", declared);
  }

  py::object description;
  // Valid means a str that is non-empty after strip(); for example "   " strips to "" and fails.
  bool valid = qm::lookup_attr(tool, "description", description) && PyUnicode_Check(description.ptr()) &&
               qm::truth(description) && qm::truth(description.attr("strip")());
  if (!valid) {
    py::object doc;
    if (!qm::lookup_attr(tool, "__doc__", doc)) doc = py::none();
    // __doc__ is only tested for truth and non-blank content; when it is unusable, the fallback
    // text replaces both description and __doc__.
    const bool doc_usable = !doc.is_none() && qm::truth(doc) && qm::truth(doc.attr("strip")());
    py::object replacement = doc_usable ? doc : py::str("No description provided.");
    tool.attr("description") = replacement;
    if (!doc_usable) tool.attr("__doc__") = replacement;
    rlog(self, level::WARNING,
         "Tool '%s' has invalid or missing 'description' field. Using default description: %s",
         tool.attr("name"), tool.attr("description"));
  }

  // Re-read after the defaulting above, so a name filled in from __name__ is the key used.
  name = tool.attr("name");
  py::object table = self.attr("_tools");
  // Assigning to an existing key keeps that key's original position in the dict, so the replacing
  // tool stays in the first tool's place in the listing order.
  if (table.contains(name)) rlog(self, level::WARNING, "Tool with name '%s' is already registered. Overriding.", name);
  table[name] = tool;
  rlog(self, level::DEBUG, "Registered tool: %s", name);
  return py::none();
}

// dict.get returns None for an unknown name instead of raising.
py::object get_tool(Args& a) { return a[0].attr("_tools").attr("get")(a[1]); }

// A new list of keys in dict insertion order, which is registration order.
py::object list_tools(Args& a) { return py::list(a[0].attr("_tools").attr("keys")()); }

// Extra arguments are accepted because this bound method becomes the func of the tool built in
// as_langchain_registry_tool, which may be called with input; they are only logged.
py::object inspect_tools(Args& a) {
  py::object self = a[0];
  py::tuple args = a[1];
  py::dict kwargs = a[2];
  if (!args.empty()) rlog(self, level::WARNING, "Received unexpected positional arguments in inspect_tools: %s", args);
  if (!kwargs.empty()) rlog(self, level::WARNING, "Received unexpected arguments in inspect_tools: %s", kwargs);
  py::object table = self.attr("_tools");
  // An empty table returns a sentence rather than an empty string, so a caller never receives
  // blank output.
  if (!qm::truth(table)) return py::str("No tools are currently registered.");
  rlog(self, level::INFO, "Inspecting tools: %s", table);
  py::list lines;
  // Each line uses the tool's own name and description attributes, which register_tool has already
  // defaulted.
  for (py::handle tool : py::list(table.attr("values")()))
    lines.append(py::str("{}: {}").format(tool.attr("name"), tool.attr("description")));
  return py::str("\n").attr("join")(lines);
}

// A fresh list, so changing it leaves the table untouched.
py::object as_langchain_tools(Args& a) { return py::list(a[0].attr("_tools").attr("values")()); }

py::object as_langchain_registry_tool(Args& a) {
  // Builds a new Tool on every call; its func is bound to this registry instance.
  return global("Tool")("name"_a = "kitroster", "func"_a = a[0].attr("inspect_tools"),
                        "description"_a = "List all registered tools");
}

// ---------------------------------------------------------------------------
// ToolRegistry: the loader

// Module name of a tool module file: "name.py", "name.so", "name.<tag>.so", "name.pyd".
py::object file_name_pattern() {
  static qm::Lazy compile_re("re", "compile");
  // Compiled once and kept for the process by leaking the reference. The lazy name group stops at
  // the first dot: "foo.py" gives "foo", and "a.b.py" gives "a" because ".b" is taken by the
  // optional middle part.
  static PyObject* pattern = compile_re(R"(^(?P<name>.+?)(?:\..+)?\.(?:so|pyd|py)$)").release().ptr();
  return py::reinterpret_borrow<py::object>(pattern);
}

// Top-level libraries a shipped tool module needs before it is imported.
py::dict required_tool_deps() {
  // Built fresh on each call; keys are module names as produced by the file-name pattern, and
  // values are top-level import names checked with find_spec.
  py::dict deps;
  deps["skyconsole"] = py::make_tuple("awscli");
  deps["tablequery"] = py::make_tuple("psycopg2");
  deps["odbcquery"] = py::make_tuple("pyodbc");
  deps["framescout"] = py::make_tuple("pandas");
  deps["leafpress"] = py::make_tuple("markdown");
  return deps;
}

py::object shipped_tools_dir() {
  static qm::Lazy join("os.path", "join"), dirname("os.path", "dirname");
  // Relative to this module's file; the ".." parts are left unnormalised.
  return join(dirname(g_module.attr("__file__")), "..", "agents", "tools");
}

// A custom tool file, executed from its location (never entered in sys.modules).
py::object exec_file_module(const py::object& module_name, const py::object& path) {
  static qm::Lazy spec_from_file("importlib.util", "spec_from_file_location"),
      module_from_spec("importlib.util", "module_from_spec");
  py::object spec = spec_from_file(module_name, path);
  // spec_from_file_location returns None when no loader accepts the path, for example a file whose
  // suffix no loader handles.
  if (spec.is_none()) qm::raise(PyExc_ImportError, "no module loader accepts " + qm::host::str(path));
  py::object module = module_from_spec(spec);
  // Runs the module's top-level code; each call makes a new module object, so the same file listed
  // in two directories runs twice.
  spec.attr("loader").attr("exec_module")(module);
  return module;
}

void register_module_tools(py::handle self, const py::object& module, const py::object& full_name) {
  static qm::Lazy dir_fn("builtins", "dir");
  py::object kinds = py::make_tuple(global("Tool"), global("StructuredTool"));
  bool found = false;
  // dir() returns names sorted, so tools within one module register in alphabetical order of their
  // attribute names, and the same object bound under two names registers twice.
  for (py::handle attr_name : py::list(dir_fn(module))) {
    py::object value = module.attr(attr_name);
    const int is_tool = PyObject_IsInstance(value.ptr(), kinds.ptr());
    // A negative result means isinstance itself raised; the pending Python error is rethrown.
    if (is_tool < 0) throw py::error_already_set();
    if (!is_tool) continue;
    py::object own = value.attr("__dict__");
    // Only the instance's own __dict__ counts; a name or description provided by the class alone
    // leads to the tool being skipped.
    if (own.contains("name") && own.contains("description")) {
      self.attr("register_tool")(value);
      found = true;
    } else {
      rlog(self, level::WARNING, "Tool %s missing 'name' or 'description'; skipping", attr_name);
    }
  }
  if (!found) rlog(self, level::INFO, "No valid Tool instances found in %s", full_name);
}

py::object load_single_directory(Args& a) {
  static qm::Lazy isdir("os.path", "isdir"), makedirs("os", "makedirs"), listdir("os", "listdir"),
      join("os.path", "join"), find_spec("importlib.util", "find_spec"),
      import_module("importlib", "import_module");
  py::object self = a[0], tools_dir = a[1], prefix = a[2];
  // A non-empty prefix marks the shipped package: its modules are imported by dotted name, while
  // custom files are executed from their path.
  const bool shipped = !prefix.is_none() && qm::truth(prefix);

  // Both None and the empty string end here without touching the filesystem.
  if (tools_dir.is_none() || !qm::truth(tools_dir)) {
    rlog(self, level::WARNING, "Tools directory is not configured (None). Skipping loading custom tools.");
    return py::none();
  }
  if (!qm::truth(isdir(tools_dir))) {
    rlog(self, level::WARNING, "Tools directory does not exist or is not a directory: %s", tools_dir);
    py::object failure;
    // A missing directory is created so that later loads find it; creation failure ends this
    // directory's load but not the caller's loop over other directories.
    qm::catch_ordinary([&] { makedirs(tools_dir, "exist_ok"_a = true); }, [&](py::object exc) { failure = exc; });
    if (failure) {
      rlog(self, level::WARNING, "Could not create tools directory %s: %s", tools_dir, failure);
      return py::none();
    }
    rlog(self, level::INFO, "Created tools directory: %s", tools_dir);
  }
  rlog(self, level::INFO, "Loading tools from directory: %s", tools_dir);
  py::dict deps = required_tool_deps();

  // A directory that cannot be listed (no permission to read it) ends the whole load
  // with the listing's error; what was registered before stays.
  py::object entries = listdir(tools_dir);

  py::object pattern = file_name_pattern();
  // Listing order comes from the filesystem, so it decides registration order and which of two
  // same-named tools wins.
  for (py::handle entry_h : entries) {
    py::object entry = py::reinterpret_borrow<py::object>(entry_h);
    // Skips entries such as "__init__.py" and "__pycache__".
    if (qm::truth(entry.attr("startswith")("__"))) continue;
    py::object match = pattern.attr("match")(entry);
    if (match.is_none()) continue;
    // Dependency checks key on this bare name, so a custom file named like a shipped module gets
    // the same library check.
    py::object module_name = match.attr("group")("name");

    py::object full_name, module;
    if (shipped) {
      full_name = prefix + py::str(".") + module_name;
    } else {
      // Runs the file's top-level code now, before its libraries are tested. A file
      // that fails to load is reported like a failing shipped module; the load goes on.
      full_name = module_name;
      py::object failure;
      qm::catch_ordinary([&] { module = exec_file_module(module_name, join(tools_dir, entry)); },
                         [&](py::object exc) { failure = exc; });
      if (failure) {
        rlog_exc(self, failure, "Failed to load tool module %s: %s", full_name, failure);
        continue;
      }
    }

    py::list missing;
    if (deps.contains(module_name))
      for (py::handle lib : py::object(deps[module_name]))
        if (find_spec(lib).is_none()) missing.append(lib);
    if (!missing.empty()) {
      rlog(self, level::WARNING, "Skipping tool '%s' due to missing deps: %s", module_name,
           py::str(", ").attr("join")(missing));
      continue;
    }

    rlog(self, level::DEBUG, "Loading tool from file: %s", entry);
    if (shipped) {
      try {
        module = import_module(full_name);
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        py::object exc = qm::exception_object(e);
        // ImportError, including its subclass for a missing module, counts as an optional module
        // being absent and gets a warning without a traceback; other ordinary errors are logged
        // with traceback. Both skip only this entry, while non-ordinary errors propagate.
        if (e.matches(PyExc_ImportError))
          rlog(self, level::WARNING, "Failed to load optional tool module %s: %s", full_name, exc);
        else
          rlog_exc(self, exc, "Failed to load tool module %s: %s", full_name, exc);
        continue;
      }
    }
    rlog(self, level::DEBUG, "Loaded module: %s", full_name);
    register_module_tools(self, module, full_name);
  }
  return py::none();
}

// Several directories: a list (or tuple) of them; one: anything else.
bool is_directory_list(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

py::object load_tools_from_directory(Args& a) {
  py::object self = a[0], directories = a[1];
  // A new Config each call, so TOOLS_DIR is read as it stands now.
  py::object config = global("Config")();
  py::object shipped = shipped_tools_dir();
  // Looked up through the instance, so an override of this method on a subclass is the one used.
  py::object load_one = self.attr("_load_tools_from_single_directory");
  rlog(self, level::INFO, "Loading shipped tools from: %s", shipped);
  // Shipped tools always load first, so a custom tool with the same name overrides the shipped
  // one.
  load_one(shipped, "quillmere.agents.tools");

  py::object custom = directories.is_none() ? config.attr("get")("TOOLS_DIR", py::none()) : directories;
  // A single path string becomes a one-element list. Any other truthy value must be iterable, and
  // each item is then used as a directory.
  if (PyUnicode_Check(custom.ptr())) {
    py::list one;
    one.append(custom);
    custom = one;
  }
  // For example, directories=["a", "b"] loads a then b. A falsy value such as None or [] falls
  // through to the configured setting below.
  if (qm::truth(custom)) {
    for (py::handle dir : py::iter(custom)) {
      rlog(self, level::INFO, "Loading tools from custom directory: %s", dir);
      load_one(dir, py::none());
    }
    return py::none();
  }
  py::object configured = config.attr("get")("TOOLS_DIR", py::none());
  rlog(self, level::INFO, "Loading tools from configured TOOLS_DIR: %s", configured);
  // A non-empty list or tuple is loaded entry by entry. An empty one turns into None and anything
  // else is passed as a single directory, so the single-directory loader logs "not configured" for
  // None or "".
  if (is_directory_list(configured) && qm::truth(configured)) {
    for (py::handle dir : configured) load_one(dir, py::none());
  } else {
    load_one(is_directory_list(configured) ? py::none() : configured, py::none());
  }
  return py::none();
}

// ---------------------------------------------------------------------------
// The demonstration agent

const char* kTemplate =
    "\n"
    "    You have access to the following tools:\n"
    "\n"
    "    {tools}\n"
    "\n"
    "    Use the following format:\n"
    "\n"
    "    Question: the input question you must answer\n"
    "    Thought: you should always think about what to do\n"
    "    Action: the action to take, could be one or more of [{tool_names}]\n"
    "    Action Input: The required fields for the tool as specified by the tool.\n"
    "    Observation: the result of the action\n"
    "    ... (this Thought/Action/Action Input/Observation can repeat N times)\n"
    "    Thought: I now know the final answer\n"
    "    Final Answer: the final answer to the original input question\n"
    "\n"
    "    Begin!\n"
    "\n"
    "    Question: {input}\n"
    "    Thought: {agent_scratchpad}\n"
    "    ";

void print_event(py::handle m, const py::object& event) {
  static qm::Lazy mapping("collections.abc", "Mapping");
  // Only mapping events carrying a messages entry are printed; other event shapes are ignored.
  if (!py::isinstance(event, mapping.get()) || !event.contains("messages")) return;
  py::object messages = event["messages"];
  if (!qm::truth(messages)) return;
  // With the values stream mode each event holds the whole message list, so only the newest
  // message is shown.
  py::object message = messages[py::int_(-1)];
  // Module globals are set so the last event, message and call can be inspected after a run.
  m.attr("message") = message;
  py::object content = message.attr("content");
  auto add_action = [&](py::handle name, py::handle arguments) {
    py::object lines = py::str("\nAction: {}\nAction Input: {}").format(name, arguments);
    // In-place addition builds the displayed text without changing the message object; a content
    // value that cannot be added to a str raises here.
    PyObject* joined = PyNumber_InPlaceAdd(content.ptr(), lines.ptr());
    if (!joined) throw py::error_already_set();
    content = py::reinterpret_steal<py::object>(joined);
  };
  // The message's standard tool calls (where current clients put them), else the raw
  // ones in additional_kwargs.
  py::object calls, extra;
  if (qm::lookup_attr(message, "tool_calls", calls) && qm::truth(calls)) {
    for (py::handle call : calls) {
      m.attr("tool_call") = call;
      // Standard calls carry parsed args, which are turned into JSON text; the raw calls below
      // already hold their arguments as text and are printed unchanged.
      add_action(call["name"], qm::host::json_dumps(call["args"]));
    }
  } else if (qm::lookup_attr(message, "additional_kwargs", extra) && extra.contains("tool_calls")) {
    for (py::handle call : extra["tool_calls"]) {
      m.attr("tool_call") = call;
      py::object function = call["function"];
      add_action(function["name"], function["arguments"]);
    }
  }
  m.attr("content") = content;
  qm::host::print(qm::host::str(content));
  // Each printed event ends with a rule of 40 dashes.
  qm::host::print(std::string(40, '-'));
}

py::object demo_main(Args&) {
  static qm::Lazy logging("logging"), sys("sys");
  py::object m = py::reinterpret_borrow<py::object>(g_module);
  py::object lg = py::reinterpret_borrow<py::object>(logging.get());
  const py::object debug = lg.attr("DEBUG"), warning = lg.attr("WARNING");

  // basicConfig adds its own handler only if the root logger has none, so records may appear both
  // there and on the stdout handler added below.
  lg.attr("basicConfig")("level"_a = debug);
  py::object stdout_handler = lg.attr("StreamHandler")(sys.get().attr("stdout"));
  stdout_handler.attr("setLevel")(debug);
  m.attr("stdout_handler") = stdout_handler;
  py::object formatter = lg.attr("Formatter")(
      "%(asctime)s %(levelname)-8s - %(name)-32s:%(lineno)-5s  - %(message)s", "%Y-%m-%d %H:%M:%S");
  m.attr("formatter") = formatter;
  stdout_handler.attr("setFormatter")(formatter);
  lg.attr("getLogger")().attr("addHandler")(stdout_handler);
  // These client libraries are limited to warnings so the debug output shows mainly this program's
  // records.
  for (const char* noisy : {"httpcore", "openai", "urllib3", "httpx", "httpcore2", "httpx2"})
    lg.attr("getLogger")(noisy).attr("setLevel")(warning);
  py::object logger = lg.attr("getLogger")("quillmere.registry.kitroster");
  m.attr("logger") = logger;

  py::object registry = global("ToolRegistry")();
  m.attr("registry") = registry;
  // No directories are given, so the custom part comes from the TOOLS_DIR setting.
  registry.attr("load_tools_from_directory")();
  py::object tools = registry.attr("list_tools")();
  m.attr("tools") = tools;
  qm::host::print("Loaded tools: " + qm::host::str(tools));

  py::object llm = global("LLMFactory").attr("get_llm_model")();
  m.attr("llm") = llm;
  py::str template_text(kTemplate);
  m.attr("template") = template_text;
  m.attr("react_prompt") = template_text;
  // This call is outside the try below: if create_agent is the fallback, its NotImplementedError
  // ends the demo here.
  py::object agent = global("create_agent")("model"_a = llm, "tools"_a = registry.attr("as_langchain_tools")(),
                                            "system_prompt"_a = template_text, "checkpointer"_a = py::none());
  m.attr("agent") = agent;

  try {
    py::dict input_data;
    py::object joined = py::str(", ").attr("join")(registry.attr("list_tools")());
    py::list messages;
    messages.append(global("HumanMessage")("content"_a = "Search for information about what Kelvora Corp. does."));
    messages.append(global("SystemMessage")("content"_a = py::str("Available tools: ") + joined));
    input_data["messages"] = messages;
    // The tools, tool_names and agent_scratchpad entries mirror the template's placeholders; the
    // template itself goes in unformatted as the system prompt.
    input_data["tools"] = registry.attr("inspect_tools")();
    input_data["tool_names"] = py::str(", ").attr("join")(registry.attr("list_tools")());
    input_data["agent_scratchpad"] = py::str("");
    m.attr("input_data") = input_data;
    for (py::handle event : agent.attr("stream")(input_data, "stream_mode"_a = "values")) {
      m.attr("event") = event;
      print_event(m, py::reinterpret_borrow<py::object>(event));
    }
  } catch (py::error_already_set& e) {
    // Only ordinary exceptions are logged and swallowed, and the function still returns 0; any
    // other kind propagates.
    if (!qm::is_ordinary(e)) throw;
    py::object ex = qm::exception_object(e);
    logger.attr("error")("Error streaming agent: %s", ex, "exc_info"_a = ex);
  }
  return py::int_(0);
}

// `from langchain.agents import create_agent`, or a stand-in that always fails.
py::object agent_factory(py::module_& m) {
  // Only ImportError, from the import or from the missing name, leads to the fallback; any other
  // error propagates and makes this module's import fail.
  try {
    py::object agents = py::module_::import("langchain.agents");
    py::object fn;
    if (qm::lookup_attr(agents, "create_agent", fn)) return fn;
    qm::raise(PyExc_ImportError, "cannot import name 'create_agent' from 'langchain.agents'");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  // The fallback accepts any arguments and raises when called, so this module can still be
  // imported without it.
  return qm::make_function(m, "create_agent", "(*args, **kwargs)", [](Args&) -> py::object {
    qm::raise(PyExc_NotImplementedError, "langchain.agents.create_agent is unavailable in this environment.");
  });
}

}  // namespace

PYBIND11_MODULE(kitroster, m) {
  // g_module is set before anything below runs, because later calls may reach global().
  qm::init_module(m);
  g_module = m.inc_ref();
  m.doc() = "The process-wide registry of agent tools and its tool module loader.";

  // These imports run when the module is imported; apart from create_agent, any one that fails
  // makes the whole import fail. The functions above read them through global() at call time, so
  // replacing them later takes effect.
  m.attr("HumanMessage") = qm::import_attr("langchain_core.messages", "HumanMessage");
  m.attr("SystemMessage") = qm::import_attr("langchain_core.messages", "SystemMessage");
  m.attr("Tool") = qm::import_attr("langchain_core.tools", "Tool");
  m.attr("StructuredTool") = qm::import_attr("langchain_core.tools", "StructuredTool");
  m.attr("LLMFactory") = qm::import_attr("quillmere.llm.mindmill", "LLMFactory");
  m.attr("Config") = qm::import_attr("quillmere.utils.config", "Config");
  m.attr("load_config") = qm::import_attr("quillmere.utils.config", "load_config");
  m.attr("create_agent") = agent_factory(m);

  // _instance and _initialised are class attributes that make up the singleton state shared by
  // __new__ and __init__; get_instance simply calls the class, so it goes through both.
  qm::ClassBuilder(m, "ToolRegistry")
      .doc("The process-wide table of agent tools, by unique name, in registration order.")
      .attr("_instance", py::none())
      .attr("_initialised", py::bool_(false))
      .def("__new__", "(cls, *args, **kwargs)", registry_new)
      .def("__init__", "(self)", registry_init)
      .def_classmethod("get_instance", "(cls) -> 'ToolRegistry'",
                       [](Args& a) -> py::object { return a[0](); },
                       {.doc = "The shared registry."})
      .def("register_tool", "(self, tool: Union[Tool, StructuredTool]) -> None", register_tool,
           {.doc = "Add a tool under its name; a later tool of the same name replaces it in place."})
      .def("get_tool", "(self, name: str) -> Optional[Union[Tool, StructuredTool]]", get_tool,
           {.doc = "The tool registered under name, or None."})
      .def("list_tools", "(self) -> List[str]", list_tools, {.doc = "The registered names in registration order."})
      .def("inspect_tools", "(self, *args, **kwargs) -> str", inspect_tools,
           {.doc = "One \"name: description\" line per registered tool."})
      .def("as_langchain_tools", "(self) -> List[Tool]", as_langchain_tools,
           {.doc = "The registered tool objects in registration order."})
      .def("load_tools_from_directory", "(self, directories=None) -> None", load_tools_from_directory,
           {.doc = "Register the tools of the shipped tool modules, then of the custom directories\n"
                   "(directories, else the TOOLS_DIR setting)."})
      .def("_load_tools_from_single_directory", "(self, tools_dir: Optional[str], module_prefix: Optional[str]) -> None",
           load_single_directory, {.doc = "Register the tools of the modules in one directory."})
      .def("as_langchain_registry_tool", "(self) -> Tool", as_langchain_registry_tool,
           {.doc = "A new \"kitroster\" tool that lists the registered tools."})
      .build();

  // The demonstration entry point, exposed as a module attribute and returning 0 when it finishes.
  m.attr("__qm_main__") = qm::make_function(m, "__qm_main__", "()", demo_main,
                                            {.doc = "Load every tool and run a sample agent over them."});
}
