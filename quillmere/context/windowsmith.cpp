// The token-budgeted context builder: memory texts of the four tiers (thread,
// user, organisation, global) ranked by similarity, recency and tier weight and
// packed greedily into a model's token window.
//
// Each tier fetcher builds its memory layer per call and uses the layer's own
// search under the caller's identity; similarity is the cosine of the query and
// each hit under the thread layer's embeddings, one measure for every tier so the
// weights compare like with like.
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "qm/core/times.hpp"
#include "qm/interop.hpp"
#include "qm/native/cosine.hpp"
#include "qm/native/packing.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

// One named logger for the module, also published as its logger attribute.
qm::Logger g_log("quillmere.context.windowsmith");
py::handle g_module;

py::object mod_attr(const char* name) { return g_module.attr(name); }

// A Python int as long long, saturated at the ends of the range.
long long saturated(py::handle value) {
  // Any value to_int accepts is converted first, then clamped. A k of 10**30 becomes LLONG_MAX,
  // and -10**30 becomes LLONG_MIN.
  py::object n = qm::host::to_int(value);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  // A result of -1 is ambiguous, so the pending error decides between a real -1 and a failed
  // conversion.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : v;
}

// Every element goes through PyFloat_AsDouble and is narrowed to float. A non-numeric element
// raises at once.
std::vector<float> as_vector(py::handle values) {
  std::vector<float> out;
  for (auto v : values) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    out.push_back(static_cast<float>(d));
  }
  return out;
}

// All tiers use the thread layer's embedding model, which is the single similarity measure every
// tier is scored on.
py::object embeddings() { return mod_attr("ThreadMemory").attr("_EMBEDDINGS"); }

// Cosine similarity of the query and each text, the texts embedded in one call; a
// zero vector scores 0.
std::vector<double> similarities(py::handle query, py::handle query_vector, const py::list& texts) {
  // The result is index-aligned with texts. An empty hit list returns before any embedding call.
  std::vector<double> out(py::len(texts), 0.0);
  if (out.empty()) return out;
  // A hit whose content is not text fails as the token counter refuses it, not
  // with whatever the embeddings make of it.
  for (auto t : texts)
    if (!PyUnicode_Check(t.ptr())) mod_attr("count_tokens")(t);
  py::object emb = embeddings();
  // build_context passes the query's vector so the query is embedded once, not once per tier. A
  // None vector is embedded here.
  std::vector<float> q = as_vector(query_vector.is_none() ? emb.attr("embed_query")(query) : query_vector);
  py::list vectors = py::list(emb.attr("embed_documents")(texts));
  // A vector count that differs from the text count would misalign scores and hits, so it raises
  // instead.
  if (py::len(vectors) != out.size())
    qm::raise(PyExc_ValueError, "embed_documents returned " + std::to_string(py::len(vectors)) + " vectors for " +
                                    std::to_string(out.size()) + " texts");
  std::vector<std::vector<float>> rows;
  std::vector<const float*> ptrs;
  for (auto v : vectors) {
    rows.push_back(as_vector(v));
    // Every document vector must be as wide as the query's; otherwise ValueError.
    if (rows.back().size() != q.size())
      qm::raise(PyExc_ValueError, "embedding width " + std::to_string(rows.back().size()) +
                                      " differs from the query's " + std::to_string(q.size()));
  }
  for (const auto& r : rows) ptrs.push_back(r.data());
  std::vector<float> scores(rows.size());
  {
    // The GIL is released only around the native cosine call, which reads C++ buffers and touches
    // no Python objects.
    py::gil_scoped_release nogil;
    qm::native::cosine_scores(ptrs.data(), ptrs.size(), q.data(), q.size(), scores.data(), 1);
  }
  for (size_t i = 0; i < scores.size(); ++i) out[i] = scores[i];
  return out;
}

// One chunk: the text is read first, then the score, then the token count.
py::object make_chunk(py::handle self, py::handle text, double sim, py::handle factor, const char* tier) {
  // The score goes through self._combine_score, so an overriding subclass or instance sets the
  // ranking.
  py::object score = self.attr("_combine_score")(sim, factor, tier);
  py::object tokens = mod_attr("count_tokens")(text);
  return mod_attr("MemoryChunk")(text, score, tokens, tier);
}

// The chunks of a tier whose hits are texts (recency factor 1.0).
py::list text_chunks(py::handle self, py::handle query, py::handle query_vector, py::handle hits, const char* tier) {
  // The hits are copied into a list so they can be indexed by position and embedded in one call.
  py::list texts = py::list(py::reinterpret_borrow<py::object>(hits));
  std::vector<double> sims = similarities(query, query_vector, texts);
  py::list chunks;
  // Thread, organisation and global hits carry no creation time here, so their recency factor is
  // 1.0.
  for (size_t i = 0; i < sims.size(); ++i) chunks.append(make_chunk(self, texts[i], sims[i], py::float_(1.0), tier));
  return chunks;
}

// --------------------------------------------------------------------------- score and decay

py::object combine_score(Args& a) {
  py::object self = a[0];
  // The product of all four factors. For example, sim 0.8 × SIM_SCALE 1.0 × recency 0.5 × user
  // weight 2.0 = 0.8.
  const double sim = a.f64(1), recency = a.f64(2);
  const double scale = py::float_(qm::host::to_float(self.attr("SIM_SCALE"))).cast<double>();
  // A tier missing from TIER_WEIGHTS raises the mapping's lookup error rather than scoring.
  const double weight = py::float_(qm::host::to_float(self.attr("TIER_WEIGHTS")[a[3]])).cast<double>();
  return py::float_(sim * scale * recency * weight);
}

py::object decay_by_recency(Args& a) {
  static qm::Lazy datetime_t("datetime", "datetime"), timezone_t("datetime", "timezone");
  py::object self = a[0], created_at = a[1];
  // now is a UTC-aware datetime. Subtracting a naive created_at raises TypeError, per Python's
  // datetime rules.
  py::object now = datetime_t.get().attr("now")(timezone_t.get().attr("utc"));
  PyObject* delta = PyNumber_Subtract(now.ptr(), created_at.ptr());
  if (!delta) throw py::error_already_set();
  const double seconds =
      py::reinterpret_steal<py::object>(delta).attr("total_seconds")().cast<double>();
  // A creation time ahead of the clock (skew, foreign writes) counts as now.
  const double hours = std::max(0.0, seconds / 3600.0);
  const double half_life = py::float_(qm::host::to_float(self.attr("RECENCY_HALFLIFE_HOURS"))).cast<double>();
  // Halves once per half-life. An age of 24 hours with a half-life of 12 gives 0.25, and an age of
  // 0 gives 1.0.
  return py::float_(std::pow(0.5, hours / half_life));
}

// --------------------------------------------------------------------------- tier fetchers

py::object fetch_thread(Args& a) {
  py::object self = a[0], query = a[1], thread_id = a[2], k = a[3];
  // A k below 1 returns no chunks without building a layer. Saturation keeps an enormous k from
  // overflowing the comparison.
  if (saturated(k) < 1) return py::list();
  // A fresh ThreadMemory is built on every call for the given thread, user and organisation.
  py::object layer = mod_attr("ThreadMemory")("user_id"_a = a.get("user_id"), "thread_id"_a = thread_id,
                                              "org_id"_a = a.get("org_id"));
  return text_chunks(self, query, a.get("query_vector"), layer.attr("similarity_search")(query, "k"_a = k), "thread");
}

// The id is used only in the debug line. It is doc.id when set, else the metadata's __doc_id__,
// then doc_id, else None.
py::object doc_id_of(py::handle doc, py::handle metadata) {
  py::object id = py::getattr(doc, "id", py::none());
  if (!id.is_none()) return id;
  if (PyDict_Check(metadata.ptr())) {
    py::dict md = py::reinterpret_borrow<py::dict>(metadata);
    for (const char* key : {"__doc_id__", "doc_id"})
      if (md.contains(key)) return md[key];
  }
  return py::none();
}

py::object fetch_user(Args& a) {
  py::object self = a[0], query = a[1], user_id = a[2], org_id = a[3], role = a[4], k = a[5];
  if (saturated(k) < 1) return py::list();
  py::object layer = mod_attr("UserMemory")(user_id, org_id);
  // The layer's own store handle, with its user filter and the caller's scope: the
  // hits keep their metadata, whose creation time the recency needs.
  py::dict filter;
  // The filter limits hits to documents stored under this user_id, on top of the organisation and
  // role scope passed below.
  filter["user_id"] = user_id;
  py::list docs = py::list(layer.attr("vs_provider").attr("similarity_search")(
      query, "k"_a = k, "filter"_a = filter, "org_id"_a = layer.attr("org_id"), "user_id"_a = user_id,
      "caller_role_level"_a = role));
  py::list texts;
  // Similarity is computed on each document's page_content. The documents are kept so their
  // metadata can still be read for recency.
  for (auto d : docs) texts.append(d.attr("page_content"));
  std::vector<double> sims = similarities(query, a.get("query_vector"), texts);
  py::list chunks;
  for (size_t i = 0; i < sims.size(); ++i) {
    py::object doc = docs[i];
    py::object metadata = doc.attr("metadata");
    py::object created = py::none();
    // created_at is read only when metadata is a dict holding that key. A value that yields no
    // time (None) falls back to factor 1.0.
    if (PyDict_Check(metadata.ptr()) && py::reinterpret_borrow<py::dict>(metadata).contains("created_at"))
      created = qm::core::created_time(metadata["created_at"]);
    py::object factor;
    if (created.is_none()) {
      g_log.debug("user hit id=%s has no readable created_at; recency factor 1.0", doc_id_of(doc, metadata));
      factor = py::float_(1.0);
    } else {
      factor = self.attr("_decay_by_recency")(created);
    }
    chunks.append(make_chunk(self, texts[i], sims[i], factor, "user"));
  }
  return chunks;
}

py::object fetch_org(Args& a) {
  // role_level is optional. When it is None, the argument is left out of the search call entirely,
  // not passed as None.
  py::object self = a[0], query = a[1], org_id = a[2], k = a[3], role = a.get("role_level");
  if (saturated(k) < 1) return py::list();
  py::object layer = mod_attr("OrgMemory")(org_id);
  py::object hits = role.is_none() ? layer.attr("semantic_search")(query, "k"_a = k)
                                   : layer.attr("semantic_search")(query, "k"_a = k, "caller_role_level"_a = role);
  return text_chunks(self, query, a.get("query_vector"), hits, "org");
}

py::object fetch_global(Args& a) {
  py::object self = a[0], query = a[1], k = a[2];
  if (saturated(k) < 1) return py::list();
  // The global layer is built with no caller identity.
  py::object layer = mod_attr("GlobalMemory")();
  return text_chunks(self, query, a.get("query_vector"), layer.attr("search")(query, "k"_a = k), "global");
}

// --------------------------------------------------------------------------- build_context

py::object build_context(Args& a) {
  py::object self = a[0], query = a[1], thread_id = a[2], user_id = a[3], org_id = a[4], role = a[5], k = a[6];
  // The subtraction is done on Python ints, then saturated. For example, model_limit 128000 -
  // overhead 800 = 127200. An overhead above the limit gives a negative budget.
  const long long budget = saturated(py::reinterpret_steal<py::object>(
      PyNumber_Subtract(qm::host::to_int(self.attr("model_limit")).ptr(), qm::host::to_int(self.attr("overhead")).ptr())));
  g_log.debug("Token budget for memories: %d tokens", budget);

  // The query is embedded once for all tiers.
  py::object qv = saturated(k) < 1 ? py::object(py::none()) : embeddings().attr("embed_query")(query);
  py::list candidates;
  // Candidates keep tier order: thread, user, organisation, global. Deduplication below depends on
  // this order.
  auto gather = [&](py::object chunks) {
    for (auto c : chunks) candidates.append(c);
  };
  gather(self.attr("_fetch_thread")(query, thread_id, k, "user_id"_a = user_id, "org_id"_a = org_id,
                                    "query_vector"_a = qv));
  gather(self.attr("_fetch_user")(query, user_id, org_id, role, k, "query_vector"_a = qv));
  gather(self.attr("_fetch_org")(query, org_id, k, "role_level"_a = role, "query_vector"_a = qv));
  gather(self.attr("_fetch_global")(query, k, "query_vector"_a = qv));

  // One chunk per exact text, at the text's first position; a later one replaces it
  // only with a strictly greater score.
  py::dict position;
  py::list survivors;
  std::vector<qm::native::Candidate> ranked;
  // Example: the thread tier's "x" at 0.9 takes slot 0. A later user "x" at 1.2 replaces it in
  // that slot, and a further "x" also at 1.2 does not.
  for (auto chunk : candidates) {
    py::object text = chunk.attr("text");
    const double score = py::float_(qm::host::to_float(chunk.attr("score"))).cast<double>();
    if (PyObject* at = PyDict_GetItemWithError(position.ptr(), text.ptr())) {
      // The stored slot index is an int the code wrote itself, so it is a valid index into
      // survivors and ranked.
      const size_t i = PyLong_AsSize_t(at);
      if (score > ranked[i].score) {
        survivors[i] = chunk;
        // The token count is taken from the winning chunk, because the replaced chunk's count may
        // differ.
        ranked[i] = {score, saturated(chunk.attr("tokens"))};
      }
      continue;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    position[text] = py::int_(survivors.size());
    survivors.append(chunk);
    ranked.push_back({score, saturated(chunk.attr("tokens"))});
  }

  long long used = 0;
  // Native packing chooses indices into ranked, which line up with survivors, and writes the
  // tokens of the chosen set into used.
  std::vector<size_t> taken = qm::native::rank_and_pack(ranked, budget, used);
  py::list selected;
  for (size_t i : taken) selected.append(survivors[i].attr("text"));
  g_log.info("ContextManager selected %d chunks (%d tokens)", py::len(selected), used);
  return selected;
}

// The limit and overhead are stored as given. They are converted to int only when build_context
// computes the budget.
py::object cm_init(Args& a) {
  py::object self = a[0];
  self.attr("model_limit") = a[1];
  self.attr("overhead") = a[2];
  return py::none();
}

// A lookup table published as the class attribute MODEL_TOKEN_LIMITS. The shown methods never read
// it; the budget comes from model_limit.
py::dict model_token_limits() {
  py::dict d;
  const std::pair<const char*, long long> entries[] = {
      {"o1-mini", 128000},        {"gpt-4o", 128000},
      {"gpt-4o mini", 128000},    {"o1", 200000},
      {"o1-pro", 200000},         {"o3", 200000},
      {"o3-mini", 200000},        {"o3-pro", 200000},
      {"o4-mini", 200000},        {"gpt-4.1", 1047576},
      {"gpt-4.1 mini", 1047576},  {"gpt-4.1 nano", 1047576},
      {"o3-deep-research", 200000}, {"o4-mini-deep-research", 200000},
      {"codex-mini-latest", 200000}, {"gpt-3.5 turbo", 16385},
      {"gpt-4 turbo", 128000},    {"gpt-4", 8192},
  };
  for (const auto& [name, tokens] : entries) d[py::str(name)] = py::int_(tokens);
  return d;
}

}  // namespace

PYBIND11_MODULE(windowsmith, m) {
  qm::init_module(m);
  g_module = m.inc_ref();
  m.doc() = "Token-budgeted selection of memory texts from the thread, user, organisation and global tiers.";
  // Each dependency is imported while the module loads, so a failing import fails the load.
  m.attr("count_tokens") = qm::import_attr("quillmere.context.countkit", "count_tokens");
  m.attr("ThreadMemory") = qm::import_attr("quillmere.agents.memory.chatledger", "ThreadMemory");
  m.attr("UserMemory") = qm::import_attr("quillmere.agents.memory.patronledger", "UserMemory");
  m.attr("OrgMemory") = qm::import_attr("quillmere.agents.memory.guildledger", "OrgMemory");
  m.attr("GlobalMemory") = qm::import_attr("quillmere.agents.memory.commonledger", "GlobalMemory");
  m.attr("KGraphFactory") = qm::import_attr("quillmere.kgraph.factory", "KGraphFactory");
  m.attr("VectorStoreFactory") = qm::import_attr("quillmere.vectorstores.factory", "VectorStoreFactory");
  m.attr("logger") = g_log.obj();

  py::module_ builtins = py::module_::import("builtins");
  py::list fields;
  // The field order text, score, tokens, tier matches make_chunk's positional call to MemoryChunk.
  fields.append(py::make_tuple("text", builtins.attr("str")));
  fields.append(py::make_tuple("score", builtins.attr("float")));
  fields.append(py::make_tuple("tokens", builtins.attr("int")));
  fields.append(py::make_tuple("tier", builtins.attr("str")));
  py::object chunk_t = qm::import_attr("dataclasses", "make_dataclass")("MemoryChunk", fields);
  chunk_t.attr("__module__") = m.attr("__name__");
  chunk_t.attr("__doc__") = "A memory text with its combined score, token count and tier.";
  m.attr("MemoryChunk") = chunk_t;

  // With equal similarity and recency, a thread chunk scores three times a global one and 2.5
  // times an organisation one.
  py::dict weights;
  weights["thread"] = 3.0;
  weights["user"] = 2.0;
  weights["org"] = 1.2;
  weights["global"] = 1.0;

  // The constants are class attributes read through self, so a subclass or an instance can
  // override them.
  qm::ClassBuilder(m, "ContextManager")
      .doc("Selects the memory texts of the four tiers that fit a model's token window.")
      .attr("TIER_WEIGHTS", weights)
      .attr("RECENCY_HALFLIFE_HOURS", py::int_(12))
      .attr("SIM_SCALE", py::float_(1.0))
      .attr("MODEL_TOKEN_LIMITS", model_token_limits())
      .def("__init__", "(self, model_token_limit: int, prompt_overhead_tokens: int = 800) -> None", cm_init)
      .def("build_context",
           "(self, query: str, *, thread_id: str, user_id: str, org_id: str, user_role_level: int, "
           "k_per_tier: int = 20) -> List[str]",
           build_context,
           {.doc = "The memory texts for query that fit the token budget (model limit minus overhead), "
                   "highest score first."})
      .def("_combine_score", "(self, sim: float, recency_factor: float, tier: str) -> float", combine_score,
           {.doc = "sim x SIM_SCALE x recency_factor x TIER_WEIGHTS[tier]."})
      .def("_decay_by_recency", "(self, created_at) -> float", decay_by_recency,
           {.doc = "0.5 ** (age in hours / RECENCY_HALFLIFE_HOURS) of an aware datetime; a future time counts as now."})
      .def("_fetch_thread",
           "(self, query: str, thread_id: str, k: int, *, user_id: str, org_id: str, query_vector=None) -> list",
           fetch_thread, {.doc = "Chunks of the caller's thread (query_vector: the query's embedding, when known)."})
      .def("_fetch_user",
           "(self, query: str, user_id: str, org_id: str, role_level: int, k: int, *, query_vector=None) -> list",
           fetch_user, {.doc = "Chunks of the caller's own memory, weighted by recency."})
      .def("_fetch_org",
           "(self, query: str, org_id: str, k: int, *, role_level: Optional[int] = None, query_vector=None) -> list",
           fetch_org, {.doc = "Chunks of the organisation's shared memory up to the role level."})
      .def("_fetch_global", "(self, query: str, k: int, *, query_vector=None) -> list", fetch_global,
           {.doc = "Chunks of the global memory."})
      .build();
}
