// The process-wide source of knowledge graphs: turns the configured backend name
// into one graph object, built on the first request and shared afterwards.
#include "qm/interop.hpp"

namespace py = qm::py;
using qm::Args;

namespace {

qm::Logger g_log("quillmere.kgraph.factory");

// The only backend name that get_kgraph accepts, and also the name it uses when neither the
// override nor the config gives KGRAPH.BACKEND.
constexpr const char* kDefaultBackend = "duckdb_sqlite";

// The override's entry under key when the override has it and it is not empty; else a null object.
py::object override_value(py::handle override_map, const char* key) {
  // A None override means no override at all, so every key falls through to the config.
  if (override_map.is_none()) return py::object();
  PyObject* v = PyDict_GetItemString(override_map.ptr(), key);
  // A missing key and a false value (for example "" or 0) are treated alike, so an empty override
  // entry still defers to the config.
  if (!v || !qm::truth(v)) return py::object();
  return py::reinterpret_borrow<py::object>(v);
}

py::object factory_init(Args& a) {
  static qm::Lazy config_t("quillmere.utils.config", "Config");
  py::object self = a[0];
  // The provider cache maps a backend name to its built graph; get_instance calls the constructor
  // only once, so the cache lives as long as the singleton.
  self.attr("_providers") = py::dict();
  self.attr("_config") = config_t();
  g_log.debug("KGraphFactory initialized.");
  return py::none();
}

py::object get_instance(Args& a) {
  py::object cls = a[0];
  g_log.debug("KGraphFactory.get_instance called");
  // Checked once without the lock so later calls skip locking, and checked again under the lock so
  // two threads racing here build only one factory.
  if (cls.attr("_instance").is_none()) {
    py::object lock = cls.attr("_lock");
    lock.attr("__enter__")();
    try {
      if (cls.attr("_instance").is_none()) {
        g_log.debug("Creating KGraphFactory singleton instance.");
        cls.attr("_instance") = cls();
      }
    } catch (...) {
      lock.attr("__exit__")(py::none(), py::none(), py::none());
      throw;
    }
    lock.attr("__exit__")(py::none(), py::none(), py::none());
  }
  return cls.attr("_instance");
}

py::object get_kgraph(Args& a) {
  py::object self = a[0], override_map = a[1];
  py::object backend = override_value(override_map, "KGRAPH.BACKEND");
  if (!backend) backend = self.attr("_config").attr("get")("KGRAPH.BACKEND", kDefaultBackend);
  g_log.debug("get_kgraph called backend=%s overrides=%s", backend, override_map);
  py::dict providers = self.attr("_providers");
  // A repeat request for the same backend returns the same graph object without reading DATA_DIR
  // again.
  if (providers.contains(backend)) {
    g_log.debug("Returning cached KGraph provider for backend '%s'", backend);
    return providers[backend];
  }
  g_log.info("Instantiating new KGraph provider for backend '%s'", backend);
  // The name is checked only after the cache lookup, and an unknown name raises before anything is
  // cached, so the cache only ever holds the default backend.
  if (!py::bool_(backend.equal(py::str(kDefaultBackend))))
    qm::raise(PyExc_ValueError, "Unknown kgraph backend: " + qm::host::str(backend));
  py::object persist = override_value(override_map, "DATA_DIR");
  if (!persist) persist = self.attr("_config").attr("get")("DATA_DIR");
  static qm::Lazy graph_t("quillmere.kgraph.providers.duckdb_sqlite.factweb", "DuckSqliteGraph");
  // DuckSqliteGraph hands back its one class-wide instance and returns early from a repeated
  // __init__, so persist_path takes effect only on the first construction in the process.
  py::object graph = graph_t(py::arg("persist_path") = persist);
  providers[backend] = graph;
  return graph;
}

}  // namespace

PYBIND11_MODULE(factory, m) {
  qm::init_module(m);
  m.doc() = "The process-wide knowledge-graph factory.";
  static qm::Lazy lock_t("threading", "Lock");
  qm::ClassBuilder(m, "KGraphFactory")
      .doc("\n    Singleton factory to return kgraph provider instances.\n    ")
      .attr("_instance", py::none())
      .attr("_lock", lock_t())
      .def("__init__", "(self)", factory_init)
      .def_classmethod("get_instance", "(cls)", get_instance,
                       {.doc = "The shared factory, created on the first call."})
      .def("get_kgraph", "(self, config_override: Optional[dict] = None)", get_kgraph,
           {.doc = "The graph of the selected backend, built on its first request."})
      .build();
  m.attr("get_graph") = qm::make_function(
      m, "get_graph", "(config_override: Optional[dict] = None)",
      [m](Args& a) -> py::object {
        // Goes through get_instance on every call, so module callers share the factory and its
        // provider cache with direct users of KGraphFactory.
        py::object factory = m.attr("KGraphFactory").attr("get_instance")();
        return factory.attr("get_kgraph")(py::arg("config_override") = a[0]);
      },
      {.doc = "The shared factory's graph for the selected backend."});
}
