// LLMFactory: the one place where the system obtains a chat-model client. A client
// is built once per (provider, model) and shared for the life of the process; the
// loaded configuration is logged once, with its secrets masked.
//
// The same source also builds quillmere.llm.mindsmith (see mindsmith.cpp), whose
// "grok" branch loads the Grok client module before it reads the xAI key.
#include "qm/core/calllog.hpp"
#include "qm/core/mask.hpp"
#include "qm/core/settings.hpp"
#include "qm/core/textmodel.hpp"
#include "qm/interop.hpp"

#ifndef QM_FACTORY_LEAF
#define QM_FACTORY_LEAF mindmill
#endif
#ifndef QM_GROK_IMPORT_FIRST
// When 1, grok imports the logging client module before it reads the xAI key, so an import failure
// surfaces even without a key; when 0 the key check and the log line come first.
#define QM_GROK_IMPORT_FIRST 0
#endif

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;
namespace core = qm::core;
using qm::truth;

namespace {

// An exact, case-sensitive match against an ASCII literal; a value that is not a str never
// matches, and a mismatch raises nothing.
bool is_text(py::handle v, const char* text) {
  return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

// A text argument, or "" when it is None or empty.
py::object or_empty(py::handle v) {
  // None, "" and any other falsy value become "", so get_llm_model("openai") and
  // get_llm_model("openai", "") share the cache key ("openai", "").
  if (v.is_none() || !truth(v)) return py::str("");
  return py::reinterpret_borrow<py::object>(v);
}

// Holds only the module; the cache and the logged-once flag live as attributes of LLMFactory and
// are read from the class at each use.
struct Factory {
  py::module_ m;

  // The module-level logger, looked up at each use so that rebinding it redirects the lines.
  void log(const char* method, const py::object& text) const { m.attr("logger").attr(method)(text); }
  void log(const char* method, const std::string& text) const { log(method, py::str(text)); }

  // Called only after the client was built, so a failed construction leaves nothing in _CACHE.
  py::object store(py::handle cls, const py::object& key, py::object client) const {
    py::object cache = cls.attr("_CACHE");
    if (PyObject_SetItem(cache.ptr(), key.ptr(), client.ptr()) < 0) throw py::error_already_set();
    return client;
  }

  // Runs build; an ordinary error is logged at error level (its text without the
  // secrets and URL credentials) and raised again unchanged.
  template <class F>
  py::object guarded(const char* prefix, const std::vector<std::string>& secrets, F&& build) const {
    try {
      return build();
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      log("error", std::string(prefix) + core::scrub_text(qm::host::str(qm::exception_object(e)), secrets));
      throw;
    }
  }

  // The model and host come only from OLLAMA.MODEL and OLLAMA.HOST, so a requested llm_model
  // changes the cache key but not the client that is built.
  py::object ollama(py::handle cls, py::handle config, const py::object& key) const {
    py::object model_name = config.attr("get")("OLLAMA.MODEL", "gemma3:27b");
    py::object host = config.attr("get")("OLLAMA.HOST", "http://127.0.0.1:11434");
    log("info", "Using ChatOllama model: " + qm::host::str(model_name));
    return guarded("Failed to create ChatOllama LLM: ", {}, [&] {
      return store(cls, key, m.attr("OllamaLLM")("model"_a = model_name, "base_url"_a = host));
    });
  }

  py::object openai(py::handle cls, py::handle config, const py::object& key, py::handle llm_model) const {
    py::object api_key = config.attr("get")("OPENAI_API_KEY");
    if (api_key.is_none() || !truth(api_key))
      qm::raise(PyExc_ValueError, "OPENAI_API_KEY must be provided for OpenAILLM LLM.");
    py::object model = truth(or_empty(llm_model)) ? py::reinterpret_borrow<py::object>(llm_model)
                                                  : config.attr("get")("OPENAI_MODEL", "o4-mini");
    log("info", "Using OpenAI model: " + qm::host::str(model));
    // Models whose lower-cased name starts with one of these prefixes get no temperature:
    // "GPT-4o-mini" becomes "gpt-4o-mini" and matches "gpt-4o", while "gpt-4.1" matches none and
    // may be given one.
    py::tuple restricted = py::make_tuple("o1", "o2", "o3", "o4", "gpt-4o");
    py::object temp_cfg = core::env_get("TEMPERATURE", "");
    const bool pass_temperature =
        !(PyUnicode_Check(model.ptr()) && truth(model.attr("lower")().attr("startswith")(restricted)));
    py::object temperature = py::none();
    if (truth(temp_cfg) && pass_temperature) {
      try {
        // A TEMPERATURE that does not parse as a float, such as "warm", is dropped, and kw then
        // gets no temperature entry.
        temperature = qm::host::to_float(temp_cfg);
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        temperature = py::none();
      }
    }
    // Optional bounds of a reply: its length in tokens, the time limit of one request
    // in seconds and the retries after a failed one (set for the embedded model). The
    // length goes as the request field `max_tokens`, the one OpenAI-compatible servers
    // (llama.cpp's among them) read; the client's own setting sends a newer name.
    // A value outside its rule fails here with the setting's name.
    py::dict bounds;
    // Each setting is read from config, giving None when it is absent, and passed through
    // openai_bound; a None result leaves that bound out of the client arguments.
    auto bound = [&](const char* key) { return core::openai_bound(key, config.attr("get")(key, py::none())); };
    if (py::object v = bound("OPENAI_MAX_TOKENS"); !v.is_none()) bounds["extra_body"] = py::dict("max_tokens"_a = v);
    if (py::object v = bound("OPENAI_TIMEOUT"); !v.is_none()) bounds["timeout"] = v;
    if (py::object v = bound("OPENAI_MAX_RETRIES"); !v.is_none()) bounds["max_retries"] = v;
    // The API key's text is passed as a secret so that it is scrubbed from the logged error
    // message.
    return guarded("Failed to create OpenAI LLM: ", {core::secret_text(api_key)}, [&] {
      py::dict kw("model"_a = model, "api_key"_a = api_key);
      if (!temperature.is_none()) kw["temperature"] = temperature;
      // The bounds are added after model, key and temperature; none of their names collide with
      // those.
      for (auto item : bounds) kw[item.first] = item.second;
      return store(cls, key, m.attr("ChatOpenAI")(**kw));
    });
  }

  py::object grok(py::handle cls, py::handle config, const py::object& key, py::handle llm_model) const {
    py::object client_cls;
    if (QM_GROK_IMPORT_FIRST) client_cls = py::module_::import("quillmere.llm.callscribe").attr("LoggingChatXAI");
    // Here the environment wins over the configuration, the reverse of the Gemini lookup order.
    py::object xai_key = core::env_get("XAI_API_KEY", nullptr);
    if (xai_key.is_none() || !truth(xai_key)) xai_key = config.attr("get")("XAI_API_KEY", "");
    if (xai_key.is_none() || !truth(xai_key)) qm::raise(PyExc_ValueError, "XAI_API_KEY must be provided for Grok LLM.");
    py::object model = truth(or_empty(llm_model)) ? py::reinterpret_borrow<py::object>(llm_model)
                                                  : config.attr("get")("GROK_MODEL", "grok-2-1212");
    log("info", "Using Grok model: " + qm::host::str(model));
    if (!QM_GROK_IMPORT_FIRST) client_cls = py::module_::import("quillmere.llm.callscribe").attr("LoggingChatXAI");
    // Unlike ollama and openai, construction here is not wrapped in guarded, so a failing client
    // raises without an error log line.
    return store(cls, key, client_cls("model"_a = model, "api_key"_a = xai_key));
  }

  // The client module is imported before any key check; the key is taken from config
  // GEMINI_API_KEY, then config GOOGLE_API_KEY, then the GOOGLE_API_KEY environment variable,
  // using the first truthy one.
  py::object gemini(py::handle cls, py::handle config, const py::object& key, py::handle llm_model) const {
    py::object client_cls = py::module_::import("quillmere.llm.twinmind").attr("GeminiLLM");
    py::object gemini_key = config.attr("get")("GEMINI_API_KEY", "");
    if (!truth(gemini_key)) gemini_key = config.attr("get")("GOOGLE_API_KEY", "");
    if (!truth(gemini_key)) gemini_key = core::env_get("GOOGLE_API_KEY", "");
    if (!truth(gemini_key))
      qm::raise(PyExc_ValueError, "GEMINI_API_KEY or GOOGLE_API_KEY must be provided for Gemini LLM.");
    py::object model = truth(or_empty(llm_model)) ? py::reinterpret_borrow<py::object>(llm_model)
                                                  : config.attr("get")("GEMINI_MODEL", "gemini-3-pro-preview");
    log("info", "Using Gemini model: " + qm::host::str(model));
    return store(cls, key, client_cls("model"_a = model, "api_key"_a = gemini_key));
  }

  // Looks in the cache twice: first under the caller's own provider and model, which avoids
  // loading configuration on a hit, then under the provider resolved from configuration. For
  // example, get_llm_model() with LLM_PROVIDER grok stores under ("grok", ""), and a later
  // get_llm_model("grok") hits the first check.
  py::object get_llm_model(Args& a) const {
    py::object cls = m.attr("LLMFactory");
    py::object provider = a[0], llm_model = a[1];
    py::object prelim_key = py::make_tuple(or_empty(provider), or_empty(llm_model));
    py::object cache = cls.attr("_CACHE");
    // With no provider given, the preliminary key would be ("", model), which is never stored
    // because an empty provider ends in the unknown-provider error, so the check is skipped.
    if (truth(or_empty(provider)) && cache.contains(prelim_key)) return cache[prelim_key];

    log("debug", "Getting LLM");
    // Configuration is loaded again on every miss; only the logging of it is limited to the first
    // call.
    py::object config = m.attr("load_config")();
    if (!truth(cls.attr("_LOGGED_CONFIG_ONCE"))) {
      py::object cfg_dump;
      try {
        // A config without _config has an empty dict masked, and an ordinary failure while masking
        // logs {} instead.
        cfg_dump = core::mask_secrets(py::getattr(config, "_config", py::dict()));
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        cfg_dump = py::dict();
      }
      log("info", "Loaded configuration (sanitized): " + qm::host::str(cfg_dump));
      cls.attr("_LOGGED_CONFIG_ONCE") = true;
    }
    // A configured provider of None is kept: it is logged as None, keyed as "None", matches no
    // branch and ends in the unknown-provider error.
    if (provider.is_none() || !truth(provider)) provider = config.attr("get")("LLM_PROVIDER", "openai");
    // A configured provider that is not a text fails here, as text concatenation does.
    log("info", provider.is_none() ? py::object(py::str("Creating LLM model of type: None"))
                                   : py::object(py::str("Creating LLM model of type: ") + provider));
    py::object cache_key = py::make_tuple(provider.is_none() ? py::object(py::str("None")) : provider,
                                          or_empty(llm_model));
    cache = cls.attr("_CACHE");
    if (cache.contains(cache_key)) return cache[cache_key];

    // Provider names are compared exactly, so "OpenAI" reaches the unknown-provider error.
    if (is_text(provider, "ollama")) return ollama(cls, config, cache_key);
    if (is_text(provider, "openai")) return openai(cls, config, cache_key, llm_model);
    if (is_text(provider, "grok")) return grok(cls, config, cache_key, llm_model);
    if (is_text(provider, "gemini")) return gemini(cls, config, cache_key, llm_model);
    qm::raise(PyExc_ValueError, "Unknown LLM provider: " + qm::host::str(provider));
  }
};

// The module's command line: an OpenAI and an Ollama client each write a short poem.
py::object self_test(py::module_ m) {
  static qm::Lazy get_logger("logging", "getLogger");
  py::object logger = get_logger("simple_logger");
  core::log_to_stdout(logger);
  // Replacing the module's logger here makes the factory's log lines during the test go to this
  // stdout logger.
  m.attr("logger") = logger;

  py::list messages;
  messages.append(py::dict("role"_a = "user", "content"_a = "Write a short poem about the stars."));
  py::object factory = m.attr("LLMFactory");
  // These calls need an OpenAI key in the configuration and a reachable Ollama server; any failure
  // propagates out of the command.
  py::object llm = factory.attr("get_llm_model")("openai");
  qm::host::print("OpenAI LLM instance created: " + qm::host::str(llm));
  py::object response = llm.attr("invoke")(messages);
  qm::host::print("OpenAI Generated output: " + qm::host::str(response));
  py::object ollama = factory.attr("get_llm_model")("ollama");
  qm::host::print("Ollama LLM instance created: " + qm::host::str(ollama));
  py::object reply = ollama.attr("invoke")(messages);
  qm::host::print("Ollama Generated output: " + qm::host::str(reply.attr("content")));
  return py::int_(0);
}

}  // namespace

// The module name comes from QM_FACTORY_LEAF, so the same source yields modules with different
// names.
PYBIND11_MODULE(QM_FACTORY_LEAF, m) {
  qm::init_module(m);
  qm::core::install_log_masking();
  m.attr("__version__") = "1.0";
  m.attr("__status__") = "Production";
  m.attr("logging") = py::module_::import("logging");
  m.attr("sys") = py::module_::import("sys");
  m.attr("ChatOpenAI") = py::module_::import("langchain_openai").attr("ChatOpenAI");
  m.attr("OllamaLLM") = py::module_::import("quillmere.llm.localmind").attr("OllamaLLM");
  m.attr("load_config") = py::module_::import("quillmere.utils.config").attr("load_config");
  m.attr("logger") = m.attr("logging").attr("getLogger")(qm::dunder_name(m));

  py::object builtins = py::module_::import("builtins");
  py::object str_t = builtins.attr("str");
  // An annotation only: dict[tuple[str, str], object], matching the (provider, model) keys that
  // the factory stores.
  py::object cache_type = builtins.attr("dict")[py::make_tuple(builtins.attr("tuple")[py::make_tuple(str_t, str_t)],
                                                               builtins.attr("object"))];
  // The static method's lambda owns the Factory through this shared pointer, so the Factory and
  // its module handle live as long as the method does.
  auto factory = std::make_shared<Factory>(Factory{m});
  qm::ClassBuilder(m, "LLMFactory")
      .doc("Singleton factory caching LLM clients per (provider, model).")
      .annotate("_CACHE", cache_type)
      .annotate("_LOGGED_CONFIG_ONCE", builtins.attr("bool"))
      .attr("_instance", py::none())
      .attr("_CACHE", py::dict())
      .attr("_LOGGED_CONFIG_ONCE", py::bool_(false))
      .def("__new__", "(cls, *args, **kwargs)",
           [](Args& a) -> py::object {
             py::object cls = a[0];
             // The first construction stores a bare object.__new__ result on the class and later
             // constructions return it; the static get_llm_model needs no instance.
             if (cls.attr("_instance").is_none()) {
               static qm::Lazy object_new("builtins", "object");
               cls.attr("_instance") = object_new.get().attr("__new__")(cls);
             }
             return cls.attr("_instance");
           })
      .def_static("get_llm_model", "(provider: str | None = None, llm_model: str | None = None)",
                  [factory](Args& a) -> py::object { return factory->get_llm_model(a); })
      .build();

  // Exposes the self test as the module's command-line entry.
  m.attr("__qm_main__") = qm::make_function(m, "__qm_main__", "()", [m](Args&) -> py::object { return self_test(m); });
}
