// BaseMemory: the shared base of the persistent memory layers (user, organisation,
// global). A root folder, the caching wrappers around the configured vector-store
// provider and the knowledge graph, deterministic item ids, and the generic write,
// search, fact and summary operations, each step reached through the instance so
// that a layer's override of one step takes effect inside the generic operation.
#include "qm/interop.hpp"
#include "qm/native/sha256.hpp"

namespace py = qm::py;
using qm::Args;
using namespace pybind11::literals;

namespace {

qm::Logger g_log("quillmere.agents.memory.rootledger");

std::string class_name(py::handle self) { return py::str(py::type::handle_of(self).attr("__name__")); }

std::string utf8(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

py::object text_of_path(py::handle path) {
  static qm::Lazy str_t("builtins", "str");
  return str_t(path);
}

py::object init(Args& a) {
  py::object self = a[0], root = a[1], prefix = a[2], graph_dir = a[3];
  static qm::Lazy makedirs("os", "makedirs");
  self.attr("_root") = root;
  makedirs(root, "exist_ok"_a = true);
  self.attr("hash_prefix") = prefix;

  py::object provider = qm::import_attr("quillmere.vectorstores.factory", "VectorStoreFactory").attr("get_provider")();
  self.attr("vs_provider") = qm::import_attr("quillmere.cache.stashtier", "CachingVectorProvider")(provider);

  // The one graph of the process keeps its file where the first request puts it:
  // the layer's data directory when the layer names one, else its root folder.
  py::object data_dir = graph_dir.is_none() ? text_of_path(root) : text_of_path(graph_dir);
  if (py::len(data_dir) == 0) data_dir = py::str(".");
  py::dict override_map;
  override_map["DATA_DIR"] = data_dir;
  py::object factory = qm::import_attr("quillmere.kgraph.factory", "KGraphFactory").attr("get_instance")();
  py::object graph = factory.attr("get_kgraph")(override_map);
  self.attr("_kg") = qm::import_attr("quillmere.cache.stashtier", "CachingKGraph")(graph);

  g_log.debug("BaseMemory initialized at %s with prefix %s", text_of_path(root), prefix);
  return py::none();
}

py::object det_id(Args& a) {
  py::object prefix = py::getattr(a[0], "hash_prefix", py::none());
  std::string content;
  if (!prefix.is_none() && qm::truth(prefix)) content = utf8(py::str(prefix)) + "|";
  content += utf8(a[1]);
  return py::str(qm::native::sha256_hex(content));
}

py::object base_metadata(Args&) {
  static qm::Lazy datetime_t("datetime", "datetime"), timezone_t("datetime", "timezone");
  py::dict md;
  md["created_at"] = datetime_t.get().attr("now")(timezone_t.get().attr("utc")).attr("isoformat")();
  return md;
}

bool is_duplicate(const py::error_already_set& e) {
  if (!e.matches(PyExc_ValueError)) return false;
  return qm::host::str(e.value()).find("already exist") != std::string::npos;
}

py::object add_semantic_item(Args& a) {
  static qm::Lazy document_t("langchain_core.documents", "Document");
  py::object self = a[0], text = a[1], metadata = a[2];
  py::dict kwargs = a[3];
  py::object id = self.attr("_det_id")(text);
  py::object base = self.attr("_get_base_metadata")();
  py::dict md = (metadata.is_none() || !qm::truth(metadata)) ? py::dict() : py::reinterpret_steal<py::dict>(PyDict_Copy(metadata.ptr()));
  md.attr("update")(base);
  const std::string cls = class_name(self);
  try {
    py::object doc = document_t("page_content"_a = text, "metadata"_a = md, "id"_a = id);
    py::list docs, ids;
    docs.append(doc);
    ids.append(id);
    self.attr("_add_to_vectorstore")(docs, ids, **kwargs);
    g_log.debug("%s semantic item added id=%s", cls, id);
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    if (is_duplicate(e)) {
      g_log.debug("%s semantic item duplicate ignored id=%s", cls, id);
      return id;
    }
    g_log.log_exc(qm::level::ERROR, qm::exception_object(e), "Error adding semantic item in %s: %s", cls,
                  py::str(e.value()));
    throw;
  }
  return id;
}

py::object add_to_vectorstore(Args& a) {
  py::object self = a[0], docs = a[1], ids = a[2];
  py::dict extra = a[3];
  py::object add = self.attr("vs_provider").attr("add_documents");
  // (`ids` binds to the parameter; only allow_update can come twice.) The interpreter's
  // own message for f(docs, ids=ids, allow_update=False, **kwargs):
  if (extra.contains("allow_update")) {
    py::object fname = py::reinterpret_steal<py::object>(_PyObject_FunctionStr(add.ptr()));
    if (!fname) throw py::error_already_set();
    PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%s'", fname.ptr(), "allow_update");
    throw py::error_already_set();
  }
  py::dict kw;
  kw["ids"] = ids;
  kw["allow_update"] = py::bool_(false);
  for (auto item : extra) kw[item.first] = item.second;
  add(docs, **kw);
  return py::none();
}

py::object semantic_search(Args& a) {
  py::object self = a[0], query = a[1], k = a[2], filter = a[3];
  py::dict kw;
  kw["k"] = k;
  kw["filter"] = filter;
  for (auto item : py::dict(a[4])) kw[item.first] = item.second;
  py::list docs = py::list(self.attr("vs_provider").attr("similarity_search")(query, **kw));
  g_log.debug("%s search '%s' hits=%d", class_name(self), query, py::len(docs));
  py::list texts;
  for (auto d : docs) texts.append(d.attr("page_content"));
  return texts;
}

py::object upsert_fact(Args& a) {
  py::object self = a[0];
  py::object meta = self.attr("_get_base_metadata")();
  py::object fid = self.attr("_kg").attr("upsert_fact")(a[1], a[2], a[3], meta);
  g_log.debug("%s fact upsert id=%s", class_name(self), fid);
  return fid;
}

py::object fact_search(Args& a) {
  py::dict kw;
  kw["k"] = a[2];
  for (auto item : py::dict(a[3])) kw[item.first] = item.second;
  return a[0].attr("_kg").attr("search")(a[1], **kw);
}

py::object summary(Args& a) {
  py::object self = a[0], k = a[1];
  py::object docs = self.attr("semantic_search")("*", "k"_a = k);
  py::object facts = self.attr("fact_search")("*", "k"_a = k);
  py::dict out;
  out["docs"] = docs;
  out["facts"] = facts;
  return out;
}

}  // namespace

PYBIND11_MODULE(rootledger, m) {
  qm::init_module(m);
  m.doc() = "BaseMemory: the shared base of the user, organisation and global memory layers.";
  m.attr("logger") = qm::import("logging").attr("getLogger")("quillmere.agents.memory.rootledger");
  qm::ClassBuilder(m, "BaseMemory", py::tuple(), qm::import_attr("abc", "ABCMeta"))
      .doc("Shared base of the persistent memory layers: a root folder, the caching vector\n"
           "provider (vs_provider) and caching knowledge graph (_kg), deterministic item ids and\n"
           "the generic item, search, fact and summary operations.\n\n"
           "graph_dir (keyword) names the folder of the shared graph file; absent, the root.")
      .def("__init__", "(self, root_path, hash_prefix: Optional[str] = None, *, graph_dir=None)", init)
      .def("_det_id", "(self, text: str) -> str", det_id,
           {.doc = "SHA-256 hex digest of 'prefix|text' (of the text alone without a prefix)."})
      .def("_get_base_metadata", "(self) -> dict", base_metadata,
           {.doc = "A new mapping holding created_at, the current UTC time as ISO-8601 text."})
      .def("add_semantic_item", "(self, text: str, metadata: Optional[dict] = None, **kwargs) -> str",
           add_semantic_item,
           {.doc = "Store the text with the caller's metadata under the base metadata; returns its id.\n"
                   "A store refusal of an id that already exists counts as success."})
      .def("_add_to_vectorstore", "(self, docs: list, ids: list, **kwargs) -> None", add_to_vectorstore,
           {.doc = "Write the documents through vs_provider under ids, allow_update=False."})
      .def("semantic_search", "(self, query: str, k: int = 10, filter: Optional[dict] = None, **kwargs) -> list",
           semantic_search, {.doc = "Texts of the documents the caching provider finds, in its order."})
      .def("upsert_fact", "(self, subject: str, predicate: str, obj: str) -> str", upsert_fact,
           {.doc = "Record a fact with the base metadata through the caching graph; returns its id."})
      .def("fact_search", "(self, query: str, k: int = 10, **kwargs)", fact_search,
           {.doc = "The graph's fact hits; the caller names the scope (user_id, org_id)."})
      .def("summary", "(self, k: int = 5) -> dict", summary,
           {.doc = "{'docs': semantic_search('*', k=k), 'facts': fact_search('*', k=k)}."})
      .build();
}
