#include "stashtier.hpp"

namespace stashtier_internal {

// ---------------------------------------------------------------------------
// The local shadow index

py::array_t<float> to_f32(py::handle v) {
  PyObject* p = v.ptr();
  if (PyList_Check(p) || PyTuple_Check(p)) {
    py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(p, "an embedding must be a sequence"));
    if (!fast) throw py::error_already_set();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    py::array_t<float> arr(n);
    float* out = arr.mutable_data();
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* x = items[i];
#if defined(__GNUC__)
      if (i + 16 < n) __builtin_prefetch(items[i + 16]);  // the numbers are objects all over the heap
#endif
      double d = PyFloat_CheckExact(x) ? PyFloat_AS_DOUBLE(x) : PyFloat_AsDouble(x);
      if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      out[i] = static_cast<float>(d);
    }
    return arr;
  }
  static qm::Lazy ascontiguous("numpy", "ascontiguousarray");
  py::object arr = ascontiguous(v, "dtype"_a = "float32").attr(K("reshape"))(-1);
  return py::reinterpret_borrow<py::array_t<float>>(arr);
}

// A staged vector as a contiguous float32 array (converted when someone put another kind there).
static py::array_t<float> entry_vector(py::handle emb) {
  if (py::isinstance<py::array_t<float, py::array::c_style>>(emb)) {
    auto arr = py::reinterpret_borrow<py::array_t<float>>(emb);
    if (arr.ndim() == 1) return arr;
  }
  return to_f32(emb);
}

// A _LocalDoc made without running the record's Python __init__ (it only assigns the three
// slots, as done here).
py::object new_local_doc(py::handle id, py::handle emb, py::handle doc) {
  auto* type = reinterpret_cast<PyTypeObject*>(g_localdoc_cls);
  PyObject* raw = type->tp_alloc(type, 0);
  if (!raw) throw py::error_already_set();
  py::object entry = py::reinterpret_steal<py::object>(raw);
  if (PyObject_GenericSetAttr(raw, K("id").ptr(), id.ptr()) < 0 ||
      PyObject_GenericSetAttr(raw, K("emb").ptr(), emb.ptr()) < 0 ||
      PyObject_GenericSetAttr(raw, K("doc").ptr(), doc.ptr()) < 0)
    throw py::error_already_set();
  return entry;
}


// The filter of a search: `filter`, or its alias `where` when `filter` is absent or empty.
static std::vector<qm::core::Filter> compile_filters(py::handle filter, py::handle where) {
  std::vector<qm::core::Filter> out;
  qm::core::Filter c = qm::core::Filter::compile(qm::core::search_filter(filter, where));
  if (!c.matches_everything()) out.push_back(std::move(c));
  return out;
}

py::list local_search(py::handle self, py::handle query, long long k, py::handle scope_arg, py::handle filter,
                      py::handle where) {
  py::tuple scope = check_scope_tuple(scope_arg);
  py::list hits;
  py::object emb = self.attr(K("emb"));
  if (emb.is_none()) {
    debug("_local_search: embeddings unavailable; returning empty");
    return hits;
  }
  py::array_t<float> q;
  try {
    q = to_f32(emb.attr(K("embed_query"))(query));
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    py::object exc = qm::exception_object(e);
    g_log.log_exc(qm::level::WARNING, exc, "_local_search: query embedding failed: %s", exc);
    return hits;
  }
  py::list snapshot;
  {
    Held held(self.attr(K("_lock")));
    snapshot = list_copy(self.attr(K("_local")));
  }
  const size_t n = snapshot.size();
  if (n == 0) {
    debug("_local_search: no local docs available");
    return hits;
  }
  const auto rule = scope_of_texts(scope[0], scope[1], scope[2]);
  const auto filters = compile_filters(filter, where);
  bool admit_none = !rule;
  for (const auto& f : filters) admit_none = admit_none || f.matches_nothing();

  const size_t dim = static_cast<size_t>(q.size());
  std::vector<py::object> keep;  // the vectors stay alive while the GIL is released
  std::vector<const float*> rows;
  keep.reserve(n);
  rows.reserve(n);
  py::str emb_name("emb");
  for (size_t i = 0; i < n; ++i) {
    py::array_t<float> v = entry_vector(py::object(snapshot[i]).attr(emb_name));
    if (static_cast<size_t>(v.size()) != dim)
      qm::raise(PyExc_ValueError, "local shadow index: the vector of entry " + std::to_string(i) + " has " +
                                      std::to_string(v.size()) + " dimensions, the query " + std::to_string(dim));
    rows.push_back(v.data());
    keep.push_back(std::move(v));
  }
  const long long top = std::max(1LL, std::min(k, kLocalTop));
  std::vector<float> scores(n);
  std::vector<std::uint32_t> order;
  const float* qp = q.data();
  {
    py::gil_scoped_release nogil;
    qm::native::cosine_scores(rows.data(), n, qp, dim, scores.data());
    order = qm::native::rank_top(scores.data(), n, std::min<size_t>(n, std::max<size_t>(64, top * 8)));
  }
  // Scope and filter first, then the cut: another tenant's closer entries never
  // take the caller's places.
  size_t pos = 0, examined = 0;
  py::str doc_name("doc");
  while (!admit_none && static_cast<long long>(hits.size()) < top) {
    if (pos == order.size()) {
      if (order.size() >= n) break;
      py::gil_scoped_release nogil;
      order = qm::native::rank_top(scores.data(), n, n);
    }
    py::object doc = py::object(snapshot[order[pos++]]).attr(doc_name);
    ++examined;
    py::object md = metadata_of(doc);
    if (!in_scope(md, rule)) continue;
    bool ok = true;
    for (const auto& f : filters)
      if (!f.matches(md)) {
        ok = false;
        break;
      }
    if (ok) hits.append(doc);
  }
  debug("_local_search: evaluated=%d, candidate_idxs=%d, hits=%d for scope=%r", py::int_(n),
        py::int_(examined), py::int_(hits.size()), scope);
  return hits;
}


// A write without a shadow index (no embeddings client) goes to the provider in the
// caller's thread, its outbox row kept until the provider's saved state holds it: a
// provider that refuses it fails the call. A write of an id that has writes or a
// replayed delete waiting goes through the queue instead, behind them (returns false).
static bool sync_write(py::handle self, py::handle doc, py::handle did, py::dict kwargs, py::handle shared_kwargs,
                       bool allow) {
  long long seq = 0;
  {
    Held held(self.attr(K("_wlock")));
    py::dict inflight = self.attr(K("_inflight")), pending = self.attr(K("_pending_deletes"));
    if (inflight.contains(did) || pending.contains(did)) return false;
    seq = py::int_(self.attr(K("_seq"))).cast<long long>() + 1;
    std::vector<QueuedWrite> one{{py::reinterpret_borrow<py::object>(doc), py::reinterpret_borrow<py::object>(did),
                                  py::none()}};
    docbox_record_adds(self, one, seq, shared_kwargs, allow);
    self.attr(K("_seq")) = py::int_(seq);
  }
  try {
    py::list docs, ids;
    docs.append(doc);
    ids.append(did);
    self.attr(K("remote")).attr(K("add_documents"))(docs, "ids"_a = ids, "allow_update"_a = allow, **kwargs);
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    g_log.log_exc(qm::level::ERROR, qm::exception_object(e), "add_documents: synchronous remote add failed");
    docbox_remove(self, {seq});
    throw;
  }
  if (persist(self, "add_documents") == Persisted::Failed)
    py::list(self.attr(K("_unsaved_rows"))).append(py::int_(seq));  // the next process writes it again
  else
    docbox_remove(self, {seq});
  debug("add_documents: synchronously flushed doc_id=%r to remote", did);
  return true;
}

py::object cvp_add_documents(Args& a) {
  qm::host::FinishedAtExit at_exit;  // never cut off by the interpreter exiting (qm/exitgate.hpp)
  py::object self = a[0];
  py::list documents = a[1];
  py::object ids = a[2];
  const bool allow = a.truth(3);
  py::dict kwargs = a[4];
  const bool ids_given = !ids.is_none() && py::len(ids) > 0;
  g_log.info("add_documents: count=%d, ids_provided=%s, allow_update=%s, extra_keys=%s", py::int_(documents.size()),
             py::bool_(ids_given), py::bool_(allow), py::list(kwargs));
  const bool local_only = qm::truth(kwargs.attr(K("pop"))("local_only", false));
  const bool dbg = debug_on();
  py::object emb = self.attr(K("emb"));
  py::object remote = self.attr(K("remote"));
  py::dict doc_index = self.attr(K("_doc_index"));
  py::list result;
  py::list id_list = ids_given ? py::list(ids) : py::list();
  py::str k_meta("metadata");
  // The writes of this call, queued together (one lock, one wake-up) when the loop ends, or
  // when a document fails, so those before it are queued all the same.
  std::vector<QueuedWrite> queued;
  py::dict shared_kwargs = dict_copy(kwargs);  // one copy for this call's records; nothing changes it
  // What the outbox can never keep fails the call before anything is staged.
  if (!local_only) {
    json_text(shared_kwargs, true);
    const bool flat = qm::truth(py::getattr(self, "_flat_meta", py::bool_(false)));
    for (auto doc : documents) {
      py::object md = py::getattr(doc, "metadata", py::none());
      if (md.is_none()) continue;
      if (auto why = not_json_data(md, 0, flat))
        qm::raise(PyExc_ValueError, "add_documents: the metadata of a document cannot be stored: it holds " + *why);
    }
  }
  Stager stager(self);
  stager.prepare(documents);
  auto each_document = [&] {
  for (size_t i = 0; i < documents.size(); ++i) {
    py::object doc = documents[i];
    py::object candidate = ids_given ? py::object(id_list[i]) : py::getattr(doc, "id", py::none());
    py::object md = py::getattr(doc, "metadata", py::none());
    py::object did = candidate;
    if (candidate.is_none() || !qm::truth(candidate))
      did = det_id(doc.attr(K("page_content")), md.is_none() || !qm::truth(md) ? py::object(py::none()) : md);
    py::dict fresh = (md.is_none() || !qm::truth(md)) ? py::dict() : dict_copy(md);
    doc.attr(k_meta) = fresh;
    if (!fresh.contains(kDocIdKey)) fresh[kDocIdKey] = did;
    result.append(did);
    py::object staged = stager.stage(did, doc);
    py::tuple scope = scope_key(fresh);
    py::object level = mapping_get(fresh, "role_level");
    auto role = level ? role_int(level) : std::optional<long long>(0);
    if (!role)
      qm::raise(PyExc_ValueError, "role_level of document " + qm::host::repr(did) + " is not an integer: " +
                                      qm::host::repr(level));
    const long long removed = invalidate_for_new_doc(self, scope, *role);
    doc_index[did] = py::make_tuple(scope[0], scope[1], py::int_(*role));

    if (emb.is_none()) {
      if (local_only) continue;
      if (!sync_write(self, doc, did, kwargs, shared_kwargs, allow)) queued.push_back({doc, did, staged});
      continue;
    }
    if (local_only) continue;
    queued.push_back({doc, did, staged});
    if (dbg)
      debug("add_documents: staged doc_id=%r, scope=%r, cache_invalidated=%d", did, scope, py::int_(removed));
  }
  };
  // A write the outbox did not take (disk full, say) is not acknowledged: the call fails and
  // nothing of it stays staged.
  auto queue_or_unstage = [&] {
    try {
      queue_writes(self, queued, shared_kwargs, allow);
    } catch (...) {
      stager.unstage();
      throw;
    }
  };
  try {
    each_document();
  } catch (...) {
    if (!queued.empty()) queue_or_unstage();
    throw;
  }
  if (!queued.empty()) queue_or_unstage();
  g_log.info("add_documents: staged=%d docs; returning ids", py::int_(result.size()));
  return result;
}

}  // namespace stashtier_internal
