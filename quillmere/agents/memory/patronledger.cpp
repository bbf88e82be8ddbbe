// UserMemory: the long-term memory of one user within one organisation.
//
// Texts go to the organisation's store of the configured provider through the caching
// layer, like every layer's: staged for this process's searches and kept in its outbox
// before the call returns, written by its flush in acknowledgement order. Facts go to the knowledge
// graph through the caching layer's outbox. Profile fields live in a DuckDB file of
// the user's own, one per organisation: <data>/patronledger/<user>/org_<org>/profile.duckdb.
//
// Every search of the layer is bounded by the caller's role level, the relaxed
// retry too. The profile connection is the registry's one connection for its path,
// looked up at each use; every statement, and the reading of its result, runs with
// the path's lock held (DuckDB refuses concurrent calls on one connection).
#include <string>

#include "qm/core/idfolder.hpp"
#include "qm/core/mask.hpp"
#include "qm/core/reserved.hpp"
#include "qm/exitgate.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using qm::Args;
using namespace pybind11::literals;

namespace {

qm::Logger g_log("quillmere.agents.memory.patronledger");

// The exported class, for super().
PyObject* g_cls = nullptr;

constexpr const char* kOrgRequired = "UserMemory initialization requires org_id (either parameter or config ORG_ID)";
constexpr const char* kProfileTableSql =
    "CREATE TABLE IF NOT EXISTS profile (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT\n"
    ")";

py::object new_config() {
  static qm::Lazy config_t("quillmere.utils.config", "Config");
  return config_t();
}

py::handle connections() {
  static qm::Lazy factory("quillmere.utils.poolkeeper", "DuckDBConnectionFactory");
  return factory.get();
}

py::object path_of(py::handle text) {
  static qm::Lazy path_t("pathlib", "Path");
  return path_t(text);
}

py::object super_of(py::handle self) { return qm::super(g_cls, self); }

py::list one(py::handle item) {
  py::list l;
  l.append(item);
  return l;
}

// The profile connection of the path with the path's lock held, for one statement
// and the reading of its result.
class Profile {
 public:
  explicit Profile(py::handle self)
      : cm_(connections().attr("locked")(py::str(self.attr("_db_path")))), conn_(cm_.attr("__enter__")()) {}
  ~Profile() {
    // May run while a C++ exception unwinds: the pending Python error lives in that
    // exception, not in the interpreter, so a plain call is safe here.
    PyObject* r = PyObject_CallMethod(cm_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;
  py::object execute(const char* sql, py::list params = py::list()) { return conn_.attr("execute")(sql, params); }

 private:
  py::object cm_;
  py::object conn_;
};

// Organisations the scope rule reads as none: a layer object cannot stand for one.
bool org_reads_as_none(py::handle org) {
  if (org.is_none()) return true;
  if (!PyUnicode_Check(org.ptr())) return false;
  const std::string text = py::str(org);
  return text.empty() || text == "global" || text == "None";
}

// A value's text for a log line: "***" under a secret-named key.
py::object shown(py::handle key, py::handle value) {
  py::dict one_entry;
  one_entry[key] = value;
  py::object masked = qm::core::mask_secrets(one_entry);
  return py::reinterpret_borrow<py::dict>(masked)[key];
}

// ---------------------------------------------------------------------------
// Construction

py::object user_init(Args& a) {
  py::object self = a[0], user_id = a[1], org_id = a[2], data_dir = a[3];
  qm::core::refuse_reserved_user(user_id, "UserMemory");
  self.attr("user_id") = user_id;
  py::object org = org_id;
  if (org.is_none()) {
    org = new_config().attr("get")("ORG_ID");
    if (!org.is_none() && !PyUnicode_Check(org.ptr()))
      qm::raise(PyExc_TypeError, "Expected str, got " + qm::host::type_name(org));
  }
  if (org_reads_as_none(org)) qm::raise(PyExc_ValueError, kOrgRequired);
  self.attr("org_id") = org;

  py::object cfg = new_config();
  py::object data = qm::truth(data_dir) ? data_dir : cfg.attr("get")("DATA_DIR", "./data");
  py::object data_path = path_of(data);
  py::object root = data_path / py::str("patronledger");
  // The empty id keeps the layer folder itself; any other id is one folder name below it.
  if (py::len(user_id) > 0) root = root / py::str(qm::core::id_folder_name(user_id));
  super_of(self).attr("__init__")("root_path"_a = root, "hash_prefix"_a = user_id,
                                  "graph_dir"_a = py::str(data_path));
  self.attr("_id_owner") = py::make_tuple(py::str("user"), org, user_id);
  g_log.info("%s", py::str("Initializing UserMemory with data root: ") + py::str(root));

  py::object profile_dir = root / py::str("org_" + qm::core::id_folder_name(org));
  static qm::Lazy makedirs("os", "makedirs");
  makedirs(profile_dir, "exist_ok"_a = true);
  self.attr("_db_path") = profile_dir / py::str("profile.duckdb");
  connections().attr("get_connection")(py::str(self.attr("_db_path")));
  self.attr("_ensure_profile_schema")();
  g_log.info("%s", py::str("UserMemory initialized for ") + py::str(user_id) + py::str(" (at ") + py::str(root) +
                       py::str(")"));
  return py::none();
}

py::object conn_get(Args& a) { return connections().attr("get_connection")(py::str(a[0].attr("_db_path"))); }

py::object ensure_profile_schema(Args& a) {
  Profile profile(a[0]);
  profile.execute(kProfileTableSql);
  return py::none();
}

// ---------------------------------------------------------------------------
// Writes

// A duplicate refusal of a store: only this text counts as one.
bool is_duplicate(py::handle exc) {
  return py::str(exc).cast<std::string>().find("already exist") != std::string::npos;
}

void log_target(py::handle remote, py::handle id, py::handle user_id, py::handle org) {
  qm::catch_ordinary(
      [&] {
        py::object store = remote.attr("get_store")("org_id"_a = org);
        py::object name = py::none();
        py::object coll;
        if (qm::lookup_attr(store, "_collection", coll)) {
          py::object n;
          if (qm::lookup_attr(coll, "name", n)) name = n;
        }
        g_log.info("patronledger: writing doc id=%s user_id=%s org_id=%s collection=%s", id, user_id, org,
                   qm::truth(name) ? name : py::str("<unknown>"));
      },
      [&](py::object) { g_log.debug("patronledger: unable to introspect Chroma collection for logging"); });
}

py::object add_semantic_item(Args& a) {
  qm::host::FinishedAtExit at_exit;  // never cut off by the interpreter exiting (qm/exitgate.hpp)
  py::object self = a[0], text = a[1], role_level = a[2], metadata = a[3];
  py::object user_id = self.attr("user_id"), org = self.attr("org_id");
  g_log.info("%s", py::str("Adding semantic item for user ") + py::str(user_id) + py::str(" with role_level ") +
                       py::str(role_level));

  py::dict md;
  try {
    static qm::Lazy dict_t("builtins", "dict"), datetime_t("datetime", "datetime"), timezone_t("datetime", "timezone");
    md = metadata.is_none() ? py::dict() : py::dict(dict_t(metadata));
    md["user_id"] = user_id;
    md["org_id"] = org;
    md["role_level"] = role_level;
    md["created_at"] = datetime_t.get().attr("now")(timezone_t.get().attr("utc")).attr("isoformat")();
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    g_log.error("%s", py::str("Error preparing metadata for semantic item: ") + py::str(e.value()));
    throw;
  }
  self.attr("_check_role_level")(md);
  py::object earlier = self.attr("_stored_copy")(text);
  if (!earlier.is_none()) {
    g_log.debug("%s", py::str("Semantic item stored already id=") + py::str(earlier));
    return earlier;
  }
  py::object id = self.attr("_item_id")(text);

  try {
    static qm::Lazy document_t("langchain_core.documents", "Document");
    py::object doc = document_t("page_content"_a = text, "metadata"_a = md, "id"_a = id);
    py::object wrapper = self.attr("vs_provider");
    log_target(wrapper.attr("remote"), id, user_id, org);
    // Through the caching layer's one ordered, durable path, as every layer writes: on
    // disk (its outbox) before this returns, in acknowledgement order with the deletes
    // and writes of the same id.
    wrapper.attr("add_documents")(one(doc), "ids"_a = one(id), "allow_update"_a = false, "org_id"_a = org);
    g_log.info("%s", py::str("Semantic item added id=") + py::str(id));
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    if (e.matches(PyExc_ValueError) && is_duplicate(e.value())) {
      g_log.debug("%s", py::str("Semantic item already existed id=") + py::str(id));
      return id;
    }
    g_log.error("%s", py::str("Error adding semantic item: ") + py::str(e.value()));
    throw;
  }
  return id;
}

// ---------------------------------------------------------------------------
// Searches and facts

py::object semantic_search(Args& a) {
  py::object self = a[0], query = a[1], role = a[2], k = a[3];
  py::object user_id = self.attr("user_id"), org = self.attr("org_id");
  py::object wrapper = self.attr("vs_provider");
  py::dict user_leaf;
  user_leaf["user_id"] = user_id;
  py::dict lte, role_leaf;
  lte["$lte"] = role;
  role_leaf["role_level"] = lte;
  py::list both;
  both.append(user_leaf);
  both.append(role_leaf);
  py::dict where_primary;
  where_primary["$and"] = both;
  py::object docs = wrapper.attr("similarity_search")(query, "k"_a = k, "filter"_a = where_primary, "org_id"_a = org);
  if (!qm::truth(docs)) {
    // The relaxed retry drops the role leaf from the filter but keeps the caller's
    // level as the search's own bound.
    py::dict where_relaxed;
    where_relaxed["user_id"] = user_id;
    qm::catch_ordinary(
        [&] {
          docs = wrapper.attr("similarity_search")(query, "k"_a = k, "filter"_a = where_relaxed, "org_id"_a = org,
                                                   "caller_role_level"_a = role);
        },
        [&](py::object) { docs = py::list(); });
  }
  if (docs.is_none()) docs = py::list();
  g_log.info("%s", py::str("Semantic search '") + py::str(query) + py::str("' returned ") + py::str(py::int_(py::len(docs))) +
                       py::str(" hits"));
  py::list texts;
  for (py::handle doc : docs) texts.append(doc.attr("page_content"));
  return texts;
}

py::dict fact_owner(py::handle self) {
  py::dict meta;
  meta["user_id"] = self.attr("user_id");
  meta["org_id"] = self.attr("org_id");
  return meta;
}

py::object upsert_fact(Args& a) {
  py::object self = a[0];
  py::object fid = self.attr("_kg").attr("upsert_fact")(a[1], a[2], a[3], fact_owner(self));
  g_log.debug("%s", py::str("Fact upserted id=") + py::str(fid));
  return fid;
}

py::object fact_search(Args& a) {
  py::object self = a[0];
  return super_of(self).attr("fact_search")(a[1], "k"_a = a[2], "user_id"_a = self.attr("user_id"),
                                            "org_id"_a = self.attr("org_id"));
}

// ---------------------------------------------------------------------------
// Profile

py::object set_profile_field(Args& a) {
  py::object self = a[0], key = a[1], value = a[2];
  py::object text = qm::host::json_dumps(value);
  {
    Profile profile(self);
    py::list params;
    params.append(key);
    params.append(text);
    profile.execute("INSERT OR REPLACE INTO profile VALUES (?, ?)", params);
  }
  g_log.info("%s", py::str("Profile field set ") + py::str(key) + py::str("=") + py::str(shown(key, value)));
  return py::none();
}

py::object get_profile_field(Args& a) {
  py::object self = a[0], key = a[1], fallback = a[2];
  py::object row;
  {
    Profile profile(self);
    row = profile.execute("SELECT value FROM profile WHERE key = ?", one(key)).attr("fetchone")();
  }
  py::object stored = row.is_none() ? py::object(py::str("None")) : py::object(row[py::int_(0)]);
  g_log.info("%s", py::str("Profile field get ") + py::str(key) + py::str("=") +
                       py::str(row.is_none() ? stored : shown(key, stored)));
  if (row.is_none()) return fallback;
  return qm::host::json_loads(stored);
}

py::object profile_dict(Args& a) {
  py::list rows;
  {
    Profile profile(a[0]);
    rows = profile.execute("SELECT key, value FROM profile").attr("fetchall")();
  }
  g_log.info("%s", py::str("Profile dict retrieved with ") + py::str(py::int_(rows.size())) + py::str(" fields"));
  py::dict out;
  for (py::handle row : rows) {
    py::tuple r = py::reinterpret_borrow<py::tuple>(row);
    out[r[0]] = qm::host::json_loads(r[1]);
  }
  return out;
}

py::object summary(Args& a) {
  py::object self = a[0];
  static qm::Lazy object_t("builtins", "object");
  g_log.info("%s", py::str("Summary ") + py::str(object_t.get().attr("__repr__")(self)));
  py::dict record;
  record["profile"] = self.attr("profile_dict")();
  record["facts"] = self.attr("fact_search")("*", "k"_a = 10);
  return record;
}

}  // namespace

PYBIND11_MODULE(patronledger, m) {
  qm::init_module(m);
  m.doc() = "Long-term memory of one user within one organisation.";
  py::object base = qm::import_attr("quillmere.agents.memory.rootledger", "BaseMemory");
  qm::import_attr("quillmere.utils.poolkeeper", "DuckDBConnectionFactory");
  qm::import_attr("quillmere.utils.config", "Config");
  qm::import_attr("langchain_core.documents", "Document");
  py::object cls =
      qm::ClassBuilder(m, "UserMemory", py::make_tuple(base))
          .doc("Long-term memory of one user within one organisation: semantic items, facts and profile fields.")
          .def("__init__",
               "(self, user_id: str, org_id: Optional[str] = None, *, data_dir: Optional[str] = None) -> None",
               user_init)
          .def("add_semantic_item",
               "(self, text: str, *, role_level: int = 0, metadata: Optional[dict] = None) -> str",
               add_semantic_item)
          .def("semantic_search", "(self, query: str, *, caller_role_level: int = 0, k: int = 5) -> List[str]",
               semantic_search)
          .def("upsert_fact", "(self, subject: str, predicate: str, obj: str) -> str", upsert_fact)
          .def("fact_search", "(self, query: str, k: int = 5)", fact_search)
          .def("_ensure_profile_schema", "(self) -> None", ensure_profile_schema)
          .def("set_profile_field", "(self, key: str, value) -> None", set_profile_field)
          .def("get_profile_field", "(self, key: str, default=None) -> Any", get_profile_field)
          .def("profile_dict", "(self) -> Dict[str, Any]", profile_dict)
          .def("summary", "(self) -> Dict[str, Any]", summary)
          .property("_conn", conn_get)
          .build();
  g_cls = cls.inc_ref().ptr();
}
