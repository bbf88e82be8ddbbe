// The PostgreSQL query tool: runs one SQL text on the server named in the call and
// answers with the fetched rows.
//
// A read tool by construction: the server first parses the text through the
// extended protocol (an unnamed prepared statement, which holds exactly one
// statement), so "...; COMMIT; ..." never reaches it. It then parses the text as
// the subquery of "SELECT * FROM (<text>) AS _q", which the grammar admits only for
// a query that returns rows (SELECT, VALUES, TABLE, WITH ... SELECT) and which
// refuses a WITH that changes data; that wrapped statement is what runs, inside a
// READ ONLY transaction that is rolled back, and the connection is closed. COPY,
// CALL, DO, SET, EXPLAIN and every other command are refused before anything runs.
// Functions with side effects that a query calls are governed by the login's
// rights alone.
//
// Every call is bounded by SQL_TIMEOUT: the connection (connect_timeout), the
// statement, lock waits and idle transactions (the server's own limits), and a
// watchdog here that shuts the socket of a server that stops answering.
// It connects over TCP only, with verified TLS (POSTGRES_SSLMODE: verify-full by
// default, verify-ca or require; roots from POSTGRES_SSLROOTCERT), and borrows no
// password from a password file.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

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

// The few libpq calls the statement check needs, taken from the libpq that psycopg2
// itself loaded (the binary wheel carries its own copy): dlsym on psycopg2's module
// searches that module's own dependencies, so the functions match the connection.
struct LibPq {
  using Result = void*;
  Result (*prepare)(void* conn, const char* name, const char* query, int n_params, const unsigned* types);
  int (*result_status)(const void* res);
  char* (*error_field)(const void* res, int code);
  char* (*error_message)(const void* conn);
  void (*clear)(Result res);
};

const LibPq& libpq() {
  static LibPq lib = [] {
    static qm::Lazy psycopg_module("psycopg2._psycopg");
    const std::string path = py::str(psycopg_module.get().attr("__file__"));
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) qm::raise(PyExc_ImportError, "psycopg2's libpq could not be found");
    LibPq l{};
    auto sym = [&](const char* name) {
      void* f = dlsym(handle, name);
      if (!f) qm::raise(PyExc_ImportError, std::string("libpq has no ") + name);
      return f;
    };
    l.prepare = reinterpret_cast<decltype(l.prepare)>(sym("PQprepare"));
    l.result_status = reinterpret_cast<decltype(l.result_status)>(sym("PQresultStatus"));
    l.error_field = reinterpret_cast<decltype(l.error_field)>(sym("PQresultErrorField"));
    l.error_message = reinterpret_cast<decltype(l.error_message)>(sym("PQerrorMessage"));
    l.clear = reinterpret_cast<decltype(l.clear)>(sym("PQclear"));
    return l;
  }();
  return lib;
}

// The server parses `query` as an unnamed prepared statement, which it accepts only
// when the text holds exactly one statement; nothing is executed. Returns "" when
// the server accepted it, else the server's message (SQLSTATE in `state`).
std::string server_parse(const py::object& conn, const std::string& query, std::string& state) {
  constexpr int kCommandOk = 1;                // PGRES_COMMAND_OK
  constexpr int kPrimary = 'M', kState = 'C';  // PG_DIAG_MESSAGE_PRIMARY, PG_DIAG_SQLSTATE
  const LibPq& pq = libpq();
  void* pg = reinterpret_cast<void*>(py::int_(conn.attr("pgconn_ptr")).cast<std::uintptr_t>());
  void* res;
  {
    py::gil_scoped_release nogil;
    res = pq.prepare(pg, "", query.c_str(), 0, nullptr);
  }
  if (!res) {
    state.clear();
    return pq.error_message(pg);
  }
  if (pq.result_status(res) == kCommandOk) {
    pq.clear(res);
    return "";
  }
  const char* primary = pq.error_field(res, kPrimary);
  const char* code = pq.error_field(res, kState);
  std::string message = primary ? primary : pq.error_message(pg);
  state = code ? code : "";
  pq.clear(res);
  return message.empty() ? "the server refused the statement" : message;
}

// The text checked as one statement and then as a row query; returns the statement
// that runs: the text as the subquery of a SELECT. The server's own error (syntax,
// unknown table, several statements) is raised as psycopg2 would; a statement that
// is no row query is refused with the server's reason.
std::string row_query(const py::object& conn, const std::string& query) {
  py::object programming_error = qm::import_attr("psycopg2", "ProgrammingError");
  if (query.find('\0') != std::string::npos)
    qm::raise(programming_error, "A string literal cannot contain NUL (0x00) characters.");
  std::string state;
  std::string message = server_parse(conn, query, state);
  if (!message.empty()) {
    // The server's words for a text of several statements.
    if (state == "42601" && message.find("multiple commands") != std::string::npos)
      message = "You can only execute one statement at a time.";
    qm::raise(programming_error, message);
  }
  // A trailing ";" (after the one statement) cannot stand inside the parentheses;
  // the line feed ends a trailing "--" comment.
  std::string body = query;
  while (!body.empty() && (std::isspace(static_cast<unsigned char>(body.back())) || body.back() == ';'))
    body.pop_back();
  const std::string wrapped = "SELECT * FROM (" + body + "\n) AS _q";
  message = server_parse(conn, wrapped, state);
  if (!message.empty())
    qm::raise(PyExc_PermissionError,
              "refused, the PostgreSQL tool runs only a query that returns rows (SELECT, VALUES, TABLE or "
              "WITH ... SELECT without data changes); the server does not take this statement as one: " +
                  message);
  return wrapped;
}

// Shuts the connection's socket (a duplicate of it, so the number stays ours) when
// the call outlives its limit: a server that stops answering then ends the wait.
class Watchdog {
 public:
  Watchdog(int fd, std::chrono::steady_clock::time_point deadline) : fd_(::dup(fd)) {
    if (fd_ < 0) return;
    thread_ = std::thread([this, deadline] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_until(lock, deadline, [this] { return done_; })) {
        fired_ = true;
        ::shutdown(fd_, SHUT_RDWR);
      }
    });
  }
  ~Watchdog() {
    if (fd_ < 0) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    {
      py::gil_scoped_release nogil;
      thread_.join();
    }
    ::close(fd_);
  }
  bool fired() {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  int fd_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, fired_ = false;
};

py::object postgres_query_executor(Args& a) {
  static qm::Lazy connect("psycopg2", "connect");
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  double limit = 0;
  bool watchdog_fired = false;
  py::object result;
  qm::catch_ordinary(
      [&] {
        limit = qm::core::sql_time_limit();
        py::object sslmode = setting("POSTGRES_SSLMODE", "verify-full");
        const std::string mode = qm::host::str(sslmode);
        if (mode != "verify-full" && mode != "verify-ca" && mode != "require")
          qm::raise(PyExc_ValueError,
                    "POSTGRES_SSLMODE must be verify-full, verify-ca or require, not '" + mode + "'");
        check_server(a.str(0));
        // Every transaction of the session starts read-only, the server's parse of the
        // check included; the query's own transaction is opened READ ONLY as well. The
        // server stops a statement, a lock wait and an idle transaction at the limit.
        const std::string ms = std::to_string(static_cast<long long>(std::ceil(limit * 1000)));
        const std::string options = "-c default_transaction_read_only=on -c statement_timeout=" + ms +
                                    " -c lock_timeout=" + ms + " -c idle_in_transaction_session_timeout=" + ms;
        // libpq counts whole seconds, at least 2.
        const long long connect_seconds = std::max<long long>(2, static_cast<long long>(std::ceil(limit)));
        py::dict kw("host"_a = a[0], "port"_a = a[1], "user"_a = a[2], "password"_a = a[3], "dbname"_a = a[4],
                    "sslmode"_a = sslmode, "passfile"_a = kNoPassfile, "options"_a = options,
                    "connect_timeout"_a = std::to_string(connect_seconds));
        if (mode != "require") kw["sslrootcert"] = setting("POSTGRES_SSLROOTCERT", kDefaultRoots);
        py::object conn = connect(**kw);
        // The server's own limits answer first; the watchdog is for a server that no
        // longer answers at all.
        const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(limit + 1.0));
        Watchdog dog(conn.attr("fileno")().cast<int>(), deadline);
        try {
          std::string statement;
          try {
            conn.attr("set_client_encoding")("UTF8");  // the text checked is the text sent
            conn.attr("set_session")("readonly"_a = true, "autocommit"_a = false);
            statement = row_query(conn, a.str(5));
          } catch (...) {
            qm::catch_ordinary([&] { conn.attr("close")(); }, [](py::object) {});
            throw;
          }
          result = qm::core::read_query(conn, py::str(statement));
        } catch (...) {
          watchdog_fired = dog.fired();
          throw;
        }
      },
      [&](py::object exc) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (limit > 0 && (watchdog_fired || elapsed >= limit) && !py::isinstance(exc, py::handle(PyExc_PermissionError)))
          result = py::str("Error executing query: " + qm::core::sql_time_limit_text(limit));
        else
          result = qm::core::error_text("Error executing query: ", exc);
      });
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
