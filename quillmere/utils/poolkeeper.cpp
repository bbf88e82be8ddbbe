// The process-wide registry of DuckDB connections: one connection per database
// path text, shared by every caller that asks for that text, and one reentrant
// lock per path that serialises the statements run on it (a DuckDB connection
// refuses a second call while one is running).
//
// Lock order: the registry lock (_lock) may be held while a path lock is taken
// (close_all), never the other way round; `locked` therefore takes the path lock
// only after its registry lookup has returned, and checks that the connection it
// holds is still the registered one.
#include <initializer_list>
#include <optional>

#include "qm/core/datafolder.hpp"
#include "qm/core/hostlock.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using qm::Args;
using namespace pybind11::literals;

namespace {

qm::Logger g_log("quillmere.utils.poolkeeper");
qm::Lazy k_Lock("threading", "Lock");
qm::Lazy k_RLock("threading", "RLock");

// Logs a message composed in full (path texts are logged as they are, whatever they hold).
void log_line(int level, std::initializer_list<py::object> parts) {
  py::str msg("");
  for (const py::object& p : parts) msg = py::str(msg + py::str(p));
  g_log.obj().attr("log")(level, msg);
}

// Closes the least recently used connections beyond the registry's bound (_MAX_OPEN), passing
// over any whose path lock is held (a statement in progress). The registry lock is held.
void close_beyond_bound(py::handle cls, py::dict conns, py::handle keep) {
  const long long cap = qm::host::to_i64_saturating(cls.attr("_MAX_OPEN"));
  if (cap < 1 || static_cast<long long>(conns.size()) <= cap) return;
  py::dict locks = cls.attr("_path_locks");
  long long excess = static_cast<long long>(conns.size()) - cap;
  py::list entries = conns.attr("items")();
  for (auto item : entries) {
    if (excess <= 0) break;
    py::object path = item.cast<py::tuple>()[0], conn = item.cast<py::tuple>()[1];
    if (path.equal(keep) || !locks.contains(path)) continue;
    py::object lock = locks[path];
    if (qm::truth(lock.attr("_is_owned")())) continue;  // this thread is inside one of its statements
    if (!qm::truth(lock.attr("acquire")("blocking"_a = false))) continue;
    qm::catch_ordinary([&] { conn.attr("close")(); },
                       [&](py::object exc) {
                         log_line(qm::level::WARNING,
                                  {py::str("Error closing connection to "), path, py::str(": "), exc});
                       });
    conns.attr("__delitem__")(path);
    lock.attr("release")();
    log_line(qm::level::DEBUG, {py::str("Closed the least recently used DuckDB connection to "), path});
    --excess;
  }
}

py::object get_connection(Args& a) {
  py::object cls = a[0], path = a[1];
  const bool read_only = a.truth(2);  // checked (and converted) before the lock
  qm::core::HeldLock registry(cls.attr("_lock"));
  py::dict conns = cls.attr("_connections");
  if (!conns.contains(path)) {
    log_line(qm::level::INFO, {py::str("Opening new DuckDB connection to "), path});
    try {
      // No threads of their own: these are small per-user and per-thread files, and DuckDB
      // otherwise keeps pools of worker and I/O threads for each open database (40 here);
      // statements run on the calling thread.
      py::dict config("threads"_a = 1, "async_threads"_a = 0);
      py::object conn = qm::core::open_duckdb(path, py::dict("read_only"_a = read_only, "config"_a = config));
      py::dict locks = cls.attr("_path_locks");
      if (!locks.contains(path)) locks[path] = k_RLock();
      conns[path] = conn;
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      log_line(qm::level::ERROR, {py::str("Failed to connect to DuckDB at "), path, py::str(": "), e.value()});
      throw;
    }
    close_beyond_bound(cls, conns, path);
  } else {
    // Most recently used last.
    py::object conn = conns.attr("pop")(path);
    conns[path] = conn;
  }
  return conns[path];
}

py::object close_all(Args& a) {
  py::object cls = a[0];
  qm::core::HeldLock registry(cls.attr("_lock"));
  py::dict conns = cls.attr("_connections");
  py::dict locks = cls.attr("_path_locks");
  py::list entries = conns.attr("items")();
  for (auto item : entries) {
    py::object path = item.cast<py::tuple>()[0], conn = item.cast<py::tuple>()[1];
    std::optional<qm::core::HeldLock> in_use;
    if (locks.contains(path)) in_use.emplace(locks[path]);  // waits for a statement in progress
    qm::catch_ordinary(
        [&] {
          conn.attr("close")();
          log_line(qm::level::INFO, {py::str("Closed DuckDB connection to "), path});
        },
        [&](py::object exc) {
          log_line(qm::level::WARNING, {py::str("Error closing connection to "), path, py::str(": "), exc});
        });
    // Dropped while its lock is held: a `locked` caller that waits for the lock
    // then sees that its connection is no longer the registered one.
    if (conns.contains(path)) conns.attr("__delitem__")(path);
  }
  conns.attr("clear")();
  return py::none();
}

py::object locked_enter(Args& a) {
  py::object self = a[0];
  py::object factory = self.attr("_factory"), path = self.attr("_path");
  while (true) {
    py::object conn = factory.attr("get_connection")(path);
    py::object lock = py::dict(factory.attr("_path_locks"))[path];
    lock.attr("acquire")();
    py::object current = py::dict(factory.attr("_connections")).attr("get")(path);
    if (current.is(conn)) {
      self.attr("_held") = lock;
      return conn;
    }
    lock.attr("release")();  // closed by close_all meanwhile: look it up again
  }
}

py::object locked_exit(Args& a) {
  py::object self = a[0];
  py::object lock = self.attr("_held");
  self.attr("_held") = py::none();
  if (!lock.is_none()) lock.attr("release")();
  return py::bool_(false);
}

}  // namespace

PYBIND11_MODULE(poolkeeper, m) {
  qm::init_module(m);
  m.doc() = "The process-wide registry of shared DuckDB connections.";
  m.attr("logger") = qm::import("logging").attr("getLogger")("quillmere.utils.poolkeeper");

  py::object locked_cls =
      qm::ClassBuilder(m, "_LockedConnection")
          .doc("Context manager of DuckDBConnectionFactory.locked: yields the path's connection\n"
               "with the path's lock held.")
          .def("__init__", "(self, factory, db_path: str)",
               [](Args& a) -> py::object {
                 a[0].attr("_factory") = a[1];
                 a[0].attr("_path") = a[2];
                 a[0].attr("_held") = py::none();
                 return py::none();
               })
          .def("__enter__", "(self)", locked_enter)
          .def("__exit__", "(self, exc_type, exc, tb)", locked_exit)
          .build();

  qm::ClassBuilder(m, "DuckDBConnectionFactory")
      .doc("Process-wide registry of DuckDB connections, one per database path text.\n\n"
           "Used through its class: get_connection hands every caller of one path text the same\n"
           "connection; locked(path) yields it with the path's lock held, which every statement on a\n"
           "shared connection (and the reading of its result) must be run under; close_all closes\n"
           "them all. Each database runs its statements on the calling thread, and at most _MAX_OPEN\n"
           "connections stay open: opening another closes the least recently used one that no\n"
           "statement holds (it is opened again at its next use).")
      .attr("_connections", py::dict())
      .attr("_lock", k_Lock())
      .attr("_path_locks", py::dict())
      .attr("_MAX_OPEN", py::int_(32))
      .def_classmethod("get_connection", "(cls, db_path: str, read_only: bool = False)", get_connection,
                       {.doc = "The registry's connection for db_path, opened on the first request for this text."})
      .def_classmethod("locked", "(cls, db_path: str)",
                       [locked_cls](Args& a) -> py::object { return locked_cls(a[0], a[1]); },
                       {.doc = "Context manager yielding the connection of db_path with its lock\n"
                               "(threading.RLock) held. Run each statement and read its result inside;\n"
                               "never ask the registry for another path inside it."})
      .def_classmethod("close_all", "(cls) -> None", close_all,
                       {.doc = "Close every registered connection (in order of registration) and empty the "
                               "registry."})
      .build();
}
