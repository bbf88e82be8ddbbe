// OllamaLLM: the Ollama chat client with the chat-model contract on top, and a
// bind_tools that records the tools and binds nothing (every call stays a plain chat).
#include "qm/core/mask.hpp"
#include "qm/core/textmodel.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

PyObject* g_cls = nullptr;  // OllamaLLM, kept for the life of the process

py::object base_of(py::handle self) { return qm::super(g_cls, self); }

// The reply's content, or its text form when it has none.
py::object reply_text(py::handle reply) {
  PyObject* v = PyObject_GetAttrString(reply.ptr(), "content");
  if (v) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::str(reply);
}

py::object bind_tools(Args& a) {
  py::dict tool_map;
  for (auto tool : a[1]) tool_map[tool.attr("name")] = tool;
  a[0].attr("_tool_map") = tool_map;
  return a[0];
}

// The client's own invoke (a replacement of invoke further down is bypassed).
py::object ask(py::handle self, py::handle messages, const py::dict& kwargs) {
  return reply_text(base_of(self).attr("invoke")(messages, **kwargs));
}

py::object generate(Args& a) {
  py::list messages;
  messages.append(py::make_tuple("human", a[1]));
  return ask(a[0], messages, a[2]);
}

py::object chat(Args& a) { return ask(a[0], a[1], a[2]); }

// The chat model's own path from invoke to the server goes through generate_prompt,
// which in the base calls self.generate with message batches: send it to the base's
// batch generate so it never reaches the contract's one-prompt generate above.
py::object generate_prompt(Args& a) {
  py::list batches;
  for (auto p : a[1]) batches.append(p.attr("to_messages")());
  py::dict kw = a[4];
  kw["stop"] = a[2];
  kw["callbacks"] = a[3];
  return base_of(a[0]).attr("generate")(batches, **kw);
}

// The module's command line: one chat call against the local server, printed.
py::object self_test(py::module_ m) {
  static qm::Lazy get_logger("logging", "getLogger");
  qm::core::log_to_stdout(get_logger());
  py::object llm = m.attr("OllamaLLM")("model"_a = "gemma3:27b");
  py::list messages;
  messages.append(py::dict("role"_a = "user", "content"_a = "Write a short poem about the stars."));
  py::object text = llm.attr("invoke")(messages).attr("content");
  qm::host::print("Output:\n " + qm::host::str(text));
  return py::int_(0);
}

}  // namespace

PYBIND11_MODULE(localmind, m) {
  qm::init_module(m);
  qm::core::install_log_masking();
  static qm::Lazy chat_ollama("langchain_ollama", "ChatOllama"), base_tool("langchain_core.tools", "BaseTool");
  static qm::Lazy classvar("typing", "ClassVar"), callable("typing", "Callable");
  py::object iface = py::module_::import("quillmere.llm.mindport").attr("LLMInterface");
  m.attr("ChatOllama") = chat_ollama.get();
  m.attr("BaseTool") = base_tool.get();
  m.attr("LLMInterface") = iface;
  py::object cls =
      qm::ClassBuilder(m, "OllamaLLM", py::make_tuple(chat_ollama.get(), iface))
          .def("bind_tools", "(self, tools, *args, **kwargs)", bind_tools)
          .def("generate", "(self, prompt: str, **kwargs) -> Optional[str]", generate,
               {.doc = "Generate text given a prompt."})
          .def("chat", "(self, messages: list, **kwargs) -> Optional[str]", chat,
               {.doc = "Engage in a chat-like conversation with the LLM."})
          .def("generate_prompt", "(self, prompts, stop=None, callbacks=None, **kwargs)", generate_prompt)
          .annotate("invoke", classvar.get()[callable.get()])
          .classvar_methods()
          .build();
  g_cls = cls.release().ptr();
  m.attr("__qm_main__") = qm::make_function(m, "__qm_main__", "()", [m](Args&) -> py::object { return self_test(m); });
}
