// The SQLite query tool: runs one statement on the database file named in the
// JSON input and answers with the fetched rows.
//
// A read tool by construction: the file is opened read-only (a mode=ro URI, so a
// missing file is not created), with query_only and trusted_schema off, and an
// authorizer that lets a statement only read: no writes, no schema changes, no
// ATTACH (VACUUM INTO attaches its target), no transaction statements, only pragmas
// that read, and no function that reaches outside the database. The driver runs one
// statement per call. A refused statement gets one error naming what was refused.
// A statement (and the wait for a locked file) is stopped at SQL_TIMEOUT. A read of a
// WAL database leaves no -wal or -shm file that was not there before.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <set>

#include "qm/core/toolkit.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

py::handle g_module;
using Clock = std::chrono::steady_clock;
constexpr int kProgressSteps = 10000;  // virtual machine steps between two looks at the clock

// The authorizer's action codes (sqlite3.h).
enum Action {
  kCreateIndex = 1, kCreateTable, kCreateTempIndex, kCreateTempTable, kCreateTempTrigger, kCreateTempView,
  kCreateTrigger, kCreateView, kDelete, kDropIndex, kDropTable, kDropTempIndex, kDropTempTable,
  kDropTempTrigger, kDropTempView, kDropTrigger, kDropView, kInsert, kPragma, kRead, kSelect, kTransaction,
  kUpdate, kAttach, kDetach, kAlterTable, kReindex, kAnalyze, kCreateVtable, kDropVtable, kFunction,
  kSavepoint, kRecursive
};
constexpr int kOk = 0, kDeny = 1;

// Pragmas that take a table or index name (or a number) and only read.
const std::set<std::string> kNamePragmas = {"table_info",       "table_xinfo",       "index_info",
                                            "index_xinfo",      "index_list",        "foreign_key_list",
                                            "foreign_key_check", "integrity_check",  "quick_check",
                                            "table_list"};
// Pragmas that read a setting when given no value.
const std::set<std::string> kReadPragmas = {
    "application_id", "auto_vacuum",   "collation_list", "compile_options", "data_version", "database_list",
    "encoding",       "foreign_keys",  "freelist_count", "function_list",   "journal_mode", "module_list",
    "page_count",     "page_size",     "pragma_list",    "query_only",      "schema_version", "trusted_schema",
    "user_version"};
// Functions that reach outside the database.
const std::set<std::string> kRefusedFunctions = {"load_extension", "fts3_tokenizer", "readfile", "writefile",
                                                 "edit"};

std::string lower(py::handle v) { return v.is_none() ? "" : py::str(py::str(v).attr("lower")()).cast<std::string>(); }
std::string text(py::handle v) { return v.is_none() ? "" : qm::host::str(v); }

bool schema_table(py::handle name) {
  const std::string t = text(name);
  return t == "sqlite_master" || t == "sqlite_temp_master";
}

// What a refused action does, for the error; "" when the action only reads.
std::string refusal(int action, py::handle arg1, py::handle arg2) {
  switch (action) {
    case kSelect:
    case kRead:
    case kRecursive:
      return "";
    case kFunction:
      return kRefusedFunctions.count(lower(arg2)) ? "the function " + text(arg2) + "()" : "";
    case kPragma: {
      const std::string name = lower(arg1);
      if (kNamePragmas.count(name) || (arg2.is_none() && kReadPragmas.count(name))) return "";
      return arg2.is_none() ? "PRAGMA " + text(arg1) : "PRAGMA " + text(arg1) + " = " + text(arg2);
    }
    case kUpdate:
      // Declaring the columns of a table-valued function (SELECT ... FROM
      // pragma_table_info(...)) checks an UPDATE of the schema table that never runs;
      // that table cannot be changed without writable_schema, which is refused.
      if (schema_table(arg1)) return "";
      return "UPDATE of " + text(arg1);
    case kInsert:
      return schema_table(arg1) ? "a change of the schema" : "INSERT into " + text(arg1);
    case kDelete:
      return schema_table(arg1) ? "a change of the schema" : "DELETE from " + text(arg1);
    case kAttach:
      return "ATTACH of a database file (ATTACH, VACUUM)";
    case kDetach:
      return "DETACH";
    case kTransaction:
      return "the transaction statement " + text(arg1);
    case kSavepoint:
      return "SAVEPOINT";
    case kAnalyze:
      return "ANALYZE";
    case kReindex:
      return "REINDEX";
    default:
      return "a change of the schema";
  }
}

// The absolute path of `path` (relative to the working directory).
std::string absolute_path(const std::string& path) {
  static qm::Lazy getcwd("os", "getcwd"), join("os.path", "join");
  return py::str(join(getcwd(), path)).cast<std::string>();
}

// A file: URI that opens `path` in `mode` (ro, rw); the path is percent-encoded, so
// nothing in it can add URI parameters. ":memory:" is an empty database in memory.
std::string file_uri(const std::string& path, const char* mode) {
  static qm::Lazy quote("urllib.parse", "quote");
  if (path == ":memory:") return std::string("file::memory:?mode=") + mode;
  return "file://" + py::str(quote(absolute_path(path), "safe"_a = "/")).cast<std::string>() + "?mode=" + mode;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The files a connection to a WAL database keeps beside it. A read-only connection
// creates them when they are missing but cannot remove them on close, which only the
// last connection that may write does (after a checkpoint, under SQLite's own locks).
struct WalFiles {
  std::string wal, shm;
  bool had_any;
  explicit WalFiles(const std::string& db) : wal(db + "-wal"), shm(db + "-shm"), had_any(exists(wal) || exists(shm)) {}
  bool left_behind() const { return !had_any && (exists(wal) || exists(shm)); }
};

// Removes the -wal and -shm files that the read created: a connection that may
// write, runs nothing but a read of the header and closes. When it is the last
// connection, SQLite checkpoints the empty log and deletes both files; when another
// connection (a writer) has the database open, the files are that connection's and
// stay. A file the process may not write keeps them.
void remove_wal_files(const std::string& path) {
  static qm::Lazy connect("sqlite3", "connect");
  qm::catch_ordinary(
      [&] {
        py::object conn = connect(file_uri(path, "rw"), "uri"_a = true, "timeout"_a = 0,
                                  "isolation_level"_a = py::none());
        qm::core::close_after(conn, [&] {
          conn.attr("execute")("PRAGMA query_only = ON");
          conn.attr("execute")("PRAGMA trusted_schema = OFF");
          conn.attr("execute")("PRAGMA schema_version").attr("fetchall")();
        });
      },
      [](py::object) {});
}

py::object run_read_only(const py::object& file_path, const py::object& query, double limit) {
  static qm::Lazy connect("sqlite3", "connect");
  if (!PyUnicode_Check(file_path.ptr())) qm::raise(PyExc_TypeError, "'file_path' must be a text");
  const std::string path = qm::host::str(file_path);
  const bool on_disk = path != ":memory:";
  const WalFiles files(on_disk ? absolute_path(path) : std::string());
  // The wait for a locked file counts against the limit too.
  py::object conn = connect(file_uri(path, "ro"), "uri"_a = true, "isolation_level"_a = py::none(),
                            "timeout"_a = limit);
  auto refused = std::make_shared<std::string>();
  try {
    conn.attr("execute")("PRAGMA query_only = ON");
    conn.attr("execute")("PRAGMA trusted_schema = OFF");
    py::object authorizer = qm::make_function(
        g_module, "_read_only_authorizer", "(action, arg1, arg2, db_name, source)",
        [refused](Args& a) -> py::object {
          const int action = static_cast<int>(a.i64(0));
          const std::string what = refusal(action, a[1], a[2]);
          if (what.empty()) return py::int_(kOk);
          // A statement's own action (ANALYZE, ALTER TABLE) names it better than the
          // schema-table write that comes before it.
          const bool plain_write = action == kInsert || action == kDelete;
          if (refused->empty() || (*refused == "a change of the schema" && !plain_write)) *refused = what;
          return py::int_(kDeny);
        });
    conn.attr("set_authorizer")(authorizer);
    // The statement is interrupted once it runs past the limit.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(limit));
    py::object past_limit = qm::make_function(g_module, "_past_time_limit", "()", [deadline](Args&) -> py::object {
      return py::bool_(Clock::now() >= deadline);
    });
    conn.attr("set_progress_handler")(past_limit, kProgressSteps);
  } catch (...) {
    qm::catch_ordinary([&] { conn.attr("close")(); }, [](py::object) {});
    if (on_disk && files.left_behind()) remove_wal_files(path);
    throw;
  }
  try {
    py::str rows = qm::core::read_query(conn, query);
    if (on_disk && files.left_behind()) remove_wal_files(path);
    return rows;
  } catch (py::error_already_set& e) {
    if (on_disk && files.left_behind()) remove_wal_files(path);
    if (refused->empty() || !qm::is_ordinary(e)) throw;
    qm::raise(PyExc_PermissionError, "refused, the SQLite tool only reads: " + *refused);
  }
}

py::object query_sqlite_generic(Args& a) {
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
  const auto start = Clock::now();
  double limit = 0;
  qm::catch_ordinary(
      [&] {
        limit = qm::core::sql_time_limit();
        result = run_read_only(file_path, query, limit);
      },
      [&](py::object exc) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (limit > 0 && elapsed >= limit && !py::isinstance(exc, py::handle(PyExc_PermissionError)))
          result = py::str("Error executing query: " + qm::core::sql_time_limit_text(limit));
        else
          result = qm::core::error_text("Error executing query: ", exc);
      });
  return result;
}

}  // namespace

PYBIND11_MODULE(filedbquery, m) {
  qm::init_module(m);
  g_module = m.inc_ref();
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
