// The CSV profiling tool: loads a CSV file with pandas and reports its info, its
// descriptive statistics and its missing values per column.
//
// Only local files are read: a path pandas would fetch as a URL (http, file:, s3://,
// chained zip://...::...) is refused before any request is made.
#include "qm/core/toolkit.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

const char* kDescription =
    "Given the function argument 'file_path' which is a string containing a file path to a CSV, load it into a "
    "pandas DataFrame and return a text summary that includes column data types, row count, descriptive "
    "statistics for all columns, and missing\u2010value counts per column.";

py::object summarize_csv(Args& a) {
  static qm::Lazy read_csv("pandas", "read_csv"), string_io("io", "StringIO"), is_url("pandas.io.common", "is_url"),
      is_fsspec_url("pandas.io.common", "is_fsspec_url");
  py::object file_path = a[0];
  py::object result;
  qm::catch_ordinary(
      [&] {
        if (qm::truth(is_url(file_path)) || qm::truth(is_fsspec_url(file_path)))
          qm::raise(PyExc_ValueError, "only local CSV files are read; this path is a URL: " + qm::host::str(file_path));
        py::object frame = read_csv(file_path);
        py::object buffer = string_io();
        frame.attr("info")("buf"_a = buffer);
        py::object info = buffer.attr("getvalue")();
        py::object stats = frame.attr("describe")("include"_a = "all").attr("to_string")();
        py::object missing = frame.attr("isnull")().attr("sum")().attr("to_string")();
        result = py::str("DataFrame Info:\n") + info + py::str("\n\nDescriptive Statistics (all columns):\n") + stats +
                 py::str("\n\nMissing Values per Column:\n") + missing;
      },
      [&](py::object exc) {
        std::string prefix = "Error summarizing CSV '" + qm::host::str(file_path) + "': ";
        result = qm::core::error_with_traceback(prefix.c_str(), exc);
      });
  return result;
}

}  // namespace

PYBIND11_MODULE(framescout, m) {
  qm::init_module(m);
  m.doc() = "The CSV profiling tool.";
  m.attr("pd") = py::module_::import("pandas");
  m.attr("Tool") = qm::import_attr("langchain_core.tools", "Tool");
  m.attr("summarize_csv") = qm::make_function(m, "summarize_csv", "(file_path: str) -> str", summarize_csv,
                                              {.doc = "Load a CSV file and return its info, statistics and missing "
                                                      "values per column as one text."});
  m.attr("csv_explorer_tool") = m.attr("Tool")("name"_a = "summarize_csv", "func"_a = m.attr("summarize_csv"),
                                               "description"_a = kDescription);
}
