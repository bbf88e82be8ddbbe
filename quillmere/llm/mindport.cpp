// The chat-model contract: what a model service of the package offers its callers.
#include "qm/interop.hpp"

namespace py = qm::py;

PYBIND11_MODULE(mindport, m) {
  qm::init_module(m);
  m.attr("__version__") = "1.0";
  m.attr("__status__") = "Production";
  static qm::Lazy abc_base("abc", "ABC");
  // The base bodies check the declared argument types and return nothing.
  auto nothing = [](qm::Args&) -> py::object { return py::none(); };
  qm::ClassBuilder(m, "LLMInterface", py::make_tuple(abc_base.get()))
      .def("generate", "(self, prompt: str, **kwargs)", nothing,
           {.doc = "Generate text given a prompt.", .abstract = true})
      .def("chat", "(self, messages: list, **kwargs)", nothing,
           {.doc = "Engage in a chat-like conversation with the LLM.", .abstract = true})
      .build();
}
