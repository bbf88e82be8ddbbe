// The SQLite query tool: runs one statement on the database file named in the
// JSON input and answers with the fetched rows. A read tool: nothing is committed
// (SQLite applies DDL at once, though).
#include "qm/core/toolkit.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

py::object query_sqlite_generic(Args& a) {
  static qm::Lazy connect("sqlite3", "connect");
  py::object parsed, result;
  qm::catch_ordinary([&] { parsed = qm::host::json_loads(a[0]); },
                     [&](py::object exc) { result = qm::core::error_text("Error parsing input JSON: ", exc); });
  if (result) return result;
  py::object file_path = py::none(), query = py::none();
  if (PyDict_Check(parsed.ptr())) {
    file_path = parsed.attr("get")("file_path");
    query = parsed.attr("get")("query");
  }
  if (!qm::truth(file_path) || !qm::truth(query))
    return py::str("Error: Input must contain both 'file_path' and 'query' keys.");
  qm::catch_ordinary([&] { result = qm::core::read_query(connect(file_path), query); },
                     [&](py::object exc) { result = qm::core::error_text("Error executing query: ", exc); });
  return result;
}

}  // namespace

PYBIND11_MODULE(filedbquery, m) {
  qm::init_module(m);
  m.doc() = "The SQLite query tool.";
  m.attr("json") = py::module_::import("json");
  m.attr("sqlite3") = py::module_::import("sqlite3");
  m.attr("Tool") = qm::import_attr("langchain_core.tools", "Tool");
  m.attr("query_sqlite_generic") =
      qm::make_function(m, "query_sqlite_generic", "(input_str: str) -> str", query_sqlite_generic,
                        {.doc = "Run the query of the JSON input on the SQLite file it names; returns the rows."});
  m.attr("sqlite_tool") = m.attr("Tool")(
      "name"_a = "filedbquery", "func"_a = m.attr("query_sqlite_generic"),
      "description"_a = "Executes a SQL query on a SQLite database. Input must be a JSON string with keys "
                        "'file_path' (the database file path) and 'query' (the SQL query to execute). Returns the "
                        "query result as a string.");
}
