#include "stashtier.hpp"

#include <set>

#include "qm/core/calllog.hpp"

namespace stashtier_internal {

// A metadata part that JSON data cannot hold (text keys; no NaN, sets, dates, objects), or
// nullopt. Flat: the top level's values may not be mappings (stores that keep flat metadata).
std::optional<std::string> not_json_data(py::handle v, int depth, bool flat) {
  PyObject* p = v.ptr();
  if (depth > 64) return std::string("values nested deeper than 64 levels");
  if (p == Py_None || PyBool_Check(p) || PyLong_Check(p) || PyUnicode_Check(p)) return std::nullopt;
  if (PyFloat_Check(p)) {
    if (std::isfinite(PyFloat_AsDouble(p))) return std::nullopt;
    return "the number " + qm::host::repr(v);
  }
  if (PyList_Check(p) || PyTuple_Check(p)) {
    for (auto item : py::reinterpret_borrow<py::sequence>(v))
      if (auto r = not_json_data(item, depth + 1)) return r;
    return std::nullopt;
  }
  if (PyDict_Check(p)) {
    if (flat && depth > 0) return "the nested mapping " + qm::host::repr(v).substr(0, 80) + " (the store keeps flat metadata)";
    PyObject *k, *val;
    Py_ssize_t pos = 0;
    while (PyDict_Next(p, &pos, &k, &val)) {
      if (!PyUnicode_Check(k)) return "the key " + qm::host::repr(k) + " (keys must be text)";
      if (auto r = not_json_data(val, depth + 1, flat)) return r;
    }
    return std::nullopt;
  }
  return "a value of type " + qm::host::type_name(v);
}

// One queued write as _flush_docs handles it.
struct Write {
  py::object record;  // the queued tuple
  py::object doc, id;
  bool allow = false;
  py::dict kwargs;
  py::object kwkey;   // the keywords as a hashable key
  bool tracked = false;
  long long seq = 0;    // the write's sequence number (add_documents counts from 1)
  long long tries = 0;  // failed attempts so far (the wrapper's _attempts, by seq)
  py::object staged = py::none();  // (text, vector, client) of staging, or None

  bool alone() const { return tries > 0; }  // part of a batch that failed: sent by itself
  py::object as_record() const {
    return py::make_tuple(py::str("add"), doc, id, py::bool_(allow), kwargs, py::int_(seq), staged);
  }
  // The vector staging made for the document's text as it is now, with its client.
  bool vector_of(py::object& vec, py::object& client) const {
    if (!PyTuple_Check(staged.ptr()) || PyTuple_GET_SIZE(staged.ptr()) != 3) return false;
    PyObject* text = PyTuple_GET_ITEM(staged.ptr(), 0);
    if (!py::getattr(doc, "page_content", py::none()).equal(py::handle(text))) return false;
    vec = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(staged.ptr(), 1));
    client = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(staged.ptr(), 2));
    return true;
  }
};

// True when the provider's add_documents is the vector-store base's, which takes the
// vectors a write made beforehand (vectors, vectors_client) and hands them to a store
// whose own client makes the same; a provider with its own add_documents gets none.
bool takes_vectors(py::handle remote) {
  bool takes = false;
  qm::catch_ordinary(
      [&] {
        static qm::Lazy base_cls("quillmere.vectorstores.base", "VectorStore");
        py::str name("add_documents");
        py::object inst = py::getattr(remote, "__dict__", py::none());
        if (PyDict_Check(inst.ptr()) && PyDict_Contains(inst.ptr(), name.ptr()) == 1) return;
        PyObject* base_fn = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(base_cls.get().ptr()), name.ptr());
        takes = base_fn && _PyType_Lookup(Py_TYPE(remote.ptr()), name.ptr()) == base_fn;
      },
      [](py::object) {});
  return takes;
}

struct FlushRun {
  py::object self, remote;
  bool hand_vectors = false;  // the provider takes the vectors staging made
  long long max_tries = 5;
  std::vector<Write> finished;  // done with: written, duplicate, dropped, lost
  std::vector<Write> written;
  py::list retry;
  bool remote_down = false;
  bool wrote = false;

  // One provider call for the writes. Where staging made every document's vector for its
  // text as it is now, with one client, the vectors go along: the provider's store takes
  // them when its own client makes the same, and embeds the texts otherwise.
  py::object call(const std::vector<Write>& ws) {
    py::list docs, ids, vectors;
    const py::dict& kwargs = ws.front().kwargs;
    bool with_vectors = hand_vectors && !kwargs.contains("vectors") && !kwargs.contains("vectors_client");
    py::object client;
    for (const auto& w : ws) {
      docs.append(w.doc);
      ids.append(w.id);
      if (!with_vectors) continue;
      py::object vec, made_by;
      if (w.vector_of(vec, made_by) && (!client || client.is(made_by))) {
        vectors.append(vec);
        client = made_by;
      } else {
        with_vectors = false;
      }
    }
    if (with_vectors)
      return remote.attr(K("add_documents"))(docs, "ids"_a = ids, "allow_update"_a = ws.front().allow,
                                             "vectors"_a = vectors, "vectors_client"_a = client, **kwargs);
    return remote.attr(K("add_documents"))(docs, "ids"_a = ids, "allow_update"_a = ws.front().allow, **kwargs);
  }

  void done(const Write& w) { finished.push_back(w); }
  void wrote_ok(const std::vector<Write>& ws) {
    for (const auto& w : ws) {
      written.push_back(w);
      finished.push_back(w);
    }
    wrote = true;
  }

  // A failed attempt of a passing kind: kept for another attempt until the bound.
  void failed_attempt(Write w, py::handle exc) {
    const long long t = ++w.tries;
    if (w.seq == 0) {  // a record from elsewhere: numbered below zero to count its attempts
      const long long n = py::int_(self.attr(K("_retry_seq"))).cast<long long>() - 1;
      self.attr(K("_retry_seq")) = py::int_(n);
      w.seq = n;
    }
    py::dict attempts = self.attr(K("_attempts"));
    attempts[py::int_(w.seq)] = py::int_(t);
    if (t >= max_tries) {
      g_log.log_exc(qm::level::ERROR, exc, "_flush_docs: doc_id=%r lost after %d failed attempts: %s", w.id,
                    py::int_(t), py::str(error_text(exc)));
      done(w);
    } else {
      retry.append(w.as_record());
    }
  }

  void one_by_one(const std::vector<Write>& ws) {
    long long duplicates = 0;
    for (const auto& w : ws) {
      if (remote_down) {
        retry.append(w.as_record());
        continue;
      }
      try {
        call({w});
        wrote_ok({w});
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        py::object exc = qm::exception_object(e);
        switch (classify(exc, true)) {
          case Failure::Duplicate:
            ++duplicates;
            done(w);
            break;
          case Failure::Permanent:
            g_log.log_exc(qm::level::ERROR, exc, "_flush_docs: doc_id=%r can never be written (%s); dropped", w.id,
                          py::str(error_text(exc)));
            done(w);
            break;
          case Failure::Transient:
            failed_attempt(w, exc);
            remote_down = true;  // the rest waits for the next attempt
            break;
        }
      }
    }
    if (duplicates)
      g_log.info("_flush_docs: skipped %d duplicate ids during remote add (existing ids)", py::int_(duplicates));
  }

  // One provider call for writes of one keyword set; one by one where that fails
  // or where part of an earlier attempt may have landed.
  void write_group(const std::vector<Write>& group) {
    std::vector<Write> whole, alone;
    for (const auto& w : group) (w.alone() ? alone : whole).push_back(w);
    if (!whole.empty()) {
      if (remote_down) {
        for (const auto& w : whole) retry.append(w.as_record());
      } else {
        const Write& first = whole.front();
        if (first.kwargs.size() > 0)
          debug("_flush_docs: forwarding kwargs to remote: %r", first.kwargs);
        try {
          call(whole);
          g_log.info("_flush_docs: flushed %d docs to remote provider", py::int_(whole.size()));
          wrote_ok(whole);
        } catch (py::error_already_set& e) {
          if (!qm::is_ordinary(e)) throw;
          py::object exc = qm::exception_object(e);
          const Failure f = classify(exc, true);
          if (f == Failure::Transient) {
            g_log.log_exc(qm::level::ERROR, exc,
                          "_flush_docs: remote add_documents failed for %d docs (allow_update=%s, kwargs_keys=%s); "
                          "retrying them one by one later",
                          py::int_(whole.size()), py::bool_(first.allow), py::list(first.kwargs));
            for (const auto& w : whole) failed_attempt(w, exc);
            remote_down = true;
          } else {
            // An existing id, or a record the store refuses: find out which, one by one.
            g_log.info("_flush_docs: batch of %d docs refused (%s); writing them one by one",
                       py::int_(whole.size()), py::str(error_text(exc)));
            one_by_one(whole);
          }
        }
      }
    }
    if (!alone.empty()) one_by_one(alone);
  }
};

static Write write_of(py::handle record, py::dict attempts) {
  Write w;
  w.record = py::reinterpret_borrow<py::object>(record);
  py::sequence r = py::reinterpret_borrow<py::sequence>(record);
  const size_t n = r.size();
  if (n < 5) qm::raise(PyExc_ValueError, "a write record holds five fields, got " + std::to_string(n));
  w.doc = r[1];
  w.id = r[2];
  w.allow = qm::truth(r[3]);
  py::object kw = r[4];
  w.kwargs = (kw.is_none() || !qm::truth(kw)) ? py::dict() : py::dict(kw);
  if (n > 5 && PyLong_Check(py::object(r[5]).ptr())) {
    w.seq = py::int_(r[5]).cast<long long>();
    w.tracked = w.seq > 0;  // queued by add_documents
    if (w.seq != 0) {
      PyObject* t = PyDict_GetItemWithError(attempts.ptr(), py::int_(w.seq).ptr());
      if (!t && PyErr_Occurred()) throw py::error_already_set();
      if (t) w.tries = py::handle(t).cast<long long>();
    }
  }
  if (n > 6) w.staged = r[6];
  return w;
}

// Ends the bookkeeping of finished writes: their attempt counts go, and an id without
// queued writes loses its tombstones. Returns the outbox rows of the deletes that waited
// for these writes: they go once the state they leave is saved. The deletes of ids in
// `unsettled` (their written copy could not be removed again) keep their rows, for the
// next process to replay.
static std::vector<long long> release_writes(py::handle self, const std::vector<Write>& ws,
                                             const py::set& unsettled) {
  py::dict attempts = self.attr(K("_attempts"));
  for (const auto& w : ws)
    if (w.tries > 0) attempts.attr(K("pop"))(py::int_(w.seq), py::none());
  Held held(self.attr(K("_wlock")));
  py::dict inflight = self.attr(K("_inflight")), tombs = self.attr(K("_tombstones"));
  std::vector<long long> rows;
  for (const auto& w : ws) {
    if (!w.tracked) continue;
    PyObject* cur = PyDict_GetItemWithError(inflight.ptr(), w.id.ptr());
    if (!cur) {
      if (PyErr_Occurred()) throw py::error_already_set();
      continue;
    }
    const long long left = py::handle(cur).cast<long long>() - 1;
    if (left > 0) {
      inflight[w.id] = py::int_(left);
      continue;
    }
    inflight.attr(K("pop"))(w.id, py::none());
    py::object entries = tombs.attr(K("pop"))(w.id, py::none());
    if (entries.is_none() || unsettled.contains(w.id)) continue;
    for (auto entry : entries) {
      py::object row = py::tuple(py::reinterpret_borrow<py::object>(entry))[2];
      if (!row.is_none()) rows.push_back(row.cast<long long>());
    }
  }
  return rows;
}

// True when a delete covering this write (its owner's, or an unscoped one) came after it
// was queued.
static bool deleted_since(py::dict tombs, const Write& w) {
  PyObject* t = PyDict_GetItemWithError(tombs.ptr(), w.id.ptr());
  if (!t) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  for (auto entry_h : py::reinterpret_borrow<py::list>(t)) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(entry_h);
    if (py::int_(entry[0]).cast<long long>() < w.seq) continue;
    if (delete_covers(delete_scope(entry[1]), metadata_of(w.doc), w.kwargs)) return true;
  }
  return false;
}

// True when the wrapper's flush thread holds writes behind the batch being written (it
// writes them next, stopping or not), or has writes queued it has not taken yet (and is not
// stopping, when everything left is written at once).
static bool queued_behind(py::handle self) {
  py::object flusher = py::getattr(self, "_flusher", py::none());
  if (flusher.is_none()) return false;
  py::object behind = py::getattr(flusher, "_behind", py::none());
  if (PyLong_Check(behind.ptr()) && PyLong_AsLongLong(behind.ptr()) > 0) return true;
  if (qm::truth(py::getattr(flusher, "_stop_requested", py::bool_(true)))) return false;
  py::object q = py::getattr(flusher, "_q", py::none());
  return PyList_Check(q.ptr()) && PyList_GET_SIZE(q.ptr()) > 0;
}

// A save rewrites the whole index, so while writes keep coming it may take at most a tenth
// of the time: after a save, the next waits until nine times its duration has passed.
constexpr double kSaveSpacing = 9.0;
// Within this long of the last save (a run of writes), a flush with nothing queued behind
// it leaves the save to the flush thread's call once its queue is idle, unless the oldest
// write the saved index lacks has waited this long. The writes wait in the outbox
// meanwhile, so putting the save off loses nothing.
constexpr double kSaveAfter = 5.0;

// Saves the index after a flush that changed the store (changed) or after an earlier one
// whose save was put off. A run of writes is saved once, when it ends: while more writes
// wait in the queue, the flush that takes them saves for both; soon after a save (kSaveAfter)
// the save waits for the flush thread's call once its queue is idle (idle); and while the
// last save is too recent (kSaveSpacing), a later flush saves, or that idle call. Saving the
// whole index after every batch of a long run of writes costs more than the writes. A
// stopping flush thread saves at once.
static void persist_after_flush(py::handle self, bool changed, const std::vector<long long>& rows = {},
                                bool idle = false) {
  py::list unsaved_rows = self.attr(K("_unsaved_rows"));
  auto hold_rows = [&] {
    for (long long r : rows) unsaved_rows.append(py::int_(r));
  };
  // The outbox rows of writes the provider has: gone once nothing is left to save.
  auto drop_rows = [&] {
    std::vector<long long> all(rows);
    for (auto r : unsaved_rows) all.push_back(r.cast<long long>());
    docbox_remove(self, all);
    self.attr(K("_unsaved_rows")) = py::list();
  };
  if (!rows.empty() && !saves_index(self)) {
    drop_rows();
    return;
  }
  const bool unsaved = qm::truth(py::getattr(self, "_unsaved", py::bool_(false)));
  if (!changed && !unsaved) {
    // Nothing changed the store since its last save: that save holds these rows' effect.
    docbox_remove(self, rows);
    return;
  }
  const double now = qm::core::monotonic_seconds();
  auto mark_unsaved = [&] {
    if (unsaved) return;
    self.attr(K("_unsaved")) = true;
    self.attr(K("_unsaved_since")) = py::float_(now);
  };
  if (queued_behind(self)) {
    mark_unsaved();
    hold_rows();
    debug("_flush_docs: more writes queued; the index is saved after them");
    return;
  }
  py::object flusher = py::getattr(self, "_flusher", py::none());
  const bool stopping =
      flusher.is_none() || qm::truth(py::getattr(flusher, "_stop_requested", py::bool_(true)));
  if (!stopping) {
    const double due = py::float_(py::getattr(self, "_save_due", py::float_(0.0))).cast<double>();
    const double since =
        unsaved ? py::float_(py::getattr(self, "_unsaved_since", py::float_(now))).cast<double>() : now;
    const double saved_at = py::float_(py::getattr(self, "_saved_at", py::float_(-1e18))).cast<double>();
    const bool in_run = !idle && now - saved_at < kSaveAfter && now - since < kSaveAfter;
    // Put off only where the flush thread can be asked to call back once idle.
    if ((now < due || in_run) && PyObject_SetAttr(flusher.ptr(), K("_idle_due").ptr(), Py_True) == 0) {
      mark_unsaved();
      hold_rows();
      debug("_flush_docs: the index is saved once the queue is idle (in %.2f s at the earliest)",
            py::float_(std::max(0.0, due - now)));
      return;
    }
    PyErr_Clear();
  }
  if (unsaved) self.attr(K("_unsaved")) = false;
  const double start = qm::core::monotonic_seconds();
  const Persisted saved = persist(self, "_flush_docs");
  const double end = qm::core::monotonic_seconds();
  self.attr(K("_save_due")) = py::float_(end + kSaveSpacing * (end - start));
  self.attr(K("_saved_at")) = py::float_(end);
  debug("_flush_docs: index saved in %.3f s", py::float_(end - start));
  if (saved == Persisted::Failed)
    hold_rows();  // written again by the next process, unless a later save holds them
  else
    drop_rows();
}

// The deletes an earlier process left in the outbox: done before the adds of the batch
// (an add of one of their ids waits for its delete). One provider call per keyword set.
struct Delete {
  py::object record, id;
  py::dict kwargs;
  long long seq = 0;
};

static void run_deletes(py::handle self, const std::vector<Delete>& deletes, long long max_tries, py::list& retry,
                        std::vector<long long>& rows_done, std::vector<long long>& rows_written, bool& changed) {
  std::vector<std::pair<py::dict, std::vector<Delete>>> groups;
  for (const auto& d : deletes) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first.equal(d.kwargs); });
    if (it == groups.end())
      groups.emplace_back(d.kwargs, std::vector<Delete>{d});
    else
      it->second.push_back(d);
  }
  py::object remote = self.attr(K("remote"));
  py::dict attempts = self.attr(K("_attempts"));
  auto finished = [&](const Delete& d) {
    Held held(self.attr(K("_wlock")));
    py::dict pending = self.attr(K("_pending_deletes"));
    PyObject* cur = PyDict_GetItemWithError(pending.ptr(), d.id.ptr());
    if (!cur && PyErr_Occurred()) throw py::error_already_set();
    if (cur && py::handle(cur).cast<long long>() == d.seq) pending.attr(K("pop"))(d.id);
    attempts.attr(K("pop"))(py::int_(d.seq), py::none());
  };
  for (auto& [kwargs, group] : groups) {
    py::list ids;
    for (const auto& d : group) ids.append(d.id);
    try {
      remote.attr(K("delete"))("ids"_a = ids, **kwargs);
      g_log.info("_flush_docs: replayed the delete of %d ids left by an earlier process", py::int_(ids.size()));
      changed = true;
      for (const auto& d : group) {
        finished(d);
        rows_written.push_back(d.seq);
      }
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      py::object exc = qm::exception_object(e);
      if (classify(exc, false) == Failure::Permanent) {
        // The store refuses the delete (no such ids, for one): nothing of them is left to remove.
        g_log.info("_flush_docs: replayed delete of %r refused (%s); nothing to remove", ids, py::str(error_text(exc)));
        for (const auto& d : group) {
          finished(d);
          rows_done.push_back(d.seq);
        }
        continue;
      }
      for (const auto& d : group) {
        PyObject* t = PyDict_GetItemWithError(attempts.ptr(), py::int_(d.seq).ptr());
        if (!t && PyErr_Occurred()) throw py::error_already_set();
        const long long tries = (t ? py::handle(t).cast<long long>() : 0) + 1;
        if (tries >= max_tries) {
          g_log.log_exc(qm::level::ERROR, exc, "_flush_docs: the delete of doc_id=%r lost after %d failed attempts: %s",
                        d.id, py::int_(tries), py::str(error_text(exc)));
          finished(d);
          rows_done.push_back(d.seq);
        } else {
          attempts[py::int_(d.seq)] = py::int_(tries);
          retry.append(d.record);
        }
      }
    }
  }
}

py::object cvp_flush_docs(Args& a) {
  py::object self = a[0];
  py::list batch = a[1];
  FlushRun run;
  run.self = self;
  run.remote = self.attr(K("remote"));
  run.hand_vectors = takes_vectors(run.remote);
  run.max_tries = py::int_(self.attr(K("_MAX_TRIES"))).cast<long long>();

  std::vector<Write> live;
  py::dict attempts = self.attr(K("_attempts"));
  // Outbox rows to drop now (writes done with otherwise than written) and rows of writes
  // the provider has (dropped once the index holding them is saved, where it saves one).
  std::vector<long long> rows_done, rows_written;
  bool deleted = false;
  {
    std::vector<Write> adds;
    std::vector<Delete> deletes;
    for (auto record : batch) {
      try {
        if (!qm::truth(record)) continue;
        py::object kind = py::reinterpret_borrow<py::sequence>(record)[0];
        if (PyUnicode_Check(kind.ptr()) && utf8(kind) == "delete") {
          py::sequence r = py::reinterpret_borrow<py::sequence>(record);
          Delete d{py::reinterpret_borrow<py::object>(record), r[2], py::dict(r[4]), py::int_(r[5]).cast<long long>()};
          deletes.push_back(std::move(d));
          continue;
        }
        if (!PyUnicode_Check(kind.ptr()) || utf8(kind) != "add") continue;
        Write w = write_of(record, attempts);
        if (PyObject_Hash(w.id.ptr()) == -1) throw py::error_already_set();
        adds.push_back(std::move(w));
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        py::object exc = qm::exception_object(e);
        g_log.error("_flush_docs: dropped a write record that cannot be read (%s): %s", py::str(error_text(exc)),
                    py::str(qm::host::repr(record).substr(0, 200)));
      }
    }
    if (!deletes.empty()) run_deletes(self, deletes, run.max_tries, run.retry, rows_done, rows_written, deleted);
    if (adds.empty()) {
      if (deletes.empty()) debug("_flush_docs: nothing to flush");
      docbox_remove(self, rows_done);
      persist_after_flush(self, deleted, rows_written, batch.size() == 0);
      if (run.retry.size() > 0) return run.retry;
      return py::none();
    }
    Held held(self.attr(K("_wlock")));
    py::dict tombs = self.attr(K("_tombstones")), pending = self.attr(K("_pending_deletes"));
    for (auto& w : adds) {
      PyObject* del = PyDict_GetItemWithError(pending.ptr(), w.id.ptr());
      if (!del && PyErr_Occurred()) throw py::error_already_set();
      if (w.tracked && deleted_since(tombs, w)) {
        debug("_flush_docs: doc_id=%r was deleted before its write; skipped", w.id);
        run.done(w);
      } else if (del && py::handle(del).cast<long long>() < w.seq) {
        debug("_flush_docs: doc_id=%r waits for an earlier delete of its id", w.id);
        run.retry.append(w.record);
      } else {
        live.push_back(w);
      }
    }
  }

  // Records that can never be written are dropped (logged), not left to block the queue.
  static qm::Lazy sorted_fn("builtins", "sorted"), hash_fn("builtins", "hash");
  std::vector<Write> writable;
  std::map<PyObject*, py::object> kwkeys;  // the records of one add_documents call share their keywords
  for (auto& w : live) {
    try {
      auto known = kwkeys.find(w.kwargs.ptr());
      if (known != kwkeys.end()) {
        w.kwkey = known->second;
      } else {
        w.kwkey = py::tuple(sorted_fn(w.kwargs.attr(K("items"))()));
        hash_fn(w.kwkey);
        kwkeys.emplace(w.kwargs.ptr(), w.kwkey);
      }
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      py::object exc = qm::exception_object(e);
      g_log.error("_flush_docs: doc_id=%r dropped: its keywords %s cannot be compared (%s)", w.id,
                  py::list(w.kwargs), py::str(error_text(exc)));
      run.done(w);
      continue;
    }
    if (auto why = not_json_data(metadata_of(w.doc), 0)) {
      g_log.error("_flush_docs: doc_id=%r dropped: its metadata cannot be encoded: it holds %s", w.id,
                  py::str(*why));
      run.done(w);
      continue;
    }
    writable.push_back(w);
  }

  // Keyword sets by value: each record's key maps to the first equal key seen (records of
  // one add_documents call share theirs, so this compares once per call).
  std::vector<py::object> sets;
  std::map<PyObject*, size_t> set_of;
  auto set_index = [&](const py::object& key) {
    auto known = set_of.find(key.ptr());
    if (known != set_of.end()) return known->second;
    size_t at = 0;
    while (at < sets.size() && !sets[at].equal(key)) ++at;
    if (at == sets.size()) sets.push_back(key);
    set_of.emplace(key.ptr(), at);
    return at;
  };

  // One write per id and keyword set, as if the writes had reached the store one
  // after another: a later write replaces an earlier one only with allow_update.
  std::vector<py::dict> ids_of_set;  // per keyword set: id -> index into effective
  std::vector<Write> effective;
  std::vector<size_t> effective_set;
  long long superseded_dups = 0;
  for (auto& w : writable) {
    const size_t set = set_index(w.kwkey);
    if (set >= ids_of_set.size()) ids_of_set.resize(set + 1);
    py::dict& ids = ids_of_set[set];
    PyObject* seen = PyDict_GetItemWithError(ids.ptr(), w.id.ptr());
    if (!seen) {
      if (PyErr_Occurred()) throw py::error_already_set();
      ids[w.id] = py::int_(effective.size());
      effective.push_back(w);
      effective_set.push_back(set);
      continue;
    }
    const size_t at = py::handle(seen).cast<size_t>();
    if (w.allow) {
      run.done(effective[at]);  // replaced before it was written
      effective[at] = w;
    } else {
      ++superseded_dups;
      run.done(w);
    }
  }
  if (superseded_dups)
    g_log.info("_flush_docs: skipped %d duplicate ids during remote add (existing ids)", py::int_(superseded_dups));

  // One provider call per distinct keyword set, allow_update included, in queue order.
  std::vector<std::pair<std::pair<size_t, bool>, std::vector<Write>>> groups;
  for (size_t i = 0; i < effective.size(); ++i) {
    const auto key = std::make_pair(effective_set[i], effective[i].allow);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end())
      groups.emplace_back(key, std::vector<Write>{effective[i]});
    else
      it->second.push_back(effective[i]);
  }
  for (auto& g : groups) run.write_group(g.second);

  // A delete that came while the batch was being written: remove those ids again.
  bool removed_again = false;
  py::set unsettled;
  py::list unsettled_ids;
  {
    std::vector<Write> undo;
    {
      Held held(self.attr(K("_wlock")));
      py::dict tombs = self.attr(K("_tombstones"));
      for (const auto& w : run.written)
        if (w.tracked && deleted_since(tombs, w)) undo.push_back(w);
    }
    std::vector<std::pair<py::object, py::list>> by_org;
    for (const auto& w : undo) {
      py::object org = w.kwargs.attr(K("get"))("org_id", py::none());
      auto it = std::find_if(by_org.begin(), by_org.end(), [&](const auto& p) { return p.first.equal(org); });
      if (it == by_org.end()) {
        by_org.emplace_back(org, py::list());
        it = by_org.end() - 1;
      }
      it->second.append(w.id);
    }
    for (auto& [org, ids] : by_org) {
      try {
        unsettled_ids = ids;
        if (org.is_none())
          run.remote.attr(K("delete"))("ids"_a = ids);
        else
          run.remote.attr(K("delete"))("ids"_a = ids, "org_id"_a = org);
        removed_again = true;
        unsettled_ids = py::list();
        g_log.info("_flush_docs: removed %d ids deleted while their write was under way: %r", py::int_(ids.size()),
                   ids);
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        g_log.log_exc(qm::level::ERROR, qm::exception_object(e),
                      "_flush_docs: ids %r were deleted while their write was under way and could not be removed "
                      "again; their deletes stay in the outbox",
                      ids);
        for (auto id : unsettled_ids) unsettled.add(id);
        unsettled_ids = py::list();
      }
    }
  }
  {
    std::set<long long> written;
    for (const auto& w : run.written)
      if (w.seq > 0) written.insert(w.seq);
    for (long long r : written) rows_written.push_back(r);
    for (const auto& w : run.finished)
      if (w.seq > 0 && !written.count(w.seq)) rows_done.push_back(w.seq);
  }
  docbox_remove(self, rows_done);
  persist_after_flush(self, run.wrote || removed_again || deleted, rows_written);
  // The deletes that waited for these writes leave with the save that holds their effect:
  // the one just made, or the one put off.
  const std::vector<long long> delete_rows = release_writes(self, run.finished, unsettled);
  if (!delete_rows.empty()) persist_after_flush(self, false, delete_rows);
  if (run.retry.size() > 0) return run.retry;
  return py::none();
}

}  // namespace stashtier_internal
