// Web search answered by the OpenAI service itself: the query goes to the Responses
// operation with the built-in web-search tool, the answer text comes back.
#include "qm/core/mask.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;

namespace {

// A new client is created on each call. Any ordinary exception is returned as an "Error: ..."
// string rather than raised, while a response whose output_text is None is passed through as None.
py::object search_query(qm::Args& a) {
  static qm::Lazy openai_t("openai", "OpenAI");
  py::object query = a[0];
  py::object out;
  qm::catch_ordinary(
      [&] {
        py::object client = openai_t();
        py::list tools;
        tools.append(py::dict("type"_a = "web_search_preview"));
        py::object resp = client.attr("responses").attr("create")("model"_a = "gpt-4.1", "tools"_a = tools,
                                                                  "input"_a = query);
        py::object text = resp.attr("output_text");
        // Any other non-string output_text raises TypeError, and the handler below turns it into
        // an "Error: ..." string.
        if (!text.is_none() && !PyUnicode_CheckExact(text.ptr()))
          qm::raise(PyExc_TypeError, "Expected str, got " + qm::host::type_name(text));
        out = text;
      },
      [&](py::object exc) { out = py::str("Error: " + qm::host::str(exc)); });
  return out;
}

}  // namespace

PYBIND11_MODULE(specsearch, m) {
  qm::init_module(m);
  qm::core::install_log_masking();
  m.attr("search_query") = qm::make_function(m, "search_query", "(query: str) -> Optional[str]", search_query);
  // The Tool passes its single string input straight to search_query as the query.
  m.attr("openai_search_tool") = qm::import_attr("langchain_core.tools", "Tool")(
      "name"_a = "web_search_tool", "func"_a = m.attr("search_query"),
      "description"_a = "Invokes a websearch using OpenAI's framework. The function takes in a single string input "
                        "and returns a string with the result.");
}
