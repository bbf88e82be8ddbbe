/*
 * Wraps a knowledge graph so fact writes are write-behind: upsert_fact inserts the fact into a
 * DuckDB outbox table under the cache directory, gives it an increasing id and queues that id with
 * a background flusher, which later calls _flush_ids with batches of ids. _flush_ids hands each
 * row to the wrapped graph, deletes it on success, counts a failed try otherwise and returns the
 * ids to retry. __init__ must run before any write: it creates the lock, clock, connection, table
 * and flusher, and seeds _last_rid. The connection is shared between writers and the flusher
 * thread. Searches and the other calls go straight to the wrapped graph.
 */
#include "stashtier.hpp"

#include "qm/core/datafolder.hpp"

namespace stashtier_internal {

// ---------------------------------------------------------------------------
// CachingKGraph

constexpr const char* kOutboxSql =
    "CREATE TABLE IF NOT EXISTS outbox (\n"
    "    id BIGINT PRIMARY KEY,\n"
    "    subject TEXT,\n"
    "    predicate TEXT,\n"
    "    object TEXT,\n"
    "    meta TEXT,\n"
    "    tries INT DEFAULT 0,\n"
    "    created_at TIMESTAMP DEFAULT now()\n"
    ")";

// One statement on the outbox connection, its rows read, under the connection lock.
static py::list db_rows(py::handle self, const std::string& sql, py::list params = py::list()) {
  // Each outbox statement takes _db_lock, so the writers and the flusher thread never drive the
  // connection at the same time.
  Held held(self.attr(K("_db_lock")));
  return self.attr(K("_db")).attr(K("execute"))(sql, params).attr(K("fetchall"))();
}

static void db_exec(py::handle self, const std::string& sql, py::list params = py::list()) {
  Held held(self.attr(K("_db_lock")));
  self.attr(K("_db")).attr(K("execute"))(sql, params);
}

static py::object ckg_new(Args& a) { return registry_new(a[0], a[1]); }

static py::object ckg_init(Args& a) {
  py::object self = a[0], remote = a[1], cache_dir = a[2];
  // Checked once without the setup lock for the common case and again under it, so two threads
  // constructing together run setup once. _initialized is set only at the very end, so an init
  // that fails part-way runs again on the next call.
  if (qm::truth(self.attr(K("_initialized")))) return py::none();
  Held setup(self.attr(K("_setup_lock")));
  if (qm::truth(self.attr(K("_initialized")))) return py::none();
  static qm::Lazy makedirs("os", "makedirs"), join("os.path", "join"), time_fn("time", "time");
  self.attr(K("remote")) = remote;
  self.attr(K("cache_dir")) = make_cache_dir(cache_dir, "kg");
  makedirs(self.attr(K("cache_dir")), "exist_ok"_a = true);
  g_log.info("CachingKGraph init: cache_dir=%s, remote_provider=%s", self.attr(K("cache_dir")),
             py::type::of(remote).attr(K("__name__")));
  self.attr(K("_db_lock")) = new_lock();
  // The clock is time.time itself; wall_clock calls _clock, so this stays swappable on the
  // instance.
  self.attr(K("_clock")) = time_fn.get();
  self.attr(K("_db")) = qm::core::open_duckdb(join(self.attr(K("cache_dir")), "outbox.duckdb"));
  db_exec(self, kOutboxSql);
  const double interval = parse_float_setting("QM_CACHE_FLUSH_S", env_text("QM_CACHE_FLUSH_S", "0.75"));
  const long long batch = parse_int_setting("QM_CACHE_BATCH", env_text("QM_CACHE_BATCH", "128"));
  // Seeds _last_rid from the largest id on disk so new ids stay above rows an earlier process
  // left; coalesce gives 0 for an empty table.
  py::list last = db_rows(self, "SELECT coalesce(max(id), 0) FROM outbox");
  self.attr(K("_last_rid")) = py::int_(py::tuple(last[0])[0]);
  py::object flusher = py::handle(g_flush_cls)("name"_a = "KGFlush", "fn_flush_batch"_a = self.attr(K("_flush_ids")),
                                               "interval_s"_a = interval, "batch_size"_a = batch);
  self.attr(K("_flusher")) = flusher;
  flusher.attr(K("_durable")) = true;
  // Rows an earlier process left behind (it ended before handing them over) go out first.
  py::list left = db_rows(self, "SELECT id FROM outbox WHERE tries < ? ORDER BY id",
                          py::list(py::make_tuple(self.attr(K("_MAX_TRIES")))));
  for (auto row : left) flusher.attr(K("enqueue"))(py::reinterpret_borrow<py::tuple>(row)[0]);
  if (left.size() > 0)
    g_log.info("CachingKGraph: replaying %d outbox rows left by an earlier process", py::int_(left.size()));
  flusher.attr(K("start"))();
  qm::host::atexit_register(flusher.attr(K("close")));
  g_log.info("CachingKGraph: background flusher started for KG outbox");
  self.attr(K("_initialized")) = true;
  return py::none();
}

static py::object ckg_upsert_fact(Args& a) {
  qm::host::FinishedAtExit at_exit;  // never cut off by the interpreter exiting (qm/exitgate.hpp)
  py::object self = a[0], subject = a[1], predicate = a[2], obj = a[3], meta = a[4];
  // Both encodings first: metadata JSON cannot write stores and queues nothing.
  py::str meta_json(json_text(meta, false));
  // The sorted encoding feeds the fact id, so the same metadata with keys in another order gives
  // the same id; the unsorted one is what is stored and later loaded back.
  const std::string sorted_json = json_text(meta, true);
  py::int_ rid;
  {
    Held held(self.attr(K("_db_lock")));
    // Microseconds of the wall clock, made unique: never at or below the last id handed
    // out. A clock reading that is no time (NaN, infinite, negative, or more than
    // 140,000 years after 1970) only counts on from the last id.
    constexpr long long kClockMaxUs = 1LL << 62;
    // Example: a clock reading of 12.0 s gives 12000000; if _last_rid is already 12000000 (two
    // writes in one microsecond) the id becomes 12000001, and a clock that steps backwards
    // likewise yields last + 1.
    const auto now_us = qm::host::truncate_to_i64(clock_seconds(self) * 1000000.0);
    const long long last = qm::host::to_i64_saturating(self.attr(K("_last_rid")));
    // Refusing at the maximum keeps last + 1 from overflowing.
    if (last == std::numeric_limits<long long>::max()) qm::raise(PyExc_OverflowError, "outbox ids are exhausted");
    rid = py::int_(now_us && *now_us >= 0 && *now_us < kClockMaxUs ? std::max(*now_us, last + 1) : last + 1);
    self.attr(K("_last_rid")) = rid;
    // The insert runs under the same lock as the id choice, so no other writer can claim or store
    // an id in between.
    self.attr(K("_db")).attr(K("execute"))(
        "INSERT INTO outbox (id, subject, predicate, object, meta) VALUES (?,?,?,?,?)",
        py::list(py::make_tuple(rid, subject, predicate, obj, meta_json)));
  }
  py::list one;
  one.append(rid);
  // Queued only after the row is in the table, so the flusher never looks up an id whose row is
  // not there yet.
  enqueue_items(self.attr(K("_flusher")), one);
  // The fact id depends only on the fact and its metadata, not on rid, so writing the same fact
  // twice returns the same id.
  std::string text = utf8(subject) + "|" + utf8(predicate) + "|" + utf8(obj) + "|" + sorted_json;
  py::str fid = sha256_hex(text);
  // Checked first so the debug arguments are built only when DEBUG is enabled.
  if (debug_on()) {
    py::list keys;
    if (!meta.is_none() && qm::truth(meta)) keys = py::list(meta);
    debug("upsert_fact: rid=%d, subject=%r, predicate=%r, object_len=%d, meta_keys=%r, fact_id=%s", rid, subject,
          predicate, py::int_(PyUnicode_GET_LENGTH(obj.ptr())), keys,
          fid.attr(K("__getitem__"))(py::slice(0, 10, 1)));
  }
  return fid;
}

static py::object ckg_flush_ids(Args& a) {
  py::object self = a[0];
  py::list ids = a[1];
  if (ids.size() == 0) {
    debug("_flush_ids: nothing to flush");
    return py::none();
  }
  static qm::Lazy sorted_fn("builtins", "sorted"), loads("json", "loads");
  // The set drops duplicate ids. Ids whose rows were already deleted return no row and so are
  // silently dropped from the batch.
  py::list distinct = sorted_fn(py::set(ids));
  std::string sql = "SELECT id, subject, predicate, object, meta, tries FROM outbox WHERE id IN (";
  for (size_t i = 0; i < distinct.size(); ++i) sql += i ? ",?" : "?";
  sql += ") ORDER BY id";
  py::list rows = db_rows(self, sql, distinct);
  debug("_flush_ids: attempting to flush %d rows from outbox", py::int_(rows.size()));
  const long long max_tries = py::int_(self.attr(K("_MAX_TRIES"))).cast<long long>();
  py::object remote = self.attr(K("remote"));
  py::list retry;
  py::object flusher = py::getattr(self, "_flusher", py::none());
  bool past = false;
  for (auto row_h : rows) {
    py::tuple row = py::reinterpret_borrow<py::tuple>(row_h);
    py::object rid = row[0];
    // Past the exit wait, the fact under way is the last: the rest stays in the outbox.
    if (past || (!flusher.is_none() && past_deadline(flusher))) {
      // Once set, past stays true, so every later row in the batch is deferred without checking
      // the deadline again.
      past = true;
      retry.append(rid);
      continue;
    }
    try {
      py::object meta = loads(row[4]);
      remote.attr(K("upsert_fact"))(row[1], row[2], row[3], meta);
      // Deleted only after the graph accepted the fact; if the process ends between the two, the
      // row is replayed and the fact is sent again.
      db_exec(self, "DELETE FROM outbox WHERE id=?", py::list(py::make_tuple(rid)));
      g_log.info("_flush_ids: flushed rid=%s", rid);
    } catch (py::error_already_set& e) {
      // Anything but an ordinary exception propagates and leaves the rest of the batch
      // unprocessed.
      if (!qm::is_ordinary(e)) throw;
      py::object exc = qm::exception_object(e);
      const bool permanent = classify(exc, false) == Failure::Permanent;
      const long long before = row[5].is_none() ? 0 : py::int_(row[5]).cast<long long>();
      // A permanent failure (ValueError or TypeError) jumps straight to the limit: tries 1 with a
      // limit of 5 becomes 5, so it is not retried. A transient one adds one: 2 becomes 3, so it
      // is retried. A NULL tries counts as 0.
      const long long tries = permanent ? std::max(before + 1, max_tries) : before + 1;
      g_log.log_exc(qm::level::WARNING, exc, "_flush_ids: failure for rid=%s: %s", rid, py::str(qm::host::str(exc)));
      db_exec(self, "UPDATE outbox SET tries=? WHERE id=?", py::list(py::make_tuple(py::int_(tries), rid)));
      // The row is not deleted, so it stays in the table but is never queued again in this
      // process.
      if (tries >= max_tries)
        g_log.error("_flush_ids: rid=%s (%r|%r|%r) lost after %d failed attempts; the row stays in the outbox", rid,
                    row[1], row[2], row[3], py::int_(tries));
      else
        retry.append(rid);
    }
  }
  // None tells the flusher the batch is finished: every row was flushed or given up.
  if (retry.size() > 0) return retry;
  return py::none();
}

// A method that hands its arguments, exactly as given, to the wrapped graph's method of that name.
static qm::Impl pass_through(const char* name) {
  // a[1] holds the positional arguments as a tuple and a[2] the keywords as a dict; name must
  // outlive the method, as the string literals passed here do.
  return [name](Args& a) -> py::object {
    py::tuple args = a[1];
    py::dict kwargs = a[2];
    return a[0].attr(K("remote")).attr(name)(*args, **kwargs);
  };
}

void define_kgraph(py::module_& m) {
  qm::ClassBuilder(m, "CachingKGraph")
      .doc("Write-behind wrapper around a knowledge graph: upsert_fact stores the fact in a persistent "
           "outbox and returns at once; a background thread hands it to the graph. search, get_neighbours "
           "and purge_expired go straight to the graph.")
      .attr("_INSTANCES", py::dict())
      .attr("_LOCK", new_lock())
      .attr("_MAX_TRIES", py::int_(5))
      .def("__new__", "(cls, remote, *, cache_dir: Optional[str] = None)", ckg_new)
      .def("__init__", "(self, remote, *, cache_dir: Optional[str] = None)", ckg_init)
      .def("upsert_fact", "(self, subject: str, predicate: str, obj: str, meta) -> str", ckg_upsert_fact,
           {.doc = "Store the fact in the outbox, queue it for the graph and return the wrapper's fact id."})
      .def("search", "(self, q: str, *, user_id: str, org_id: str, k: int = 5)",
           [](Args& a) -> py::object {
             // The keywords are passed explicitly, so k reaches the graph as 5 even when the
             // caller leaves it out.
             return a[0].attr(K("remote")).attr(K("search"))(a[1], "user_id"_a = a[2], "org_id"_a = a[3], "k"_a = a[4]);
           },
           {.doc = "The graph's search, unchanged."})
      .def("get_neighbours", "(self, *args, **kwargs)", pass_through("get_neighbours"),
           {.doc = "The graph's get_neighbours, unchanged."})
      .def("purge_expired", "(self, *args, **kwargs)", pass_through("purge_expired"),
           {.doc = "The graph's purge_expired, unchanged."})
      .def("_flush_ids", "(self, ids: list)", ckg_flush_ids,
           {.doc = "Hand the listed outbox rows to the graph; returns the row ids to try again, if any."})
      .build();
}

}  // namespace stashtier_internal
