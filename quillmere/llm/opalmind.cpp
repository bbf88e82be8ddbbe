// OpenAILLM: a text model that answers one prompt at a time through the OpenAI chat
// client, with its timing logged.
#include "qm/core/mask.hpp"
#include "qm/core/textmodel.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;
namespace core = qm::core;

namespace {

// Holds this module from module init onward; it stays null until PYBIND11_MODULE(opalmind) runs,
// so the helpers below may only be called after the module has loaded.
PyObject* g_module = nullptr;

// A borrowed handle: the reference released into g_module at module init keeps the module alive,
// so no reference is taken here.
py::module_ self_module() { return py::reinterpret_borrow<py::module_>(g_module); }

// The logger is looked up on the module at each call, so replacing the module's `logger` attribute
// takes effect on the next log line.
py::object logger() { return self_module().attr("logger"); }

// The super(OpenAILLM, self) proxy, used to reach the LLM base's own __init__ and batch generate,
// which OpenAILLM overrides.
py::object base_of(py::handle self) { return qm::super(self_module().attr("OpenAILLM"), self); }

// The base __init__ runs first with every keyword, so the fields (api_key, and model defaulting to
// "o3-mini") are set before the client is built from them.
py::object init(Args& a) {
  py::object self = a[0];
  py::dict kwargs = a[1];
  base_of(self).attr("__init__")(**kwargs);
  // Every keyword reaches the client under its own name; the model once, from the field.
  py::dict kw("model"_a = self.attr("model"));
  // For example, kwargs {api_key: k, model: m} give kw {model: m, api_key: k}. A "model" keyword
  // is skipped because the base __init__ already stored it in self.model.
  for (auto item : kwargs)
    if (!py::str(item.first).equal(py::str("model"))) kw[item.first] = item.second;
  // ChatOpenAI is read from the module attribute that module init imported.
  self.attr("chat_model") = self_module().attr("ChatOpenAI")(**kw);
  logger().attr("info")("OpenAILLM initialized.");
  return py::none();
}

// LangChain's single-prompt hook: it logs the prompt and lets ask_stripped invoke the client with
// this error prefix; stop and extra keywords are not used here.
py::object call(Args& a) {
  py::object self = a[0], prompt = a[1];
  logger().attr("info")(py::str("Calling OpenAILLM API with prompt: ") + prompt);
  return core::ask_stripped(self.attr("chat_model"), prompt, "Error calling OpenAILLM API: ");
}

py::object generate(Args& a) {
  py::object self = a[0], prompt = a[1];
  py::dict kwargs = a[2];
  // Wrapping the one prompt in a one-element tuple makes generate_each produce a result with
  // exactly one generation; the final false differs from GrokLLM's true.
  return core::generate_each(py::make_tuple(prompt), [&](py::object one) {
    return core::timed_generation(logger(), "Generating text with OpenAILLM model: " + qm::host::str(self.attr("model")),
                                  self, one, kwargs, false);
  });
}

// The one-prompt generate above takes the name of the base's batch generate, which the
// base's invoke reaches through generate_prompt: route that path to the base's own.
py::object generate_prompt(Args& a) {
  // a[1] holds prompt values, each turned to text by to_string; a[2] is stop, a[3] is callbacks,
  // and a[4] is the keyword dict, which receives the other two before the base's generate is
  // called.
  py::list texts;
  for (auto p : a[1]) texts.append(p.attr("to_string")());
  py::dict kw = a[4];
  kw["stop"] = a[2];
  kw["callbacks"] = a[3];
  return base_of(a[0]).attr("generate")(texts, **kw);
}

py::object self_test(py::module_ m) {
  py::object key = m.attr("Config")().attr("get")("OPENAI_API_KEY");
  // Both a missing key (None) and an empty one stop the self test with ValueError.
  if (key.is_none() || !py::bool_(key)) qm::raise(PyExc_ValueError, "Please set the OPENAI_API_KEY environment variable.");
  py::object model = m.attr("Config")().attr("get")("OPENAI_MODEL", "o3-mini");
  py::object llm = m.attr("OpenAILLM")("api_key"_a = key, "model"_a = model);
  // A plain string goes to the one-prompt generate, not a list.
  py::object result = llm.attr("generate")("Who was the most famous Roman emperor?");
  qm::host::print("Generated output: " + qm::host::str(result));
  // 0 is the exit status __qm_main__ hands back.
  return py::int_(0);
}

}  // namespace

PYBIND11_MODULE(opalmind, m) {
  qm::init_module(m);
  qm::core::install_log_masking();
  // release() leaves one owned reference behind in g_module.
  g_module = py::object(m).release().ptr();  // kept for the life of the process
  m.attr("__version__") = "1.0";
  m.attr("__status__") = "Production";
  m.attr("logging") = py::module_::import("logging");
  core::import_names(m, "datetime", {"datetime"});
  core::import_names(m, "typing", {"Any", "List", "Optional"});
  core::import_names(m, "langchain_core.language_models", {"LLM"});
  core::import_names(m, "langchain_core.outputs", {"Generation", "LLMResult"});
  core::import_names(m, "langchain_openai", {"ChatOpenAI"});
  core::import_names(m, "pydantic", {"Field"});
  core::import_names(m, "quillmere.utils.config", {"Config"});
  // The logger is named after the module's __name__.
  m.attr("logger") = m.attr("logging").attr("getLogger")(qm::dunder_name(m));

  py::object builtins = py::module_::import("builtins");
  qm::ClassBuilder cls(m, "OpenAILLM", py::make_tuple(m.attr("LLM")));
  // api_key has no default, so it must be given; logger and chat_model start as None, and init
  // fills chat_model.
  core::declare_fields(cls, {{"api_key", builtins.attr("str"), {}, "Your OpenAILLM API key"},
                             {"model", builtins.attr("str"), py::str("o3-mini"), "OpenAILLM model to use"},
                             {"logger", m.attr("logging").attr("Logger"), py::none(), "Logger instance"},
                             {"chat_model", m.attr("ChatOpenAI"), py::none(), "ChatOpenAI model instance"}});
  cls.def("__init__", "(self, **kwargs)", init)
      .property("_llm_type", [](Args&) -> py::object { return py::str("openai"); }, nullptr,
                "Return a string identifier for this LLM.")
      .def("generate", "(self, prompt: str, **kwargs) -> LLMResult", generate,
           {.doc = "Public interface to generate text."})
      .def("_call", "(self, prompt: str, stop: Optional[List[str]] = None, **kwargs) -> str", call)
      .def("generate_prompt", "(self, prompts, stop=None, callbacks=None, **kwargs)", generate_prompt)
      .classvar_methods()
      .build();

  // __qm_main__ captures the module and runs the self test against it.
  m.attr("__qm_main__") = qm::make_function(m, "__qm_main__", "()", [m](Args&) -> py::object { return self_test(m); });
}
