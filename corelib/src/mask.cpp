#include "qm/core/mask.hpp"

#include "qm/native/scrub.hpp"
#include "qm/native/secrets.hpp"

namespace qm::core {

namespace {

const char* kMask = "***";

bool is_number(py::handle v) {
  return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());  // bool is an int subclass
}

py::object mask_value(py::handle value, const MaskOptions& opts, bool under_secret);

py::object mask_mapping(py::handle value, const MaskOptions& opts, bool under_secret) {
  py::dict out;
  py::object items = py::reinterpret_borrow<py::object>(value).attr("items")();
  for (auto item : items) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    py::object k = kv[0], v = kv[1];
    const bool secret = under_secret || native::is_secret_key(host::str(k));
    if (secret && !opts.keep_numbers)
      out[k] = py::str(kMask);
    else
      out[k] = mask_value(v, opts, secret);
  }
  return out;
}

py::object mask_value(py::handle value, const MaskOptions& opts, bool under_secret) {
  RecursionGuard guard(" while masking secrets");
  PyObject* v = value.ptr();
  if (PyUnicode_Check(v)) {
    if (under_secret) return py::str(kMask);
    return py::str(native::mask_url(host::str(value)));
  }
  if (under_secret && is_number(value)) return py::reinterpret_borrow<py::object>(value);
  const bool mapping = PyDict_Check(v);
  const bool list = PyList_Check(v), tuple = PyTuple_Check(v);
  if (!mapping && !list && !tuple) return py::reinterpret_borrow<py::object>(value);
  try {
    if (mapping) return mask_mapping(value, opts, under_secret);
    py::list out;
    for (auto item : value) out.append(mask_value(item, opts, under_secret));
    if (tuple) return py::tuple(out);
    return std::move(out);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e) || e.matches(PyExc_RecursionError)) throw;
    return py::str(kMask);
  }
}

}  // namespace

py::object mask_secrets(py::handle value, MaskOptions opts) { return mask_value(value, opts, false); }

std::string scrub_text(std::string_view text, const std::vector<std::string>& secrets) {
  return native::scrub_text(text, secrets);
}

std::string secret_text(py::handle value) {
  if (!value || value.is_none()) return "";
  if (py::hasattr(value, "get_secret_value")) return host::str(value.attr("get_secret_value")());
  return host::str(value);
}

void log_exception_scrubbed(py::handle logger, int level, const char* fmt, py::tuple args, py::handle exc,
                            const std::vector<std::string>& secrets) {
  if (!py::bool_(logger.attr("isEnabledFor")(level))) return;
  static Lazy format_exception("traceback", "format_exception");
  py::object e = py::reinterpret_borrow<py::object>(exc);
  py::object exc_type = py::type::of(e);
  py::object tb = py::reinterpret_steal<py::object>(PyException_GetTraceback(e.ptr()));
  if (!tb) tb = py::none();
  py::tuple exc_info = py::make_tuple(exc_type, e, tb);
  std::string text = py::str("").attr("join")(format_exception(e)).cast<std::string>();
  if (!text.empty() && text.back() == '\n') text.pop_back();  // as logging.Formatter does
  py::object record = logger.attr("makeRecord")(logger.attr("name"), level, "(unknown file)", 0, fmt, args,
                                                exc_info);
  record.attr("exc_text") = scrub_text(text, secrets);
  logger.attr("handle")(record);
}

}  // namespace qm::core
