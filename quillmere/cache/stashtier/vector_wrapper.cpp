#include "stashtier.hpp"

namespace stashtier_internal {


// ---------------------------------------------------------------------------
// CachingVectorProvider: construction

py::object registry_new(py::handle cls, py::handle wrapped) {
  static qm::Lazy object_t("builtins", "object");
  py::int_ key(reinterpret_cast<std::uintptr_t>(wrapped.ptr()));
  Held held(cls.attr(K("_LOCK")));
  py::dict instances = cls.attr(K("_INSTANCES"));
  if (instances.contains(key)) return instances[key];
  py::object inst = object_t.get().attr(K("__new__"))(cls);
  inst.attr(K("_initialized")) = false;
  inst.attr(K("_setup_lock")) = new_lock();  // one set-up at a time per wrapper
  instances[key] = inst;
  return inst;
}

// The provider's store and the folder it saves to, where it has save_local and a folder is known.
static bool save_target(py::handle self, py::object& store, py::object& path) {
  py::object remote = self.attr(K("remote"));
  try {
    store = remote.attr(K("get_store"))();
    path = qm::core::faiss_save_folder(remote);
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    return false;
  }
  return !path.is_none() && qm::truth(path) && py::hasattr(store, "save_local");
}

bool saves_index(py::handle self) {
  py::object store, path;
  return save_target(self, store, path);
}

// Saves the provider's store where it has save_local and a folder is known.
Persisted persist(py::handle self, const char* prefix) {
  py::object store, path;
  if (!save_target(self, store, path)) {
    debug("%s: FAISS persist skipped (not available)", prefix);
    return Persisted::NotNeeded;
  }
  try {
    store.attr(K("save_local"))(path);
    debug("%s: persisted FAISS index to %s", prefix, path);
    return Persisted::Saved;
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    py::object exc = qm::exception_object(e);
    g_log.warning("%s: FAISS persist to %s failed: %s", prefix, path, py::str(error_text(exc)));
    return Persisted::Failed;
  }
}

static py::object cvp_new(Args& a) { return registry_new(a[0], a[1]); }

static py::object cvp_init(Args& a) {
  py::object self = a[0], remote = a[1], cache_dir = a[2];
  if (qm::truth(self.attr(K("_initialized")))) return py::none();
  Held setup(self.attr(K("_setup_lock")));
  if (qm::truth(self.attr(K("_initialized")))) return py::none();
  static qm::Lazy makedirs("os", "makedirs");
  py::handle base_cls(g_cvp_cls);

  self.attr(K("remote")) = remote;
  self.attr(K("cache_dir")) = make_cache_dir(cache_dir, "vs");
  makedirs(self.attr(K("cache_dir")), "exist_ok"_a = true);
  g_log.info("CachingVectorProvider init: cache_dir=%s, remote_provider=%s", self.attr(K("cache_dir")),
             py::type::of(remote).attr(K("__name__")));
  {
    Held emb_lock(base_cls.attr(K("_EMB_LOCK")));
    if (base_cls.attr(K("_emb")).is_none()) {
      // The client class must be there; a client that cannot be made leaves the wrapper without
      // a shadow index, writing synchronously.
      py::object emb_cls = qm::import_attr("langchain_openai", "OpenAIEmbeddings");
      try {
        base_cls.attr(K("_emb")) = emb_cls();
        debug("CachingVectorProvider: OpenAIEmbeddings loaded for local shadow index");
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        base_cls.attr(K("_emb")) = py::none();
        g_log.warning("CachingVectorProvider: local embeddings unavailable: %s",
                      py::str(qm::host::str(qm::exception_object(e))));
      }
    }
    self.attr(K("emb")) = base_cls.attr(K("_emb"));
  }
  self.attr(K("_local_cap")) =
      py::int_(parse_int_setting("QM_CACHE_VS_LOCAL_CAP", env_text("QM_CACHE_VS_LOCAL_CAP", "1000")));
  self.attr(K("_local")) = py::list();
  self.attr(K("_lock")) = new_lock();
  self.attr(K("_doc_index")) = py::dict();
  // Write bookkeeping: a sequence number per queued write, the queued writes per id,
  // and the ids deleted while a write of theirs was queued (id -> sequence at the delete).
  self.attr(K("_wlock")) = new_lock();
  self.attr(K("_seq")) = py::int_(0);
  self.attr(K("_inflight")) = py::dict();
  self.attr(K("_tombstones")) = py::dict();
  // Failed attempts of writes being retried, by sequence number (records from elsewhere are
  // numbered below zero when they first fail).
  self.attr(K("_attempts")) = py::dict();
  self.attr(K("_retry_seq")) = py::int_(0);
  // Deletes an earlier process left in the outbox, not yet done (id -> their row): later
  // writes of those ids wait for them.
  self.attr(K("_pending_deletes")) = py::dict();
  // Outbox rows of writes the provider has, waiting for the index save that holds them.
  self.attr(K("_unsaved_rows")) = py::list();
  // Metadata the provider's store can never hold is refused at the call: JSON data
  // everywhere, and flat mappings where the store is Chroma.
  self.attr(K("_flat_meta")) =
      py::bool_(qm::host::type_name(remote).find("Chroma") != std::string::npos);
  docbox_open(self);
  py::list left = docbox_replay(self);
  py::str qcap = env_text("QM_CACHE_Q_CAP", "256"), qttl = env_text("QM_CACHE_Q_TTL", "30");
  debug("CachingVectorProvider config: local_cap=%s, qcache_cap=%s, qcache_ttl=%s", self.attr(K("_local_cap")),
        qcap, qttl);
  const long long cap = parse_int_setting("QM_CACHE_Q_CAP", qcap);
  const long long ttl = parse_int_setting("QM_CACHE_Q_TTL", qttl);
  self.attr(K("_qcache")) = py::handle(g_lru_cls)("cap"_a = cap, "ttl_s"_a = ttl);
  const double interval = parse_float_setting("QM_CACHE_FLUSH_S", env_text("QM_CACHE_FLUSH_S", "0.75"));
  const long long batch = parse_int_setting("QM_CACHE_BATCH", env_text("QM_CACHE_BATCH", "64"));
  py::object flusher = py::handle(g_flush_cls)("name"_a = "VSFlush", "fn_flush_batch"_a = self.attr(K("_flush_docs")),
                                               "interval_s"_a = interval, "batch_size"_a = batch);
  self.attr(K("_flusher")) = flusher;
  flusher.attr(K("_durable")) = true;
  // Writes an earlier process left (it ended before the provider had them) go out first.
  if (left.size() > 0) {
    enqueue_items(flusher, left);
    g_log.info("CachingVectorProvider: replaying %d outbox writes left by an earlier process", py::int_(left.size()));
  }
  flusher.attr(K("start"))();
  qm::host::atexit_register(flusher.attr(K("close")));
  g_log.info("CachingVectorProvider: background flusher started for vector store");
  self.attr(K("_initialized")) = true;
  return py::none();
}

// ---------------------------------------------------------------------------
// CachingVectorProvider: writes

// Drops the cached searches that a document of this scope and role level could
// now belong to: those whose scope (the key's first three parts) admits it.
long long invalidate_for_new_doc(py::handle self, py::handle scope_arg, long long doc_role) {
  py::tuple scope = check_scope_tuple(scope_arg);
  py::object qcache = self.attr(K("_qcache"));
  // The document as the scope rule sees it (made when the first cached search is tested).
  py::dict doc;
  auto make_doc = [&] {
    py::str org = text_form(scope[0]), user = text_form(scope[1]);
    const std::string org_s = utf8(org), user_s = utf8(user);
    if (!org_s.empty() && org_s != "None" && org_s != "global") doc["org_id"] = org;
    if (!user_s.empty() && user_s != "None") doc["user_id"] = user;
    doc["role_level"] = py::int_(doc_role);
  };
  std::map<std::tuple<std::string, std::string, std::string>, bool> seen;
  const long long removed = lru_invalidate(qcache, [&](py::handle key, py::handle) {
    if (!PyTuple_Check(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) < 5) return false;
    if (doc.size() == 0) make_doc();
    py::tuple k = py::reinterpret_borrow<py::tuple>(key);
    py::str o = text_form(k[0]), u = text_form(k[1]), r = text_form(k[2]);
    auto id = std::make_tuple(utf8(o), utf8(u), utf8(r));
    auto it = seen.find(id);
    if (it != seen.end()) return it->second;
    const bool hit = in_scope(doc, scope_of_texts(o, u, r));
    seen.emplace(id, hit);
    return hit;
  });
  debug("cache invalidation: scope=%r, doc_role=%d, removed=%d", scope, py::int_(doc_role), py::int_(removed));
  return removed;
}

// Queues the writes of one add_documents call: each gets the next sequence number and
// counts as in flight for its id until _flush_docs is done with it.
void queue_writes(py::handle self, std::vector<QueuedWrite>& writes, py::dict kwargs, bool allow) {
  py::list records;
  {
    Held held(self.attr(K("_wlock")));
    long long seq = py::int_(self.attr(K("_seq"))).cast<long long>();
    // On disk before the call returns: the next process writes what this one does not.
    docbox_record_adds(self, writes, seq + 1, kwargs, allow);
    py::dict inflight = self.attr(K("_inflight"));
    for (auto& w : writes) {
      PyObject* cur = PyDict_GetItemWithError(inflight.ptr(), w.id.ptr());
      if (!cur && PyErr_Occurred()) throw py::error_already_set();
      inflight[w.id] = py::int_((cur ? py::handle(cur).cast<long long>() : 0) + 1);
      records.append(py::make_tuple(py::str("add"), w.doc, w.id, py::bool_(allow), kwargs, py::int_(++seq), w.staged));
    }
    self.attr(K("_seq")) = py::int_(seq);
  }
  writes.clear();
  enqueue_items(self.attr(K("_flusher")), records);
}

// ---------------------------------------------------------------------------
// CachingVectorProvider: search

// The canonical text of the keywords that narrow a search beyond its scope.
static py::str canonical_keywords(const py::dict& kwargs) {
  py::dict rest;
  for (auto item : kwargs) {
    const std::string name = py::str(item.first);
    if (name == "org_id" || name == "user_id" || name == "caller_role_level") continue;
    rest[item.first] = item.second;
  }
  if (rest.size() == 0) return py::str("");
  static qm::Lazy repr_fn("builtins", "repr");
  py::str out;
  qm::catch_ordinary(
      [&] {
        out = py::str(qm::host::json_dumps(rest, py::dict("sort_keys"_a = true, "default"_a = repr_fn.get())));
      },
      [&](py::object) { out = py::str(qm::host::repr(rest)); });
  return out;
}

static py::str query_hash(py::handle query) {
  return py::str(sha256_hex(utf8(query))).attr(K("__getitem__"))(py::slice(0, 8, 1));
}

static py::object cvp_similarity_search(Args& a) {
  py::object self = a[0], query = a[1];
  const long long k = a.i64(2);
  py::dict kwargs = a[3];
  debug("similarity_search: query_len=%d, k=%d, kwargs_keys=%s", py::int_(PyUnicode_GET_LENGTH(query.ptr())),
        py::int_(k), py::list(kwargs));
  qm::catch_ordinary(
      [&] {
        py::object filter = kwargs.attr(K("get"))("filter");
        py::object get = kwargs.attr(K("get"));
        py::object shown = (!filter.is_none() && qm::truth(filter)) ? filter : py::object(get("where"));
        g_log.info("similarity_search: scope org=%s user=%s role=%s provider=%s where=%s", get("org_id"),
                   get("user_id"), get("caller_role_level"),
                   py::type::of(self.attr(K("remote"))).attr(K("__name__")), shown);
      },
      [](py::object) {});
  py::object filter = kwargs.attr(K("get"))("filter"), where = kwargs.attr(K("get"))("where");
  // Refused here, before the cache: a refusal must not be cached as "local hits only".
  qm::core::check_filter(filter);
  qm::core::check_filter(where);

  py::tuple scope = scope_from_kwargs(kwargs);
  py::tuple key = py::make_tuple(scope[0], scope[1], scope[2], query, py::int_(k), canonical_keywords(kwargs));
  py::object qcache = self.attr(K("_qcache"));
  const long long epoch = lru_epoch(qcache);
  if (py::object cached = lru_get(qcache, key)) {
    debug("similarity_search: cache HIT for scope=%r query_hash=%s k=%d; returning %d docs", scope,
          query_hash(query), py::int_(k), py::int_(py::len(cached)));
    return cached;
  }
  py::list result;
  py::set seen;
  py::list local = local_search(self, query, k, scope, filter, where);
  debug("similarity_search: local_hits=%d", py::int_(local.size()));
  auto merge = [&](py::handle doc) {
    py::object mk = merge_key(doc);
    if (seen.contains(mk)) return;
    seen.add(mk);
    result.append(doc);
  };
  for (auto doc : local) merge(doc);
  py::list remote_hits;
  try {
    remote_hits = py::list(self.attr(K("remote")).attr(K("similarity_search"))(query, "k"_a = k, **kwargs));
    qm::catch_ordinary(
        [&] { g_log.info("similarity_search: remote provider returned %d docs", py::int_(remote_hits.size())); },
        [](py::object) {});
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    g_log.log_exc(qm::level::WARNING, qm::exception_object(e),
                  "similarity_search: remote provider failed; continuing with local hits");
    remote_hits = py::list();
  }
  for (auto doc : remote_hits) merge(doc);
  const Py_ssize_t size = static_cast<Py_ssize_t>(result.size());
  Py_ssize_t keep = k >= 0 ? std::min<Py_ssize_t>(size, static_cast<Py_ssize_t>(k))
                           : std::max<Py_ssize_t>(0, size + static_cast<Py_ssize_t>(k));
  if (keep < size && PyList_SetSlice(result.ptr(), keep, size, nullptr) < 0) throw py::error_already_set();
  if (lru_set(qcache, key, result, epoch))
    debug("similarity_search: merged_results=%d; cache SET for scope=%r query_hash=%s", py::int_(result.size()),
          scope, query_hash(query));
  else
    debug("similarity_search: merged_results=%d; not cached: a write or delete came during the search",
          py::int_(result.size()));
  return result;
}

// ---------------------------------------------------------------------------
// CachingVectorProvider: delete

// Drops the cached results that hold one of the ids, whoever wrote the document.
static void drop_cached_hits(py::handle self, const py::set& ids) {
  const long long stale = lru_invalidate(self.attr(K("_qcache")), [&](py::handle, py::handle value) {
    if (!PyList_Check(value.ptr())) return false;
    for (auto doc : py::reinterpret_borrow<py::list>(value))
      if (ids.contains(merge_key(doc))) return true;
    return false;
  });
  if (stale) debug("delete: dropped %d cached searches holding deleted ids", py::int_(stale));
}

static py::object cvp_delete(Args& a) {
  qm::host::FinishedAtExit at_exit;  // never cut off by the interpreter exiting (qm/exitgate.hpp)
  py::object self = a[0];
  py::tuple args = a[1];
  py::dict kwargs = a[2];
  g_log.info("delete: invoked; attempting local invalidation then delegating to remote");
  py::list ids;
  if (args.size() > 0 && PyList_Check(py::object(args[0]).ptr())) ids = args[0];
  if (ids.size() == 0) {
    py::object kw = kwargs.attr(K("get"))("ids");
    if (!kw.is_none() && qm::truth(kw)) ids = py::list(kw);
  }
  std::vector<long long> delete_rows;  // outbox rows of ids without a write under way
  if (ids.size() == 0) {
    debug("delete: no ids provided for local invalidation");
  } else {
    py::set gone(ids);
    const DeleteScope scope = delete_scope(kwargs);
    {
      // Another tenant's staged document of the same id stays (its metadata names another
      // owner); the delete's owner's leave, and so do those naming no organisation.
      Held held(self.attr(K("_lock")));
      py::list kept;
      for (auto entry : list_copy(self.attr(K("_local")))) {
        py::object md = metadata_of(entry.attr(K("doc")));
        if (!gone.contains(entry.attr(K("id"))) ||
            (mapping_get(md, "org_id") && !delete_covers(scope, md, py::dict())))
          kept.append(entry);
      }
      self.attr(K("_local")) = kept;
    }
    debug("delete: removed %d docs from local shadow index", py::int_(ids.size()));
    // A write of these ids by the delete's owner that is still queued, pending or under way
    // must not bring them back, nor may a replay of the outbox: their add rows go, and a
    // delete row each stays until the provider's saved state has the delete. For an id with
    // a write under way that is once the flush is done with its writes and has saved.
    {
      Held held(self.attr(K("_wlock")));
      py::dict inflight = self.attr(K("_inflight")), tombs = self.attr(K("_tombstones"));
      const long long seq = py::int_(self.attr(K("_seq"))).cast<long long>();
      auto rows = docbox_record_deletes(self, ids, seq + 1, kwargs);
      std::map<std::string, long long> row_of;
      for (const auto& [id, row] : rows) row_of[utf8(id)] = row;
      py::dict kw_copy = dict_copy(kwargs);
      for (auto id : gone) {
        py::object row = py::none();
        if (PyUnicode_Check(id.ptr())) {
          auto it = row_of.find(utf8(id));
          if (it != row_of.end()) row = py::int_(it->second);
        }
        if (inflight.contains(id)) {
          py::object list = tombs.attr(K("setdefault"))(id, py::list());
          list.attr(K("append"))(py::make_tuple(py::int_(seq), kw_copy, row));
        } else if (!row.is_none()) {
          delete_rows.push_back(row.cast<long long>());
        }
      }
      self.attr(K("_seq")) = py::int_(seq + static_cast<long long>(rows.size()));
    }
    py::dict doc_index = self.attr(K("_doc_index"));
    for (auto id : ids) {
      py::object entry = doc_index.attr(K("pop"))(id, py::none());
      if (entry.is_none() || !qm::truth(entry)) continue;
      py::tuple e = entry;
      const long long role = py::int_(e[2]).cast<long long>();
      const long long removed =
          invalidate_for_new_doc(self, py::make_tuple(e[0], e[1], text_form(e[2])), role);
      debug("delete: invalidated %d cache entries for doc_id=%r scope=%r", py::int_(removed), id, entry);
    }
    drop_cached_hits(self, gone);
  }
  py::object result;
  try {
    result = self.attr(K("remote")).attr(K("delete"))(*args, **py::dict(kwargs));
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    // Refused: the caller sees it, and the rows of ids without a write under way go.
    docbox_remove(self, delete_rows);
    throw;
  }
  if (ids.size() > 0) {
    // Again once the store has them no more: a search that read the store before the delete
    // reached it may have cached them meanwhile.
    drop_cached_hits(self, py::set(ids));
    // An index whose save failed still holds the ids on disk: the rows stay for the next process.
    if (persist(self, "delete") != Persisted::Failed) docbox_remove(self, delete_rows);
  }
  return result;
}

void define_vector_provider(py::module_& m) {
  py::object cls =
      qm::ClassBuilder(m, "CachingVectorProvider")
          .doc("Write-behind wrapper around a VectorStore provider.\n"
               "\n"
               "    - add_documents: stages docs into a small local in-memory index (read-your-writes),\n"
               "      enqueues a background flush to the remote provider, and returns immediately.\n"
               "    - similarity_search: tries query cache, then searches local index, then\n"
               "      falls back to the remote provider, merging unique results.\n"
               "    ")
          .attr("_emb", py::none())
          .attr("_INSTANCES", py::dict())
          .attr("_LOCK", new_lock())
          .attr("_EMB_LOCK", new_lock())
          .attr("_MAX_TRIES", py::int_(5))
          .def("__new__", "(cls, remote_provider, *, cache_dir: Optional[str] = None)", cvp_new)
          .def("__init__", "(self, remote_provider, *, cache_dir: Optional[str] = None)", cvp_init)
          .def_static("_det_id", "(text, meta)",
                      [](Args& a) -> py::object { return det_id(a[0], a[1]); },
                      {.doc = "SHA-256 (64 lowercase hex) of the text and the canonical JSON of the metadata."})
          .def_static("_scope_from_kwargs", "(kwargs)",
                      [](Args& a) -> py::object { return scope_from_kwargs(a[0]); },
                      {.doc = "The ScopeKey (organisation, user, role texts) of a search's keywords."})
          .def_static("_scope_key", "(meta)", [](Args& a) -> py::object { return scope_key(a[0]); },
                      {.doc = "The ScopeKey (organisation, user, role texts) of a document's metadata."})
          .def_static("_in_scope", "(meta, scope) -> bool",
                      [](Args& a) -> py::object {
                        py::tuple s = check_scope_tuple(a[1]);
                        return py::bool_(in_scope(a[0], scope_of_texts(s[0], s[1], s[2])));
                      },
                      {.doc = "True when a document with this metadata is visible to a search of this scope."})
          .def("_stage_local", "(self, doc_id, doc) -> None",
               [](Args& a) -> py::object {
                 Stager(a[0]).stage(a[1], a[2]);
                 return py::none();
               },
               {.doc = "Embed the document and keep it in the local shadow index under doc_id."})
          .def("_local_search", "(self, query: str, k: int, scope, filter=None, where=None) -> list",
               [](Args& a) -> py::object { return local_search(a[0], a[1], a.i64(2), a[3], a[4], a[5]); },
               {.doc = "Staged documents nearest to query within the scope and the filters, best first."})
          .def("add_documents",
               "(self, documents: list, ids: Optional[list] = None, allow_update=True, **kwargs) -> list",
               cvp_add_documents,
               {.doc = "Stage the documents locally, queue their remote write and return their ids."})
          .def("_invalidate_for_new_doc", "(self, scope, doc_role: int) -> int",
               [](Args& a) -> py::object { return py::int_(invalidate_for_new_doc(a[0], a[1], a.i64(2))); },
               {.doc = "Drop the cached searches that a document of this scope and role level could belong to."})
          .def("_flush_docs", "(self, batch: list)", cvp_flush_docs,
               {.doc = "Write a batch of queued writes to the provider; returns the writes to try again, if any."})
          .def("similarity_search", "(self, query: str, k: int = 5, **kwargs) -> list", cvp_similarity_search,
               {.doc = "Cached, local and remote hits within the caller's scope and filter, at most k."})
          .def("_outbox_rows", "(self) -> list", [](Args& a) -> py::object { return docbox_rows(a[0]); },
               {.doc = "The rows waiting in the outbox, as (seq, op, doc_id, has_vector), in their order."})
          .def("_outbox_count", "(self) -> int", [](Args& a) -> py::object { return py::int_(docbox_count(a[0])); },
               {.doc = "How many rows wait in the outbox."})
          .def("delete", "(self, *args, **kwargs)", cvp_delete,
               {.doc = "Forget the ids locally, keep queued copies from being written, then delete remotely."})
          .build();
  g_cvp_cls = cls.inc_ref().ptr();
}

}  // namespace stashtier_internal
