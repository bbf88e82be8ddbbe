/*
 * Helpers for Python source: one reads a whole file as UTF-8 text, the other recognises a
 * module-level dunder assignment in a parsed statement.
 */
#include "qm/core/pysource.hpp"

namespace qm::core {

py::object read_utf8_file(py::handle path) {
  static Lazy open_fn("builtins", "open");
  py::object file = open_fn(path, "r", py::arg("encoding") = "utf-8");
  py::object text;
  try {
    text = file.attr("read")();
  } catch (...) {
    // The file is closed before a read error propagates, so it is not left open until collection.
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  return text;
}

// Only a single-target plain assignment such as `__version__ = "1"` yields its name. Tuple
// targets, attributes, or names without both double underscores give a null object, not None.
py::object metadata_name(py::handle stmt) {
  static Lazy assign_t("ast", "Assign"), name_t("ast", "Name");
  if (!py::isinstance(stmt, assign_t.get())) return py::object();
  py::object targets = stmt.attr("targets");
  if (py::len(targets) != 1) return py::object();
  py::object target = targets[py::int_(0)];
  if (!py::isinstance(target, name_t.get())) return py::object();
  py::object id = target.attr("id");
  if (!truth(id.attr("startswith")("__")) || !truth(id.attr("endswith")("__"))) return py::object();
  return id;
}

}  // namespace qm::core
