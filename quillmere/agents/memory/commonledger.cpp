// GlobalMemory: the one system-wide memory layer of the process.
//
// Reference material shared across all organisations and users (documentation,
// policies, general knowledge, frequently asked questions): texts in the store
// that belongs to no organisation, facts in the knowledge graph without a user or
// organisation, both rooted in <data>/commonledger. Its items never carry an
// organisation or a user, whatever the caller's metadata says: an item with one
// would be hidden from every global search and shown to that tenant instead.
//
// One object per process. Creation and the first initialisation run under a class
// lock, so racing first constructions get one object, initialised once; a failed
// initialisation leaves it uninitialised and the next construction tries again.
#include "qm/core/hostlock.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using qm::Args;
using namespace pybind11::literals;

namespace {

qm::Logger g_log("quillmere.agents.memory.commonledger");

PyObject* g_cls = nullptr;
PyObject* g_scope_global = nullptr;

py::object super_of(py::handle self) { return qm::super(g_cls, self); }

py::object global_new(Args& a) {
  py::object cls = a[0];
  qm::core::HeldLock held(py::handle(g_cls).attr("_lock"));
  if (cls.attr("_instance").is_none()) cls.attr("_instance") = super_of(cls).attr("__new__")(cls);
  return cls.attr("_instance");
}

py::object global_init(Args& a) {
  py::object self = a[0], data_dir = a[1];
  qm::core::HeldLock held(py::handle(g_cls).attr("_lock"));
  if (qm::truth(py::getattr(self, "_initialized", py::bool_(false)))) return py::none();
  static qm::Lazy config_t("quillmere.utils.config", "Config"), path_t("pathlib", "Path");
  py::object cfg = config_t();
  py::object data = qm::truth(data_dir) ? data_dir : cfg.attr("get")("DATA_DIR", "./data");
  py::object data_path = path_t(data);
  py::object root = data_path / py::str("commonledger");
  super_of(self).attr("__init__")("root_path"_a = root, "hash_prefix"_a = py::none(),
                                  "graph_dir"_a = py::str(data_path));
  self.attr("_id_owner") = py::make_tuple(py::str("global"), py::str(""), py::str(""));
  self.attr("_initialized") = true;
  g_log.info("%s", py::str("GlobalMemory initialised at ") + py::str(root));
  return py::none();
}

py::object base_metadata(Args& a) {
  py::object md = super_of(a[0]).attr("_get_base_metadata")();
  md[py::str("scope")] = py::handle(g_scope_global);
  return md;
}

// Drops the organisation and user keys the caller's metadata may have brought.
py::object add_to_vectorstore(Args& a) {
  py::object self = a[0];
  py::list docs = a[1];
  py::dict kwargs = a[3];
  for (py::handle doc : docs) {
    py::object md = py::getattr(doc, "metadata", py::none());
    if (!PyDict_Check(md.ptr())) continue;
    if (!md.contains("org_id") && !md.contains("user_id")) continue;
    py::dict kept;
    for (auto item : py::reinterpret_borrow<py::dict>(md)) {
      const std::string key = py::str(item.first);
      if (PyUnicode_Check(item.first.ptr()) && (key == "org_id" || key == "user_id")) continue;
      kept[item.first] = item.second;
    }
    doc.attr("metadata") = kept;
  }
  super_of(self).attr("_add_to_vectorstore")(docs, a[2], **kwargs);
  return py::none();
}

py::object search(Args& a) { return a[0].attr("semantic_search")(a[1], "k"_a = a[2]); }

py::object add_document(Args& a) { return a[0].attr("add_semantic_item")(a[1], "metadata"_a = a[2]); }

py::object fact_search(Args& a) {
  return super_of(a[0]).attr("fact_search")(a[1], "k"_a = a[2], "user_id"_a = "", "org_id"_a = "");
}

}  // namespace

PYBIND11_MODULE(commonledger, m) {
  qm::init_module(m);
  m.doc() =
      "Global memory: system-wide memory shared across all organisations and users.\n"
      "\n"
      "Holds reference material that belongs to the whole system rather than to one user,\n"
      "organisation or conversation: documentation, policies, general knowledge and\n"
      "frequently asked questions, populated and curated through its write operations.";
  py::object base = qm::import_attr("quillmere.agents.memory.rootledger", "BaseMemory");
  g_scope_global = qm::import_attr("quillmere.agents.memory.constants", "SCOPE_GLOBAL").release().ptr();
  qm::import_attr("quillmere.utils.config", "Config");
  static qm::Lazy rlock("threading", "RLock");
  py::object cls =
      qm::ClassBuilder(m, "GlobalMemory", py::make_tuple(base))
          .doc("Singleton-like global memory combining VectorStore + KGraph.")
          .attr("_instance", py::none())
          .attr("_lock", rlock())
          .def("__new__", "(cls, *args, **kwargs)", global_new)
          .def("__init__", "(self, data_dir: Optional[str] = None) -> None", global_init)
          .def("_get_base_metadata", "(self) -> Dict[str, Any]", base_metadata)
          .def("search", "(self, query: str, k: int = 10) -> List[str]", search)
          .def("add_document", "(self, text: str, metadata: Optional[dict] = None) -> str", add_document)
          .def("fact_search", "(self, query: str, k: int = 10)", fact_search)
          .def("_add_to_vectorstore", "(self, docs: list, ids: list, **kwargs) -> None", add_to_vectorstore)
          .build();
  g_cls = cls.inc_ref().ptr();
}
