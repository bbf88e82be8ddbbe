// The document outbox of CachingVectorProvider: CACHE_DIR/vs/outbox.duckdb.
//
// Every write the wrapper acknowledges is a row here before add_documents or delete
// returns: adds with their text, metadata, keywords and the vector staging made (with
// the embedder that made it, so a replay by the same embedder embeds nothing again),
// deletes with their id and keywords. Rows are numbered by the wrapper's write sequence,
// so their order is the order of the calls. A row leaves once the provider has the
// write (for a provider that saves its index to a folder, once the index holding it is
// saved), or once the write is given up by the bounded retries. A delete takes out the
// add rows of its ids before it returns, so no replay brings a deleted item back.
//
// Lock order: the wrapper's _wlock (write bookkeeping), then _db_lock (this connection).
#include "stashtier.hpp"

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

void docbox_open(py::handle self) {
  static qm::Lazy join("os.path", "join");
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
  self.attr(K("_db")) = qm::core::open_duckdb(join(self.attr(K("cache_dir")), "outbox.duckdb"));
  db_execute(self, kDocOutboxSql, py::list());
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
// A write whose parts cannot be kept as data is left out, logged: it is written from
// memory all the same, but a process that dies first loses it.
static py::list add_rows(const std::vector<QueuedWrite>& writes, long long first_seq, py::handle kwargs, bool allow,
                         bool keep_vectors) {
  py::list rows;
  std::optional<py::str> kw_json;
  std::string why;
  try {
    kw_json = py::str(json_text(kwargs, true));
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    why = error_text(qm::exception_object(e));
  }
  long long seq = first_seq;
  for (const auto& w : writes) {
    const long long n = seq++;
    if (!kw_json) {
      g_log.warning("add_documents: doc_id=%r is not kept in the outbox: its keywords cannot be stored (%s)", w.id,
                    py::str(why));
      continue;
    }
    try {
      py::object text = w.doc.attr(K("page_content"));
      if (!PyUnicode_Check(text.ptr()) || !PyUnicode_Check(w.id.ptr())) continue;
      py::object own = py::getattr(w.doc, "id", py::none());
      if (!own.is_none() && !PyUnicode_Check(own.ptr())) own = py::none();
      py::str meta(json_text(metadata_of(w.doc), false));
      py::object vector = py::none(), tag = py::none();
      if (keep_vectors && PyTuple_Check(w.staged.ptr()) && PyTuple_GET_SIZE(w.staged.ptr()) == 3) {
        py::tuple st = py::reinterpret_borrow<py::tuple>(w.staged);
        vector = to_f32(st[1]).attr(K("tobytes"))();
        tag = py::str(embedder_tag(st[2]));
      }
      rows.append(py::make_tuple(py::int_(n), "add", w.id, own, text, meta, *kw_json, py::bool_(allow), vector, tag));
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      g_log.warning("add_documents: doc_id=%r is not kept in the outbox: %s", w.id,
                    py::str(error_text(qm::exception_object(e))));
    }
  }
  return rows;
}

// Many rows go in as one columnar table (far cheaper than a statement per row).
constexpr size_t kColumnarRows = 16;

void docbox_record_adds(py::handle self, const std::vector<QueuedWrite>& writes, long long first_seq,
                        py::handle kwargs, bool allow) {
  if (!has_outbox(self)) return;
  py::list rows = add_rows(writes, first_seq, kwargs, allow, qm::truth(self.attr(K("_keep_vectors"))));
  if (rows.size() == 0) return;
  constexpr const char* kInsert =
      "INSERT INTO outbox (seq, op, doc_id, own_id, text, meta, kwargs, allow_update, vector, embedder) ";
  if (rows.size() < kColumnarRows) {
    Held held(self.attr(K("_db_lock")));
    self.attr(K("_db")).attr(K("executemany"))(std::string(kInsert) + "VALUES (?,?,?,?,?,?,?,?,?,?)", rows);
    return;
  }
  static qm::Lazy table_fn("pyarrow", "table"), array_fn("pyarrow", "array"), int64_t_("pyarrow", "int64"),
      string_t("pyarrow", "string"), bool_t("pyarrow", "bool_"), binary_t("pyarrow", "binary");
  const char* names[] = {"seq", "op", "doc_id", "own_id", "text", "meta", "kwargs", "allow_update", "vector", "embedder"};
  std::vector<py::list> cols(10);
  for (auto row : rows) {
    py::tuple r = py::reinterpret_borrow<py::tuple>(row);
    for (size_t c = 0; c < 10; ++c) cols[c].append(r[c]);
  }
  py::dict table;
  for (size_t c = 0; c < 10; ++c) {
    py::object type = c == 0 ? int64_t_() : c == 7 ? bool_t() : c == 8 ? binary_t() : string_t();
    table[names[c]] = array_fn(cols[c], "type"_a = type);
  }
  py::object incoming = table_fn(table);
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

// A delete of ids (text ids only: no other kind addresses a stored document): their add
// rows go, and a delete row each is kept until the provider has the delete. The rows are
// numbered from seq on; returns the last number used (seq - 1 when none).
long long docbox_record_deletes(py::handle self, const py::list& ids, long long seq, py::handle kwargs) {
  if (!has_outbox(self)) return seq - 1;
  py::list texts;
  for (auto id : ids)
    if (PyUnicode_Check(id.ptr())) texts.append(id);
  if (texts.size() == 0) return seq - 1;
  std::optional<py::str> kw_json;
  try {
    py::dict rest = dict_copy(kwargs);  // the ids are the rows' own
    rest.attr(K("pop"))("ids", py::none());
    kw_json = py::str(json_text(rest, true));
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
  }
  Held held(self.attr(K("_db_lock")));
  py::object db = self.attr(K("_db"));
  db.attr(K("execute"))("DELETE FROM outbox WHERE op = 'add' AND doc_id IN (SELECT unnest(?::TEXT[]))",
                        py::make_tuple(texts));
  if (!kw_json) return seq - 1;  // a delete whose keywords cannot be stored is not replayed
  py::list rows;
  for (auto id : texts) rows.append(py::make_tuple(py::int_(seq++), "delete", id, *kw_json));
  db.attr(K("executemany"))("INSERT INTO outbox (seq, op, doc_id, kwargs) VALUES (?,?,?,?)", rows);
  return seq - 1;
}

// Drops the delete rows of the ids (the provider has the delete).
void docbox_forget_deletes(py::handle self, const py::list& ids) {
  if (!has_outbox(self) || ids.size() == 0) return;
  db_execute(self, "DELETE FROM outbox WHERE op = 'delete' AND doc_id IN (SELECT unnest(?::TEXT[]))",
             py::make_tuple(ids));
}

void docbox_remove(py::handle self, const std::vector<long long>& seqs) {
  if (!has_outbox(self) || seqs.empty()) return;
  py::list list;
  for (long long s : seqs) list.append(py::int_(s));
  db_execute(self, "DELETE FROM outbox WHERE seq IN (SELECT unnest(?::BIGINT[]))", py::make_tuple(list));
}

long long docbox_count(py::handle self) {
  if (!has_outbox(self)) return 0;
  py::list rows = db_execute(self, "SELECT count(*) FROM outbox", py::list()).attr(K("fetchall"))();
  return py::int_(py::tuple(rows[0])[0]).cast<long long>();
}

// The writes an earlier process left, as queue records in their order. Adds count as in
// flight for their ids; a vector made by the embedder this wrapper uses goes back into
// the shadow index and along to the provider. Sets the write sequence past every row.
py::list docbox_replay(py::handle self) {
  py::list records;
  if (!has_outbox(self)) return records;
  static qm::Lazy loads("json", "loads"), document_t("langchain_core.documents", "Document"),
      frombuffer("numpy", "frombuffer");
  py::list rows = db_execute(self,
                             "SELECT seq, op, doc_id, own_id, text, meta, kwargs, allow_update, vector, embedder "
                             "FROM outbox ORDER BY seq",
                             py::list())
                      .attr(K("fetchall"))();
  long long top = 0;
  py::object emb = self.attr(K("emb"));
  const std::string own_tag = emb.is_none() ? std::string() : embedder_tag(emb);
  py::dict inflight = self.attr(K("_inflight")), pending_deletes = self.attr(K("_pending_deletes"));
  py::dict doc_index = self.attr(K("_doc_index"));
  py::list local = self.attr(K("_local"));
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
