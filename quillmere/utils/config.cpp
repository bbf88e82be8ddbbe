// The configuration facade: one loaded configuration for the whole process.
//
// The file is TOML: flat keys at the top, dotted keys as [SECTION] tables. Its
// path comes from QM_CONFIG, else ./config.toml when present. An environment
// variable named like a flat key supplies that key and wins over the file; it is
// read at each get, so a value set during the process takes effect at once.
#include "qm/interop.hpp"

namespace py = qm::py;

namespace {

PyObject* g_data = nullptr;  // the loaded nested mapping, shared by every Config

py::object load() {
  if (g_data) return py::reinterpret_borrow<py::object>(g_data);
  static qm::Lazy environ("os", "environ"), isfile("os.path", "isfile"), abspath("os.path", "abspath");
  static qm::Lazy tomllib("tomllib");
  py::object named = environ.get().attr("get")("QM_CONFIG");
  std::string path;
  if (!named.is_none() && !py::str(named).cast<std::string>().empty()) {
    path = py::str(named);
    if (!py::bool_(isfile(path)))
      qm::raise(PyExc_FileNotFoundError, "configuration file named by QM_CONFIG not found: " + path);
  } else if (py::bool_(isfile("config.toml"))) {
    path = "config.toml";
  }
  py::dict data;
  if (!path.empty()) {
    static qm::Lazy open_fn("builtins", "open");
    py::object f = open_fn(path, "rb");
    try {
      data = tomllib.get().attr("load")(f);
    } catch (py::error_already_set& e) {
      f.attr("close")();
      // Text that is not TOML, or not UTF-8 text at all.
      if (e.matches(tomllib.get().attr("TOMLDecodeError")) || e.matches(PyExc_UnicodeDecodeError)) {
        std::string full = py::str(abspath(path));
        qm::raise_from(PyExc_ValueError,
                       "malformed configuration file " + full + ": " + py::str(e.value()).cast<std::string>(), e);
      }
      throw;
    }
    f.attr("close")();
  }
  // Two threads may parse at once; the first result stored is the one every reader sees.
  if (!g_data) g_data = data.release().ptr();
  return py::reinterpret_borrow<py::object>(g_data);
}

py::object config_init(qm::Args& a) {
  a[0].attr("_config") = load();
  return py::none();
}

py::object config_get(qm::Args& a) {
  py::object self = a[0], key = a[1], deflt = a[2];
  if (!PyUnicode_Check(key.ptr())) return deflt;
  std::string k = py::str(key);
  if (k.find('.') == std::string::npos) {
    static qm::Lazy environ("os", "environ");
    py::object env = environ.get().attr("get")(key);
    if (!env.is_none()) return env;
  }
  py::object data = py::getattr(self, "_config", py::none());
  if (data.is_none()) data = load();
  // Exact key first (a flat key may itself contain a dot), then the section walk.
  if (PyDict_Check(data.ptr())) {
    if (PyObject* v = PyDict_GetItemWithError(data.ptr(), key.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  py::object node = data;
  size_t start = 0;
  while (true) {
    if (!PyDict_Check(node.ptr())) return deflt;
    const size_t dot = k.find('.', start);
    const std::string part = k.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    PyObject* v = PyDict_GetItemString(node.ptr(), part.c_str());
    if (!v) return deflt;
    node = py::reinterpret_borrow<py::object>(v);
    if (dot == std::string::npos) return node;
    start = dot + 1;
  }
}

}  // namespace

PYBIND11_MODULE(config, m) {
  qm::init_module(m);
  qm::ClassBuilder(m, "Config")
      .doc("Read access to the process's one loaded configuration.")
      .def("__init__", "(self)", config_init)
      .def("get", "(self, key, default=None)", config_get,
           {.doc = "The value stored under key (flat, or dotted SECTION.ENTRY), else default."})
      .build();
  m.attr("load_config") = qm::make_function(
      m, "load_config", "()", [m](qm::Args&) -> py::object { return m.attr("Config")(); },
      {.doc = "A configuration object over the loaded configuration."});
  // Drops the loaded configuration so the next Config() reads the file again (tests).
  m.attr("_reload") = qm::make_function(m, "_reload", "()", [](qm::Args&) -> py::object {
    PyObject* old = g_data;
    g_data = nullptr;
    Py_XDECREF(old);
    return py::none();
  });
}
