// Small host helpers, the AutoGen output scope and the module functions of general use.
#include "rankswarm.hpp"

namespace rankswarm_detail {

// --------------------------------------------------------------------------- small host helpers

py::object deepcopy(py::handle v) {
  static qm::Lazy f("copy", "deepcopy");
  return f(v);
}

bool is_mapping(py::handle v) {
  static qm::Lazy mapping_t("collections.abc", "Mapping");
  return PyDict_Check(v.ptr()) || py::isinstance(v, mapping_t.get());
}

py::object mget(py::handle mapping, const char* key, py::object dflt) {
  return mapping.attr("get")(key, dflt);
}

py::object json_text(py::handle v, bool default_str) {
  py::dict kw;
  if (default_str) kw["default"] = py::module_::import("builtins").attr("str");
  return qm::host::json_dumps(v, kw);
}

py::object cut(py::handle text, long long n) { return text[py::slice(py::none(), py::int_(n), py::none())]; }

// Python's ordering of two integers of any size (no C++ range involved).
bool py_less(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The integer brought into [lo, hi] (no bound on that side when it is none).
py::object clamp(py::handle v, py::object lo, py::object hi) {
  if (!lo.is_none() && py_less(v, lo)) return lo;
  if (!hi.is_none() && py_less(hi, v)) return hi;
  return py::reinterpret_borrow<py::object>(v);
}

// A new plain dict with the entries of a mapping (pybind11's dict(obj) would share a dict).
py::dict copy_dict(py::handle mapping) {
  static qm::Lazy dict_t("builtins", "dict");
  return dict_t(mapping);
}

py::object as_text(py::handle v) { return PyUnicode_Check(v.ptr()) ? py::reinterpret_borrow<py::object>(v) : py::str(v); }

// Contextvar of the orchestrators whose workflow runs in the current context.
py::object active_var() { return M("_ACTIVE_WORKFLOWS"); }

void ChatScope::enter(bool discard) {
  static qm::Lazy iostream("autogen.io.base", "IOStream");
  own_token = M("_OWN_CALLS").attr("set")(true);
  if (discard) io_token = iostream.get().attr("_default_io_stream").attr("set")(M("_DISCARD_STREAM"));
}

void ChatScope::leave() {
  static qm::Lazy iostream("autogen.io.base", "IOStream");
  if (io_token) {
    py::object t = std::move(io_token);
    io_token = py::object();
    qm::catch_ordinary([&] { iostream.get().attr("_default_io_stream").attr("reset")(t); }, [](py::object) {});
  }
  if (own_token) {
    py::object t = std::move(own_token);
    own_token = py::object();
    qm::catch_ordinary([&] { M("_OWN_CALLS").attr("reset")(t); }, [](py::object) {});
  }
}

// AutoGen logs "Model m is not found. The cost will be 0. ..." for every reply of a model
// outside its price list (any local or self-hosted model). The line is left out for the
// replies our own chats ask for; anyone else's use of the library still logs it.
py::object quiet_cost_line(Args& a) {
  if (!qm::truth(M("_OWN_CALLS").attr("get")())) return py::bool_(true);
  py::object msg = py::getattr(a[0], "msg", py::none());
  if (!PyUnicode_Check(msg.ptr())) return py::bool_(true);
  const bool cost_line = qm::truth(msg.attr("startswith")("Model ")) &&
                         qm::truth(msg.attr("__contains__")(" is not found. The cost will be 0."));
  return py::bool_(!cost_line);
}

// One filter at the front of the host's warnings list, held for the call only and taken
// out again by identity: filters others add meanwhile stay, and the same warning of any
// other call after this one is shown as usual. (catch_warnings would restore a saved copy
// of the whole list, dropping what other threads add meanwhile.)
void ignoring_warnings(const py::object& message, py::handle category, const char* module,
                       const std::function<void()>& call) {
  static qm::Lazy re_compile("re", "compile");
  py::object filters = qm::import("warnings").attr("filters");
  py::object entry = py::make_tuple("ignore", re_compile(message), category, re_compile(module), 0);
  filters.attr("insert")(0, entry);
  auto withdraw = [&] {
    qm::catch_ordinary(
        [&] {
          const Py_ssize_t n = py::len(filters);
          for (Py_ssize_t i = 0; i < n; ++i) {
            if (!py::object(filters[py::int_(i)]).is(entry)) continue;
            if (PySequence_DelItem(filters.ptr(), i) < 0) throw py::error_already_set();
            return;
          }
        },
        [](py::object) {});
  };
  try {
    call();
  } catch (...) {
    withdraw();
    throw;
  }
  withdraw();
}

// --------------------------------------------------------------------------- module functions

py::object default_config(Args&) { return M("Config")(); }

py::dict tool_signature(py::handle name, py::handle description, py::handle parameters) {
  py::dict fn;
  fn["name"] = name;
  fn["description"] = description;
  fn["parameters"] = parameters;
  py::dict rec;
  rec["type"] = "function";
  rec["function"] = fn;
  return rec;
}

py::object tool_signature_fn(Args& a) { return tool_signature(a[0], a[1], a[2]); }

}  // namespace rankswarm_detail
