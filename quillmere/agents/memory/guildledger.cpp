// OrgMemory: the memory shared by everybody in one organisation.
//
// Items and facts are the base's, scoped to the organisation: its folder
// <data>/guildledger/<org>, the organisation id as the id prefix, the system user
// "0" and the organisation on every item and fact, the organisation's store on
// every write, and the organisation, the system user and the caller's role level
// on every search.
#include <string>

#include "qm/core/idfolder.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using qm::Args;
using namespace pybind11::literals;

namespace {

qm::Logger g_log("quillmere.agents.memory.guildledger");

PyObject* g_cls = nullptr;
PyObject* g_system_user = nullptr;

py::object super_of(py::handle self) { return qm::super(g_cls, self); }
py::handle system_user() { return g_system_user; }

py::object org_init(Args& a) {
  py::object self = a[0], org_id = a[1], data_dir = a[2];
  // Organisations the scope rule reads as none: their items would count as global ones.
  const std::string org = py::str(org_id);
  if (org.empty() || org == "global" || org == "None") qm::raise(PyExc_ValueError, "OrgMemory requires org_id");
  self.attr("org_id") = org_id;
  static qm::Lazy config_t("quillmere.utils.config", "Config"), path_t("pathlib", "Path");
  py::object cfg = config_t();
  py::object data = qm::truth(data_dir) ? data_dir : cfg.attr("get")("DATA_DIR", "./data");
  py::object data_path = path_t(data);
  py::object root = data_path / py::str("guildledger") / py::str(qm::core::id_folder_name(org_id));
  super_of(self).attr("__init__")("root_path"_a = root, "hash_prefix"_a = org_id, "graph_dir"_a = py::str(data_path));
  self.attr("_id_owner") = py::make_tuple(py::str("org"), org_id, system_user());
  g_log.info("%s", py::str("OrgMemory initialized for org=") + py::str(org_id) + py::str(" (path=") + py::str(root) +
                       py::str(")"));
  return py::none();
}

py::object base_metadata(Args& a) {
  py::object self = a[0];
  py::object md = super_of(self).attr("_get_base_metadata")();
  md[py::str("user_id")] = system_user();
  md[py::str("org_id")] = self.attr("org_id");
  return md;
}

py::object add_to_vectorstore(Args& a) {
  py::object self = a[0];
  py::dict kwargs = a[3];
  kwargs["org_id"] = self.attr("org_id");
  super_of(self).attr("_add_to_vectorstore")(a[1], a[2], **kwargs);
  return py::none();
}

py::object semantic_search(Args& a) {
  py::object self = a[0];
  return super_of(self).attr("semantic_search")(a[1], "k"_a = a[2], "org_id"_a = self.attr("org_id"),
                                                "caller_role_level"_a = a[3], "user_id"_a = system_user());
}

py::object fact_search(Args& a) {
  py::object self = a[0];
  return super_of(self).attr("fact_search")(a[1], "k"_a = a[2], "user_id"_a = system_user(),
                                            "org_id"_a = self.attr("org_id"));
}

}  // namespace

PYBIND11_MODULE(guildledger, m) {
  qm::init_module(m);
  m.doc() = "Organisation memory: persistent memory shared by everybody in one organisation.";
  py::object base = qm::import_attr("quillmere.agents.memory.rootledger", "BaseMemory");
  g_system_user = qm::import_attr("quillmere.agents.memory.constants", "SYSTEM_USER_ID").release().ptr();
  qm::import_attr("quillmere.utils.config", "Config");
  py::object cls =
      qm::ClassBuilder(m, "OrgMemory", py::make_tuple(base))
          .doc("Memory shared by everybody in one organisation.")
          .def("__init__", "(self, org_id: str, *, data_dir: Optional[str] = None) -> None", org_init)
          .def("_get_base_metadata", "(self) -> Dict[str, Any]", base_metadata)
          .def("_add_to_vectorstore", "(self, docs: List[Document], ids: List[str], **kwargs) -> None",
               add_to_vectorstore, {.ns = py::dict("Document"_a = qm::import_attr("langchain_core.documents", "Document"))})
          .def("semantic_search", "(self, query: str, k: int = 8, *, caller_role_level: int = 10) -> List[str]",
               semantic_search)
          .def("fact_search", "(self, query: str, k: int = 10)", fact_search)
          .build();
  g_cls = cls.inc_ref().ptr();
}
