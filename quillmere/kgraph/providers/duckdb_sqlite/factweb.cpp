// The fact graph on DuckDB.
//
// Facts live as rows of one table `facts` in an embedded DuckDB file; every fact
// is also mirrored as the text subject|predicate|object into the default vector
// store, where `search` finds it by similarity. The neighbourhood walk, metadata
// lookups, slice deletes and purges read or change the table only.
//
// One connection serves every caller and the caching layer's flush thread, so
// each statement runs, and has its result read, under the graph's connection
// lock (a Python lock: waiting on it releases the GIL, and DuckDB releases the
// GIL while a statement executes).
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "qm/core/datafolder.hpp"
#include "qm/core/filters.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using qm::Args;
using namespace pybind11::literals;

namespace {

qm::Logger g_log("quillmere.kgraph.providers.duckdb_sqlite.factweb");

constexpr const char* kTableSql =
    "CREATE TABLE IF NOT EXISTS facts (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    subject TEXT,\n"
    "    predicate TEXT,\n"
    "    obj TEXT,\n"
    "    user_id TEXT,\n"
    "    org_id TEXT,\n"
    "    created_at TIMESTAMP DEFAULT current_timestamp,\n"
    "    metadata JSON\n"
    ")";
constexpr const char* kIndexUserSql = "CREATE INDEX IF NOT EXISTS idx_user ON facts(user_id, org_id)";
constexpr const char* kIndexOrgCreatedSql =
    "CREATE INDEX IF NOT EXISTS idx_org_created ON facts(org_id, created_at)";

constexpr const char* kUpsertSql = "INSERT OR REPLACE INTO facts VALUES (?, ?, ?, ?, ?, ?, current_timestamp, ?)";
constexpr const char* kOwnerSql = "SELECT subject, predicate, obj, user_id, org_id FROM facts WHERE id = ?";

// The graph's connection lock, held for one statement and the reading of its result.
class ConnLock {
 public:
  explicit ConnLock(py::handle graph) : lock_(graph.attr("_conn_lock")), conn_(graph.attr("conn")) {
    lock_.attr("acquire")();
  }
  ~ConnLock() {
    // Runs while a C++ exception may be unwinding: the pending Python error lives
    // in that exception, not in the interpreter, so a plain call is safe here.
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
  }
  ConnLock(const ConnLock&) = delete;
  ConnLock& operator=(const ConnLock&) = delete;

  py::object execute(const char* sql, py::list params = py::list()) {
    return conn_.attr("execute")(sql, params);
  }
  py::list fetchall(const char* sql, py::list params = py::list()) { return execute(sql, params).attr("fetchall")(); }

 private:
  py::object lock_;
  py::object conn_;
};

[[noreturn]] void not_text(const char* name, py::handle v) {
  qm::raise(PyExc_TypeError, std::string("Argument '") + name + "' has incorrect type (expected str, got " +
                                 qm::host::type_name(v) + ")");
}

py::str det_id(py::handle triple, py::handle user_id, py::handle org_id) {
  if (!PyUnicode_CheckExact(user_id.ptr())) not_text("user_id", user_id);
  if (!PyUnicode_CheckExact(org_id.ptr())) not_text("org_id", org_id);
  static qm::Lazy sha256("hashlib", "sha256");
  py::object text = py::str(triple) + py::str(user_id) + py::str(org_id);
  return sha256(text.attr("encode")("utf-8")).attr("hexdigest")();
}

// Compact JSON: "," and ":" separators, keys in the mapping's order, non-ASCII
// escaped unless told otherwise.
py::object compact_json(py::handle value, bool ascii = true) {
  return qm::host::json_dumps(value, py::dict("separators"_a = py::make_tuple(",", ":"), "ensure_ascii"_a = ascii));
}

py::list list_of(py::handle item) {
  py::list l;
  l.append(item);
  return l;
}

bool truthy_attr(py::handle obj, const char* name) {
  return qm::truth(py::getattr(obj, name, py::none()));
}

py::object metadata_value(py::handle metadata, const char* key) {
  PyObject* v = PyDict_GetItemString(metadata.ptr(), key);
  if (!v) return py::str("");
  return py::reinterpret_borrow<py::object>(v);
}

// ---------------------------------------------------------------------------
// Construction and writes

py::object graph_new(Args& a) {
  py::object cls = a[0];
  if (cls.attr("_instance").is_none()) {
    static qm::Lazy object_new("builtins", "object");
    cls.attr("_instance") = object_new.get().attr("__new__")(cls);
  }
  return cls.attr("_instance");
}

py::object ensure_schema(Args& a) {
  ConnLock conn(a[0]);
  for (const char* sql : {kTableSql, kIndexUserSql, kIndexOrgCreatedSql}) conn.execute(sql);
  return py::none();
}

// A store that keeps its writes in memory until it is saved (a FAISS index: it has an
// index_to_docstore_id mapping) loses the mirror of facts written since its last save when
// the process is killed, while the table keeps them. The table is the record: each fact it
// holds that the store lacks is mirrored again, so every stored fact is found by `search`.
void mirror_missing(py::handle self) {
  py::object store = self.attr("vector_store");
  py::object mapping = py::getattr(store, "index_to_docstore_id", py::none());
  if (!PyDict_Check(mapping.ptr())) return;
  py::set have;
  for (auto item : py::reinterpret_borrow<py::dict>(mapping)) have.add(item.second);
  py::list rows;
  {
    ConnLock conn(self);
    rows = conn.fetchall("SELECT id, subject, predicate, obj, user_id, org_id, metadata FROM facts ORDER BY created_at");
  }
  static qm::Lazy loads("json", "loads");
  py::list texts, metadatas, ids;
  for (py::handle row_h : rows) {
    py::tuple row = py::reinterpret_borrow<py::tuple>(row_h);
    if (have.contains(row[0])) continue;
    py::dict mirrored;
    py::object meta = py::none();
    if (PyUnicode_Check(row[6].ptr())) qm::catch_ordinary([&] { meta = loads(row[6]); }, [&](py::object) {});
    if (PyDict_Check(meta.ptr()))
      for (auto item : py::reinterpret_borrow<py::dict>(meta)) mirrored[item.first] = item.second;
    mirrored["user_id"] = row[4].is_none() ? py::object(py::str("")) : py::object(row[4]);
    mirrored["org_id"] = row[5].is_none() ? py::object(py::str("")) : py::object(row[5]);
    texts.append(py::str(row[1]) + py::str("|") + py::str(row[2]) + py::str("|") + py::str(row[3]));
    metadatas.append(mirrored);
    ids.append(row[0]);
  }
  if (ids.size() == 0) return;
  g_log.info("DuckSqliteGraph: mirroring %d facts missing from the vector store again", py::int_(ids.size()));
  qm::catch_ordinary(
      [&] { store.attr("add_texts")(texts, "metadatas"_a = metadatas, "ids"_a = ids); },
      [&](py::object exc) {
        g_log.error("DuckSqliteGraph: mirroring %d facts again failed (their search waits for the next start): %s",
                    py::int_(ids.size()), py::str(qm::host::str(exc)));
      });
}

py::object graph_init(Args& a) {
  py::object self = a[0], persist_path = a[1];
  if (truthy_attr(self, "_initialized")) return py::none();
  static qm::Lazy makedirs("os", "makedirs"), normpath("os.path", "normpath"), join("os.path", "join");
  static qm::Lazy rlock("threading", "RLock");
  makedirs(persist_path, py::arg("exist_ok") = true);
  self.attr("db_path") = join(normpath(persist_path), "kgraph.duckdb");
  self.attr("_conn_lock") = rlock();
  self.attr("conn") = qm::core::open_duckdb(self.attr("db_path"));
  self.attr("_ensure_schema")();
  // The registry is imported at first use, not at load: it pulls in the store providers.
  py::object factory = py::module_::import("quillmere.vectorstores.factory").attr("VectorStoreFactory");
  self.attr("vector_store") = factory.attr("get_store")();
  mirror_missing(self);
  g_log.info("DuckSqliteGraph initialized at %s", self.attr("db_path"));
  self.attr("_initialized") = true;
  return py::none();
}

py::object upsert_fact(Args& a) {
  py::object self = a[0], subject = a[1], predicate = a[2], obj = a[3], metadata = a[4];
  py::object user_id = metadata_value(metadata, "user_id");
  py::object org_id = metadata_value(metadata, "org_id");
  py::str triple = py::str(subject) + py::str("|") + py::str(predicate) + py::str("|") + py::str(obj);
  py::str fid = det_id(triple, user_id, org_id);
  g_log.debug("Upserting fact id=%s triple=%s", fid, triple);
  py::object meta_json = compact_json(metadata);
  {
    ConnLock conn(self);
    // The id recipe joins its parts without separators, so two different facts can
    // share an id: never let one silently replace the other.
    py::list owner = conn.fetchall(kOwnerSql, py::list(py::make_tuple(fid)));
    py::object same = py::make_tuple(subject, predicate, obj, user_id, org_id);
    if (owner.size() > 0 && !py::object(owner[0]).equal(same))
      qm::raise(PyExc_ValueError, "Fact id '" + fid.cast<std::string>() +
                                      "' is already stored for a different subject, predicate, object, user or "
                                      "organisation; the write is refused");
    conn.execute(kUpsertSql, py::list(py::make_tuple(fid, subject, predicate, obj, user_id, org_id, meta_json)));
  }
  // The mirror carries the user and organisation as the row keeps them (the empty
  // text for a missing key), so a search for the pair finds every fact of it.
  py::dict mirrored;
  for (auto item : py::reinterpret_borrow<py::dict>(metadata)) mirrored[item.first] = item.second;
  mirrored["user_id"] = user_id;
  mirrored["org_id"] = org_id;
  try {
    self.attr("vector_store").attr("add_texts")(list_of(triple), "metadatas"_a = list_of(mirrored),
                                                "ids"_a = list_of(fid));
  } catch (py::error_already_set& e) {
    // A store may refuse an id it already holds; the row is written, so that is no failure.
    if (!e.matches(PyExc_ValueError)) throw;
  }
  return fid;
}

// ---------------------------------------------------------------------------
// Reads, deletes and retention

// The ids among `ids` that are rows of `facts`.
py::set stored_fact_ids(py::handle self, const py::list& ids) {
  py::set found;
  if (ids.size() == 0) return found;
  std::string sql = "SELECT id FROM facts WHERE id IN (";
  for (size_t i = 0; i < ids.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  py::list rows;
  {
    ConnLock conn(self);
    rows = conn.fetchall(sql.c_str(), ids);
  }
  for (py::handle row : rows) found.add(py::reinterpret_borrow<py::tuple>(row)[0]);
  return found;
}

// One mirror hit that passed the filter and splits into a triple.
struct Candidate {
  py::list parts;
  py::object score;
  py::object id;  // the store's id of the hit, or None
};

// Searches the mirror for the facts of exactly this user and organisation. The store
// is asked without a filter (stores differ in what their own filters accept and in
// how they treat a missing key); every hit goes through the shared evaluator, and a
// hit that is no fact of this graph (a text that is no triple, or an id the table
// does not hold, as a memory item sharing the store has) is passed over. All of it
// happens before the k cut: while fewer than k hits survive and the store had more,
// the store is asked for more.
py::object search(Args& a) {
  py::object self = a[0], query = a[1], user_id = a[2], org_id = a[3], k_obj = a[4];
  g_log.debug("KG search query='%s' user=%s org=%s k=%s", query, user_id, org_id, k_obj);
  int overflow = 0;
  const long long k = PyLong_AsLongLongAndOverflow(k_obj.ptr(), &overflow);
  if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
  const long long want = overflow > 0 ? LLONG_MAX : (overflow < 0 ? 0 : k);
  py::dict scope;
  scope["user_id"] = user_id;
  scope["org_id"] = org_id;
  const qm::core::Filter filter = qm::core::Filter::compile(scope);
  py::object store = self.attr("vector_store");
  py::list out;
  // A store with a FAISS index is never asked for more than it holds (FAISS makes room
  // for k results first); any other for at most kMaxFetch candidates at once.
  constexpr long long kMaxFetch = 16384;
  long long cap = kMaxFetch;
  py::object index = py::getattr(store, "index", py::none());
  if (py::hasattr(index, "ntotal")) cap = std::max(1LL, qm::host::to_i64_saturating(index.attr("ntotal")));
  long long fetch = std::min(want > LLONG_MAX / 4 ? want : want * 4, cap);
  while (want > 0) {
    py::object hits = store.attr("similarity_search_with_score")(query, "k"_a = fetch);
    long long raw = 0;
    std::vector<Candidate> candidates;
    py::list ids;
    for (py::handle pair : hits) {
      ++raw;
      py::tuple doc_score = py::reinterpret_steal<py::tuple>(PySequence_Tuple(pair.ptr()));
      if (!doc_score) throw py::error_already_set();
      if (doc_score.size() != 2)
        qm::raise(PyExc_ValueError, doc_score.size() > 2 ? "too many values to unpack (expected 2)"
                                                         : "not enough values to unpack (expected 2, got " +
                                                               std::to_string(doc_score.size()) + ")");
      py::object doc = doc_score[0];
      py::object metadata = py::getattr(doc, "metadata", py::none());
      if (!filter.matches(metadata.is_none() ? py::object(py::dict()) : metadata)) continue;
      py::object text = doc.attr("page_content");
      if (!PyUnicode_Check(text.ptr())) continue;
      py::list parts = text.attr("split")("|", 2);
      if (parts.size() != 3) continue;
      py::object id = py::getattr(doc, "id", py::none());
      if (PyUnicode_Check(id.ptr()) && PyUnicode_GET_LENGTH(id.ptr()) > 0) ids.append(id);
      else id = py::none();
      candidates.push_back({parts, doc_score[1], id});
    }
    const py::set known = stored_fact_ids(self, ids);
    out = py::list();
    for (const Candidate& c : candidates) {
      if (!c.id.is_none() && !known.contains(c.id)) continue;
      py::dict hit;
      hit["subject"] = c.parts[0];
      hit["predicate"] = c.parts[1];
      hit["object"] = c.parts[2];
      hit["score"] = c.score;
      out.append(hit);
      if (static_cast<long long>(out.size()) >= want) break;
    }
    if (static_cast<long long>(out.size()) >= want || raw < fetch || fetch >= cap) break;
    fetch = std::min(fetch * 4, cap);
  }
  g_log.info("KG search returned %d results", py::int_(out.size()));
  return out;
}

// The JSON path of one metadata key, quoted so dots, brackets and quotes in the key stay part of it.
std::string json_path(py::handle key) {
  std::string k = qm::host::str(key), path = "$.\"";
  for (char c : k) {
    if (c == '"' || c == '\\') path += '\\';
    path += c;
  }
  return path + "\"";
}

py::object fetch_by_metadata(Args& a) {
  py::object self = a[0], org_id = a[1], filters = a[2];
  std::string sql = "SELECT subject, predicate, obj, metadata FROM facts WHERE org_id = ?";
  py::list params = list_of(org_id);
  for (auto item : py::reinterpret_borrow<py::dict>(filters)) {
    // The extracted value is compared as text: a text filter value matches the stored
    // text, any other value matches the stored value's JSON text.
    sql += " AND json_extract_string(metadata, ?) = ?";
    params.append(json_path(item.first));
    params.append(PyUnicode_Check(item.second.ptr()) ? py::reinterpret_borrow<py::object>(item.second)
                                                     : compact_json(item.second, false));
  }
  py::list rows;
  {
    ConnLock conn(self);
    rows = conn.fetchall(sql.c_str(), params);
  }
  static qm::Lazy loads("json", "loads");
  py::list out;
  for (py::handle row : rows) {
    py::tuple r = py::reinterpret_borrow<py::tuple>(row);
    py::object meta = r[3];
    if (PyUnicode_Check(meta.ptr()))
      qm::catch_ordinary([&] { meta = loads(r[3]); }, [&](py::object) { meta = py::dict(); });
    py::dict rec;
    rec["subject"] = r[0];
    rec["predicate"] = r[1];
    rec["object"] = r[2];
    rec["metadata"] = meta;
    out.append(rec);
  }
  return out;
}

constexpr const char* kNeighboursSql =
    "WITH RECURSIVE hop(n, s, p, o) AS (\n"
    "    SELECT 1, subject, predicate, obj FROM facts\n"
    "    WHERE subject = ? OR obj = ?\n"
    "    UNION ALL\n"
    "    SELECT n + 1, f.subject, f.predicate, f.obj\n"
    "    FROM facts f\n"
    "    JOIN hop h ON f.subject = h.o\n"
    "    WHERE n < ?\n"
    ")\n"
    "SELECT s, p, o FROM hop;";

// The tenant scope of a walk as a condition on one row of `facts` (column prefix
// given) and its parameters: an organisation admits only its own facts (none, ""
// or "global": only facts without one); a user admits their own facts and the
// organisation's shared ones (no user or the system user "0").
std::string scope_condition(const std::string& col, py::handle user_id, py::handle org_id, py::list& params) {
  std::string cond;
  const bool org_global = org_id.is_none() || py::str(org_id).cast<std::string>().empty() ||
                          py::str(org_id).cast<std::string>() == "global";
  if (org_global) {
    cond = "(" + col + "org_id IN ('', 'global') OR " + col + "org_id IS NULL)";
  } else {
    cond = col + "org_id = ?";
    params.append(org_id);
  }
  if (!user_id.is_none()) {
    cond += " AND (" + col + "user_id = ? OR " + col + "user_id IN ('', '0') OR " + col + "user_id IS NULL)";
    params.append(user_id);
  }
  return cond;
}

py::object get_neighbours(Args& a) {
  py::object self = a[0], entity = a[1], depth = a[2], user_id = a[3], org_id = a[4];
  g_log.debug("Fetching neighbours for %s depth=%s", entity, depth);
  std::string sql;
  py::list params;
  if (user_id.is_none() && org_id.is_none()) {
    sql = kNeighboursSql;
    params = py::list(py::make_tuple(entity, entity, depth));
  } else {
    params = py::list(py::make_tuple(entity, entity));
    const std::string start = scope_condition("", user_id, org_id, params);
    params.append(depth);
    const std::string step = scope_condition("f.", user_id, org_id, params);
    sql = "WITH RECURSIVE hop(n, s, p, o) AS (\n"
          "    SELECT 1, subject, predicate, obj FROM facts\n"
          "    WHERE (subject = ? OR obj = ?) AND " + start + "\n"
          "    UNION ALL\n"
          "    SELECT n + 1, f.subject, f.predicate, f.obj\n"
          "    FROM facts f\n"
          "    JOIN hop h ON f.subject = h.o\n"
          "    WHERE n < ? AND " + step + "\n"
          ")\n"
          "SELECT s, p, o FROM hop;";
  }
  py::list rows;
  {
    ConnLock conn(self);
    rows = conn.fetchall(sql.c_str(), params);
  }
  static py::object k_s = py::str("subject"), k_p = py::str("predicate"), k_o = py::str("object");
  const Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
  py::list out(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* row = PyList_GET_ITEM(rows.ptr(), i);
    PyObject* edge = PyDict_New();
    if (!edge) throw py::error_already_set();
    PyList_SET_ITEM(out.ptr(), i, edge);
    if (PyDict_SetItem(edge, k_s.ptr(), PyTuple_GET_ITEM(row, 0)) < 0 ||
        PyDict_SetItem(edge, k_p.ptr(), PyTuple_GET_ITEM(row, 1)) < 0 ||
        PyDict_SetItem(edge, k_o.ptr(), PyTuple_GET_ITEM(row, 2)) < 0)
      throw py::error_already_set();
  }
  return out;
}

py::object delete_context(Args& a) {
  py::object self = a[0], org_id = a[1], slice = a[2];
  g_log.info("Deleting graph slice %s for org %s", slice, org_id);
  ConnLock conn(self);
  py::object res = conn.execute(
      "DELETE FROM facts\n"
      "WHERE org_id = ?\n"
      "AND json_extract_string(metadata, '$.\"graph_slice_id\"') = ?",
      py::list(py::make_tuple(org_id, slice)));
  py::object count = py::getattr(res, "rowcount", py::none());
  if (PyLong_Check(count.ptr()) && py::int_(count).cast<long long>() >= 0) return count;
  return py::int_(0);
}

py::object purge_expired(Args& a) {
  py::object self = a[0], days = a[1];
  g_log.info("Purging facts older than %d days", days);
  static qm::Lazy datetime_t("datetime", "datetime"), timezone_t("datetime", "timezone"),
      timedelta_t("datetime", "timedelta");
  py::object cutoff = datetime_t.get().attr("now")(timezone_t.get().attr("utc")) - timedelta_t("days"_a = days);
  ConnLock conn(self);
  conn.execute("DELETE FROM facts WHERE created_at < ?", list_of(cutoff));
  return py::none();
}

}  // namespace

PYBIND11_MODULE(factweb, m) {
  qm::init_module(m);
  m.doc() = "The knowledge graph on DuckDB with a vector-store mirror of every fact.";
  py::module_::import("duckdb");
  py::object base = py::module_::import("quillmere.kgraph.base").attr("KGraphBase");
  qm::ClassBuilder(m, "DuckSqliteGraph", py::make_tuple(base), py::type::of(base))
      .doc("Knowledge\u2011graph implementation backed by DuckDB.\n"
           "\n"
           "    *Facts* are stored relationally while the accompanying text triple is sent\n"
           "    to the configured `vector_store` for similarity search.  A light JSON column\n"
           "    keeps arbitrary metadata keyed by the caller (e.g. `user_id`, `org_id`, etc.).\n"
           "    ")
      .attr("_instance", py::none())
      .def("__new__", "(cls, *args, **kwargs)", graph_new)
      .def("__init__", "(self, persist_path: str)", graph_init)
      .def("_ensure_schema", "(self) -> None", ensure_schema,
           {.doc = "Create tables / indexes if they do not already exist."})
      .def_static("_det_id", "(triple: str, user_id: str, org_id: str) -> str",
                  [](Args& a) -> py::object { return det_id(a[0], a[1], a[2]); },
                  {.doc = "Deterministically derive the SHA\u2011256 id from the triple+actor."})
      .def("upsert_fact", "(self, subject: str, predicate: str, obj: str, metadata: dict) -> str", upsert_fact,
           {.doc = "Insert or update a fact and mirror it into the vector store."})
      .def("search", "(self, query: str, *, user_id: str, org_id: str, k: int = 5) -> list", search)
      .def("fetch_by_metadata", "(self, *, org_id: str, filters: dict) -> list", fetch_by_metadata,
           {.doc = "Fetch triples whose metadata JSON includes the supplied key/value filters."})
      .def("get_neighbours",
           "(self, entity: str, depth: int = 2, *, user_id: Optional[str] = None, org_id: Optional[str] = None)"
           " -> list",
           get_neighbours, {.doc = "Breadth\u2011first traversal up to *depth* hops from *entity*."})
      .def("delete_context", "(self, *, org_id: str, graph_slice_id: str) -> int", delete_context,
           {.doc = "Delete all triples linked to a particular graph slice id."})
      .def("purge_expired", "(self, days: int = 90) -> None", purge_expired,
           {.doc = "Remove facts whose *created_at* is older than *days*."})
      .build();
}
