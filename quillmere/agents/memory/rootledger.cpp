// BaseMemory: the shared base of the persistent memory layers (user, organisation,
// global). A root folder, the caching wrappers around the configured vector-store
// provider and the knowledge graph, deterministic item ids, and the generic write,
// search, fact and summary operations, each step reached through the instance so
// that a layer's override of one step takes effect inside the generic operation.
//
// Item ids: an item is written under _item_id(text), the hash of its owner (the
// layer's kind, organisation and user, set by each layer as _id_owner) and its
// text, each part length-prefixed, so no two owners ever share an id, whatever
// their ids and texts hold. Stores written before keep their items under
// _det_id(text) ("prefix|text"): such an item is read, searched and deleted as
// before, and saving its text again finds it there instead of writing a copy.
#include <string>
#include <vector>

#include "qm/core/filters.hpp"
#include "qm/exitgate.hpp"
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

// The owner of the layer's items: (kind, organisation, user) as text; without a
// layer's own, the hash prefix as the user.
std::vector<std::string> id_owner(py::handle self) {
  py::object owner = py::getattr(self, "_id_owner", py::none());
  if (owner.is_none()) {
    py::object prefix = py::getattr(self, "hash_prefix", py::none());
    return {"", "", prefix.is_none() ? std::string() : utf8(py::str(prefix))};
  }
  std::vector<std::string> parts;
  for (py::handle p : owner) parts.push_back(p.is_none() ? std::string() : utf8(py::str(p)));
  return parts;
}

py::object item_id(Args& a) {
  std::string content = "quillmere-item/2";
  std::vector<std::string> parts = id_owner(a[0]);
  parts.push_back(utf8(a[1]));
  for (const auto& part : parts) content += "\n" + std::to_string(part.size()) + ":" + part;
  return py::str(qm::native::sha256_hex(content));
}

// True when the metadata names the layer's owner: the organisation and user of the
// user and organisation layers, no organisation and no user for the global layer.
bool owned_by(py::handle md, const std::vector<std::string>& owner) {
  if (!PyDict_Check(md.ptr())) return false;
  if (owner.size() < 3 || owner[0] == "global") {
    const qm::core::ScopeFields f = qm::core::scope_fields(md);
    return f.org == qm::core::ScopeFields::Id::None && f.user == qm::core::ScopeFields::Id::None;
  }
  auto text_is = [&](const char* key, const std::string& want) {
    py::object v = py::reinterpret_borrow<py::dict>(md).attr("get")(key, py::none());
    return !v.is_none() && PyUnicode_Check(v.ptr()) && utf8(v) == want;
  };
  return text_is("org_id", owner[1]) && text_is("user_id", owner[2]);
}

// The id of this layer's own copy of the text in a store written before the owner
// became part of the id, or None. Anything that cannot be read counts as no copy.
py::object stored_copy(Args& a) {
  py::object self = a[0], text = a[1];
  py::object legacy = self.attr("_det_id")(text);
  const std::vector<std::string> owner = id_owner(self);
  bool found = false;
  qm::catch_ordinary(
      [&] {
        py::object remote = self.attr("vs_provider").attr("remote");
        const bool global = owner.size() < 3 || owner[0] == "global" || owner[1].empty();
        py::object store = global ? remote.attr("get_store")() : remote.attr("get_store")("org_id"_a = owner[1]);
        py::list ids;
        ids.append(legacy);
        py::list docs;
        if (py::hasattr(store, "_parse_document") && py::hasattr(store, "client")) {
          // LangChain's Milvus store has no get_by_ids: its client reads the row.
          py::list fields;
          fields.append("*");
          for (py::handle row : store.attr("client").attr("query")(store.attr("collection_name"), "ids"_a = ids,
                                                                    "output_fields"_a = fields))
            docs.append(store.attr("_parse_document")(py::dict(py::reinterpret_borrow<py::object>(row))));
        } else {
          docs = py::list(store.attr("get_by_ids")(ids));
        }
        // Asked for the one id: whatever comes back is stored under it.
        for (py::handle doc : docs) {
          if (!py::getattr(doc, "page_content", py::none()).equal(text)) continue;
          if (owned_by(py::getattr(doc, "metadata", py::none()), owner)) found = true;
        }
      },
      [&](py::object exc) { g_log.debug("%s: no earlier copy looked up: %s", class_name(self), py::str(exc)); });
  return found ? legacy : py::none();
}

// A role level no caller could ever reach (a boolean, text that is no whole number,
// NaN, a level beyond every integer, a list, ...) is refused before anything is
// written: the item would be stored and never found.
void check_role_level(py::handle md) {
  if (!qm::core::scope_fields(md).role_refused) return;
  py::object level = py::reinterpret_borrow<py::dict>(md)["role_level"];
  qm::raise(PyExc_ValueError, "role_level must be a whole number, got " + qm::host::repr(level) + " (" +
                                  qm::host::type_name(level) + ")");
}

py::object check_role_fn(Args& a) {
  check_role_level(a[0]);
  return py::none();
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
  qm::host::FinishedAtExit at_exit;  // never cut off by the interpreter exiting (qm/exitgate.hpp)
  static qm::Lazy document_t("langchain_core.documents", "Document");
  py::object self = a[0], text = a[1], metadata = a[2];
  py::dict kwargs = a[3];
  py::object base = self.attr("_get_base_metadata")();
  py::dict md = (metadata.is_none() || !qm::truth(metadata)) ? py::dict() : py::reinterpret_steal<py::dict>(PyDict_Copy(metadata.ptr()));
  md.attr("update")(base);
  check_role_level(md);
  const std::string cls = class_name(self);
  py::object earlier = self.attr("_stored_copy")(text);
  if (!earlier.is_none()) {
    g_log.debug("%s semantic item stored already id=%s", cls, earlier);
    return earlier;
  }
  py::object id = self.attr("_item_id")(text);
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
      .def("_item_id", "(self, text: str) -> str", item_id,
           {.doc = "The id an item of this layer is written under: SHA-256 hex digest of the owner\n"
                   "(_id_owner: kind, organisation, user) and the text, each part length-prefixed."})
      .def("_stored_copy", "(self, text: str) -> Optional[str]", stored_copy,
           {.doc = "The _det_id of this layer's own copy of text in its store (written under the\n"
                   "earlier id scheme), or None when the store holds none."})
      .def_static("_check_role_level", "(metadata: dict) -> None", check_role_fn,
                  {.doc = "Refuse metadata whose role_level no caller's level admits (ValueError)."})
      .def("_get_base_metadata", "(self) -> dict", base_metadata,
           {.doc = "A new mapping holding created_at, the current UTC time as ISO-8601 text."})
      .def("add_semantic_item", "(self, text: str, metadata: Optional[dict] = None, **kwargs) -> str",
           add_semantic_item,
           {.doc = "Store the text with the caller's metadata under the base metadata; returns its id.\n"
                   "A store refusal of an id that already exists counts as success; the layer's copy\n"
                   "stored under the earlier id scheme counts as the item (its id is returned)."})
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
