// The PostgreSQL query tool: runs one SQL text on the server named in the call and
// answers with the fetched rows.
//
// A read tool: every connection is rolled back and closed, so nothing is kept.
// It connects over TCP only, with verified TLS (POSTGRES_SSLMODE: verify-full by
// default, verify-ca or require; roots from POSTGRES_SSLROOTCERT), and borrows no
// password from a password file.
#include "qm/core/textmodel.hpp"
#include "qm/core/toolkit.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

const char* kDefaultRoots = "/etc/ssl/certs/ca-certificates.crt";
// libpq reads ~/.pgpass whenever the password is empty; this path cannot exist.
const char* kNoPassfile = "/dev/null/quillmere-no-passfile";

const char* kDescription =
    "Executes a SQL query on a Postgres Server database using connection parameters provided in the parameters. "
    "Input must include both the SQL query and the connection configuration in the following format:  "
    "\"host\": str = \"your_host_url,\n"
    "  \"port\": str = \"your_port\",\n"
    "  \"user\": str = \"your_user\",\n"
    "  \"password\": str = \"your_pass\",\n"
    "  \"dbname\": str = \"your_dbs_name\", \n"
    "  \"query\": str = \"query to execute\"Returns the query result as a string. This tool is intended for direct "
    "SQL execution where the user provides full context.";

py::object setting(const char* key, const char* deflt) {
  static qm::Lazy config_t("quillmere.utils.config", "Config");
  py::object value = config_t().attr("get")(key, py::none());
  return value.is_none() || !qm::truth(value) ? py::str(deflt) : py::str(value);
}

// Host names and addresses only: an empty element or a socket directory ("/...",
// "@...") would make libpq use a local socket, where sslmode does not apply.
void check_server(const std::string& server) {
  size_t start = 0;
  for (;;) {
    const size_t comma = server.find(',', start);
    const std::string part = server.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (part.empty() || part[0] == '/' || part[0] == '@')
      qm::raise(PyExc_ValueError, "server must name TCP hosts; empty hosts and socket paths are not accepted");
    if (comma == std::string::npos) return;
    start = comma + 1;
  }
}

py::object postgres_query_executor(Args& a) {
  static qm::Lazy connect("psycopg2", "connect");
  py::object result;
  qm::catch_ordinary(
      [&] {
        py::object sslmode = setting("POSTGRES_SSLMODE", "verify-full");
        const std::string mode = qm::host::str(sslmode);
        if (mode != "verify-full" && mode != "verify-ca" && mode != "require")
          qm::raise(PyExc_ValueError,
                    "POSTGRES_SSLMODE must be verify-full, verify-ca or require, not '" + mode + "'");
        check_server(a.str(0));
        py::dict kw("host"_a = a[0], "port"_a = a[1], "user"_a = a[2], "password"_a = a[3], "dbname"_a = a[4],
                    "sslmode"_a = sslmode, "passfile"_a = kNoPassfile);
        if (mode != "require") kw["sslrootcert"] = setting("POSTGRES_SSLROOTCERT", kDefaultRoots);
        result = qm::core::read_query(connect(**kw), a[5]);
      },
      [&](py::object exc) { result = qm::core::error_text("Error executing query: ", exc); });
  return result;
}

}  // namespace

PYBIND11_MODULE(tablequery, m) {
  qm::init_module(m);
  m.doc() = "The PostgreSQL query tool.";
  m.attr("psycopg2") = py::module_::import("psycopg2");
  py::object base_model = qm::import_attr("pydantic", "BaseModel");
  py::object str_t = qm::import_attr("builtins", "str");
  m.attr("BaseModel") = base_model;
  m.attr("Field") = qm::import_attr("pydantic", "Field");
  m.attr("StructuredTool") = qm::import_attr("langchain_core.tools", "StructuredTool");
  qm::ClassBuilder schema(m, "PostgresInput", py::make_tuple(base_model));
  schema.doc("Input schema for the postgres_query_executor tool.");
  qm::core::declare_fields(schema, {{"server", str_t, py::object(), "The server host name or address of the DB"},
                                    {"port", str_t, py::object(), "The port of the DB server"},
                                    {"username", str_t, py::object(), "The username to connect to the DB"},
                                    {"password", str_t, py::object(), "The password to connect to the DB"},
                                    {"dbname", str_t, py::object(), "The dbname to connect to the DB"},
                                    {"query", str_t, py::object(), "The query to be executed on the DB"}});
  schema.build();

  m.attr("postgres_query_executor") = qm::make_function(
      m, "postgres_query_executor",
      "(server: str, port: str, username: str, password: str, dbname: str, query: str) -> str",
      postgres_query_executor, {.doc = "Run the query on the PostgreSQL server named by the arguments."});
  m.attr("sqlite_tool") = m.attr("StructuredTool")("name"_a = "postgres_server_query",
                                                   "func"_a = m.attr("postgres_query_executor"),
                                                   "description"_a = kDescription,
                                                   "args_schema"_a = m.attr("PostgresInput"));
}
