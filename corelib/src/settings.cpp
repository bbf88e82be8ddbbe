/*
 * Reads settings through quillmere's Config and checks that the OpenAI bounds read from them are
 * well-formed numbers, raising ValueError that names the key.
 */
#include "qm/core/settings.hpp"

#include <cmath>
#include <cstring>

namespace qm::core {

py::object setting(const char* key) {
  static Lazy config_t("quillmere.utils.config", "Config");
  return config_t().attr("get")(key);
}

std::string base_url_setting(const char* key, const char* deflt) {
  py::object v = setting(key);
  std::string text = v.is_none() || !truth(v) ? deflt : host::str(v);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

namespace {

[[noreturn]] void refuse(const char* key, const char* rule, py::handle value) {
  raise(PyExc_ValueError, std::string(key) + " must be " + rule + ", got " + host::repr(value));
}

// int(value) for an integer or a text that int() reads; none for anything else (a
// boolean, a float, a text that is no whole number).
std::optional<py::object> whole_number(py::handle value) {
  // bool is rejected even though it subclasses int, so True is not read as 1.
  if (PyBool_Check(value.ptr())) return std::nullopt;
  if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  if (!PyUnicode_Check(value.ptr())) return std::nullopt;
  try {
    // int() accepts text such as " 12 "; "1.5" or "abc" gives none.
    return host::to_int(value);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return std::nullopt;
  }
}

}  // namespace

// OPENAI_TIMEOUT becomes a float; every other key must be a whole number.
py::object openai_bound(const char* key, py::handle value) {
  // Only None and the empty text mean "not set"; 0 is a value.
  if (value.is_none() || (PyUnicode_Check(value.ptr()) && !truth(value))) return py::none();
  if (std::strcmp(key, "OPENAI_TIMEOUT") == 0) {
    std::optional<double> seconds;
    if (!PyBool_Check(value.ptr()) && (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) ||
                                       PyUnicode_Check(value.ptr()))) {
      try {
        seconds = host::to_float(value).cast<double>();
      } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
      }
    }
    // "30" gives 30.0; "0", "-1", "nan", "inf", True or a list are refused.
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) refuse(key, "a positive number of seconds", value);
    return py::float_(*seconds);
  }
  // OPENAI_MAX_TOKENS must be at least 1; any other key may be 0.
  const bool positive = std::strcmp(key, "OPENAI_MAX_TOKENS") == 0;
  std::optional<py::object> n = whole_number(value);
  static const py::handle zero = py::int_(0).release();
  // The comparison runs in Python, so very large integers are compared exactly. Py_LE refuses 0
  // for max tokens, and Py_LT refuses only negatives.
  if (!n || PyObject_RichCompareBool(n->ptr(), zero.ptr(), positive ? Py_LE : Py_LT) != 0)
    refuse(key, positive ? "a positive whole number" : "a whole number, 0 or more", value);
  return *n;
}

}  // namespace qm::core
