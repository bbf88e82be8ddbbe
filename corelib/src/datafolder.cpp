/*
 * Keeps each data folder to one process. hold_folder takes a non-blocking fcntl write lock on a
 * named file in the folder and keeps its descriptor open for the rest of the process, so another
 * process asking for the same file gets a RuntimeError. open_duckdb opens a DuckDB database and
 * rewrites DuckDB's lock-conflict IOException as the same RuntimeError, chained to the original.
 * Both name the holding process when they can learn its PID.
 */
#include "qm/core/datafolder.hpp"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace qm::core {

namespace {

// "PID n" of DuckDB's lock message (the process holding the file), or "".
std::string holder_of(const std::string& message) {
  // Only the first 'PID ' is examined. 'held by PID 4321 now' gives 'PID 4321', and 'PID ' with no
  // digit after it gives ''.
  const auto at = message.find("PID ");
  if (at == std::string::npos) return "";
  size_t end = at + 4;
  while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
  if (end == at + 4) return "";
  return message.substr(at, end - at);
}

[[noreturn]] void raise_held(const std::string& folder, const std::string& holder,
                             const py::error_already_set* cause) {
  const std::string text = "The data folder " + folder + " is in use by another process" +
                           (holder.empty() ? "" : " (" + holder + ")") +
                           ": one process owns a data folder. Give each worker process its own data folder "
                           "(DATA_DIR and CACHE_DIR), or share a server-backed vector store.";
  if (cause) qm::raise_from(PyExc_RuntimeError, text, *cause);
  qm::raise(PyExc_RuntimeError, text);
}

}  // namespace

void hold_folder(const std::string& folder, const std::string& name) {
  // The lock files this process holds, never closed: closing any descriptor of a file ends
  // the process's fcntl locks on it.
  static std::mutex mu;
  // Keyed by folder + '/' + name. A path already present returns at once, so repeat calls within
  // the process never reopen the file.
  static auto* held = new std::map<std::string, int>();
  const std::string path = folder + "/" + name;
  std::lock_guard<std::mutex> lk(mu);
  if (held->count(path)) return;
  // O_CLOEXEC keeps the descriptor out of programs this process executes, and the file is created
  // with owner-only permissions.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) qm::raise_oserror(errno, path);
  // The zeroed l_start and l_len make the lock cover the whole file.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // F_SETLK does not wait: a lock held elsewhere makes it fail at once with EAGAIN or EACCES.
  if (::fcntl(fd, F_SETLK, &lock) != 0) {
    const int err = errno;
    struct flock who {};
    who.l_type = F_WRLCK;
    who.l_whence = SEEK_SET;
    // F_GETLK is asked before the descriptor is closed. The holder's PID is used only when a
    // conflicting lock is reported with a positive PID.
    const bool known = ::fcntl(fd, F_GETLK, &who) == 0 && who.l_type != F_UNLCK && who.l_pid > 0;
    ::close(fd);
    if (err != EAGAIN && err != EACCES) qm::raise_oserror(err, path);
    raise_held(folder, known ? "PID " + std::to_string(who.l_pid) : std::string(), nullptr);
  }
  (*held)[path] = fd;
}

py::object open_duckdb(py::handle path, py::dict kwargs) {
  static qm::Lazy io_error("duckdb", "IOException"), dirname("os.path", "dirname"), abspath("os.path", "abspath"),
      fspath("os", "fspath");
  try {
    // Looked up at each call, as Python code naming duckdb.connect would.
    return qm::import_attr("duckdb", "connect")(path, **kwargs);
  } catch (py::error_already_set& e) {
    // Only a DuckDB IOException whose text mentions a lock conflict is rewritten; every other
    // error propagates unchanged.
    if (!qm::is_ordinary(e) || !e.matches(io_error.get())) throw;
    const std::string message = qm::host::str(e.value());
    if (message.find("Could not set lock") == std::string::npos && message.find("Conflicting lock") == std::string::npos)
      throw;
    // The folder named in the error is the directory that holds the absolute form of path.
    std::string folder = py::str(dirname(abspath(fspath(path))));
    raise_held(folder, holder_of(message), &e);
  }
}

}  // namespace qm::core
