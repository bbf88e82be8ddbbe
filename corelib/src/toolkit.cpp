/*
 * Small shared helpers for pulling code out of a Markdown fence, formatting errors, making
 * LangChain tools, closing resources after work, and running a query that is always rolled back
 * and closed. A further helper reads the SQL time limit and words the time-limit message.
 */
#include "qm/core/toolkit.hpp"

#include <cmath>
#include <cstdio>

#include "qm/core/settings.hpp"

namespace qm::core {

namespace {
// Matches an opening fence followed either by a language tag alone on its line or by the word
// python, then the shortest body up to the next fence. Group 1 is the body, so "```py\nx=1\n```"
// gives "x=1\n".
constexpr const char* kFence = R"(```(?:[ \t]*[A-Za-z][\w+#.-]*[ \t]*(?=\r?\n)|python)?\s*([\s\S]*?)```)";
}

py::object extract_fenced_source(py::handle text) {
  static Lazy compile_re("re", "compile");
  // Compiled on first use and kept for the life of the process.
  static PyObject* pattern = compile_re(kFence).release().ptr();
  py::object match = py::handle(pattern).attr("search")(text);
  // Only the first fenced block is taken; text without a fence comes back whole.
  return match.is_none() ? py::reinterpret_borrow<py::object>(text) : match.attr("group")(1);
}

py::str error_with_traceback(const char* prefix, py::handle exc) {
  static Lazy format_exception("traceback", "format_exception");
  py::object report = py::str("").attr("join")(format_exception(exc));
  return py::str(py::str(prefix) + py::str(exc) + py::str("\n") + report);
}

py::str error_text(const char* prefix, py::handle exc) { return py::str(py::str(prefix) + py::str(exc)); }

py::object structured_from_function(py::handle func, const char* name, const std::string& description,
                                    py::handle args_schema) {
  static Lazy structured_t("langchain_core.tools", "StructuredTool");
  py::object tool = structured_t.get().attr("from_function")("func"_a = func, "name"_a = name,
                                                              "description"_a = description,
                                                              "args_schema"_a = args_schema);
  tool.attr("description") = description;
  return tool;
}

void close_after(py::handle closable, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    closable.attr("close")();
    throw;
  }
  closable.attr("close")();
}

py::str row_text(py::handle rows) {
  static Lazy tuple_t("builtins", "tuple");
  py::list out;
  // Non-tuple rows, such as database row objects, are turned into tuples, so [(1, 'a')] prints as
  // "[(1, 'a')]" whatever the driver returns.
  for (py::handle row : rows) out.append(PyTuple_Check(row.ptr()) ? py::reinterpret_borrow<py::object>(row) : tuple_t(row));
  return py::str(out);
}

py::str read_query(py::handle conn, py::handle query, const std::function<py::object(py::handle cursor)>& watch) {
  py::object watcher;
  // The watcher is cancelled and joined, then the connection is rolled back, then closed. Each
  // step's ordinary errors are swallowed, so later steps still run and the query's own error is
  // the one that propagates.
  auto finish = [&] {
    if (watcher)
      catch_ordinary(
          [&] {
            watcher.attr("cancel")();
            watcher.attr("join")();
          },
          [](py::object) {});
    catch_ordinary([&] { conn.attr("rollback")(); }, [](py::object) {});
    catch_ordinary([&] { conn.attr("close")(); }, [](py::object) {});
  };
  py::str text;
  try {
    py::object cursor = conn.attr("cursor")();
    // watch receives the cursor before execution and returns an object with cancel and join, or a
    // null object for none.
    if (watch) watcher = watch(cursor);
    cursor.attr("execute")(query);
    text = row_text(cursor.attr("fetchall")());
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return text;
}

double sql_time_limit() {
  constexpr double kDefault = 30;
  py::object value = setting("SQL_TIMEOUT");
  if (value.is_none()) return kDefault;
  double seconds = -1;
  // A value float() cannot read leaves -1 and is refused. NaN fails the > 0 test, and infinity
  // fails isfinite.
  catch_ordinary([&] { seconds = py::float_(value).cast<double>(); }, [](py::object) {});
  if (!(seconds > 0) || !std::isfinite(seconds))
    raise(PyExc_ValueError, "SQL_TIMEOUT must be a positive number of seconds, not '" + host::str(value) + "'");
  return seconds;
}

std::string sql_time_limit_text(double seconds) {
  char shown[32];
  // %g drops trailing zeros: 30 shows as "30", 2.5 as "2.5".
  std::snprintf(shown, sizeof shown, "%g", seconds);
  return std::string("the query did not finish within the time limit of ") + shown +
         " seconds (SQL_TIMEOUT); it was stopped";
}

}  // namespace qm::core
