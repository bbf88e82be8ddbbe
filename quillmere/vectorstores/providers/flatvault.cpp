// FAISSVectorStoreProvider: one local FAISS index folder, loaded once, serving as
// the store of every organisation. Searching, writing and deleting are the base's
// (VectorStore), which keep the organisations apart inside the one store.
//
// The store is the safe FAISS class (index file plus JSON docstore, never pickle),
// so what it loads executes nothing and every later save writes the same format.
// The store class and the embedding client are imported inside the first
// construction, so this module loads, and registers, without them.
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;

namespace {

qm::Logger g_log("quillmere.vectorstores.providers.flatvault");

// The exported class (the one the registry's decorator returned), for super().
PyObject* g_cls = nullptr;

py::object provider_new(qm::Args& a) {
  py::object cls = a[0];
  if (cls.attr("_instance").is_none()) cls.attr("_instance") = qm::super(g_cls, cls).attr("__new__")(cls);
  return cls.attr("_instance");
}

// The index folder: FAISS.INDEX_PATH (text form, trimmed), else DATA_DIR/faiss_index,
// else ./faiss_index.
std::string index_path(py::handle cfg) {
  py::object raw = cfg.attr("get")("FAISS.INDEX_PATH", py::none());
  if (!py::bool_(raw)) raw = py::str("");
  std::string path = py::str(py::str(raw).attr("strip")());
  if (!path.empty()) return path;
  try {
    static qm::Lazy join("os.path", "join");
    return py::str(join(cfg.attr("get")("DATA_DIR"), "faiss_index"));
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    return "./faiss_index";
  }
}

// How many writes the store has taken (SafeFAISS counts its adds, deletes and merges).
py::object write_count(py::handle store) { return py::getattr(store, "_qm_write_count", py::int_(0)); }

// Saves the store into its folder (a new generation, under the store's lock).
void persist(py::handle self) {
  py::object store = self.attr("_store");
  py::object count = write_count(store);  // read first: a write during the save is saved again later
  store.attr("save_local")(self.attr("index_path"));
  self.attr("_saved_writes") = count;
  g_log.debug("saved the FAISS index to %s", self.attr("index_path"));
}

void save_if_changed(py::handle self) {
  if (!py::bool_(py::getattr(self, "_initialized", py::bool_(false)))) return;
  if (write_count(self.attr("_store")).equal(py::getattr(self, "_saved_writes", py::none()))) return;
  qm::catch_ordinary([&] { persist(self); },
                     [&](py::object exc) {
                       g_log.error("could not save the FAISS index to %s at exit: %s", self.attr("index_path"),
                                   py::str(qm::host::str(exc)));
                     });
}

py::object provider_init(qm::Args& a) {
  py::object self = a[0];
  py::dict kwargs = a[1];
  if (py::bool_(py::getattr(self, "_initialized", py::bool_(false)))) return py::none();
  qm::super(g_cls, self).attr("__init__")(**kwargs);

  py::object store_cls = qm::import_attr("quillmere.vectorstores.safefaiss", "SafeFAISS");
  py::object embeddings_cls = qm::import_attr("langchain_openai.embeddings", "OpenAIEmbeddings");

  static qm::Lazy config_cls("quillmere.utils.config", "Config");
  const std::string path = index_path(config_cls());
  // Built before the folder is tested: a client that cannot be built fails the construction.
  py::object embeddings = embeddings_cls();

  static qm::Lazy exists("os.path", "exists");
  if (!py::bool_(exists(path)))
    qm::raise(PyExc_RuntimeError,
              "FAISS index not found at '" + path + "'. Initialize the index with real data before use.");
  g_log.info("Loading FAISS index from %s", path);
  self.attr("_store") = store_cls.attr("load_local")(path, embeddings);
  // The folder the store came from, so writers that save it (the caching layer) save it
  // back there, including the default folder under DATA_DIR.
  self.attr("index_path") = path;
  self.attr("_saved_writes") = write_count(self.attr("_store"));
  // Saved at a normal exit. Registered now, so it runs after the exit hooks of
  // whatever is built over the provider later (atexit runs the latest first).
  static qm::Lazy weakref("weakref", "ref");
  py::object ref = weakref(self);
  qm::host::atexit_register(qm::make_function(
      py::module_::import("quillmere.vectorstores.providers.flatvault"), "_save_at_exit", "()",
      [ref](qm::Args&) -> py::object {
        py::object provider = ref();
        if (!provider.is_none()) save_if_changed(provider);
        return py::none();
      }));
  self.attr("_initialized") = true;
  return py::none();
}

py::object provider_persist(qm::Args& a) {
  persist(a[0]);
  return py::none();
}

py::object provider_get_store(qm::Args& a) {
  g_log.debug("FAISSVectorStoreProvider.get_store called");
  return a[0].attr("_store");
}

}  // namespace

PYBIND11_MODULE(flatvault, m) {
  qm::init_module(m);
  py::object base = qm::import_attr("quillmere.vectorstores.base", "VectorStore");
  py::object factory = qm::import_attr("quillmere.vectorstores.factory", "VectorStoreFactory");
  qm::import_attr("quillmere.utils.config", "Config");

  py::object cls = qm::ClassBuilder(m, "FAISSVectorStoreProvider", py::make_tuple(base))
                       .doc("Local persistent FAISS index wrapped as a LangChain VectorStore.")
                       .attr("_instance", py::none())
                       .def("__new__", "(cls, *args, **kwargs)", provider_new)
                       .def("__init__", "(self, **kwargs)", provider_init)
                       .def("get_store", "(self, *args, **kwargs)", provider_get_store)
                       .def("persist", "(self) -> None", provider_persist,
                            {.doc = "Save the store into its index folder now (it is also saved at a normal exit "
                                    "when it changed)."})
                       .build(false);
  py::object exported = factory.attr("register_provider")("faiss")(cls);
  g_cls = exported.inc_ref().ptr();
  m.attr("FAISSVectorStoreProvider") = exported;
}
