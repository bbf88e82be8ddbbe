// The document outbox of CachingVectorProvider: CACHE_DIR/vs/outbox.duckdb.
//
// Every write the wrapper acknowledges is a row here before add_documents or delete
// returns: adds with their text, metadata, keywords and the vector staging made (with
// the embedder that made it, so a replay by the same embedder embeds nothing again),
// deletes with their id and keywords. Each row names the provider of the wrapper that
// wrote it: a wrapper reads, replays and removes only its own provider's rows, so two
// wrappers sharing a cache folder never touch each other's writes. Rows are numbered by
// the wrapper's write sequence, so their order is the order of the calls. A row leaves
// once the provider has the write (for a provider that saves its index to a folder, once
// the index holding it is saved), or once the write is given up by the bounded retries.
// A delete takes out the add rows of its ids (of its owner's writes only) before it
// returns, so no replay brings a deleted item back. Once no row is left the database is
// checkpointed, so rows live in the write-ahead log only while they wait.
//
// Lock order: the wrapper's _wlock (write bookkeeping), then _db_lock (this connection).
#include "stashtier.hpp"

#include <set>
#include <sys/stat.h>

#include "qm/core/datafolder.hpp"

namespace stashtier_internal {

constexpr const char* kDocOutboxSql =
    "CREATE TABLE IF NOT EXISTS outbox (\n"
    "    seq BIGINT NOT NULL,\n"
    "    op TEXT NOT NULL,\n"
    "    doc_id TEXT NOT NULL,\n"
    "    own_id TEXT,\n"
    "    text TEXT,\n"
    "    meta TEXT,\n"
    "    kwargs TEXT,\n"
    "    allow_update BOOLEAN,\n"
    "    vector BLOB,\n"
    "    embedder TEXT,\n"
    "    created_at TIMESTAMP DEFAULT now()\n"
    ")";

static py::object db_execute(py::handle self, const char* sql, py::handle params) {
  Held held(self.attr(K("_db_lock")));
  return self.attr(K("_db")).attr(K("execute"))(sql, params);
}

static bool has_outbox(py::handle self) { return !py::getattr(self, "_db", py::none()).is_none(); }

static py::object provider_of(py::handle self) { return self.attr(K("_outbox_provider")); }

// The provider the wrapper's rows name: its class and, where it saves an index to a
// folder, that folder (two providers of one class over two folders are two owners).
static py::str provider_tag(py::handle remote) {
  py::object type = py::type::of(remote);
  std::string tag = utf8(py::str(py::getattr(type, "__module__", py::str("")))) + "." +
                    utf8(py::str(py::getattr(type, "__qualname__", py::str(qm::host::type_name(remote)))));
  qm::catch_ordinary(
      [&] {
        py::object folder = qm::core::faiss_save_folder(remote);
        if (!folder.is_none() && qm::truth(folder)) tag += "|" + utf8(py::str(folder));
      },
      [](py::object) {});
  return py::str(tag);
}

static long long file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The outbox databases this process opened already (a second wrapper shares the first's).
static std::set<std::string>& opened_outboxes() {
  static std::set<std::string> opened;
  return opened;
}

// The provider names taken in this process, per outbox, each bound to its provider object
// for the life of the process: a wrapper made again over the same provider takes its name
// (and its rows) back, and a second provider of one class and folder is told apart by its
// place in the order the providers were first wrapped.
static std::string unique_tag(py::handle remote, const std::string& path, const std::string& tag) {
  // Never destroyed: it holds Python objects, and outlives the interpreter.
  static auto* taken = new std::map<std::pair<std::string, std::string>, py::object>();
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? tag : tag + "#" + std::to_string(n);
    auto it = taken->find({path, name});
    if (it == taken->end()) {
      taken->emplace(std::make_pair(path, name), py::reinterpret_borrow<py::object>(remote));
      return name;
    }
    if (it->second.is(remote)) return name;
  }
}

void docbox_open(py::handle self) {
  static qm::Lazy join("os.path", "join"), abspath("os.path", "abspath");
  // Staged vectors are kept only for a provider that takes them instead of embedding (the
  // FAISS provider's store); any other embeds the texts itself.
  bool keep = false;
  qm::catch_ordinary(
      [&] {
        static qm::Lazy safe_cls("quillmere.vectorstores.safefaiss", "SafeFAISS");
        py::object store = self.attr(K("remote")).attr(K("get_store"))();
        keep = takes_vectors(self.attr(K("remote"))) && py::type::of(store).is(safe_cls.get());
      },
      [](py::object) {});
  self.attr(K("_keep_vectors")) = py::bool_(keep);
  self.attr(K("_db_lock")) = new_lock();
  const std::string path = utf8(py::str(abspath(join(self.attr(K("cache_dir")), "outbox.duckdb"))));
  self.attr(K("_outbox_provider")) = py::str(unique_tag(self.attr(K("remote")), path, utf8(provider_tag(self.attr(K("remote"))))));
  const std::string wal = path + ".wal";
  const bool first_open = opened_outboxes().insert(path).second;
  const long long wal_bytes = first_open ? file_size(wal) : -1;
  self.attr(K("_db")) = qm::core::open_duckdb(py::str(path));
  if (wal_bytes > 0) {
    // DuckDB starts without a log it cannot read from its start, silently: the rows that
    // were only there would be gone. Refused instead, naming the file.
    py::list rows = db_execute(self, "SELECT wal_size FROM pragma_database_size()", py::list()).attr(K("fetchall"))();
    const std::string replayed = rows.size() ? utf8(py::str(py::tuple(rows[0])[0])) : std::string();
    if (replayed.rfind("0 ", 0) == 0 || replayed == "0") {
      qm::catch_ordinary([&] { self.attr(K("_db")).attr(K("close"))(); }, [](py::object) {});
      self.attr(K("_db")) = py::none();
      opened_outboxes().erase(path);
      qm::raise(PyExc_RuntimeError,
                "The write-ahead log of the caching layer's outbox, " + wal + " (" + std::to_string(wal_bytes) +
                    " bytes), cannot be read: the writes it holds would be lost. Move it and " + path +
                    " aside to start without them, or restore them from a copy.");
    }
  }
  db_execute(self, kDocOutboxSql, py::list());
  db_execute(self, "ALTER TABLE outbox ADD COLUMN IF NOT EXISTS provider TEXT", py::list());
  py::list legacy = db_execute(self, "SELECT count(*) FROM outbox WHERE provider IS NULL", py::list())
                        .attr(K("fetchall"))();
  const long long orphans = py::int_(py::tuple(legacy[0])[0]).cast<long long>();
  if (orphans > 0)
    g_log.warning("CachingVectorProvider: %d outbox rows in %s name no provider; no wrapper replays them",
                  py::int_(orphans), py::str(path));
}

// Once the outbox is empty its rows leave the write-ahead log too.
static void checkpoint_if_drained(py::handle self) {
  qm::catch_ordinary(
      [&] {
        Held held(self.attr(K("_db_lock")));
        py::object db = self.attr(K("_db"));
        py::list rows = db.attr(K("execute"))("SELECT count(*) FROM outbox").attr(K("fetchall"))();
        if (py::int_(py::tuple(rows[0])[0]).cast<long long>() == 0) db.attr(K("execute"))("CHECKPOINT");
      },
      [](py::object exc) { debug("outbox: checkpoint put off (%s)", py::str(error_text(exc))); });
}

// Which embeddings client made a vector, as text: its class and the settings that choose
// the vectors it makes.
std::string embedder_tag(py::handle client) {
  std::string tag = qm::host::type_name(client);
  py::object type = py::type::of(client);
  tag = utf8(py::str(py::getattr(type, "__module__", py::str("")))) + "." + tag;
  for (const char* field : {"model", "model_name", "dimensions", "dim", "size", "deployment", "openai_api_base"}) {
    qm::catch_ordinary(
        [&] {
          py::object v = py::getattr(client, field, py::none());
          if (!v.is_none()) tag += std::string("|") + field + "=" + qm::host::repr(v);
        },
        [](py::object) {});
  }
  return tag;
}

// The rows of one add_documents call's writes (numbered first_seq, first_seq + 1, ...).
// A write whose parts cannot be kept as data fails the call: nothing is acknowledged
// that a process dying first would lose.
static py::list add_rows(const std::vector<QueuedWrite>& writes, long long first_seq, py::handle kwargs, bool allow,
                         bool keep_vectors, py::handle provider) {
  py::list rows;
  py::str kw_json(json_text(kwargs, true));
  long long seq = first_seq;
  for (const auto& w : writes) {
    const long long n = seq++;
    py::object text = w.doc.attr(K("page_content"));
    if (!PyUnicode_Check(text.ptr())) arg_type_error("page_content", "str", text);
    if (!PyUnicode_Check(w.id.ptr())) arg_type_error("ids", "str", w.id);
    py::object own = py::getattr(w.doc, "id", py::none());
    if (!own.is_none() && !PyUnicode_Check(own.ptr())) own = py::none();
    py::str meta(json_text(metadata_of(w.doc), false));
    py::object vector = py::none(), tag = py::none();
    if (keep_vectors && PyTuple_Check(w.staged.ptr()) && PyTuple_GET_SIZE(w.staged.ptr()) == 3) {
      py::tuple st = py::reinterpret_borrow<py::tuple>(w.staged);
      vector = to_f32(st[1]).attr(K("tobytes"))();
      tag = py::str(embedder_tag(st[2]));
    }
    rows.append(
        py::make_tuple(py::int_(n), "add", w.id, own, text, meta, kw_json, py::bool_(allow), vector, tag, provider));
  }
  return rows;
}

// Many rows go in as one columnar table (far cheaper than a statement per row) where
// pyarrow is installed; a statement per row otherwise (the base install has no pyarrow).
constexpr size_t kColumnarRows = 16;

static py::object arrow_table(const py::list& rows) {
  py::object pa;
  try {
    pa = qm::import("pyarrow");
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e) || !e.matches(PyExc_ImportError)) throw;
    return py::object();
  }
  const char* names[] = {"seq", "op", "doc_id", "own_id", "text", "meta", "kwargs", "allow_update",
                         "vector", "embedder", "provider"};
  constexpr size_t kCols = 11;
  std::vector<py::list> cols(kCols);
  for (auto row : rows) {
    py::tuple r = py::reinterpret_borrow<py::tuple>(row);
    for (size_t c = 0; c < kCols; ++c) cols[c].append(r[c]);
  }
  py::dict table;
  for (size_t c = 0; c < kCols; ++c) {
    py::object type = c == 0   ? pa.attr(K("int64"))()
                      : c == 7 ? pa.attr(K("bool_"))()
                      : c == 8 ? pa.attr(K("binary"))()
                               : pa.attr(K("string"))();
    table[names[c]] = pa.attr(K("array"))(cols[c], "type"_a = type);
  }
  return pa.attr(K("table"))(table);
}

void docbox_record_adds(py::handle self, const std::vector<QueuedWrite>& writes, long long first_seq,
                        py::handle kwargs, bool allow) {
  if (!has_outbox(self)) return;
  py::list rows = add_rows(writes, first_seq, kwargs, allow, qm::truth(self.attr(K("_keep_vectors"))),
                           provider_of(self));
  if (rows.size() == 0) return;
  constexpr const char* kInsert =
      "INSERT INTO outbox (seq, op, doc_id, own_id, text, meta, kwargs, allow_update, vector, embedder, provider) ";
  py::object incoming = rows.size() >= kColumnarRows ? arrow_table(rows) : py::object();
  if (!incoming) {
    Held held(self.attr(K("_db_lock")));
    self.attr(K("_db")).attr(K("executemany"))(std::string(kInsert) + "VALUES (?,?,?,?,?,?,?,?,?,?,?)", rows);
    return;
  }
  Held held(self.attr(K("_db_lock")));
  py::object db = self.attr(K("_db"));
  db.attr(K("register"))("qm_incoming", incoming);
  try {
    db.attr(K("execute"))(std::string(kInsert) + "SELECT * FROM qm_incoming");
  } catch (...) {
    qm::catch_ordinary([&] { db.attr(K("unregister"))("qm_incoming"); }, [](py::object) {});
    throw;
  }
  db.attr(K("unregister"))("qm_incoming");
}

// A delete of ids (text ids only: no other kind addresses a stored document): the add
// rows of its owner's writes of those ids go, and a delete row each is kept until the
// provider's saved state has the delete. The rows are numbered from seq on.
std::vector<std::pair<py::object, long long>> docbox_record_deletes(py::handle self, const py::list& ids,
                                                                    long long seq, py::handle kwargs) {
  std::vector<std::pair<py::object, long long>> out;
  if (!has_outbox(self)) return out;
  py::list texts;
  for (auto id : ids)
    if (PyUnicode_Check(id.ptr())) texts.append(id);
  if (texts.size() == 0) return out;
  py::dict rest = dict_copy(kwargs);  // the ids are the rows' own
  rest.attr(K("pop"))("ids", py::none());
  py::str kw_json(json_text(rest, true));
  const DeleteScope scope = delete_scope(kwargs);
  static qm::Lazy loads("json", "loads");
  Held held(self.attr(K("_db_lock")));
  py::object db = self.attr(K("_db"));
  if (!scope.scoped) {
    db.attr(K("execute"))(
        "DELETE FROM outbox WHERE provider = ? AND op = 'add' AND doc_id IN (SELECT unnest(?::TEXT[]))",
        py::make_tuple(provider_of(self), texts));
  } else {
    py::list found = db.attr(K("execute"))("SELECT seq, meta, kwargs FROM outbox WHERE provider = ? AND op = 'add' "
                                           "AND doc_id IN (SELECT unnest(?::TEXT[]))",
                                           py::make_tuple(provider_of(self), texts))
                         .attr(K("fetchall"))();
    py::list mine;
    for (auto row_h : found) {
      py::tuple row = py::reinterpret_borrow<py::tuple>(row_h);
      bool covered = true;  // a row that cannot be read is taken out with the rest
      qm::catch_ordinary(
          [&] {
            py::object meta = row[1].is_none() ? py::object(py::dict()) : py::object(loads(row[1]));
            py::object kw = row[2].is_none() ? py::object(py::dict()) : py::object(loads(row[2]));
            covered = delete_covers(scope, meta, kw);
          },
          [](py::object) {});
      if (covered) mine.append(row[0]);
    }
    if (mine.size())
      db.attr(K("execute"))("DELETE FROM outbox WHERE provider = ? AND seq IN (SELECT unnest(?::BIGINT[]))",
                            py::make_tuple(provider_of(self), mine));
  }
  py::list rows;
  for (auto id : texts) {
    out.emplace_back(py::reinterpret_borrow<py::object>(id), seq);
    rows.append(py::make_tuple(py::int_(seq++), "delete", id, kw_json, provider_of(self)));
  }
  db.attr(K("executemany"))("INSERT INTO outbox (seq, op, doc_id, kwargs, provider) VALUES (?,?,?,?,?)", rows);
  return out;
}

void docbox_remove(py::handle self, const std::vector<long long>& seqs) {
  if (!has_outbox(self) || seqs.empty()) return;
  py::list list;
  for (long long s : seqs) list.append(py::int_(s));
  db_execute(self, "DELETE FROM outbox WHERE provider = ? AND seq IN (SELECT unnest(?::BIGINT[]))",
             py::make_tuple(provider_of(self), list));
  checkpoint_if_drained(self);
}

long long docbox_count(py::handle self) {
  if (!has_outbox(self)) return 0;
  py::list rows = db_execute(self, "SELECT count(*) FROM outbox WHERE provider = ?", py::make_tuple(provider_of(self)))
                      .attr(K("fetchall"))();
  return py::int_(py::tuple(rows[0])[0]).cast<long long>();
}

// The writes an earlier process left, as queue records in their order. Adds count as in
// flight for their ids and are staged into the shadow index at once, so searches find
// them while the replay writes them: a vector made by the embedder this wrapper uses is
// taken as it is (and handed on to the provider), the other texts are embedded here.
// Sets the write sequence past every row.
py::list docbox_replay(py::handle self) {
  py::list records;
  if (!has_outbox(self)) return records;
  static qm::Lazy loads("json", "loads"), document_t("langchain_core.documents", "Document"),
      frombuffer("numpy", "frombuffer");
  py::list rows = db_execute(self,
                             "SELECT seq, op, doc_id, own_id, text, meta, kwargs, allow_update, vector, embedder "
                             "FROM outbox WHERE provider = ? ORDER BY seq",
                             py::make_tuple(provider_of(self)))
                      .attr(K("fetchall"))();
  long long top = 0;
  py::object emb = self.attr(K("emb"));
  const std::string own_tag = emb.is_none() ? std::string() : embedder_tag(emb);
  py::dict inflight = self.attr(K("_inflight")), pending_deletes = self.attr(K("_pending_deletes"));
  py::dict doc_index = self.attr(K("_doc_index"));
  py::list local = self.attr(K("_local"));
  // Adds without a vector of this embedder: (id, document), embedded after the loop.
  std::vector<std::pair<py::object, py::object>> unembedded;
  for (auto row_h : rows) {
    py::tuple row = py::reinterpret_borrow<py::tuple>(row_h);
    const long long seq = py::int_(row[0]).cast<long long>();
    top = std::max(top, seq);
    py::object id = row[2];
    try {
      py::dict kwargs = row[6].is_none() ? py::dict() : py::dict(loads(row[6]));
      if (utf8(row[1]) == "delete") {
        pending_deletes[id] = py::int_(seq);
        records.append(py::make_tuple("delete", py::none(), id, py::bool_(false), kwargs, py::int_(seq), py::none()));
        continue;
      }
      py::object meta = row[5].is_none() ? py::dict() : loads(row[5]);
      py::object doc = document_t("page_content"_a = row[4], "metadata"_a = meta, "id"_a = row[3]);
      py::object staged = py::none();
      if (!row[8].is_none() && !emb.is_none() && utf8(row[9]) == own_tag) {
        py::object vec = frombuffer(row[8], "dtype"_a = "float32").attr(K("copy"))();
        staged = py::make_tuple(row[4], vec, emb);
        local.append(new_local_doc(id, vec, doc));
      } else if (!emb.is_none()) {
        unembedded.emplace_back(id, doc);
      }
      py::tuple scope = scope_key(meta);
      py::object level = mapping_get(meta, "role_level");
      auto role = level ? role_int(level) : std::optional<long long>(0);
      doc_index[id] = py::make_tuple(scope[0], scope[1], py::int_(role.value_or(0)));
      PyObject* cur = PyDict_GetItemWithError(inflight.ptr(), id.ptr());
      if (!cur && PyErr_Occurred()) throw py::error_already_set();
      inflight[id] = py::int_((cur ? py::handle(cur).cast<long long>() : 0) + 1);
      records.append(py::make_tuple("add", doc, id, row[7], kwargs, py::int_(seq), staged));
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      g_log.error("CachingVectorProvider: outbox row %d (doc_id=%r) cannot be read and is dropped: %s",
                  py::int_(seq), id, py::str(error_text(qm::exception_object(e))));
      docbox_remove(self, {seq});
    }
  }
  if (!unembedded.empty()) {
    // One request per few hundred texts; a text that cannot be embedded is found once written.
    constexpr size_t kChunk = 256;
    py::object many = py::getattr(emb, "embed_documents", py::none());
    for (size_t at = 0; at < unembedded.size(); at += kChunk) {
      const size_t end = std::min(unembedded.size(), at + kChunk);
      qm::catch_ordinary(
          [&] {
            py::list texts;
            for (size_t i = at; i < end; ++i) texts.append(unembedded[i].second.attr(K("page_content")));
            py::list vectors = many.is_none() ? py::list() : py::list(many(texts));
            for (size_t i = at; i < end; ++i) {
              py::object vec = many.is_none() || vectors.size() != texts.size()
                                   ? py::object(emb.attr(K("embed_query"))(texts[i - at]))
                                   : py::object(vectors[i - at]);
              local.append(new_local_doc(unembedded[i].first, to_f32(vec), unembedded[i].second));
            }
          },
          [&](py::object exc) {
            g_log.warning("CachingVectorProvider: %d replayed writes not staged for search until written: %s",
                          py::int_(end - at), py::str(error_text(exc)));
          });
    }
  }
  const long long cap = py::int_(self.attr(K("_local_cap"))).cast<long long>();
  const Py_ssize_t size = static_cast<Py_ssize_t>(local.size());
  if (cap < 1) {
    self.attr(K("_local")) = py::list();
  } else if (size > cap && PyList_SetSlice(local.ptr(), 0, size - static_cast<Py_ssize_t>(cap), nullptr) < 0) {
    throw py::error_already_set();
  }
  self.attr(K("_seq")) = py::int_(top);
  return records;
}

}  // namespace stashtier_internal
