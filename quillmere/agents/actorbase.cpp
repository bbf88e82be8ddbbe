// BaseAgent: the abstract base of the package's agent front ends.
#include "qm/core/mask.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using qm::Args;

namespace {

// Reads `__name__` from the runtime type, so a subclass instance reports its own class name.
// `init` uses it as the logger name and `to_str` uses it as the prefix.
py::object class_name(py::handle self) { return py::type::of(self).attr("__name__"); }

// Receives (self, api_info) from the `__init__` signature declared below. It sets `logger` before
// `api_info`, so the INFO line can use both.
py::object init(Args& a) {
  static qm::Lazy get_logger("logging", "getLogger");
  py::object self = a[0], api_info = a[1];
  py::object name = class_name(self);
  // `logging.getLogger` returns one logger per name, so all instances of one concrete subclass
  // share a logger.
  py::object logger = get_logger(name);
  self.attr("logger") = logger;
  // An empty mapping from the caller is not the one kept.
  if (api_info.is_none() || py::len(api_info) == 0) api_info = py::dict();
  // None and an empty mapping both end up as a fresh dict. A non-empty mapping is stored as the
  // caller's own object, so later changes the caller makes to it show through `api_info`.
  self.attr("api_info") = api_info;
  // The level check comes first, so `mask_secrets` only runs when the line would be emitted. The
  // log receives the result of `mask_secrets`, not `api_info` itself.
  if (qm::truth(logger.attr("isEnabledFor")(qm::level::INFO)))
    logger.attr("info")("%s initialized with API info: %s", name, qm::core::mask_secrets(api_info));
  return py::none();
}

// Raises for any call. The method is also registered with the abstract option, so a subclass is
// expected to define its own.
py::object run_task(Args&) {
  qm::raise(PyExc_NotImplementedError, "Subclasses must implement the run_task method.");
}

// The default body returns None. It is registered abstract like `run_task`, so subclasses supply
// the real conversation logic.
py::object chat(Args&) { return py::none(); }

// Builds text such as `MyAgent(api_info=...)`, showing the `mask_secrets` result rather than the
// stored mapping.
py::object to_str(Args& a) {
  py::object self = a[0];
  py::object shown = qm::core::mask_secrets(self.attr("api_info"));
  return class_name(self) + py::str("(api_info=") + py::str(shown) + py::str(")");
}

}  // namespace

PYBIND11_MODULE(actorbase, m) {
  qm::init_module(m);
  m.doc() = "The abstract base of the agent front ends.";
  m.attr("__version__") = "1.0";
  m.attr("__status__") = "Production";
  m.attr("logging") = qm::import("logging");
  py::object abc_t = qm::import_attr("abc", "ABC");
  m.attr("ABC") = abc_t;
  m.attr("abstractmethod") = qm::import_attr("abc", "abstractmethod");

  qm::FnOptions run_opts, chat_opts;
  // Both `run_task` and `chat` carry the abstract option. Together with the ABC metaclass passed
  // to the class builder below, this marks them as members a subclass must provide.
  run_opts.abstract = chat_opts.abstract = true;
  run_opts.doc =
      "Run a single task.\n\n"
      "Args:\n"
      "    task: The text that names what the agent is to do.\n"
      "    *args, **kwargs: Further detail of the task.\n\n"
      "Returns:\n"
      "    The result of the task execution";
  chat_opts.doc =
      "Hold a multi-turn conversation.\n\n"
      "Args:\n"
      "    messages: The conversation history, a list of mappings with the keys 'role' and 'content'.\n"
      "    config: The run configuration for the memory tools (user_id, thread_id, org_id,\n"
      "        security_level).\n"
      "    additional: When true, return the pair (reply, full output of the supervisor run).\n\n"
      "Returns:\n"
      "    The assistant's reply.";

  // `BaseAgent` derives from `abc.ABC` and is built with ABC's own metaclass (`type(ABC)`). That
  // is what makes the abstract options take effect on subclasses.
  qm::ClassBuilder(m, "BaseAgent", py::make_tuple(abc_t), py::reinterpret_borrow<py::object>(py::type::of(abc_t)))
      .doc("Abstract base class for agents in Quillmere.\n"
           "Each agent should implement the run_task method to perform its designated operations.")
      .def("__init__", "(self, api_info: dict = None)", init,
           {.doc = "Set up the agent's logger (named after its class) and its api_info: a mapping of\n"
                   "service-specific information (endpoint details, credentials or other metadata)."})
      .def("run_task", "(self, task: str, *args, **kwargs)", run_task, run_opts)
      .def("chat", "(self, messages: list[dict], config: dict = None, additional: bool = False)", chat, chat_opts)
      .def("__str__", "(self) -> str", to_str)
      .build();
}
