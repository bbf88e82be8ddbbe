// The goal decomposer: a chat model turns a free-text statement into a goal and
// a list of objectives, answered as JSON through a legacy LLMChain.
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

// Set at load; `PromptTemplate`, `LLMChain` and `GoalDecomposer` are read through it at call time.
py::handle g_module;

// `{input_statement}` is filled in by `PromptTemplate`. `init` registers the same name as the
// template's only input variable.
const char* kPrompt =
    "You are a planning assistant. Given the following input, extract a high-level goal and break it down "
    "into clear objectives. \n"
    "Input: {input_statement}\n"
    "\n"
    "Return a JSON object with keys 'goal' and 'objectives' (a list).";

py::object log(py::handle self) { return self.attr("logger"); }

// Calls the logger method only when the level is enabled.
void log_formatted(py::handle logger, int level, const char* method, py::str text) {
  if (qm::truth(logger.attr("isEnabledFor")(level))) logger.attr(method)(text);
}

// The logger is named after the module's `__name__`. The template is built before the chain
// because the chain takes it as its prompt.
py::object init(Args& a) {
  static qm::Lazy get_logger("logging", "getLogger");
  py::object self = a[0], llm = a[1];
  self.attr("logger") = get_logger(qm::dunder_name(g_module));
  log(self).attr("info")("Initializing GoalDecomposer");
  self.attr("llm") = llm;
  py::list variables;
  variables.append("input_statement");
  py::object tmpl = g_module.attr("PromptTemplate")("input_variables"_a = variables, "template"_a = kPrompt);
  self.attr("template") = tmpl;
  self.attr("chain") = g_module.attr("LLMChain")("llm"_a = llm, "prompt"_a = tmpl);
  return py::none();
}

py::object decompose(Args& a) {
  py::object self = a[0], statement = a[1];
  py::object logger = log(self);
  logger.attr("info")(py::str("Decomposing goal from statement: ") + statement);
  // The chain answers with a str subclass; its plain text goes into the log and the fallback.
  py::object answer = self.attr("chain").attr("run")("input_statement"_a = statement);
  // `PyObject_Str` turns the str subclass into a plain str; a null result means a Python error is
  // already pending.
  PyObject* plain = PyObject_Str(answer.ptr());
  if (!plain) throw py::error_already_set();
  py::str reply = py::reinterpret_steal<py::str>(plain);
  log_formatted(logger, qm::level::DEBUG, "debug", py::str("Raw decomposition response: ") + reply);

  // The whole reply must be one JSON document: a code fence or a sentence around it is
  // not looked through.
  py::object result, failure;
  // Any ordinary parse error is caught and triggers the fallback. A reply that parses to something
  // other than an object, such as "[1, 2]", is returned as parsed.
  qm::catch_ordinary([&] { result = qm::host::json_loads(reply); }, [&](py::object exc) { failure = exc; });
  if (failure) {
    logger.attr("warning")(py::str("Failed to parse decomposition JSON: ") + py::str(failure));
    // For example, the reply "Sure! {...}" gives `{'goal': 'Sure! {...}', 'objectives': []}`.
    py::dict fallback;
    fallback["goal"] = reply;
    fallback["objectives"] = py::list();
    result = fallback;
  }
  log_formatted(logger, qm::level::INFO, "info", py::str("Decomposition result: ") + py::str(result));
  return result;
}

py::object demonstration(Args&) {
  // Uses the factory's default chat model; returns 0 as the exit value.
  py::object llm = g_module.attr("LLMFactory").attr("get_llm_model")();
  py::object decomposer = g_module.attr("GoalDecomposer")(llm);
  py::object result =
      decomposer.attr("decompose")("I want to improve my health by exercising more and eating better.");
  qm::host::print("Decomposed Goal: " + qm::host::str(result.attr("get")("goal")));
  qm::host::print("Objectives: " + qm::host::str(result.attr("get")("objectives")));
  return py::int_(0);
}

}  // namespace

PYBIND11_MODULE(aimplanner, m) {
  qm::init_module(m);
  g_module = m.inc_ref();
  m.doc() = "Goal decomposition: a goal and its objectives from a free-text statement, by a chat model.";
  m.attr("__version__") = "1.0";
  m.attr("__status__") = "Production";
  // Imported at load, so a missing package makes importing this module fail.
  m.attr("LLMChain") = qm::import_attr("langchain_classic.chains", "LLMChain");
  m.attr("PromptTemplate") = qm::import_attr("langchain_core.prompts", "PromptTemplate");
  m.attr("LLMFactory") = qm::import_attr("quillmere.llm.mindmill", "LLMFactory");
  m.attr("logging") = qm::import("logging");

  // `__init__` must run before `decompose`, which reads the `logger` and `chain` attributes it
  // sets.
  qm::ClassBuilder(m, "GoalDecomposer")
      .def("__init__", "(self, llm)", init,
           {.doc = "Bind a decomposition prompt and the chat model llm into one chain."})
      .def("decompose", "(self, input_statement: str) -> Optional[dict]", decompose,
           {.doc = "Ask the model for {'goal': ..., 'objectives': [...]} as JSON. A reply that is not\n"
                   "one JSON document (a code fence around it included) gives\n"
                   "{'goal': <the reply>, 'objectives': []}."})
      .build();

  m.attr("__qm_main__") = qm::make_function(
      m, "__qm_main__", "()", demonstration,
      {.doc = "Decompose a sample statement with the configured chat model and print the result."});
}
