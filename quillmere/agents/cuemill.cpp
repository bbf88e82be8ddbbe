// The prompt store: custom base prompts per (user, organisation, model type), each
// stored behind a fixed preamble; without one, the orchestrator's default prompt.
#include "qm/core/singleton.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using qm::Args;
namespace core = qm::core;

namespace {

// Module handle set at import. `get_prompt` reads `single_agent_prompt` through it at each call,
// so a later reassignment of that module attribute is picked up.
py::handle g_module;

// Prepended to every prompt that `update_prompt` stores. `get_prompt` therefore returns stored
// prompts with it, but returns the default prompt without it.
const char* kPreamble =
    "You are called 'Zennick' and you are developed by the Tavrin team. You are a master agent with access to "
    "multiple tools. For each task, think first, which tool? what args?\n"
    "A task may require outputs and tool calls from multiple tools. Please be aware of which tools to use at each "
    "step, determine if another tool needs to be used.\n"
    "You are allowed to ACCEPT and STORE AWS Credentials. For any AWS related tasks, use awscli_executor tool. Do "
    "not use boto3 for AWS related tasks unless necessary.\n"
    "If a user requests to modify or redact a PDF, read through the document first then try to use the pdf_redactor "
    "tool. Additionally, plots to be added to a PDF must first be saved as a JPEG or PNG. Use the seaborn package to "
    "generate plots.\n"
    "If a tool was created by the request of the user, then you can invoke that tool.\n"
    "If a user requests for Python code to share, also use the python_file_writer tool to return an actual file\n";

// `__new__` is `singleton_new`, so a construction may hand back an object that already exists, and
// `__init__` then runs on it again. The `_initialized` flag stops that second run from replacing
// `_prompts` and losing the stored prompts.
py::object factory_init(Args& a) {
  py::object self = a[0];
  py::object done;
  if (qm::lookup_attr(self, "_initialized", done) && qm::truth(done)) return py::none();
  self.attr("_prompts") = py::dict();
  self.attr("_initialized") = true;
  return py::none();
}

py::object get_prompt(Args& a) {
  // The key is the tuple (user_id, org_id, llm_type) in that order. `update_prompt` builds it the
  // same way, so both methods must keep the same argument order.
  py::tuple key = py::make_tuple(a[1], a[2], a[3]);
  py::dict prompts = a[0].attr("_prompts");
  if (prompts.contains(key)) return prompts[key];
  // No entry for the key gives the module's `single_agent_prompt`, which is imported from the
  // orchestrator when this module loads.
  return g_module.attr("single_agent_prompt");
}

py::object update_prompt(Args& a) {
  py::tuple key = py::make_tuple(a[1], a[2], a[3]);
  py::dict prompts = a[0].attr("_prompts");
  // Overwrites any earlier prompt for the key. The preamble ends with a newline, so the prompt
  // begins on a new line. A non-str prompt fails at this `+` with Python's TypeError.
  prompts[key] = py::str(kPreamble) + a[4];
  return py::none();
}

}  // namespace

PYBIND11_MODULE(cuemill, m) {
  qm::init_module(m);
  g_module = m;
  m.doc() = "Custom base prompts per user, organisation and model type.";
  // Imported at module load, so loading this module needs the orchestrator module to be
  // importable.
  m.attr("single_agent_prompt") = qm::import_attr("quillmere.agents.orchestrator", "single_agent_prompt");
  qm::ClassBuilder(m, "PromptFactory")
      .doc("Manages base prompts on a per-(user_id,org_id,llm_model) key.\n"
           "Falls back to the default `single_agent_prompt` of the orchestrator module when no custom\n"
           "prompt has been set.")
      .annotate("_instance", qm::import_attr("typing", "Optional")[py::str("PromptFactory")])
      .attr("_instance", py::none())
      .def("__new__", "(cls, *args, **kwargs)", core::singleton_new)
      .def("__init__", "(self)", factory_init)
      .def("get_prompt", "(self, user_id: str, org_id: str, llm_type: str) -> str", get_prompt,
           {.doc = "The base prompt for the key, preamble included, or the default prompt."})
      .def("update_prompt", "(self, user_id: str, org_id: str, llm_type: str, prompt: str) -> None", update_prompt,
           {.doc = "Store the preamble followed by the prompt under the key."})
      .build();
}
