/*
 * Creates a typing.TypedDict with the given fields and totality, sets its `__module__` and
 * `__doc__` as if it were defined in module m, and binds it there under name.
 */
#include "qm/core/records.hpp"

namespace qm::core {

py::object declare_record(py::module_& m, const char* name, py::dict fields, const char* doc, bool total) {
  static Lazy typed_dict("typing", "TypedDict");
  py::object t = typed_dict(name, fields, py::arg("total") = total);
  t.attr("__module__") = m.attr("__name__");
  t.attr("__doc__") = doc;
  m.attr(name) = t;
  return t;
}

}  // namespace qm::core
