// GrokLLM: a text model over xAI's chat client whose key comes from the constructor
// or, when that is empty, from XAI_API_KEY. Answers honour stop sequences; every
// failure of a call becomes one RuntimeError.
#include "qm/core/calllog.hpp"
#include "qm/core/textmodel.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;
namespace core = qm::core;

namespace {

// Set once by the module initializer and never released; GrokLLM's methods reach GrokLLM, ChatXAI
// and logger through it, so it must be set before any instance is built.
PyObject* g_module = nullptr;

// Wraps g_module in a new owning handle on each call and leaves the stored reference untouched.
py::module_ self_module() { return py::reinterpret_borrow<py::module_>(g_module); }

// The base constructor runs first, so api_key and model are set from the keyword arguments before
// they are read; the chat client is then built once and stored on the instance for call to reuse.
py::object init(Args& a) {
  py::object self = a[0];
  py::module_ m = self_module();
  qm::super(m.attr("GrokLLM"), self).attr("__init__")(**py::dict(a[1]));
  py::object key = self.attr("api_key");
  // An empty or missing constructor key falls back to the environment: GrokLLM(api_key="") with
  // XAI_API_KEY set to k uses k, and with it unset or empty the next line raises ValueError.
  if (!qm::truth(key)) key = core::env_get("XAI_API_KEY", nullptr);
  if (key.is_none() || !qm::truth(key)) qm::raise(PyExc_ValueError, "XAI_API_KEY must be provided for GrokLLM");
  py::dict kw("model"_a = self.attr("model"), "api_key"_a = key);
  // Whatever entries add_xai_base_url puts into kw reach the ChatXAI constructor together with
  // model and api_key.
  core::add_xai_base_url(kw);
  self.attr("chat_model") = m.attr("ChatXAI")(**kw);
  m.attr("logger").attr("info")("GrokLLM (py) initialized for model %s", self.attr("model"));
  return py::none();
}

// Sends the prompt as one user message and takes the first truthy value of the reply's content,
// then its text, then its string form, so a reply with content "" and text " hi " yields "hi"
// after strip; that result is then cut at the stop sequences.
py::object call(Args& a) {
  py::object self = a[0], prompt = a[1], stop = a[2];
  py::list messages = core::user_message(prompt);
  try {
    py::object reply = self.attr("chat_model").attr("invoke")(messages);
    py::object answer = core::getattr_or(reply, "content", py::none());
    if (!qm::truth(answer)) answer = core::getattr_or(reply, "text", py::none());
    if (!qm::truth(answer)) answer = py::str(reply);
    py::object text = py::str(answer).attr("strip")();
    return core::cut_at_stop(text, stop);
  } catch (py::error_already_set& e) {
    // Only ordinary errors become the service error; any other exception passes through unchanged.
    if (!qm::is_ordinary(e)) throw;
    core::raise_service_error("Error calling Grok API: ", e);
  }
}

// Each prompt goes through self._call, so a subclass's _call and the stop list apply to every
// prompt, and each prompt's duration is logged on its own.
py::object generate(Args& a) {
  py::object self = a[0], stop = a[2], run_manager = a[3];
  py::dict kwargs = a[4];
  // Resolves datetime.datetime on first use and keeps it for later calls.
  static qm::Lazy now("datetime", "datetime");
  return core::generate_each(a[1], [&](py::object prompt) {
    py::object t0 = now.get().attr("now")();
    py::object text = self.attr("_call")(prompt, "stop"_a = stop, "run_manager"_a = run_manager, **kwargs);
    // Subtracting two datetimes gives a timedelta, which the logger formats into the %s
    // placeholder.
    self_module().attr("logger").attr("info")("GrokLLM (py) generated text in %s", now.get().attr("now")() - t0);
    return text;
  });
}

}  // namespace

// The names imported below become module attributes because init and the class body look them up
// on the module.
PYBIND11_MODULE(jestmind, m) {
  qm::init_module(m);
  g_module = py::object(m).release().ptr();  // kept for the life of the process
  m.attr("__version__") = "1.0";
  m.attr("__status__") = "Production";
  m.attr("logging") = py::module_::import("logging");
  m.attr("Logger") = m.attr("logging").attr("Logger");
  m.attr("os") = py::module_::import("os");
  core::import_names(m, "datetime", {"datetime"});
  core::import_names(m, "typing", {"Any", "List", "Optional"});
  core::import_names(m, "langchain_core.language_models", {"LLM"});
  core::import_names(m, "langchain_core.messages", {"HumanMessage"});
  core::import_names(m, "langchain_core.outputs", {"Generation", "LLMResult"});
  core::import_names(m, "langchain_xai.chat_models", {"ChatXAI"});
  core::import_names(m, "pydantic", {"Field"});
  m.attr("logger") = m.attr("logging").attr("getLogger")(qm::dunder_name(m));

  py::object builtins = py::module_::import("builtins");
  py::object classvar = py::module_::import("typing").attr("ClassVar");
  qm::ClassBuilder cls(m, "GrokLLM", py::make_tuple(m.attr("LLM")));
  core::declare_fields(cls, {{"api_key", builtins.attr("str"), {}, "Your xAI API key"},
                             {"model", builtins.attr("str"), py::str("grok-2-1212"), "Grok model to use"},
                             {"logger", m.attr("Logger"), py::none(), "Logger instance"},
                             {"chat_model", m.attr("ChatXAI"), py::none(), "ChatXAI model instance"}});
  // HumanMessage is annotated as a ClassVar so it stays a class attribute instead of becoming a
  // declared field.
  cls.annotate("HumanMessage", classvar[builtins.attr("type")])
      .attr("HumanMessage", m.attr("HumanMessage"))
      .def("__init__", "(self, **kwargs)", init)
      .property("_llm_type", [](Args&) -> py::object { return py::str("grok"); })
      .property("model_name", [](Args& a) -> py::object { return a[0].attr("model"); })
      .property("_identifying_params",
                [](Args& a) -> py::object { return py::dict("model_name"_a = a[0].attr("model")); })
      .def("_call", "(self, prompt: str, stop: Optional[List[str]] = None, run_manager: Any = None, **kwargs) -> str",
           call)
      .def("_generate",
           "(self, prompts: list, stop: Optional[List[str]] = None, run_manager: Any = None, **kwargs) -> LLMResult",
           generate)
      .classvar_methods()
      .build();
}
