/*
 * Turns a creation time given as a datetime or ISO text into a timezone-aware datetime; anything
 * else, or unreadable text, gives None.
 */
#include "qm/core/times.hpp"

namespace qm::core {

py::object created_time(py::handle value) {
  static Lazy datetime_t("datetime", "datetime"), timezone_t("datetime", "timezone");
  py::object when;
  if (py::isinstance(value, datetime_t.get())) {
    when = py::reinterpret_borrow<py::object>(value);
  } else if (PyUnicode_Check(value.ptr())) {
    try {
      when = datetime_t.get().attr("fromisoformat")(py::str(value).attr("strip")());
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      return py::none();
    }
  } else {
    return py::none();
  }
  // A naive value is labelled UTC without shifting its clock reading.
  if (when.attr("tzinfo").is_none()) when = when.attr("replace")("tzinfo"_a = timezone_t.get().attr("utc"));
  return when;
}

}  // namespace qm::core
