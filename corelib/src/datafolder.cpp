#include "qm/core/datafolder.hpp"

#include <string>

namespace qm::core {

namespace {

// "PID n" of DuckDB's lock message (the process holding the file), or "".
std::string holder_of(const std::string& message) {
  const auto at = message.find("PID ");
  if (at == std::string::npos) return "";
  size_t end = at + 4;
  while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
  if (end == at + 4) return "";
  return message.substr(at, end - at);
}

}  // namespace

py::object open_duckdb(py::handle path, py::dict kwargs) {
  static qm::Lazy io_error("duckdb", "IOException"), dirname("os.path", "dirname"), abspath("os.path", "abspath"),
      fspath("os", "fspath");
  try {
    // Looked up at each call, as Python code naming duckdb.connect would.
    return qm::import_attr("duckdb", "connect")(path, **kwargs);
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e) || !e.matches(io_error.get())) throw;
    const std::string message = qm::host::str(e.value());
    if (message.find("Could not set lock") == std::string::npos && message.find("Conflicting lock") == std::string::npos)
      throw;
    std::string folder = py::str(dirname(abspath(fspath(path))));
    const std::string holder = holder_of(message);
    qm::raise_from(PyExc_RuntimeError,
                   "The data folder " + folder + " is in use by another process" +
                       (holder.empty() ? "" : " (" + holder + ")") +
                       ": one process owns a data folder. Give each worker process its own data folder "
                       "(DATA_DIR and CACHE_DIR), or share a server-backed vector store.",
                   e);
  }
}

}  // namespace qm::core
