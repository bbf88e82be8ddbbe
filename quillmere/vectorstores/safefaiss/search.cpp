#include "safefaiss.hpp"

namespace safefaiss_detail {

// ---------------------------------------------------------------------------
// Search


static bool higher_is_better(py::handle distance) {
  const std::string d = distance_text(distance);
  return d == "MAX_INNER_PRODUCT" || d == "JACCARD";
}

// The query as a one-row float32 matrix (normalised when the store normalises). A 1-D
// float32 array or a list of floats is copied natively (the same float32 values numpy's
// conversion gives); anything else goes through numpy.
py::object query_vector(py::handle self, py::handle embedding) {
  py::object vec;
  if (py::isinstance<py::array_t<float>>(embedding) && py::reinterpret_borrow<py::array>(embedding).ndim() == 1) {
    auto src = py::reinterpret_borrow<py::array_t<float>>(embedding).unchecked<1>();
    py::array_t<float> row({py::ssize_t(1), src.shape(0)});
    float* out = row.mutable_data();
    for (py::ssize_t i = 0; i < src.shape(0); ++i) out[i] = src(i);
    vec = std::move(row);
  } else if (PyList_CheckExact(embedding.ptr()) && PyList_GET_SIZE(embedding.ptr()) > 0) {
    const Py_ssize_t n = PyList_GET_SIZE(embedding.ptr());
    py::array_t<float> row({py::ssize_t(1), py::ssize_t(n)});
    float* out = row.mutable_data();
    Py_ssize_t i = 0;
    for (; i < n && PyFloat_CheckExact(PyList_GET_ITEM(embedding.ptr(), i)); ++i)
      out[i] = static_cast<float>(PyFloat_AS_DOUBLE(PyList_GET_ITEM(embedding.ptr(), i)));
    if (i == n) vec = std::move(row);
  }
  if (!vec) {
    py::object np = py::reinterpret_borrow<py::object>(k_np.get());
    vec = np.attr("array")(py::make_tuple(embedding), "dtype"_a = np.attr("float32"));
  }
  if (PyObject_IsTrue(py::getattr(self, QM_NAME("_normalize_L2"), py::bool_(false)).ptr()) == 1)
    k_faiss.get().attr("normalize_L2")(vec);
  return vec;
}

// One FAISS search of the query row for the k nearest (within the selection when params
// is given): distances and labels. A well-formed row is searched through the index's own
// entry point with result arrays made here (FAISS's Python wrapper adds a frame and
// several conversions per call); anything else goes through the wrapper, which reports it.
static std::pair<py::object, py::object> faiss_search(py::handle index, py::handle vec, long long k,
                                                      py::handle params, long long dim) {
  using Row = py::array_t<float, py::array::c_style>;
  if (Row::check_(vec)) {
    auto row = py::reinterpret_borrow<py::array>(vec);
    py::object search_c = py::getattr(index, QM_NAME("search_c"), py::none());
    if (row.ndim() == 2 && row.shape(0) == 1 && !search_c.is_none() &&
        (dim >= 0 ? dim : py::int_(index.attr(QM_NAME("d"))).cast<long long>()) == row.shape(1)) {
      static qm::Lazy swig_ptr("faiss", "swig_ptr");
      py::array_t<float> D({py::ssize_t(1), py::ssize_t(k)});
      py::array_t<int64_t> I({py::ssize_t(1), py::ssize_t(k)});
      search_c(1, swig_ptr(vec), k, swig_ptr(D), swig_ptr(I), params);
      return {std::move(D), std::move(I)};
    }
  }
  py::tuple res = params.is_none() ? py::tuple(index.attr("search")(vec, k))
                                   : py::tuple(index.attr("search")(vec, k, "params"_a = params));
  return {res[0], res[1]};
}

// The one search: scope and filter are applied before the k cut, widening the
// candidate set until k documents survive or the index is exhausted.
// With `vectors`, the stored vector of each hit is collected beside it (under the same lock).
std::vector<Hit> search(py::handle self, py::handle embedding, long long k, py::handle filter, long long fetch_k,
                        py::dict kwargs, py::list* vectors) {
  // The keywords a search reads (looked up by interned names: this runs on every search).
  auto keyword = [&](py::handle name) -> py::object {
    PyObject* v = PyDict_GetItemWithError(kwargs.ptr(), name.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : py::object();
  };
  // `where` stands in for an absent or empty filter, as the providers accept it.
  const qm::core::Filter compiled =
      qm::core::Filter::compile(qm::core::search_filter(filter, keyword(QM_NAME("where"))));
  py::object org = keyword(QM_NAME("org_id")), user = keyword(QM_NAME("user_id")),
             role = keyword(QM_NAME("caller_role_level"));
  const bool scoped = org || user || role;
  qm::core::Scope scope;
  if (scoped)
    scope = qm::core::make_scope(org ? org : py::none(), user ? user : py::none(), role ? role : py::none());
  std::optional<double> threshold;
  if (py::object t = keyword(QM_NAME("score_threshold")); t && !t.is_none())
    threshold = py::float_(t).cast<double>();

  std::vector<Hit> hits;
  if (k <= 0 || compiled.matches_nothing()) return hits;
  py::object vec = query_vector(self, embedding);

  ReadGuard guard(self);
  py::object index = self.attr(QM_NAME("index"));
  const long long ntotal = py::int_(index.attr(QM_NAME("ntotal"))).cast<long long>();
  if (ntotal <= 0) return hits;
  const bool narrowing = !compiled.matches_everything() || scoped || threshold.has_value();
  const bool higher_better = threshold && higher_is_better(self.attr("distance_strategy"));

  py::object mapping = self.attr(QM_NAME("index_to_docstore_id"));
  py::object docstore = self.attr(QM_NAME("docstore"));
  py::object doc_dict = own_doc_dict(docstore);  // the in-memory docstore's own dict, read directly

  // A scope is answered before FAISS ranks anything where the columns can: the search
  // then ranks only the admitted positions (the scope is still checked on each hit).
  Selection selection;
  selection.params = py::none();
  if (scoped || !compiled.matches_everything())
    selection = selection_of(self, index, ntotal, scoped ? &scope : nullptr, compiled);
  const bool selected = !selection.params.is_none();
  if (selected && selection.count == 0) return hits;
  const long long limit = selected ? selection.count : ntotal;  // the most a search can return

  // A selection that answers the scope and the filter leaves nothing to skip: the first k
  // it ranks are the answer (FAISS breaks ties between distances by position either way).
  const bool answered = selected && (selection.covers_filter || compiled.matches_everything());
  long long fetch = narrowing && !answered ? std::max(fetch_k, k) : k;
  fetch = std::min(fetch, limit);
  std::unordered_set<long long> examined;  // labels of earlier rounds, once the search widens
  bool first = true, stop = false;
  while (true) {
    auto [dist, labels] = faiss_search(index, vec, fetch, selection.params, selection.dim);
    auto D = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(dist);
    auto I = py::array_t<long long, py::array::c_style | py::array::forcecast>::ensure(labels);
    if (!D || !I) throw py::error_already_set();
    const float* dp = D.data();
    const long long* ip = I.data();
    const long long n = std::min<long long>(fetch, static_cast<long long>(I.size()));
    for (long long j = 0; j < n; ++j) {
      const long long label = ip[j];
      if (label < 0) continue;
      if (!first && examined.count(label)) continue;
      const double score = dp[j];
      if (threshold && (higher_better ? !(score >= *threshold) : !(score <= *threshold))) {
        stop = true;  // results come best first: nothing later passes either
        break;
      }
      std::optional<Entry> entry = entry_at(mapping, docstore, doc_dict, label);
      if (!entry) continue;  // not mapped
      py::object doc = std::move(entry->doc);
      if (!is_document(doc))
        qm::raise(PyExc_ValueError, "Could not find document for id " + qm::host::str(entry->id) + ", got " +
                                        (doc ? qm::host::str(doc) : std::string("nothing")));
      if (narrowing) {
        py::object md = metadata_of(doc);
        if (scoped && !qm::core::scope_admits(md, scope)) continue;
        if (!compiled.matches(md)) continue;
      }
      hits.push_back({std::move(doc), score});
      if (vectors) vectors->append(index.attr("reconstruct")(py::int_(label)));
      if (static_cast<long long>(hits.size()) >= k) {
        stop = true;
        break;
      }
    }
    if (stop || fetch >= limit) break;
    // Too few survived: look further down the ranking.
    for (long long j = 0; j < n; ++j)
      if (ip[j] >= 0) examined.insert(ip[j]);
    first = false;
    // Grow by the pass rate seen so far (with a margin), at least doubling, so a
    // selective filter costs a few index searches rather than many.
    long long next = fetch * 8;
    if (!hits.empty()) {
      const double need = static_cast<double>(k) - static_cast<double>(hits.size());
      const double grow = std::ceil(need * static_cast<double>(fetch) / static_cast<double>(hits.size()) * 1.5);
      next = grow >= static_cast<double>(limit) ? limit : fetch + static_cast<long long>(grow);
      next = std::max(next, fetch * 2);
    }
    fetch = std::min(limit, next);
  }
  return hits;
}

py::list as_docs(const std::vector<Hit>& hits) {
  py::list out(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) out[i] = hits[i].doc;
  return out;
}

py::list as_pairs(const std::vector<Hit>& hits) {
  py::list out(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) out[i] = py::make_tuple(hits[i].doc, hits[i].score);
  return out;
}

py::object embed_query(py::handle self, py::handle query) { return self.attr("_embed_query")(query); }

}  // namespace safefaiss_detail
