// The prompt generator: one of four fixed code-task templates (refactor,
// document, summarize, unit tests) filled with a piece of code, sent to a chat
// model through LangChain's template | model composition.
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

// Builds the Python class PromptGenerator, whose constructor turns each of the four fixed task
// entries into a LangChain PromptTemplate keyed by task name and stores the caller's model.
// generate looks up a template, chains it to the stored model, invokes the chain with the code and
// returns the reply's text stripped of surrounding whitespace. g_module holds the module so these
// free functions can reach PromptTemplate and PromptGenerator, so it must be set during module
// init before any method runs. The command-line entry builds one generator from the factory's
// model and prints all four task outputs for a small sample function.
py::handle g_module;

// name is the key generate accepts; instruction opens the prompt and label closes it, so the
// model's answer follows the label.
struct Task {
  const char* name;
  const char* instruction;
  const char* label;
};

// Entry order becomes the key order of templates, and so the order listed in the unsupported-task
// error.
const Task kTasks[] = {
    {"refactor",
     "You are an expert software engineer. Refactor the following code to improve readability, performance, and "
     "maintainability while preserving its functionality.",
     "Refactored Code:"},
    {"document",
     "You are a technical writer. Generate comprehensive documentation for the following code. Explain its "
     "functionality, inputs, outputs, and any potential edge cases.",
     "Documentation:"},
    {"summarize", "Summarize the functionality of the following code in a concise manner.", "Summary:"},
    {"unit_tests",
     "You are a software tester. Generate a set of unit tests for the following code. Cover typical use cases, "
     "edge cases, and error handling scenarios.",
     "Unit Tests:"},
};

// Every method reads the logger through this, so it depends on init having stored it first.
py::object log(py::handle self) { return self.attr("logger"); }

py::object init(Args& a) {
  static qm::Lazy get_logger("logging", "getLogger");
  py::object self = a[0];
  // Named after the module's __name__, so all instances share one logger.
  self.attr("logger") = get_logger(qm::dunder_name(g_module));
  log(self).attr("info")("Initializing PromptGenerator");
  self.attr("llm") = a[1];
  py::object prompt_template = g_module.attr("PromptTemplate");
  py::list variables;
  variables.append("code");
  py::dict templates;
  for (const Task& t : kTasks) {
    // For "summarize" this gives "Summarize ... manner.\n\nCode:\n{code}\n\nSummary:"; {code} is
    // the only placeholder, matching input_variables.
    const std::string text = std::string(t.instruction) + "\n\nCode:\n{code}\n\n" + t.label;
    templates[t.name] = prompt_template("input_variables"_a = variables, "template"_a = text);
  }
  self.attr("templates") = templates;
  return py::none();
}

// The text of a model's answer: a chat message's text content, the text parts of
// a message whose content is a list of parts, or a text model's plain answer.
py::object reply_text(py::handle reply) {
  if (PyUnicode_Check(reply.ptr())) return py::reinterpret_borrow<py::object>(reply);
  py::object content = reply.attr("content");
  if (PyList_Check(content.ptr())) return py::str(reply.attr("text"));
  return content;
}

py::object generate(Args& a) {
  py::object self = a[0], task = a[1], code = a[2];
  py::object logger = log(self);
  logger.attr("info")(py::str("Generating prompt for task: ") + task);
  py::object templates = self.attr("templates");
  // An unknown task is logged, then raised as ValueError listing the keys, e.g. "Unsupported task
  // 'x'. Supported tasks are: ['refactor', 'document', 'summarize', 'unit_tests']".
  if (!templates.contains(task)) {
    logger.attr("error")(py::str("Unsupported task '") + task + py::str("' requested"));
    const std::string keys = qm::host::repr(py::list(templates.attr("keys")()));
    qm::raise(PyExc_ValueError,
              "Unsupported task '" + qm::host::str(task) + "'. Supported tasks are: " + keys);
  }
  // The chain is rebuilt on every call from self.llm, so a model assigned after construction is
  // used.
  py::object chain = templates[task].attr("__or__")(self.attr("llm"));
  py::dict input;
  input["code"] = code;
  py::object result = reply_text(chain.attr("invoke")(input)).attr("strip")();
  // Checking the level first skips building the message string when debug logging is off.
  if (qm::truth(logger.attr("isEnabledFor")(qm::level::DEBUG)))
    logger.attr("debug")(py::str("PromptGenerator result for task '") + task + py::str("': ") + py::str(result));
  return result;
}

py::object demonstration(Args&) {
  // Imported only when the demonstration runs, so importing this module does not load the factory.
  py::object factory = qm::import_attr("quillmere.llm.mindmill", "LLMFactory");
  py::object generator = g_module.attr("PromptGenerator")(factory.attr("get_llm_model")());
  py::str sample("def add(a, b):\n    return a + b");
  const char* sections[][2] = {{"refactor", "=== Refactored Code ==="},
                               {"document", "=== Documentation ==="},
                               {"summarize", "=== Summary ==="},
                               {"unit_tests", "=== Unit Tests ==="}};
  bool first = true;
  for (auto& s : sections) {
    // Prints a blank line between sections but not before the first.
    if (!first) qm::host::print("");
    first = false;
    qm::host::print(s[1]);
    // Each section is a separate model request, made through the Python method so a subclass
    // override is used.
    qm::host::print(qm::host::str(generator.attr("generate")(s[0], sample)));
  }
  return py::int_(0);
}

}  // namespace

PYBIND11_MODULE(prompts, m) {
  qm::init_module(m);
  // The extra reference is never released, keeping the module alive for g_module.
  g_module = m.inc_ref();
  m.doc() = "Code-generation prompts: refactor, document, summarize or write unit tests for code with a chat model.";
  m.attr("__version__") = "1.0";
  m.attr("__status__") = "Production";
  m.attr("PromptTemplate") = qm::import_attr("langchain_core.prompts", "PromptTemplate");
  m.attr("logging") = qm::import("logging");

  qm::ClassBuilder(m, "PromptGenerator")
      .doc("Generates code-related prompts using an LLM.\n\n"
           "This class produces outputs for code generation tasks such as refactoring,\n"
           "documentation generation, summarization and unit test creation.")
      .def("__init__", "(self, llm)", init,
           {.doc = "Initialize the PromptGenerator with a given LLM instance.\n\n"
                   "Args:\n"
                   "    llm: An LLM instance that implements the invoke (and chat) methods."})
      .def("generate", "(self, task: str, code: str) -> str", generate,
           {.doc = "Generate output for a specified code generation task based on the provided code.\n\n"
                   "Supported tasks:\n"
                   "    - \"refactor\": Refactor the code.\n"
                   "    - \"document\": Generate documentation for the code.\n"
                   "    - \"summarize\": Summarize the code.\n"
                   "    - \"unit_tests\": Generate unit tests for the code.\n\n"
                   "Args:\n"
                   "    task: The code generation task.\n"
                   "    code: The code snippet to process.\n\n"
                   "Returns:\n"
                   "    The generated output from the LLM."})
      .build();

  m.attr("__qm_main__") = qm::make_function(
      m, "__qm_main__", "()", demonstration,
      {.doc = "Run the four tasks on a small sample function with the configured chat model."});
}
