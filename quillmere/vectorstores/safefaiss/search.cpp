#include "safefaiss.hpp"

namespace safefaiss_detail {

// ---------------------------------------------------------------------------
// Search


static bool higher_is_better(py::handle distance) {
  const std::string d = distance_text(distance);
  return d == "MAX_INNER_PRODUCT" || d == "JACCARD";
}

py::object query_vector(py::handle self, py::handle embedding) {
  py::object np = py::reinterpret_borrow<py::object>(k_np.get());
  py::object vec = np.attr("array")(py::make_tuple(embedding), "dtype"_a = np.attr("float32"));
  if (PyObject_IsTrue(py::getattr(self, "_normalize_L2", py::bool_(false)).ptr()) == 1)
    k_faiss.get().attr("normalize_L2")(vec);
  return vec;
}
// The one search: scope and filter are applied before the k cut, widening the
// candidate set until k documents survive or the index is exhausted.
// With `vectors`, the stored vector of each hit is collected beside it (under the same lock).
std::vector<Hit> search(py::handle self, py::handle embedding, long long k, py::handle filter, long long fetch_k,
                        py::dict kwargs, py::list* vectors) {
  // `where` stands in for a missing filter, as the providers accept it.
  py::object flt = py::reinterpret_borrow<py::object>(filter);
  if (flt.is_none() && kwargs.contains("where")) flt = kwargs["where"];
  const qm::core::Filter compiled = qm::core::Filter::compile(flt);
  bool scoped = false;
  qm::core::Scope scope;
  {
    py::object org = py::none(), user = py::none(), role = py::none();
    if (kwargs.contains("org_id")) org = kwargs["org_id"], scoped = true;
    if (kwargs.contains("user_id")) user = kwargs["user_id"], scoped = true;
    if (kwargs.contains("caller_role_level")) role = kwargs["caller_role_level"], scoped = true;
    if (scoped) scope = qm::core::make_scope(org, user, role);
  }
  std::optional<double> threshold;
  if (kwargs.contains("score_threshold") && !py::object(kwargs["score_threshold"]).is_none())
    threshold = py::float_(kwargs["score_threshold"]).cast<double>();

  std::vector<Hit> hits;
  if (k <= 0 || compiled.matches_nothing()) return hits;
  py::object vec = query_vector(self, embedding);

  ReadGuard guard(self);
  py::object index = self.attr("index");
  const long long ntotal = py::int_(index.attr("ntotal")).cast<long long>();
  if (ntotal <= 0) return hits;
  const bool narrowing = !compiled.matches_everything() || scoped || threshold.has_value();
  const bool higher_better = threshold && higher_is_better(self.attr("distance_strategy"));

  py::object mapping = self.attr("index_to_docstore_id");
  py::object docstore = self.attr("docstore");
  py::object doc_dict = own_doc_dict(docstore);  // the in-memory docstore's own dict, read directly
  static py::handle k_metadata = py::str("metadata").release();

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
    py::tuple res = selected ? py::tuple(index.attr("search")(vec, fetch, "params"_a = selection.params))
                             : py::tuple(index.attr("search")(vec, fetch));
    auto D = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(res[0]);
    auto I = py::array_t<long long, py::array::c_style | py::array::forcecast>::ensure(res[1]);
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
        py::object md = py::reinterpret_steal<py::object>(PyObject_GetAttr(doc.ptr(), k_metadata.ptr()));
        if (!md) throw py::error_already_set();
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
