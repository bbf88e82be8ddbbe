// The SQL Server query tool: runs one SQL text through ODBC with the connection
// details of the JSON input and answers with the fetched rows.
//
// The text runs as one batch (one execute) in the transaction the driver opens with
// autocommit off, which is rolled back; the connection is then closed. A batch can
// hold its own COMMIT, which SQL Server carries out, so only a login that can only
// read keeps the server unchanged (the README says so). Only drivers the driver
// manager lists are loaded; values that would end or open an element of the
// connection string are braced; the server certificate is trusted only for a JSON
// true. The driver's login and query time-outs are set from SQL_TIMEOUT.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "qm/core/toolkit.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

py::handle g_module;  // this module
constexpr double kCancelGrace = 0.5;  // seconds after the limit before the statement is cancelled

// An error of a driver that does not support a connection attribute.
bool unsupported_attribute(const py::error_already_set& e) {
  if (!qm::is_ordinary(e)) return false;
  const std::string text = qm::host::str(e.value());
  return text.find("unsupported connect attribute") != std::string::npos || text.find("HYC00") != std::string::npos;
}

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
  const auto start = std::chrono::steady_clock::now();
  double limit = 0;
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
        limit = qm::core::sql_time_limit();
        // The driver's login and query limits, in whole seconds; a driver that refuses
        // an attribute goes without it. A timer cancels the statement (SQLCancel from
        // another thread) shortly after the limit in every case.
        const int seconds = std::max(1, static_cast<int>(std::ceil(limit)));
        py::object connection;
        try {
          connection = pyodbc.attr("connect")(conn, "timeout"_a = seconds);
        } catch (py::error_already_set& e) {
          if (!unsupported_attribute(e)) throw;
          connection = pyodbc.attr("connect")(conn);
        }
        try {
          connection.attr("timeout") = seconds;
        } catch (py::error_already_set& e) {
          if (!unsupported_attribute(e)) {
            qm::catch_ordinary([&] { connection.attr("close")(); }, [](py::object) {});
            throw;
          }
        }
        result = qm::core::read_query(connection, query, [&](py::handle cursor) {
          static qm::Lazy timer_t("threading", "Timer");
          // The timer calls the cursor's own cancel (no frame of ours waits in it), and
          // is joined before the connection closes: no cancel outlives the call.
          py::object timer = timer_t(limit + kCancelGrace, cursor.attr("cancel"));
          timer.attr("start")();
          return timer;
        });
      },
      [&](py::object exc) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (limit > 0 && elapsed >= limit)
          result = py::str("Error executing query: " + qm::core::sql_time_limit_text(limit));
        else
          result = qm::core::error_text("Error executing query: ", exc);
      });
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
