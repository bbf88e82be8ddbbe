/*
 * Reads settings from the environment and parses them strictly as decimal integers or decimal
 * numbers, raising ValueError that names the setting on anything else. It also builds cache
 * subdirectory paths under a root taken from the argument or from the Config CACHE_DIR value.
 */
#include "stashtier.hpp"

namespace stashtier_internal {

// ---------------------------------------------------------------------------
// Settings

py::str env_text(const char* name, const char* deflt) {
  static qm::Lazy environ("os", "environ");
  // A variable that is not set yields deflt through os.environ.get.
  return py::str(environ.get().attr(K("get"))(name, deflt));
}

long long parse_int_setting(const char* name, py::handle text) {
  auto v = qm::core::parse_int_text(text);
  if (!v)
    qm::raise(PyExc_ValueError, std::string(name) + " must be a decimal integer, got " + qm::host::repr(text));
  return *v;
}

// A decimal number with optional sign, fraction and exponent, blanks around it allowed.
double parse_float_setting(const char* name, py::handle text) {
  // Surrounding blanks are stripped first, so the scan below must consume the whole remaining
  // text.
  std::string s = py::str(py::reinterpret_borrow<py::str>(text).attr(K("strip"))());
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t whole = digits(), frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac = digits();
  }
  // At least one digit must appear on either side of the point: "." fails, while "5." and ".5"
  // pass.
  bool ok = whole + frac > 0;
  if (ok && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent marker needs digits after its optional sign, so "1e" and "1e+" are rejected.
    ok = digits() > 0;
  }
  if (!ok || i != s.size())
    qm::raise(PyExc_ValueError, std::string(name) + " must be a decimal number, got " + qm::host::repr(text));
  // Only text that passed the scan reaches the float conversion, so forms like "inf" or "nan" are
  // refused.
  return py::float_(qm::host::to_float(py::str(s))).cast<double>();
}

// The cache root: the argument when it is non-empty text, else CACHE_DIR.
static py::object cache_root(py::handle cache_dir) {
  // None and empty text both fall back to the configured root.
  if (!cache_dir.is_none() && qm::truth(cache_dir)) return py::reinterpret_borrow<py::object>(cache_dir);
  static qm::Lazy config_t("quillmere.utils.config", "Config");
  return config_t().attr(K("get"))("CACHE_DIR", "./data/cache");
}

py::object make_cache_dir(py::handle cache_dir, const char* sub) {
  static qm::Lazy join("os.path", "join");
  return join(cache_root(cache_dir), sub);
}

}  // namespace stashtier_internal
