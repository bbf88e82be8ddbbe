#include "safefaiss.hpp"

namespace safefaiss_detail {

// ---------------------------------------------------------------------------
// Scope columns: per index position, the fields the scope rule reads (organisation,
// user, role level), kept natively so a scoped search finds the admitted positions
// without a Python object per document and hands them to FAISS as a selector. They
// describe one (index, map, docstore) and one count of the store's writes: each write
// keeps them in step, anything else (a part replaced, a write made around the store)
// makes them stale and the next scoped search rebuilds them from the docstore.


long long write_count(py::handle self) {
  static py::handle key = py::str("_qm_write_count").release();
  py::object d = py::getattr(self, QM_NAME("__dict__"), py::none());
  if (!PyDict_Check(d.ptr())) return 0;
  PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (!v) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return 0;
  }
  return py::cast<long long>(v);
}

// The store's columns (made empty and stale the first time).
static ScopeColumns& columns_of(py::handle self) {
  static py::handle key = py::str("_qm_scope_columns").release();
  py::object d = py::getattr(self, QM_NAME("__dict__"), py::none());
  if (!PyDict_Check(d.ptr())) qm::raise(PyExc_TypeError, "SafeFAISS instance without a __dict__");
  PyObject* existing = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (!existing) {
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object fresh = py::cast(new ScopeColumns(), py::return_value_policy::take_ownership);
    existing = PyDict_SetDefault(d.ptr(), key.ptr(), fresh.ptr());
    if (!existing) throw py::error_already_set();
  }
  return py::handle(existing).cast<ScopeColumns&>();
}

// The columns when the store already has them (writes keep existing columns in step and
// leave a store that never had a scoped search without any).
ScopeColumns* existing_columns(py::handle self) {
  static py::handle key = py::str("_qm_scope_columns").release();
  py::object d = py::getattr(self, QM_NAME("__dict__"), py::none());
  if (!PyDict_Check(d.ptr())) return nullptr;
  PyObject* existing = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (!existing) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return nullptr;
  }
  return &py::handle(existing).cast<ScopeColumns&>();
}

bool in_step(const ScopeColumns& c, py::handle self, long long ntotal) {
  return c.usable && static_cast<long long>(c.size()) == ntotal && c.writes == write_count(self) &&
         c.index.is(self.attr(QM_NAME("index"))) && c.mapping.is(self.attr(QM_NAME("index_to_docstore_id"))) &&
         c.docstore.is(self.attr(QM_NAME("docstore")));
}

std::optional<Entry> entry_at(py::handle mapping, py::handle docstore, py::handle doc_dict, long long pos) {
  py::object key = py::int_(pos);
  Entry e;
  if (PyDict_Check(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return std::nullopt;
    }
    e.id = py::reinterpret_borrow<py::object>(v);
  } else {
    if (!py::reinterpret_borrow<py::object>(mapping).contains(key)) return std::nullopt;
    e.id = mapping[key];
  }
  if (doc_dict) {
    PyObject* d = PyDict_GetItemWithError(doc_dict.ptr(), e.id.ptr());
    if (!d && PyErr_Occurred()) throw py::error_already_set();
    if (d) e.doc = py::reinterpret_borrow<py::object>(d);
  } else {
    e.doc = py::reinterpret_borrow<py::object>(docstore).attr("search")(e.id);
  }
  return e;
}

bool is_document(py::handle doc) {
  return doc && PyObject_TypeCheck(doc.ptr(), reinterpret_cast<PyTypeObject*>(k_Document.get().ptr()));
}

py::object metadata_of(py::handle doc) {
  // A plain Document keeps its fields in its instance dict: read there, without the
  // attribute protocol (a subclass may define `metadata` otherwise and is asked).
  if (Py_TYPE(doc.ptr()) == reinterpret_cast<PyTypeObject*>(k_Document.get().ptr())) {
    PyObject** dict = _PyObject_GetDictPtr(doc.ptr());
    if (dict && *dict && PyDict_CheckExact(*dict)) {
      PyObject* md = PyDict_GetItemWithError(*dict, QM_NAME("metadata").ptr());
      if (md) return py::reinterpret_borrow<py::object>(md);
      if (PyErr_Occurred()) throw py::error_already_set();
    }
  }
  return doc.attr(QM_NAME("metadata"));
}

py::object own_doc_dict(py::handle docstore) {
  if (Py_TYPE(docstore.ptr()) == reinterpret_cast<PyTypeObject*>(k_InMemoryDocstore.get().ptr())) {
    py::object d = py::getattr(docstore, QM_NAME("_dict"), py::none());
    if (PyDict_Check(d.ptr())) return d;
  }
  return py::object();
}

// Appends the rows of positions [from, to) read from the store's map and docstore;
// false when one cannot be described (no document, metadata that is not a mapping).
static bool append_rows(ScopeColumns& c, py::handle self, long long from, long long to) {
  py::object mapping = self.attr(QM_NAME("index_to_docstore_id")), docstore = self.attr(QM_NAME("docstore"));
  py::object doc_dict = own_doc_dict(docstore);
  for (long long pos = from; pos < to; ++pos) {
    std::optional<Entry> e = entry_at(mapping, docstore, doc_dict, pos);
    if (!e) {
      c.push(qm::core::ScopeFields{}, py::handle());
      continue;
    }
    if (!is_document(e->doc)) return false;  // the search reports it
    try {
      py::object md = metadata_of(e->doc);
      if (!PyDict_Check(md.ptr())) return false;
      c.push(qm::core::scope_fields(md), md);
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      return false;
    }
  }
  return true;
}

void mark_in_step(ScopeColumns& c, py::handle self) {
  c.forget();
  c.index = self.attr(QM_NAME("index"));
  c.dim = py::int_(c.index.attr(QM_NAME("d"))).cast<long long>();
  // A flat index given a list of positions ranks just those (the same kernel and order as
  // over a bitmap, without a test per position of the index); other metrics would test
  // each position against the list, so they get a bitmap.
  py::object metric = py::getattr(c.index, QM_NAME("metric_type"), py::none());
  const long m = PyLong_CheckExact(metric.ptr()) ? PyLong_AsLong(metric.ptr()) : -1;
  if (m == -1 && PyErr_Occurred()) PyErr_Clear();  // beyond long: neither
  c.by_positions = m == 0 || m == 1;  // METRIC_INNER_PRODUCT, METRIC_L2
  c.mapping = self.attr(QM_NAME("index_to_docstore_id"));
  c.docstore = self.attr(QM_NAME("docstore"));
  c.writes = write_count(self);
}

// The columns to change, taken from a search (other searches may be computing
// selections without the GIL: wait for them without it).
static std::unique_lock<std::shared_mutex> exclusive(ScopeColumns& c) {
  std::unique_lock<std::shared_mutex> l(c.mu, std::try_to_lock);
  if (!l.owns_lock()) {
    py::gil_scoped_release nogil;
    l.lock();
  }
  return l;
}

// Columns of the whole store, rebuilt when stale; nullptr when they cannot describe it.
// Called under the store's read guard, with the GIL.
static ScopeColumns* current_columns(py::handle self, long long ntotal) {
  ScopeColumns& c = columns_of(self);
  {
    std::shared_lock<std::shared_mutex> l(c.mu, std::try_to_lock);
    if (l.owns_lock() && in_step(c, self, ntotal)) return &c;
  }
  std::unique_lock<std::shared_mutex> l = exclusive(c);
  if (in_step(c, self, ntotal)) return &c;
  c.clear();
  c.org.reserve(static_cast<size_t>(ntotal));
  if (!append_rows(c, self, 0, ntotal)) {
    c.clear();
    return nullptr;
  }
  c.usable = true;
  mark_in_step(c, self);
  return &c;
}

// After a write that appended positions [before, after) (an add or a merge): columns in
// step before it are extended, others left stale. Under the write guard, after count_write.
void columns_after_append(py::handle self, long long before, long long after, long long writes_before) {
  ScopeColumns* c = existing_columns(self);
  if (!c) return;
  std::unique_lock<std::shared_mutex> l(c->mu);
  if (!c->usable || static_cast<long long>(c->size()) != before || c->writes != writes_before ||
      !c->index.is(self.attr(QM_NAME("index"))) || !c->docstore.is(self.attr(QM_NAME("docstore")))) {
    c->usable = false;
    return;
  }
  if (!append_rows(*c, self, before, after)) {
    c->clear();
    return;
  }
  mark_in_step(*c, self);
}


// A flat index answers a search over a selection exactly as it ranks the whole index;
// other kinds (graphs, inverted lists) search a selection differently, so they keep the
// widening search.
static bool exact_index(py::handle index) {
  static qm::Lazy flat_l2("faiss", "IndexFlatL2"), flat_ip("faiss", "IndexFlatIP"), flat("faiss", "IndexFlat");
  PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(index.ptr()));
  return t == flat_l2.get().ptr() || t == flat_ip.get().ptr() || t == flat.get().ptr();
}

// The columns of the fields a plan names, built from the docstore for those not held yet;
// false when one cannot be built. Called with the GIL, the columns in step.
static bool ensure_fields(ScopeColumns& c, py::handle self, const qm::core::FilterPlan& plan) {
  bool missing = false;
  for (const auto& f : plan.fields) missing = missing || !c.fields.count(f);
  if (!missing) return true;
  std::unique_lock<std::shared_mutex> l = exclusive(c);
  if (!c.usable) return false;
  py::object mapping = self.attr(QM_NAME("index_to_docstore_id")), docstore = self.attr(QM_NAME("docstore"));
  py::object doc_dict = own_doc_dict(docstore);
  for (size_t f = 0; f < plan.fields.size(); ++f) {
    if (c.fields.count(plan.fields[f])) continue;
    FieldColumn col;
    col.role = plan.role[f];
    py::str key(plan.fields[f]);
    col.cells.reserve(c.size());
    for (long long pos = 0; pos < static_cast<long long>(c.size()); ++pos) {
      std::optional<Entry> e = entry_at(mapping, docstore, doc_dict, pos);
      if (!e) {
        col.push(py::handle(), key);
        continue;
      }
      if (!is_document(e->doc)) return false;
      py::object md = metadata_of(e->doc);
      if (!PyDict_Check(md.ptr())) return false;
      col.push(md, key);
    }
    c.fields.emplace(plan.fields[f], std::move(col));
  }
  return true;
}


Selection selection_of(py::handle self, py::handle index, long long ntotal, const qm::core::Scope* scope,
                       const qm::core::Filter& filter) {
  Selection out;
  out.params = py::none();
  if ((scope && !qm::core::scope_fields_apply(*scope)) || !exact_index(index)) return out;
  if (!qm::truth(self.attr(QM_NAME("_native_selection")))) return out;  // a class attribute, True
  std::optional<qm::core::FilterPlan> plan = filter.plan();
  if (!scope && !plan) return out;
  ScopeColumns* c = current_columns(self, ntotal);
  if (!c) return out;
  std::vector<const FieldColumn*> cols;
  if (plan && ensure_fields(*c, self, *plan)) {
    for (const auto& f : plan->fields) {
      const FieldColumn& col = c->fields.at(f);
      if (col.complex) break;
      cols.push_back(&col);
    }
    if (cols.size() == plan->fields.size())
      plan->resolve([&](int field, const std::string& text) { return cols[static_cast<size_t>(field)]->lookup(text); });
  }
  if (plan && cols.size() != plan->fields.size()) plan.reset();  // the filter is checked on each hit
  if (!scope && !plan) return out;
  std::string key = plan ? plan->key() : std::string();
  key = (scope ? "s" : "-") + std::to_string(key.size()) + ":" + key;
  if (scope) {
    key += scope->org_given ? "o" + std::to_string(scope->org_id.size()) + ":" + scope->org_id : "-";
    key += scope->user_id ? "u" + std::to_string(scope->user_id->size()) + ":" + *scope->user_id : "-";
    key += scope->role_level ? "r" + std::to_string(*scope->role_level) : "-";
  }
  if (const ScopeColumns::Made* m = c->recall(key)) {
    out.params = m->params;
    out.count = m->count;
    out.covers_filter = plan.has_value();
    out.dim = c->dim;
    return out;
  }
  const unsigned long long changes = c->changes;
  auto positions = std::make_unique<std::vector<int64_t>>();
  {
    py::gil_scoped_release nogil;
    std::shared_lock<std::shared_mutex> l(c->mu);
    c->select(scope, plan ? &*plan : nullptr, cols, static_cast<size_t>(ntotal), *positions);
  }
  out.count = static_cast<long long>(positions->size());
  out.covers_filter = plan.has_value();
  out.dim = c->dim;
  py::object faiss = py::reinterpret_borrow<py::object>(k_faiss.get());
  py::object sel;
  size_t bytes = 0;
  if (c->by_positions && !positions->empty()) {
    // The positions move into the array the selector reads (which keeps it alive).
    bytes = positions->size() * sizeof(int64_t);
    std::vector<int64_t>* held = positions.release();
    py::capsule owner(held, [](void* p) { delete static_cast<std::vector<int64_t>*>(p); });
    py::array_t<int64_t> array(static_cast<py::ssize_t>(held->size()), held->data(), owner);
    sel = faiss.attr("IDSelectorArray")(array);
  } else {
    py::array_t<uint8_t> bitmap(static_cast<py::ssize_t>((ntotal + 7) / 8));
    uint8_t* bits = bitmap.mutable_data();
    std::memset(bits, 0, static_cast<size_t>(bitmap.size()));
    for (int64_t i : *positions) bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    bytes = static_cast<size_t>(bitmap.size());
    sel = faiss.attr("IDSelectorBitmap")(bitmap);  // keeps the bitmap alive
  }
  out.params = faiss.attr("SearchParameters")("sel"_a = sel);
  if (c->changes == changes) {
    // `_selection_bytes` (an attribute of the store or its class, None by default) sets
    // the memory the selections made may hold; anything but a whole number counts as none.
    py::object limit = py::getattr(self, QM_NAME("_selection_bytes"), py::none());
    size_t budget = c->default_budget();
    if (!limit.is_none()) {
      int overflow = 0;
      const long long v = PyLong_Check(limit.ptr()) ? PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow) : 0;
      budget = overflow > 0 ? SIZE_MAX : v <= 0 ? 0 : static_cast<size_t>(v);
    }
    c->remember(std::move(key), out.params, out.count, bytes, budget);
  }
  return out;
}

}  // namespace safefaiss_detail
