// Pieces shared by the agent tool modules: tool objects with their exact
// descriptions, error texts with tracebacks, code fences and row texts.
#pragma once

#include <functional>
#include <string>

#include "qm/interop.hpp"

namespace qm::core {

// The source inside the first Markdown code fence of `text`, or `text` itself when
// there is none. An opening line that holds nothing but one language word
// (```python, ```py, ```Python3) loses that word; code written on the opening line
// itself stays part of the source.
py::object extract_fenced_source(py::handle text);

// prefix + str(exc) + "\n" + the host's formatted traceback of exc.
py::str error_with_traceback(const char* prefix, py::handle exc);

// prefix + str(exc).
py::str error_text(const char* prefix, py::handle exc);

// StructuredTool.from_function(...) with the description set afterwards exactly as
// given (the platform strips and dedents what it is handed).
py::object structured_from_function(py::handle func, const char* name, const std::string& description,
                                    py::handle args_schema);

// Runs fn, then calls closable.close(), also when fn raises (as a with block does).
void close_after(py::handle closable, const std::function<void()>& fn);

// The printed form of the fetched rows, each row shown as the tuple of its values.
py::str row_text(py::handle rows);

// Runs one query (no parameters) on a fresh DB-API connection and returns the row
// text of all its rows. The connection is rolled back and closed on every path,
// so nothing the query changed is kept; errors of the query propagate. `watch`,
// when given, is called with the cursor before the query runs and returns a
// started threading.Timer (one that cancels a statement run too long); once the
// rows are fetched or the query failed, the timer is cancelled and joined before
// the connection is closed.
py::str read_query(py::handle conn, py::handle query,
                   const std::function<py::object(py::handle cursor)>& watch = nullptr);

// The time limit of one call of an SQL tool, in seconds: the SQL_TIMEOUT setting
// (default 30), read at each call. A value that is not a positive number raises
// ValueError naming the setting.
double sql_time_limit();

// The one error text of an SQL call that ran past its time limit.
std::string sql_time_limit_text(double seconds);

}  // namespace qm::core
