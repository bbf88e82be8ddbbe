// The SQL Server query tool: runs one SQL text through ODBC with the connection
// details of the JSON input and answers with the fetched rows.
//
// The text runs as one batch (one execute) in the transaction the driver opens with
// autocommit off, which is rolled back; the connection is then closed. A batch can
// hold its own COMMIT, which SQL Server carries out, so only a login that can only
// read keeps the server unchanged (the README says so). Only drivers the driver
// manager lists are loaded; values that would end or open an element of the
// connection string are braced; the server certificate is trusted only for a JSON
// true.
#include <cctype>

#include "qm/core/toolkit.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

py::handle g_module;  // this module

const char* kDescription =
    "Executes a SQL query on a SQL Server database using connection parameters provided in a JSON string. Input "
    "must include both the SQL query and the connection configuration in the following format:\n"
    "\n"
    "{\n"
    "  \"server\": \"hostname\\\\SQLEXPRESS\",\n"
    "  \"database\": \"your_db\",\n"
    "  \"username\": \"your_user\",\n"
    "  \"password\": \"your_pass\",\n"
    "  \"driver\": \"ODBC Driver 17 for SQL Server\",\n"
    "  \"trust\": boolean on whether to use TrustServerCertificate  \"query\": \"query to execute\"}\n"
    "\n"
    "Note: database can be optional if the user is creating the database in the query.Returns the query result as "
    "a string. This tool is intended for direct SQL execution where the user provides full context.";

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// A connection-string value: braced (with "}" doubled) when it holds ";", "{", "}"
// or blanks at its edges, which would otherwise change the string's elements.
std::string odbc_value(const std::string& v) {
  const bool edge = !v.empty() && (std::isspace(static_cast<unsigned char>(v.front())) ||
                                   std::isspace(static_cast<unsigned char>(v.back())));
  if (!edge && v.find_first_of(";{}") == std::string::npos) return v;
  return "{" + replace_all(v, "}", "}}") + "}";
}

py::object sql_query_executor(Args& a) {
  py::object pyodbc = g_module.attr("pyodbc");  // read at call time
  py::object result;
  qm::catch_ordinary(
      [&] {
        py::object config = qm::host::json_loads(a[0]);
        auto text = [](py::handle v) { return qm::host::str(v); };
        const std::string driver = text(config[py::str("driver")]);
        std::string conn = "DRIVER={" + replace_all(driver, "}", "}}") +
                           "};SERVER=" + odbc_value(text(config[py::str("server")])) +
                           ";UID=" + odbc_value(text(config[py::str("username")])) +
                           ";PWD=" + odbc_value(text(config[py::str("password")])) + ";";
        py::object database = config[py::str("database")];
        if (qm::truth(database)) conn += "DATABASE=" + odbc_value(text(database)) + ";";
        if (py::object(config[py::str("trust")]).is(py::bool_(true))) conn += "TrustServerCertificate=Yes;";
        py::object query = config[py::str("query")];
        bool listed = false;
        for (py::handle name : pyodbc.attr("drivers")()) listed = listed || text(name) == driver;
        if (!listed) qm::raise(PyExc_ValueError, "ODBC driver '" + driver + "' is not installed");
        result = qm::core::read_query(pyodbc.attr("connect")(conn), query);
      },
      [&](py::object exc) { result = qm::core::error_text("Error executing query: ", exc); });
  return result;
}

}  // namespace

PYBIND11_MODULE(odbcquery, m) {
  qm::init_module(m);
  g_module = m.inc_ref();
  m.doc() = "The SQL Server query tool.";
  m.attr("pyodbc") = py::module_::import("pyodbc");
  m.attr("json") = py::module_::import("json");
  m.attr("Tool") = qm::import_attr("langchain_core.tools", "Tool");
  m.attr("sql_query_executor") =
      qm::make_function(m, "sql_query_executor", "(config_json: str)", sql_query_executor,
                        {.doc = "Run the query of the JSON input through ODBC; returns the rows."});
  m.attr("sqlite_tool") = m.attr("Tool")("name"_a = "odbcquery", "func"_a = m.attr("sql_query_executor"),
                                         "description"_a = kDescription);
}
