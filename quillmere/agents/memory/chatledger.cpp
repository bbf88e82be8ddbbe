// ThreadMemory: the short-term memory of one conversation thread, a local FAISS
// index (SafeFAISS, saved as data) plus a DuckDB table `turns` in the thread's own
// folder, and _SimpleEmbeddings, the hash embedding used when the hosted
// embedding client cannot be built.
//
// All instances of one thread folder in the process share one state: the lock
// `lock` (threading.RLock) and the in-memory index `index`, loaded from disk only
// when no live instance holds it. Every operation runs under that lock, and every
// statement runs under the connection registry's lock of the database path.
#include <array>
#include <string>

#include "qm/core/hostlock.hpp"
#include "qm/core/idfolder.hpp"
#include "qm/core/reserved.hpp"
#include "qm/interop.hpp"
#include "qm/native/sha256.hpp"

namespace py = qm::py;
using qm::Args;
using qm::core::HeldLock;
using namespace pybind11::literals;

namespace {

qm::Logger g_log("quillmere.agents.memory.chatledger");

qm::Lazy k_Document("langchain_core.documents", "Document");
qm::Lazy k_SafeFAISS("quillmere.vectorstores.safefaiss", "SafeFAISS");
qm::Lazy k_PickleFormatError("quillmere.vectorstores.safefaiss", "PickleFormatError");
qm::Lazy k_Registry("quillmere.utils.poolkeeper", "DuckDBConnectionFactory");
qm::Lazy k_Config("quillmere.utils.config", "Config");
qm::Lazy k_Path("pathlib", "Path");
qm::Lazy k_RLock("threading", "RLock");

// Passes the size explicitly, so embedded NUL characters are kept. A non-str value, or a str that
// cannot be encoded (such as one with lone surrogates), raises the pending Python error.
std::string utf8(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

py::str text_of(py::handle path) { return py::str(path); }

// ---------------------------------------------------------------------------
// _SimpleEmbeddings

const char* kSimpleDoc =
    "Deterministic, lightweight embedding fallback for offline/tests.\n\n"
    "    Produces a fixed-size vector by hashing the input text (SHA-256, its bytes\n"
    "    repeated to the width and mapped to b / 255.0 - 0.5). Suitable only for\n"
    "    approximate similarity during tests; not meant for production use.\n    ";

// `dim` is stored unchecked; `_vec` checks it at each use.
py::object simple_init(Args& a) {
  a[0].attr("dim") = a[1];
  return py::none();
}

// Element i takes digest byte i % 32. With dim 128 the 32 values repeat four times. Byte 0 maps to
// -0.5 and byte 255 to 0.5, and dim 0 gives an empty list. The text is encoded before dim is
// checked, so a non-str input fails first.
py::object simple_vec(Args& a) {
  const long long dim = py::int_(a[0].attr("dim")).cast<long long>();
  const std::string bytes = utf8(a[1]);
  if (dim < 0) qm::raise(PyExc_ValueError, "dim must not be negative, got " + std::to_string(dim));
  const std::array<std::uint8_t, 32> digest = qm::native::sha256(bytes);
  py::list out(static_cast<size_t>(dim));
  for (long long i = 0; i < dim; ++i) {
    const double v = static_cast<double>(digest[static_cast<size_t>(i % 32)]) / 255.0 - 0.5;
    // `PyList_SET_ITEM` takes over the new float's reference. Every slot of the pre-sized list is
    // filled by this loop.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), PyFloat_FromDouble(v));
  }
  return out;
}

// Goes through `self._vec` rather than calling it directly, so a subclass's `_vec` is used.
py::object simple_embed_query(Args& a) { return a[0].attr("_vec")(a[1]); }

// Expects a list. `__call__` always passes one.
py::object simple_embed_documents(Args& a) {
  py::object vec = a[0].attr("_vec");
  py::list out;
  for (auto t : py::reinterpret_borrow<py::list>(a[1])) out.append(vec(t));
  return out;
}

// Examples: "hi" gives one vector. ["a", "b"] gives two vectors. 5 cannot be turned into a list,
// so it gives the vector of "5". [1, 2] builds a list, but encoding an int fails, so it gives the
// vector of "[1, 2]".
py::object simple_call(Args& a) {
  py::object self = a[0], input = a[1];
  if (PyUnicode_Check(input.ptr())) return self.attr("embed_query")(input);
  // Any iterable gives one vector per element; anything else (or a failure), the
  // vector of the value's text form.
  py::object result;
  bool failed = false;
  qm::catch_ordinary([&] { result = self.attr("embed_documents")(py::list(input)); },
                     [&](py::object) { failed = true; });
  if (!failed) return result;
  py::list one;
  one.append(py::str(input));
  return self.attr("embed_documents")(one);
}

// ---------------------------------------------------------------------------
// Shared state of one thread folder

py::object states_registry(py::handle module) { return module.attr("_STATES"); }

// The state of the folder: the live one when an instance holds it, else a new one.
py::object state_for(py::handle module, py::handle key) {
  // The module lock makes lookup and insert one step, so instances constructed at the same moment
  // for one folder get the same state.
  HeldLock guard(module.attr("_STATES_LOCK"));
  py::object states = states_registry(module);
  // `_STATES` is a WeakValueDictionary. An entry lasts only while some instance holds the state in
  // `_state`. After the last such instance is gone, the next construction makes a new state and
  // reloads the index from disk.
  py::object state = states.attr("get")(key);
  if (state.is_none()) {
    state = module.attr("_ThreadState")();
    // The lock is reentrant because `add` and `clear` hold it while calling `persist_index`, which
    // takes it again.
    state.attr("lock") = k_RLock();
    state.attr("index") = py::none();
    state.attr("loaded") = py::bool_(false);
    states[key] = state;
  }
  return state;
}

// Runs one statement under the registry's lock of the database path; fetch: 0 none, 1 one row.
py::object run_sql(py::handle self, const char* sql, py::object params = py::object(), bool fetch_one = false) {
  // Enters the registry's `locked` context by hand. `__exit__` gets three Nones even on failure,
  // so the context manager never sees the exception, and the original error is rethrown after the
  // lock is released.
  py::object cm = k_Registry.get().attr("locked")(text_of(self.attr("_db_path")));
  py::object conn = cm.attr("__enter__")();
  py::object row = py::none();
  try {
    // An empty params object runs the statement without parameters.
    py::object cur = params ? conn.attr("execute")(sql, params) : conn.attr("execute")(sql);
    if (fetch_one) row = cur.attr("fetchone")();
  } catch (...) {
    cm.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  cm.attr("__exit__")(py::none(), py::none(), py::none());
  return row;
}

// An index built with other embeddings (another width) is refused before anything is written.
void check_dimension(py::handle self, py::handle index, py::handle vector) {
  // `index.index.d` is the width of the stored FAISS vectors. For example, an index saved with
  // 384-wide vectors, queried with the 128-wide hash fallback, raises here, before
  // `add_embeddings` or a search can run.
  const long long have = py::int_(index.attr("index").attr("d")).cast<long long>();
  const long long got = static_cast<long long>(py::len(vector));
  if (have == got) return;
  qm::raise(PyExc_ValueError,
            "the FAISS index in " + qm::host::repr(text_of(self.attr("_index_path"))) + " holds " +
                std::to_string(have) + "-dimension vectors, but the embeddings in use give " + std::to_string(got) +
                "-dimension vectors (the index was built with other embeddings; nothing was written)");
}

// ---------------------------------------------------------------------------
// ThreadMemory

py::object tm_init(Args& a, py::handle module) {
  py::object self = a[0], user_id = a[1], thread_id = a[2], org_id = a[3], data_dir = a[4];
  // A reserved user id is refused before any attribute or folder is created.
  qm::core::refuse_reserved_user(user_id, "ThreadMemory");
  self.attr("user_id") = user_id;
  self.attr("thread_id") = thread_id;

  py::object org = org_id;
  // Only a config value is type-checked. A config ORG_ID that is not a str raises TypeError; a
  // missing or empty one falls through to the ValueError below.
  if (org.is_none()) {
    org = k_Config().attr("get")("ORG_ID");
    if (!org.is_none() && !PyUnicode_Check(org.ptr())) {
      PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(org.ptr())->tp_name);
      throw py::error_already_set();
    }
  }
  if (org.is_none() || py::len(org) == 0)
    qm::raise(PyExc_ValueError, "ThreadMemory requires org_id (param or config ORG_ID)");
  self.attr("org_id") = org;

  // An empty data_dir counts as unset and falls back to the configured DATA_DIR, or "./data" when
  // that is missing.
  py::object base = (!data_dir.is_none() && py::len(data_dir) > 0) ? data_dir
                                                                  : k_Config().attr("get")("DATA_DIR", "./data");
  // Each id passes through `id_folder_name`. The folder is
  // `<base>/memory_cache/threads/org_<org>/<user>/<thread>`, so each organisation, user and thread
  // gets its own folder.
  py::object folder = k_Path(base) / py::str("memory_cache") / py::str("threads") /
                      py::str("org_" + qm::core::id_folder_name(org)) /
                      py::str(qm::core::id_folder_name(user_id)) / py::str(qm::core::id_folder_name(thread_id));
  static qm::Lazy makedirs("os", "makedirs"), realpath("os.path", "realpath");
  // `exist_ok` lets repeated constructions for one thread reuse the folder.
  makedirs(folder, "exist_ok"_a = true);
  self.attr("_db_path") = folder / py::str("context.duckdb");
  self.attr("_index_path") = folder / py::str("faiss.idx");

  // Called before `_ensure_schema`; its return value is discarded.
  k_Registry.get().attr("get_connection")(text_of(self.attr("_db_path")));
  self.attr("_ensure_schema")();

  // Keyed by the resolved real path, so relative spellings or symlinked routes to one folder share
  // one state.
  py::object state = state_for(module, realpath(folder));
  self.attr("_state") = state;
  self.attr("lock") = state.attr("lock");
  {
    HeldLock guard(state.attr("lock"));
    // Checked under the state's lock, so only one instance loads. A None result (no file, or a
    // failed load) still marks the state loaded, and later instances do not retry.
    if (!qm::truth(state.attr("loaded"))) {
      state.attr("index") = self.attr("_load_index")();
      state.attr("loaded") = py::bool_(true);
    }
  }
  g_log.info("ThreadMemory initialised user=%s thread=%s", user_id, thread_id);
  return py::none();
}

py::object tm_load_index(Args& a) {
  py::object self = a[0];
  py::object path = self.attr("_index_path");
  static qm::Lazy lexists("os.path", "lexists");
  // `lexists` is also true for a dangling symlink; loading then fails and is handled below.
  if (!qm::truth(lexists(path))) return py::none();
  py::object store = py::none();
  try {
    store = k_SafeFAISS.get().attr("load_local")(text_of(path), self.attr("_EMBEDDINGS"),
                                                 "allow_dangerous_deserialization"_a = true);
  } catch (py::error_already_set& e) {
    // Only errors that `is_ordinary` accepts are turned into a warning and a None index. Any other
    // error propagates out of the constructor.
    if (!qm::is_ordinary(e)) throw;
    std::string note;
    if (e.matches(k_PickleFormatError.get())) {
      // Never unpickled: its files are moved aside (unread) so a new index can be saved there.
      qm::catch_ordinary(
          [&] {
            py::list moved = k_SafeFAISS.get().attr("move_aside_pickle")(text_of(path));
            std::string names;
            for (auto p : moved) {
              if (!names.empty()) names += ", ";
              names += py::str(p).cast<std::string>();
            }
            note = " (the pickle-format files were moved aside: " + names + ")";
          },
          [&](py::object exc) { note = " (moving the pickle-format files aside failed: " + qm::host::str(exc) + ")"; });
    }
    g_log.warning("Failed to load FAISS index for %s/%s: %s; recreating%s", self.attr("user_id"),
                  self.attr("thread_id"), py::str(e.value()), note);
    // A None index makes the next `add` build a fresh store, whose `persist_index` then writes
    // over this path.
    return py::none();
  }
  return store;
}

py::object tm_ensure_schema(Args& a) {
  // `id` is the primary key, so inserting the same id twice fails. `add` tests `_doc_exists`
  // before inserting.
  run_sql(a[0], "CREATE TABLE IF NOT EXISTS turns (id TEXT PRIMARY KEY, text TEXT, meta TEXT)");
  return py::none();
}

py::object tm_det_id(Args& a) {
  py::object self = a[0];
  const std::string content =
      utf8(py::str(self.attr("user_id"))) + "|" + utf8(py::str(self.attr("thread_id"))) + "|" + utf8(a[1]);
  // For example, user "u", thread "t" and text "hi" hash "u|t|hi". The same text in the same
  // thread always gets the same id, which is how `add` detects duplicates.
  return py::str(qm::native::sha256_hex(content));
}

py::object tm_doc_exists(Args& a) {
  py::list params;
  params.append(a[1]);
  return py::bool_(!run_sql(a[0], "SELECT 1 FROM turns WHERE id=?", params, true).is_none());
}

py::object tm_add(Args& a) {
  static qm::Lazy datetime_t("datetime", "datetime"), timezone_t("datetime", "timezone");
  py::object self = a[0], text = a[1], metadata = a[2];
  // The caller's dict is copied, so it is never modified here. An empty or None metadata starts
  // from a fresh dict.
  py::dict md = (metadata.is_none() || !qm::truth(metadata)) ? py::dict() : py::reinterpret_steal<py::dict>(PyDict_Copy(metadata.ptr()));
  // These keys overwrite any the caller supplied. `similarity_search` filters on user_id and
  // thread_id, so they must always match the instance.
  md["user_id"] = self.attr("user_id");
  md["thread_id"] = self.attr("thread_id");
  md["org_id"] = self.attr("org_id");
  // Current UTC time with tzinfo removed, so the ISO string carries no offset.
  md["created_at"] =
      datetime_t.get().attr("now")(timezone_t.get().attr("utc")).attr("replace")("tzinfo"_a = py::none()).attr(
          "isoformat")();
  md["role_level"] = py::int_(0);
  // The id depends only on user, thread and text, so it is computed before taking the lock.
  py::object id = self.attr("_det_id")(text);

  HeldLock guard(self.attr("lock"));
  // The table row, not the index, decides whether a text is already stored, because the row is
  // written last.
  if (qm::truth(self.attr("_doc_exists")(id))) {
    g_log.debug("skip duplicate message id=%s", id);
    return id;
  }
  py::object doc = k_Document("page_content"_a = text, "metadata"_a = md, "id"_a = id);
  py::object meta_json = qm::host::json_dumps(md);  // before the index changes: a value without JSON form fails here
  py::object index = self.attr("index");
  if (index.is_none()) {
    py::list docs;
    docs.append(doc);
    // The first message creates the store from the class's shared embeddings; the dimension check
    // is not needed here.
    index = k_SafeFAISS.get().attr("from_documents")(docs, self.attr("_EMBEDDINGS"));
    self.attr("index") = index;
    g_log.info("added %s to %s", text, id);
  } else if (!py::isinstance(index.attr("docstore").attr("search")(id), k_Document.get())) {
    py::list texts;
    texts.append(text);
    // The text is embedded once here and the vector is passed to `add_embeddings`, so the
    // dimension check sees exactly the vector that gets stored.
    py::object vector = py::list(index.attr("_embed_documents")(texts))[0];
    check_dimension(self, index, vector);
    py::list pairs, metas, ids;
    pairs.append(py::make_tuple(text, vector));
    metas.append(md);
    ids.append(id);
    index.attr("add_embeddings")(pairs, "metadatas"_a = metas, "ids"_a = ids);
  }
  // else: an earlier add indexed it and failed before its row; finish that add.
  self.attr("persist_index")();
  py::list params;
  params.append(id);
  params.append(text);
  params.append(meta_json);
  // The row is written last. If this insert fails, a later `add` of the same text finds the
  // docstore entry and completes only the persist and insert.
  run_sql(self, "INSERT INTO turns VALUES (?, ?, ?)", params);
  g_log.info("added message id=%s", id);
  return id;
}

py::object tm_similarity_search(Args& a) {
  py::object self = a[0], query = a[1], k = a[2];
  HeldLock guard(self.attr("lock"));
  py::object index = self.attr("index");
  // No index yet (new thread, failed load or cleared) gives an empty list without embedding the
  // query.
  if (index.is_none()) return py::list();
  py::object vector = index.attr("_embed_query")(query);
  check_dimension(self, index, vector);
  py::dict filter;
  filter["user_id"] = self.attr("user_id");
  filter["thread_id"] = self.attr("thread_id");
  // The metadata filter keeps results to this user and thread, matching the keys `add` always
  // sets; k is passed through unchanged.
  py::list docs = py::list(index.attr("similarity_search_by_vector")(vector, "k"_a = k, "filter"_a = filter));
  g_log.info("found %d similar messages", py::len(docs));
  py::list texts;
  for (auto d : docs) texts.append(d.attr("page_content"));
  return texts;
}

py::object tm_clear(Args& a) {
  py::object self = a[0];
  HeldLock guard(self.attr("lock"));
  run_sql(self, "DELETE FROM turns");
  // Clears the index in the shared state, so every instance of this thread folder loses it at
  // once. `persist_index` then deletes the saved files.
  self.attr("index") = py::none();
  self.attr("persist_index")();
  g_log.info("ThreadMemory cleared for %s/%s", self.attr("user_id"), self.attr("thread_id"));
  return py::none();
}

// Called with the index set, it saves; called with None, it deletes what is at the path. A real
// directory is removed with `rmtree`, a file or symlink with `os.remove`. A failed removal is only
// logged.
py::object tm_persist_index(Args& a) {
  py::object self = a[0];
  HeldLock guard(self.attr("lock"));
  py::object index = self.attr("index"), path = self.attr("_index_path");
  if (!index.is_none()) {
    index.attr("save_local")(text_of(path));
    return py::none();
  }
  qm::catch_ordinary(
      [&] {
        static qm::Lazy lexists("os.path", "lexists"), isdir("os.path", "isdir"), islink("os.path", "islink");
        if (!qm::truth(lexists(path))) return;
        if (qm::truth(isdir(path)) && !qm::truth(islink(path)))
          qm::import_attr("shutil", "rmtree")(path);
        else
          qm::import_attr("os", "remove")(path);
      },
      [&](py::object) { g_log.warning("Failed to remove FAISS index file at %s", path); });
  return py::none();
}

// Runs once, when the module is imported, and becomes the class attribute `_EMBEDDINGS` used by
// every instance. Any ordinary failure to build the hosted client selects the 128-wide hash
// embeddings instead.
py::object choose_embeddings(py::handle simple_cls) {
  py::object chosen;
  qm::catch_ordinary([&] { chosen = qm::import_attr("langchain_openai", "OpenAIEmbeddings")(); },
                     [&](py::object exc) {
                       // One line with the reason (a missing key, as a rule), no traceback.
                       g_log.warning("OpenAI embeddings unavailable; falling back to simple hash embeddings for "
                                     "ThreadMemory: %s: %s",
                                     qm::host::type_name(exc), qm::host::str(exc));
                       chosen = simple_cls("dim"_a = 128);
                     });
  return chosen;
}

}  // namespace

PYBIND11_MODULE(chatledger, m) {
  qm::init_module(m);
  m.doc() = "ThreadMemory: the memory of one conversation thread (local FAISS index plus DuckDB).";
  m.attr("logger") = qm::import("logging").attr("getLogger")("quillmere.agents.memory.chatledger");

  py::object simple =
      qm::ClassBuilder(m, "_SimpleEmbeddings")
          .doc(kSimpleDoc)
          .def("__init__", "(self, dim: int = 128)", simple_init)
          .def("_vec", "(self, s: str) -> list", simple_vec)
          .def("embed_query", "(self, query: str) -> list", simple_embed_query)
          .def("embed_documents", "(self, documents: list) -> list", simple_embed_documents)
          .def("__call__", "(self, input)", simple_call,
               {.doc = "One vector for a text, else one vector per element (or for the value's text form)."})
          .build();

  qm::ClassBuilder(m, "_ThreadState").doc("The lock and index shared by the instances of one thread folder.").build();
  // Weak values let a thread's state, including its loaded index, be released once no instance
  // holds it.
  m.attr("_STATES") = qm::import_attr("weakref", "WeakValueDictionary")();
  m.attr("_STATES_LOCK") = qm::import_attr("threading", "Lock")();

  // Captured by the `__init__` lambda, so `tm_init` can reach `_STATES` and `_ThreadState`.
  py::handle module = m;
  qm::ClassBuilder(m, "ThreadMemory")
      .doc("Short-term memory of one conversation thread: its messages in a local FAISS index\n"
           "and the DuckDB table turns under <DATA_DIR>/memory_cache/threads/org_<org>/<user>/<thread>.\n\n"
           "Instances of one thread folder share `lock` (threading.RLock) and `index`; code that\n"
           "uses `index` directly holds `lock` around that use and its persist_index().")
      .attr("_EMBEDDINGS", choose_embeddings(simple))
      .def("__init__",
           "(self, *, user_id: str, thread_id: str, org_id: Optional[str] = None, data_dir: Optional[str] = None)",
           [module](Args& a) -> py::object { return tm_init(a, module); })
      .property(
          "index", [](Args& a) -> py::object { return a[0].attr("_state").attr("index"); },
          [](Args& a) -> py::object {
            // Writes into the shared state, so assigning `index` on one instance changes it for
            // every instance of the same folder.
            a[0].attr("_state").attr("index") = a[1];
            return py::none();
          },
          "The thread's FAISS store (shared by the instances of the thread), or None.")
      .property(
          "_conn",
          [](Args& a) -> py::object {
            // Looked up on each access rather than cached on the instance.
            return k_Registry.get().attr("get_connection")(text_of(a[0].attr("_db_path")));
          },
          nullptr, "The registry's connection of context.duckdb (looked up at each use).")
      .def("add", "(self, text: str, metadata: Optional[dict] = None) -> str", tm_add,
           {.doc = "Store the text unless it is stored already; returns its id."})
      .def("similarity_search", "(self, query: str, k: int = 5) -> list", tm_similarity_search,
           {.doc = "Up to k stored texts of this user and thread, nearest first."})
      .def("clear", "(self) -> None", tm_clear, {.doc = "Forget every message of the thread."})
      .def("persist_index", "(self) -> None", tm_persist_index,
           {.doc = "Save the index to faiss.idx, or remove the saved index when there is none."})
      .def("_load_index", "(self)", tm_load_index, {.doc = "The saved index, or None."})
      .def("_ensure_schema", "(self) -> None", tm_ensure_schema, {.doc = "Create table turns when missing."})
      .def("_det_id", "(self, text: str) -> str", tm_det_id,
           {.doc = "SHA-256 hex digest of 'user_id|thread_id|text'."})
      .def("_doc_exists", "(self, doc_id: str) -> bool", tm_doc_exists,
           {.doc = "Whether turns holds a row with this id."})
      .build();
}
