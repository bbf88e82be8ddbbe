/*
 * Implements _LRU, the query cache: the dict `_d` maps each key to a (store time, value) tuple,
 * and the list `_order` holds the keys from least to most recently used. Reads and writes change
 * both under `_lock`, except `_delete`, which leaves locking to its caller. get drops entries
 * older than `ttl` and moves a hit to the end of `_order`; set evicts the head when `cap` is
 * reached. lru_invalidate raises `_epoch`, so a search that read the epoch before running can pass
 * it to lru_set and have a result that predates the invalidation refused. define_lru builds the
 * host class and keeps a reference to it in g_lru_cls.
 */
#include "stashtier.hpp"

namespace stashtier_internal {

// ---------------------------------------------------------------------------
// _LRU: the query cache

static py::object lru_init(Args& a) {
  py::object self = a[0];
  static qm::Lazy time_fn("time", "time");
  self.attr(K("cap")) = a[1];
  self.attr(K("ttl")) = a[2];
  self.attr(K("_d")) = py::dict();
  self.attr(K("_order")) = py::list();
  self.attr(K("_lock")) = new_lock();
  self.attr(K("_clock")) = time_fn.get();  // the wall clock; tests put their own clock here
  // Counts invalidations: a search stores its result only when none came while it ran
  // (otherwise a write made meanwhile could be missing from it until the entry expires).
  self.attr(K("_epoch")) = py::int_(0);
  debug("_LRU initialized with cap=%d, ttl_s=%d", a[1], a[2]);
  return py::none();
}

// A key missing from the list raises ValueError, which is ignored; any other error propagates. The
// removal scans the whole list.
static void order_remove(py::list order, py::handle key) {
  PyObject* r = PyObject_CallMethod(order.ptr(), "remove", "(O)", key.ptr());
  if (r) {
    Py_DECREF(r);
    return;
  }
  if (PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();
    return;
  }
  throw py::error_already_set();
}

// The key may be missing from either structure without error; the caller must already hold
// `_lock`.
static void lru_delete_locked(py::handle self, py::handle key) {
  py::dict d = self.attr(K("_d"));
  if (PyDict_DelItem(d.ptr(), key.ptr()) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
  }
  order_remove(self.attr(K("_order")), key);
}

// The stored value, or a null object on a miss.
py::object lru_get(py::handle self, py::handle key) {
  // `now` is read before the lock is taken, so an entry stored while this call waits can carry a
  // later stamp; `now - stamp` is then negative, and the entry counts as fresh.
  const double now = clock_seconds(self);
  const bool dbg = debug_on();
  Held held(self.attr(K("_lock")));
  py::dict d = self.attr(K("_d"));
  PyObject* entry = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (!entry) {
    if (PyErr_Occurred()) throw py::error_already_set();
    if (dbg) debug("_LRU.get: miss (key not present)");
    return py::object();
  }
  py::tuple e = py::reinterpret_borrow<py::tuple>(entry);
  const double stamp = py::float_(e[0]).cast<double>();
  const double ttl = py::float_(self.attr(K("ttl"))).cast<double>();
  // With ttl 30 and stamp 100, a read at 130 still hits and a read at 131 expires the entry.
  if (now - stamp > ttl) {
    if (dbg) debug("_LRU.get: expired entry; deleting and returning miss");
    lru_delete_locked(self, key);
    return py::object();
  }
  py::object value = e[1];
  py::list order = self.attr(K("_order"));
  order_remove(order, key);
  order.append(key);
  if (dbg) debug("_LRU.get: hit (recency updated)");
  return value;
}

// Stores value under key; with an epoch, only when no invalidation has come since it was read.
bool lru_set(py::handle self, py::handle key, py::handle value, std::optional<long long> epoch = std::nullopt) {
  const bool dbg = debug_on();
  Held held(self.attr(K("_lock")));
  // A search reads epoch 4, then a write invalidates and the epoch becomes 5; its set with 4
  // returns false and stores nothing.
  if (epoch && py::int_(self.attr(K("_epoch"))).cast<long long>() != *epoch) return false;
  py::dict d = self.attr(K("_d"));
  py::list order = self.attr(K("_order"));
  // A cap of zero or below keeps nothing, but only new keys reach that branch.
  const long long cap = qm::host::to_i64_saturating(self.attr(K("cap")));
  const int present = PyDict_Contains(d.ptr(), key.ptr());
  if (present < 0) throw py::error_already_set();
  // A key already present is only moved to the end of the order, so the size is unchanged and
  // nothing is evicted.
  if (present) {
    order_remove(order, key);
  } else if (cap < 1) {
    // A cache without room keeps nothing.
    if (dbg) debug("_LRU.set: capacity %d keeps nothing", py::int_(cap));
    return true;
  } else if (static_cast<long long>(order.size()) >= cap) {
    py::object oldest = order.attr(K("pop"))(0);
    if (PyDict_DelItem(d.ptr(), oldest.ptr()) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
      PyErr_Clear();
    }
    if (dbg) debug("_LRU.set: capacity reached; evicted oldest key=%r", oldest);
  }
  // The stamp is taken at store time, so the ttl runs from the last store, not from the last read.
  d[key] = py::make_tuple(wall_clock(self), value);
  order.append(key);
  if (dbg) debug("_LRU.set: stored key; size=%d/%d", py::int_(order.size()), py::int_(cap));
  return true;
}

long long lru_epoch(py::handle self) { return py::int_(self.attr(K("_epoch"))).cast<long long>(); }

// Removes the entries for which pred(key, value) holds; an error of one key keeps
// that entry. Returns the number removed.
long long lru_invalidate(py::handle self, const std::function<bool(py::handle, py::handle)>& pred) {
  long long removed = 0;
  {
    Held held(self.attr(K("_lock")));
    // The epoch rises before the empty check, so even an empty cache refuses a set still holding
    // the old epoch.
    self.attr(K("_epoch")) = py::int_(lru_epoch(self) + 1);
    py::dict d = self.attr(K("_d"));
    if (PyDict_GET_SIZE(d.ptr()) == 0) return 0;  // nothing cached
    // The keys are copied first because entries are deleted during the loop.
    py::list keys = py::list(d.attr(K("keys"))());
    for (auto key : keys) {
      try {
        PyObject* entry = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (!entry) {
          if (PyErr_Occurred()) throw py::error_already_set();
          continue;
        }
        py::object value = py::reinterpret_borrow<py::tuple>(entry)[1];
        if (pred(key, value)) {
          lru_delete_locked(self, key);
          ++removed;
        }
      } catch (py::error_already_set& e) {
        // Only ordinary exceptions are caught: that key's entry stays, and the error is logged.
        if (!qm::is_ordinary(e)) throw;
        py::object exc = qm::exception_object(e);
        debug("_LRU.invalidate_if: predicate raised %s for key=%r", py::str(error_text(exc)), key);
      }
    }
  }
  if (removed > 0) debug("_LRU.invalidate_if: removed=%d entries", py::int_(removed));
  return removed;
}

// Unlike lru_invalidate, this leaves `_epoch` alone. Keys that are not tuples, or are shorter than
// the prefix, never match; an empty prefix matches every tuple key. A failing comparison
// propagates before anything is removed.
static py::object lru_invalidate_prefix(Args& a) {
  py::object self = a[0], prefix = a[1];
  if (!PyTuple_Check(prefix.ptr())) arg_type_error("prefix", "tuple", prefix);
  py::tuple p = prefix;
  Held held(self.attr(K("_lock")));
  py::dict d = self.attr(K("_d"));
  py::list matched;
  for (auto item : d) {
    py::handle key = item.first;
    if (!PyTuple_Check(key.ptr())) continue;
    py::tuple k = py::reinterpret_borrow<py::tuple>(key);
    if (k.size() < p.size()) continue;
    bool same = true;
    for (size_t i = 0; i < p.size() && same; ++i) {
      const int eq = PyObject_RichCompareBool(k[i].ptr(), p[i].ptr(), Py_EQ);
      if (eq < 0) throw py::error_already_set();
      same = eq == 1;
    }
    if (same) matched.append(key);
  }
  // Matches are deleted only after the dict iteration ends, because the dict must not change while
  // it is iterated.
  for (auto key : matched) lru_delete_locked(self, key);
  debug("_LRU.invalidate_prefix: removed=%d for prefix=%r", py::int_(matched.size()), prefix);
  return py::none();
}

void define_lru(py::module_& m) {
  py::object cls =
      qm::ClassBuilder(m, "_LRU")
          .doc("Query cache: at most cap entries, each living ttl seconds after its last store, the least "
               "recently used evicted first. Safe to share between threads.")
          .def("__init__", "(self, cap: int = 256, ttl_s: int = 30)", lru_init)
          .def("get", "(self, k)",
               [](Args& a) -> py::object {
                 py::object v = lru_get(a[0], a[1]);
                 // A miss comes back as None, so a stored None cannot be told from a miss here.
                 return v ? v : py::none();
               },
               {.doc = "The value stored under k, or None when k is absent or expired."})
          .def("set", "(self, k, v) -> None",
               [](Args& a) -> py::object {
                 // Without an epoch the store is unconditional, except when the cap keeps nothing.
                 lru_set(a[0], a[1], a[2]);
                 return py::none();
               },
               {.doc = "Store v under k as the most recently used entry."})
          .def("invalidate_prefix", "(self, prefix) -> None", lru_invalidate_prefix,
               {.doc = "Remove every entry whose key is a tuple beginning with the elements of prefix."})
          .def("invalidate_if", "(self, predicate) -> int",
               [](Args& a) -> py::object {
                 py::object pred = a[1];
                 // The predicate receives only the key, never the cached value.
                 auto holds = [&](py::handle key, py::handle) { return qm::truth(pred(key)); };
                 return py::int_(lru_invalidate(a[0], holds));
               },
               {.doc = "Remove the entries whose key satisfies predicate; returns how many were removed."})
          .def("_delete", "(self, k) -> None",
               [](Args& a) -> py::object {
                 // No lock is taken here.
                 lru_delete_locked(a[0], a[1]);
                 return py::none();
               },
               {.doc = "Remove k's entry (the caller holds the lock)."})
          .build();
  // The extra reference keeps the class alive for the global pointer.
  g_lru_cls = cls.inc_ref().ptr();
}

}  // namespace stashtier_internal
