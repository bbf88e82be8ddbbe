// The cached memory summary used in prompts.
//
// summarize_memory reads the documents that match a filter straight from the
// configured vector-store provider (an organisation pass and a global pass),
// condenses them with the factory's chat model ("stuff" for small sets,
// map/reduce for large ones) and keeps the condensed text in a bounded LRU for a
// time-to-live. Callers that name a user and a role level get only what that
// caller may see: the two searches carry them as the providers' scope keywords,
// and they are part of the cache key.
#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>

#include "qm/core/providers.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

qm::Logger g_log("quillmere.agents.memory.gistworks");

// Beyond this many entries, `cache_store` evicts the least recently used ones.
constexpr size_t kCacheCapacity = 1024;
// For example, 15,995 characters estimate 3,999 tokens and use one "stuff" request; 16,000
// characters estimate 4,001 and go through map/reduce.
constexpr long long kStuffLimit = 4000;  // estimated tokens below which one request takes everything
// Caps the reduce loop, so a model that keeps failing cannot make it run forever.
constexpr int kMaxReducePasses = 10;
// A retrieval error whose message contains this text is re-raised by `summarize_memory` instead of
// being logged and skipped.
constexpr const char* kEmbeddingMismatch = "Embedding function is missing required methods";
// `{documents}` is the template variable that `invoke` fills with text.
constexpr const char* kMapPrompt = "Summarize the following document concisely:\n\n{documents}";
constexpr const char* kReducePrompt = "Combine these summaries into a single, concise summary:\n\n{documents}";

py::handle g_module;

qm::Lazy g_environ("os", "environ");
qm::Lazy g_time("time");
qm::Lazy g_document("langchain_core.documents", "Document");
qm::Lazy g_prompt_t("langchain_core.prompts", "ChatPromptTemplate");
qm::Lazy g_parser_t("langchain_core.output_parsers", "StrOutputParser");

// time.perf_counter(), looked up on each call.
double now() { return py::float_(g_time.get().attr("perf_counter")()).cast<double>(); }

// Truncates toward zero, so 0.0019 s gives 1 ms.
long long elapsed_ms(double since) { return static_cast<long long>(std::trunc((now() - since) * 1000.0)); }

py::object env(const char* name, const char* deflt) { return g_environ.get().attr("get")(name, deflt); }

long long char_count(py::handle text) { return static_cast<long long>(py::len(text)); }

// For example, 10 characters give 3, and an empty text gives 1.
long long estimate(long long chars) { return chars / 4 + 1; }

// --------------------------------------------------------------------------- cache key

py::str cache_key(py::handle store_filter, py::handle org_id) {
  // None and an empty filter both key as `{}`. Sorted keys and compact separators make key order
  // irrelevant: `{"b":1,"a":2}` with org "o1" keys as `org=o1|flt={"a":2,"b":1}`. A filter without
  // JSON form falls back to `str()`, which does depend on insertion order.
  py::object flt = (store_filter.is_none() || py::len(store_filter) == 0) ? py::object(py::dict())
                                                                           : py::reinterpret_borrow<py::object>(store_filter);
  py::object text;
  qm::catch_ordinary(
      [&] {
        text = qm::host::json_dumps(flt, py::dict("sort_keys"_a = true, "separators"_a = py::make_tuple(",", ":")));
      },
      [&](py::object) { text = py::str(flt); });
  py::str org = (org_id.is_none()) ? py::str("") : py::reinterpret_borrow<py::str>(org_id);
  return py::str("org=") + org + py::str("|flt=") + text;
}

py::object key_of(Args& a) { return cache_key(a[0], a[1]); }

// --------------------------------------------------------------------------- the summary cache

py::object cache() { return g_module.attr("_SUMMARY_CACHE"); }

// RAII hold of the cache's threading.Lock (acquire() gives up the GIL while it waits).
class CacheLock {
 public:
  // `acquire` blocks until the lock is free. The destructor swallows release errors, since it must
  // not throw.
  CacheLock() : lock_(g_module.attr("_SUMMARY_LOCK")) { lock_.attr("acquire")(); }
  ~CacheLock() {
    try {
      lock_.attr("release")();
    } catch (...) {
    }
  }

 private:
  py::object lock_;
};

// The entry's text when one is stored under key and younger than ttl at `start`.
std::optional<py::object> cache_lookup(py::handle key, double start, long long ttl) {
  CacheLock hold;
  py::object c = cache();
  py::object entry = c.attr("get")(key);
  if (entry.is_none()) return std::nullopt;
  py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
  const double stored = py::float_(pair[0]).cast<double>();
  if (!(start - stored < static_cast<double>(ttl))) return std::nullopt;
  c.attr("move_to_end")(key);
  return py::object(pair[1]);
}

// The stored time is the request's start, taken before retrieval and model calls, so the time to
// live counts from the start of the request. Eviction pops from the front, which holds the least
// recently used entries.
void cache_store(py::handle key, double start, py::handle summary) {
  CacheLock hold;
  py::object c = cache();
  c[key] = py::make_tuple(start, summary);
  c.attr("move_to_end")(key);
  while (py::len(c) > kCacheCapacity) c.attr("popitem")("last"_a = false);
}

// Exact text of a model's answer (the parser's result may be a str subclass).
py::object exact_text(py::object value) {
  // An exact str passes through unchanged; anything else, including a str subclass, goes through
  // `str()`.
  if (PyUnicode_CheckExact(value.ptr())) return value;
  PyObject* s = PyObject_Str(value.ptr());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// The text cut to at most 4 x max_tokens code points; "" for max_tokens <= 0.
py::object cut(py::object text, py::handle max_tokens) {
  int overflow = 0;
  const long long mt = PyLong_AsLongLongAndOverflow(max_tokens.ptr(), &overflow);
  if (mt == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow < 0 || (overflow == 0 && mt <= 0)) return py::str("");
  const Py_ssize_t len = PyUnicode_GET_LENGTH(text.ptr());
  if (overflow > 0 || mt >= (len + 3) / 4) return text;  // 4 x mt >= len, without overflowing
  PyObject* part = PyUnicode_Substring(text.ptr(), 0, static_cast<Py_ssize_t>(mt) * 4);
  if (!part) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(part);
}

// --------------------------------------------------------------------------- condensation

std::string message_of(const py::object& exc) { return py::str(exc); }

// Sums the characters of all pages into one token estimate, which picks the strategy below.
py::object condense(const py::list& docs, py::handle llm, long long retr_ms, py::handle max_docs) {
  py::list pages;
  long long total = 0;
  for (auto d : docs) {
    py::object page = d.attr("page_content");
    total += char_count(page);
    pages.append(page);
  }
  const long long est = estimate(total);
  g_log.info("summary: docs=%d est_tokens=%d retr_ms=%d max_docs=%d", py::len(docs), est, retr_ms, max_docs);

  auto system_prompt = [](const char* text) {
    py::list messages;
    messages.append(py::make_tuple("system", text));
    return g_prompt_t.get().attr("from_messages")(messages);
  };
  py::object map_prompt = system_prompt(kMapPrompt);
  py::object reduce_prompt = system_prompt(kReducePrompt);
  py::object parser = g_parser_t();
  // Each chain runs the system prompt, the model and the string parser, so `invoke` yields text.
  py::object map_chain = map_prompt | py::reinterpret_borrow<py::object>(llm) | parser;
  py::object reduce_chain = reduce_prompt | py::reinterpret_borrow<py::object>(llm) | parser;
  auto invoke = [](const py::object& chain, py::handle text) {
    return chain.attr("invoke")(py::dict("documents"_a = text));
  };

  py::object summary;
  // Any ordinary failure inside, including the RuntimeError when every map request fails, falls
  // back to the raw pages joined by newlines.
  qm::catch_ordinary(
      [&] {
        const double chain_start = now();
        const char* strategy;
        if (est < kStuffLimit) {
          strategy = "stuff";
          // One request receives every page, separated by blank lines.
          summary = invoke(map_chain, py::str("\n\n").attr("join")(pages));
        } else {
          strategy = "map_reduce";
          py::list partials;
          py::object last_error;
          // Each page is summarised on its own. A failing page is skipped, and its error is kept
          // for the message raised when every page fails.
          for (auto page : pages) {
            qm::catch_ordinary([&] { partials.append(invoke(map_chain, page)); },
                               [&](py::object exc) {
                                 g_log.warning("summary_map: skipping doc due to error: %s", exc);
                                 last_error = exc;
                               });
          }
          // A model that answers no request is an outage, not an empty memory: the
          // plain texts go on instead of an empty summary.
          if (partials.empty())
            qm::raise(PyExc_RuntimeError, "every map request failed; last error: " + message_of(last_error));
          // Unset or empty gives 5. Values of 2 or less, or negative overflow, give 2. Positive
          // overflow puts every partial into one chunk.
          py::object raw = env("QM_SUMMARY_REDUCE_CHUNK", "");
          if (py::len(raw) == 0) raw = py::str("5");
          py::object parsed = qm::host::to_int(raw);
          long long group = 2;
          {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(parsed.ptr(), &overflow);
            if (overflow > 0) group = static_cast<long long>(PY_SSIZE_T_MAX);
            else if (overflow == 0 && v > 2) group = v;
          }
          int passes = 0;
          // For example, 12 partials with group 5: the first pass makes chunks of 5, 5 and 2,
          // giving 3 summaries. Group drops to 4, so the second pass makes one chunk of 3, giving
          // 1.
          while (py::len(partials) > 1 && passes < kMaxReducePasses) {
            py::list next;
            const size_t n = py::len(partials);
            const size_t step = group >= static_cast<long long>(n) ? n : static_cast<size_t>(group);
            for (size_t i = 0; i < n; i += step) {
              py::list chunk;
              for (size_t j = i; j < std::min(n, i + step); ++j) chunk.append(partials[j]);
              qm::catch_ordinary([&] { next.append(invoke(reduce_chain, py::str("\n\n").attr("join")(chunk))); },
                                 [&](py::object exc) { g_log.warning("summary_reduce: reduce chunk failed: %s", exc); });
            }
            // When a whole pass fails, the partials stay as they were and only the group size
            // shrinks. A failed chunk in a partly successful pass drops its summaries from the
            // next round.
            if (!next.empty()) partials = next;
            group = std::max<long long>(2, group - 1);
            ++passes;
          }
          // After `kMaxReducePasses` passes this takes the first partial, even if more than one
          // remains.
          summary = partials[0];
        }
        g_log.info("summary_chain: type=%s took_ms=%d", strategy, elapsed_ms(chain_start));
        g_log.debug("summary_chain: %s", summary);
      },
      [&](py::object exc) {
        g_log.warning("Summarization chain failed: %s", exc);
        summary = py::str("\n").attr("join")(pages);
      });
  return summary;
}

// --------------------------------------------------------------------------- summarize_memory

py::object as_document(py::handle item) {
  // Provider hits that are not Documents become Documents with their `str()` form as content and
  // empty metadata.
  if (py::isinstance(item, g_document.get())) return py::reinterpret_borrow<py::object>(item);
  return g_document("page_content"_a = py::str(item), "metadata"_a = py::dict());
}

py::object summarize_memory(Args& a) {
  py::object store_filter = a[0], org_id = a[1], max_tokens = a[2], user_id = a[3], role = a[4];
  py::str key = cache_key(store_filter, org_id);
  // The user and role are added to the key, so callers with different visibility never share a
  // cached summary.
  if (!user_id.is_none()) key = py::str(key + py::str("|usr=") + user_id);
  if (!role.is_none()) key = py::str(key + py::str("|role=") + py::str(role));

  // One start time serves both the freshness test and the stored time.
  const double start = now();
  const long long ttl = [] {
    py::object v = qm::host::to_int(env("QM_SUMMARY_TTL_SECONDS", "90"));
    int overflow = 0;
    const long long t = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // Overflow clamps to the long long range. A ttl of 0 or less turns the cache off for both
    // reading and writing.
    return overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : t;
  }();
  const bool filtered = !store_filter.is_none() && py::len(store_filter) > 0;

  if (ttl > 0) {
    if (auto hit = cache_lookup(key, start, ttl)) {
      g_log.info("summary_cache: hit for org_id=%s filter=%s", org_id, py::bool_(filtered));
      // The full summary is cached and each hit is cut for this call, so callers with different
      // `max_tokens` share one entry.
      return cut(*hit, max_tokens);
    }
  }

  py::object llm;
  try {
    // The model is obtained before any retrieval. Its failure is logged when ordinary and always
    // re-raised, and nothing is cached.
    llm = g_module.attr("LLMFactory").attr("get_llm_model")();
  } catch (py::error_already_set& e) {
    if (qm::is_ordinary(e)) g_log.warning("Summarization chain unavailable: %s", qm::exception_object(e));
    throw;
  }

  py::list docs;
  py::object max_docs;
  try {
    // A non-numeric value falls back to 200; other errors propagate.
    max_docs = qm::host::to_int(env("QM_SUMMARY_MAX_DOCS", "200"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    max_docs = py::int_(200);
  }

  // The providers' scope keywords: only what this caller may see.
  py::dict scope;
  if (!user_id.is_none()) scope["user_id"] = user_id;
  if (!role.is_none()) scope["caller_role_level"] = role;

  double retr_start = now();
  try {
    const std::string provider_name = qm::core::configured_provider_name();
    // Reset after the provider name is resolved, so `retr_ms` covers only the factory call and the
    // searches.
    retr_start = now();
    py::object factory = qm::import_attr("quillmere.vectorstores.factory", "VectorStoreFactory");
    py::object provider = factory.attr("get_provider")(provider_name);
    auto search = [&](py::object flt, py::object org) {
      // The query "*" with a filter fetches up to `max_docs` documents per pass. Both passes
      // append to the same `docs` list.
      py::object hits = provider.attr("similarity_search")("*", "k"_a = max_docs, "filter"_a = flt, "org_id"_a = org,
                                                           **scope);
      for (auto item : hits) docs.append(as_document(item));
    };
    qm::catch_ordinary(
        [&] {
          g_log.info("Store filter: %s", store_filter);
          // The organisation pass passes None as the filter when no filter was given; its failure
          // is only logged.
          search(filtered ? store_filter : py::none(), org_id);
        },
        [&](py::object exc) {
          g_log.log_exc(qm::level::WARNING, exc, "Provider similarity_search failed on org scope: %s", exc);
        });
    // The global pass runs only for a non-empty org_id. It passes `{}` rather than None and no
    // organisation. A failure is logged and re-raised to the outer handler, which keeps the
    // documents already gathered.
    if (!org_id.is_none() && py::len(org_id) > 0) {
      try {
        search(filtered ? store_filter : py::object(py::dict()), py::none());
      } catch (py::error_already_set& e) {
        if (qm::is_ordinary(e))
          g_log.warning("Provider similarity_search failed on global scope: %s", qm::exception_object(e));
        throw;
      }
    }
  } catch (py::error_already_set& e) {
    // Only the embedding-mismatch message aborts the request. Other retrieval failures are logged,
    // and whatever documents were gathered are summarised.
    if (!qm::is_ordinary(e)) throw;
    py::object exc = qm::exception_object(e);
    const std::string message = py::str(exc);
    if (message.find(kEmbeddingMismatch) != std::string::npos) {
      g_log.error("Skipping summarization due to incompatible embedding backend: %s", exc);
      throw;
    }
    g_log.log_exc(qm::level::WARNING, exc, "Vector-store retrieval failed: %s", exc);
  }
  const long long retr_ms = elapsed_ms(retr_start);

  if (docs.empty()) {
    g_log.info("summary: docs=0 org_id=%s filter=%s took_ms=%d", org_id, py::bool_(filtered), retr_ms);
    // An empty result is cached too, so an empty store is not queried again until the time to live
    // runs out.
    if (ttl > 0) cache_store(key, start, py::str(""));
    return py::str("");
  }

  // The condensed text is cached in full and cut only on return.
  py::object summary = exact_text(condense(docs, llm, retr_ms, max_docs));
  if (ttl > 0) cache_store(key, start, summary);
  return cut(summary, max_tokens);
}

}  // namespace

PYBIND11_MODULE(gistworks, m) {
  qm::init_module(m);
  // Holds its own reference, so `g_module` stays valid for the module's lifetime.
  g_module = m.inc_ref();
  m.doc() = "Cached summaries of stored memory for prompts.";
  m.attr("LLMFactory") = qm::import_attr("quillmere.llm.mindmill", "LLMFactory");
  m.attr("logger") = g_log.obj();
  m.attr("_SUMMARY_CACHE") = qm::import_attr("collections", "OrderedDict")();
  m.attr("_SUMMARY_LOCK") = qm::import_attr("threading", "Lock")();
  m.attr("_SUMMARY_CACHE_MAX") = py::int_(kCacheCapacity);
  // Read once at load and kept for hosts that look at it; summaries use QM_SUMMARY_TTL_SECONDS.
  py::object ttl = py::int_(120);
  try {
    // A non-numeric value keeps 120; other errors fail the import.
    ttl = qm::host::to_int(env("QM_SUMMARY_TTL", "120"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  m.attr("_SUMMARY_TTL_SECONDS") = ttl;

  // Exposes the same key builder that `summarize_memory` uses.
  m.attr("_cache_key") = qm::make_function(m, "_cache_key", "(store_filter: Optional[dict], org_id: Optional[str]) -> str",
                                           key_of, {.doc = "The summary cache's key for a filter and an organisation."});
  m.attr("_estimate_tokens") = qm::make_function(
      m, "_estimate_tokens", "(text: str) -> int",
      [](Args& a) -> py::object { return py::int_(estimate(char_count(a[0]))); },
      {.doc = "Rough token estimate: characters // 4 + 1."});
  m.attr("summarize_memory") = qm::make_function(
      m, "summarize_memory",
      "(store_filter: Optional[dict] = None, *, org_id: Optional[str] = None, max_tokens: int = 32000, "
      "user_id: Optional[str] = None, caller_role_level: Optional[int] = None) -> str",
      summarize_memory,
      {.doc = "Summarize the vector-store memory that matches store_filter.\n\n"
              "store_filter selects the documents to summarise (an empty mapping fetches all); org_id scopes the "
              "retrieval to an organisation (its store and the global one); max_tokens is a hard cap on the "
              "returned size in estimated tokens (four characters each). user_id and caller_role_level, when "
              "given, limit what is read to what that caller may see."});
}
