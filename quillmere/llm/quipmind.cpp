// GrokLLM: a text model over xAI's chat client (one user message per prompt, each call
// and generated text logged). Loading the module also checks that the caching layer
// can be imported; when it cannot, pass-through wrapper classes are registered under
// its name so that later imports of CachingVectorProvider and CachingKGraph still work.
#include <dlfcn.h>

#include "qm/core/calllog.hpp"
#include "qm/core/textmodel.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;
namespace core = qm::core;

namespace {

// Set from the module object at init; self_module borrows it for every lookup of the logger and
// GrokLLM.
PyObject* g_module = nullptr;

py::module_ self_module() { return py::reinterpret_borrow<py::module_>(g_module); }

// The absolute path of this extension module's file.
std::string module_file() {
  // dladdr on this function's own address names the shared object that contains it. If that lookup
  // fails, module loading stops with ImportError.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&module_file), &info) == 0 || !info.dli_fname)
    qm::raise(PyExc_ImportError, "cannot locate the quipmind module file");
  static qm::Lazy abspath("os.path", "abspath");
  // dli_fname is whatever path the loader was given, which can be relative, so it is made absolute
  // before directories are taken from it.
  return py::str(abspath(info.dli_fname));
}

// Puts the directory that holds the package root first on the module search path.
void put_package_root_on_path() {
  static qm::Lazy dirname("os.path", "dirname");
  py::object dir = py::str(module_file());
  // For /s/quillmere/llm/quipmind.so, the three dirname calls give /s/quillmere/llm, then
  // /s/quillmere, then /s. The last of these is the directory that holds the package.
  for (int i = 0; i < 3; ++i) dir = dirname(dir);
  // Inserting at index 0 lets this tree win over other entries when quillmere.cache is probed
  // next. Every load of the module inserts it again.
  qm::host::search_path().insert(0, dir);
}

// A pass-through wrapper: keeps the wrapped object under `slot` and answers every
// lookup it cannot answer itself from that object.
py::object pass_through_class(py::module_ m, const char* name, const char* param, const char* slot) {
  // The slot name is copied into a std::string that both lambdas capture by value.
  const std::string slot_name = slot;
  return qm::ClassBuilder(m, name)
      .def("__init__", std::string("(self, ") + param + ")",
           [slot_name](Args& a) -> py::object {
             a[0].attr(slot_name.c_str()) = a[1];
             return py::none();
           })
      .def("__getattr__", "(self, name)",
           [slot_name](Args& a) -> py::object {
             // The instance __dict__ is read directly because __getattr__ only runs after normal
             // lookup fails. Asking for a missing slot through attribute access would call
             // __getattr__ again and recurse.
             py::dict own = a[0].attr("__dict__");
             if (!own.contains(slot_name.c_str())) {
               // Made without its constructor (a copy being restored): nothing to forward to.
               PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%U'",
                            Py_TYPE(a[0].ptr())->tp_name, a[1].ptr());
               throw py::error_already_set();
             }
             // For example, wrapper.search is answered as the wrapped object's search.
             return py::getattr(own[slot_name.c_str()], a[1]);
           })
      .build(false);
}

void install_cache_fallback(py::module_ m, const std::string& logger_name) {
  py::object sys = py::module_::import("sys"), types = py::module_::import("types"),
             logging = py::module_::import("logging");
  m.attr("_sys") = sys;
  m.attr("_types") = types;
  m.attr("_logging") = logging;
  // The warning goes to the same logger name that the module's own logger gets later.
  logging.attr("getLogger")(logger_name)
      .attr("warning")("[quipmind] Injecting quillmere.cache.stashtier shim (module not found)");
  py::object cache_pkg = types.attr("ModuleType")("quillmere.cache");
  py::object stashtier = types.attr("ModuleType")("quillmere.cache.stashtier");
  m.attr("_cache_pkg") = cache_pkg;
  m.attr("_stashtier_mod") = stashtier;
  py::object provider_cls = pass_through_class(m, "CachingVectorProvider", "provider", "_p");
  m.attr("CachingVectorProvider") = provider_cls;
  py::object kgraph_cls = pass_through_class(m, "CachingKGraph", "kgraph", "_kg");
  m.attr("CachingKGraph") = kgraph_cls;
  stashtier.attr("CachingVectorProvider") = provider_cls;
  stashtier.attr("CachingKGraph") = kgraph_cls;
  py::dict modules = sys.attr("modules");
  // An existing quillmere.cache entry is kept, so an importable package is not replaced. stashtier
  // is always registered here because its import just failed.
  if (!modules.contains("quillmere.cache")) modules["quillmere.cache"] = cache_pkg;
  modules["quillmere.cache.stashtier"] = stashtier;
}

void probe_caching_layer(py::module_ m, const std::string& logger_name) {
  try {
    py::object importlib = py::module_::import("importlib");
    m.attr("importlib") = importlib;
    // The module is imported only to see whether the import succeeds; the result is discarded.
    importlib.attr("import_module")("quillmere.cache.stashtier");
  } catch (py::error_already_set& e) {
    // Errors that qm::is_ordinary rejects propagate; all others install the fallback.
    if (!qm::is_ordinary(e)) throw;
    install_cache_fallback(m, logger_name);
  }
}

py::object logger() { return self_module().attr("logger"); }

py::object init(Args& a) {
  py::object self = a[0];
  py::module_ m = self_module();
  qm::super(m.attr("GrokLLM"), self).attr("__init__")(**py::dict(a[1]));
  // Only model and api_key from the fields reach ChatXAI; other keywords stop at the base
  // __init__.
  py::dict kw("model"_a = self.attr("model"), "api_key"_a = self.attr("api_key"));
  core::add_xai_base_url(kw);
  self.attr("chat_model") = m.attr("ChatXAI")(**kw);
  logger().attr("info")("GrokLLM initialized.");
  return py::none();
}

py::object call(Args& a) {
  py::object self = a[0], prompt = a[1];
  logger().attr("info")(py::str("Calling Grok API with prompt: ") + prompt);
  return core::ask_stripped(self.attr("chat_model"), prompt, "Error calling Grok API: ");
}

// a[1] is the prompt list. stop goes into the keyword dict, so it reaches timed_generation for
// each prompt.
py::object generate(Args& a) {
  py::object self = a[0], stop = a[2];
  py::dict kwargs = a[3];
  kwargs["stop"] = stop;
  return core::generate_each(a[1], [&](py::object prompt) {
    return core::timed_generation(logger(), "Generating text with Grok model: " + qm::host::str(self.attr("model")),
                                  self, prompt, kwargs, true);
  });
}

py::object self_test(py::module_ m) {
  py::object key = core::env_get("XAI_API_KEY", "");
  // A missing or empty XAI_API_KEY skips the self test with status 0 instead of failing.
  if (!qm::truth(key)) {
    qm::host::print("XAI_API_KEY not set. Skipping real API test.");
    return py::int_(0);
  }
  py::object llm = m.attr("GrokLLM")("api_key"_a = key, "model"_a = "grok-2-1212");
  py::list prompts;
  prompts.append("Hello, Grok! Tell me a short joke.");
  py::object result = llm.attr("generate")(prompts);
  // generations[0][0] is the first generation of the first (and only) prompt.
  qm::host::print("Grok Response: " + qm::host::str(result.attr("generations")[py::int_(0)][py::int_(0)].attr("text")));
  return py::int_(0);
}

}  // namespace

PYBIND11_MODULE(quipmind, m) {
  qm::init_module(m);
  g_module = py::object(m).release().ptr();  // kept for the life of the process
  m.attr("__version__") = "1.0";
  m.attr("__status__") = "Production";
  m.attr("logging") = py::module_::import("logging");
  m.attr("os") = py::module_::import("os");
  m.attr("sys") = py::module_::import("sys");
  core::import_names(m, "datetime", {"datetime"});
  core::import_names(m, "typing", {"Any", "List", "Optional"});
  // Computed once so that the cache-fallback warning and the module logger use the same name.
  const std::string logger_name = qm::dunder_name(m);

  // The path is set up and the cache probed before the LangChain imports below.
  put_package_root_on_path();
  probe_caching_layer(m, logger_name);

  core::import_names(m, "langchain_core.language_models", {"LLM"});
  core::import_names(m, "langchain_core.messages", {"HumanMessage"});
  core::import_names(m, "langchain_core.outputs", {"Generation", "LLMResult"});
  core::import_names(m, "langchain_xai.chat_models", {"ChatXAI"});
  core::import_names(m, "pydantic", {"Field"});
  core::import_names(m, "quillmere.utils.config", {"Config"});
  m.attr("logger") = m.attr("logging").attr("getLogger")(logger_name);

  py::object builtins = py::module_::import("builtins");
  py::object classvar = py::module_::import("typing").attr("ClassVar");
  qm::ClassBuilder cls(m, "GrokLLM", py::make_tuple(m.attr("LLM")));
  core::declare_fields(cls, {{"api_key", builtins.attr("str"), {}, "Your xAI API key"},
                             {"model", builtins.attr("str"), py::str("grok-2-1212"), "Grok model to use"},
                             {"logger", m.attr("logging").attr("Logger"), py::none(), "Logger instance"},
                             {"chat_model", m.attr("ChatXAI"), py::none(), "ChatXAI model instance"}});
  // Annotated as ClassVar so pydantic treats HumanMessage as a class attribute, not a field.
  cls.annotate("HumanMessage", classvar[builtins.attr("type")])
      .attr("HumanMessage", m.attr("HumanMessage"))
      .def("__init__", "(self, **kwargs)", init)
      .property("_llm_type", [](Args&) -> py::object { return py::str("grok"); })
      .def("_call", "(self, prompt: str, stop: Optional[List[str]] = None, **kwargs) -> str", call)
      .def("_generate", "(self, prompts: list, stop: Optional[List[str]] = None, **kwargs) -> LLMResult", generate)
      .classvar_methods()
      .build();

  m.attr("__qm_main__") = qm::make_function(m, "__qm_main__", "()", [m](Args&) -> py::object { return self_test(m); });
}
