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

#include <cstring>
#include <functional>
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

// Reads a statement's result to its end: the connection takes no other work (registering
// a table, for one) while a result is unfinished.
static void done(py::handle result) { result.attr(K("fetchall"))(); }

// Runs body in one transaction on db (one sync of the log at its commit); rolled back if it throws.
static void in_transaction(py::handle db, const std::function<void()>& body) {
  done(db.attr(K("execute"))("BEGIN TRANSACTION"));
  try {
    body();
    done(db.attr(K("execute"))("COMMIT"));
  } catch (...) {
    qm::catch_ordinary([&] { done(db.attr(K("execute"))("ROLLBACK")); }, [](py::object) {});
    throw;
  }
}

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
  // The outbox's statements are small: one thread runs them sooner than a pool of workers
  // (and the process keeps no pool per open outbox). Its rows are short-lived and it is
  // checkpointed once drained: a checkpoint in between, each time the log passed DuckDB's
  // default 16 MB (a few thousand staged vectors), would rewrite rows about to go, in the
  // writer's call.
  done(db_execute(self, "SET threads = 1", py::list()));
  done(db_execute(self, "SET checkpoint_threshold = '256MB'", py::list()));
  done(db_execute(self, kDocOutboxSql, py::list()));
  done(db_execute(self, "ALTER TABLE outbox ADD COLUMN IF NOT EXISTS provider TEXT", py::list()));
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
        if (py::int_(py::tuple(rows[0])[0]).cast<long long>() == 0) done(db.attr(K("execute"))("CHECKPOINT"));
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

// The outbox's columns as one insert gives them, in this order.
constexpr size_t kCols = 11;
constexpr const char* kColNames[kCols] = {"seq",  "op",          "doc_id", "own_id",   "text",    "meta",
                                          "kwargs", "allow_update", "vector", "embedder", "provider"};
constexpr const char* kInsert =
    "INSERT INTO outbox (seq, op, doc_id, own_id, text, meta, kwargs, allow_update, vector, embedder, provider) ";

// Rows of one call, by column; the vectors as float32 arrays (None where a row has none).
struct Rows {
  std::vector<py::list> cols = std::vector<py::list>(kCols);
  std::vector<py::object> vectors;
  size_t size() const { return cols[0].size(); }
  void add(py::object seq, const char* op, py::handle id, py::handle own, py::handle text, py::handle meta,
           py::handle kwargs, py::handle allow, py::object vector, py::handle embedder, py::handle provider) {
    cols[0].append(seq);
    cols[1].append(py::str(op));
    cols[2].append(id);
    cols[3].append(own);
    cols[4].append(text);
    cols[5].append(meta);
    cols[6].append(kwargs);
    cols[7].append(allow);
    cols[8].append(py::none());  // filled from vectors by the insert
    cols[9].append(embedder);
    cols[10].append(provider);
    vectors.push_back(std::move(vector));
  }
  py::object vector_bytes(size_t i) const {
    return vectors[i].is_none() ? py::object(py::none()) : py::object(vectors[i].attr(K("tobytes"))());
  }
};

// The rows of one add_documents call's writes (numbered first_seq, first_seq + 1, ...).
// A write whose parts cannot be kept as data fails the call: nothing is acknowledged
// that a process dying first would lose.
static Rows add_rows(const std::vector<QueuedWrite>& writes, long long first_seq, py::handle kwargs, bool allow,
                     bool keep_vectors, py::handle provider) {
  Rows rows;
  py::str kw_json(json_text(kwargs, true));
  long long seq = first_seq;
  // The rows of one call were mostly staged by one client: its tag is made once.
  py::object last_client, last_tag = py::none();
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
      vector = to_f32(st[1]);
      if (!last_client || !last_client.is(st[2])) {
        last_client = st[2];
        last_tag = py::str(embedder_tag(st[2]));
      }
      tag = last_tag;
    }
    rows.add(py::int_(n), "add", w.id, own, text, meta, kw_json, py::bool_(allow), vector, tag, provider);
  }
  return rows;
}

// The vector column as one Arrow array: the vectors of a call made by one client are of
// one size, and go in as one buffer; anything else row by row.
static py::object arrow_vectors(py::handle pa, const Rows& rows) {
  const size_t n = rows.size();
  Py_ssize_t width = -1;
  for (const auto& v : rows.vectors) {
    if (v.is_none()) { width = -1; break; }
    const Py_ssize_t w = py::array_t<float>(v).size();
    if (width >= 0 && w != width) { width = -1; break; }
    width = w;
  }
  if (width < 0) {
    py::list bytes;
    for (size_t i = 0; i < n; ++i) bytes.append(rows.vector_bytes(i));
    return pa.attr(K("array"))(bytes, "type"_a = pa.attr(K("binary"))());
  }
  const size_t row_bytes = static_cast<size_t>(width) * sizeof(float);
  std::string data(n * row_bytes, '\0');
  std::vector<int32_t> offsets(n + 1);
  for (size_t i = 0; i < n; ++i) {
    py::array_t<float> v(rows.vectors[i]);
    std::memcpy(data.data() + i * row_bytes, v.data(), row_bytes);
    offsets[i] = static_cast<int32_t>(i * row_bytes);
  }
  offsets[n] = static_cast<int32_t>(n * row_bytes);
  py::object buf = pa.attr(K("py_buffer"));
  py::bytes off_bytes(reinterpret_cast<const char*>(offsets.data()), offsets.size() * sizeof(int32_t));
  py::bytes data_bytes(data);
  return pa.attr(K("Array")).attr(K("from_buffers"))(pa.attr(K("binary"))(), py::int_(n),
                                                     py::make_tuple(py::none(), buf(off_bytes), buf(data_bytes)));
}

// The rows as one Arrow table, or null without pyarrow (the base install has none).
static py::object arrow_table(const Rows& rows) {
  py::object pa;
  try {
    pa = qm::import("pyarrow");
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e) || !e.matches(PyExc_ImportError)) throw;
    return py::object();
  }
  py::dict table;
  for (size_t c = 0; c < kCols; ++c) {
    if (c == 8) {
      table[kColNames[c]] = arrow_vectors(pa, rows);
      continue;
    }
    py::object type = c == 0 ? pa.attr(K("int64"))() : c == 7 ? pa.attr(K("bool_"))() : pa.attr(K("string"))();
    table[kColNames[c]] = pa.attr(K("array"))(rows.cols[c], "type"_a = type);
  }
  return pa.attr(K("table"))(table);
}

// Puts the rows in the outbox in one transaction (one sync of its log): one statement for
// one row, one Arrow table for more where pyarrow is installed, else statements of many
// rows each. Called with _db_lock held.
// within_transaction: the caller's transaction holds the statements (never the Arrow form,
// which runs on a cursor of its own).
static void insert_rows(py::handle db, const Rows& rows, bool within_transaction = false) {
  const size_t n = rows.size();
  if (n == 0) return;
  auto row_params = [&](size_t i, py::list& into) {
    for (size_t c = 0; c < kCols; ++c) into.append(c == 8 ? rows.vector_bytes(i) : py::object(rows.cols[c][i]));
  };
  if (n == 1) {
    py::list params;
    row_params(0, params);
    done(db.attr(K("execute"))(std::string(kInsert) + "VALUES (?,?,?,?,?,?,?,?,?,?,?)", params));
    return;
  }
  if (py::object table = within_transaction ? py::object() : arrow_table(rows)) {
    // On a cursor of its own: a result left unfinished on the connection (a caller's
    // fetchone) would refuse registering the table.
    py::object cur = db.attr(K("cursor"))();
    try {
      cur.attr(K("register"))("qm_incoming", table);
      done(cur.attr(K("execute"))(std::string(kInsert) + "SELECT * FROM qm_incoming"));
    } catch (...) {
      qm::catch_ordinary([&] { cur.attr(K("close"))(); }, [](py::object) {});
      throw;
    }
    cur.attr(K("close"))();
    return;
  }
  constexpr size_t kPerStatement = 128;
  auto statements = [&] {
    for (size_t at = 0; at < n; at += kPerStatement) {
      const size_t end = std::min(n, at + kPerStatement);
      std::string sql(kInsert);
      sql += "VALUES ";
      py::list params;
      for (size_t i = at; i < end; ++i) {
        sql += i == at ? "(?,?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?,?)";
        row_params(i, params);
      }
      done(db.attr(K("execute"))(sql, params));
    }
  };
  if (within_transaction)
    statements();
  else
    in_transaction(db, statements);
}

void docbox_record_adds(py::handle self, const std::vector<QueuedWrite>& writes, long long first_seq,
                        py::handle kwargs, bool allow) {
  if (!has_outbox(self)) return;
  Rows rows = add_rows(writes, first_seq, kwargs, allow, qm::truth(self.attr(K("_keep_vectors"))),
                       provider_of(self));
  if (rows.size() == 0) return;
  Held held(self.attr(K("_db_lock")));
  insert_rows(self.attr(K("_db")), rows);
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
  // The add rows' removal and the delete rows in one transaction: one sync of the log.
  in_transaction(db, [&] {
    if (!scope.scoped) {
      done(db.attr(K("execute"))(
          "DELETE FROM outbox WHERE provider = ? AND op = 'add' AND doc_id IN (SELECT unnest(?::TEXT[]))",
          py::make_tuple(provider_of(self), texts)));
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
        done(db.attr(K("execute"))("DELETE FROM outbox WHERE provider = ? AND seq IN (SELECT unnest(?::BIGINT[]))",
                                   py::make_tuple(provider_of(self), mine)));
    }
    Rows rows;
    py::object provider = provider_of(self);
    for (auto id : texts) {
      out.emplace_back(py::reinterpret_borrow<py::object>(id), seq);
      rows.add(py::int_(seq++), "delete", id, py::none(), py::none(), py::none(), kw_json, py::none(), py::none(),
               py::none(), provider);
    }
    insert_rows(db, rows, true);
  });
  return out;
}

void docbox_remove(py::handle self, const std::vector<long long>& seqs) {
  if (!has_outbox(self) || seqs.empty()) return;
  py::list list;
  for (long long s : seqs) list.append(py::int_(s));
  done(db_execute(self, "DELETE FROM outbox WHERE provider = ? AND seq IN (SELECT unnest(?::BIGINT[]))",
                  py::make_tuple(provider_of(self), list)));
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
