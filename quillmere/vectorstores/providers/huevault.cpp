// ChromaVectorStoreProvider: the Chroma client behind the provider interface,
// one LangChain Chroma store per organisation key.
//
// The search is a keyword search over the stored text: one pass per query token,
// matched in any letter case (the collection's "$regex" with "(?i)" on the
// document: "$contains" compares exactly, and the tokens are lower-cased), no
// embedding and no ranking.
// Every fetched record goes through the tenant scope rule (org_id, user_id,
// caller_role_level) and the caller's filter, evaluated here by the shared
// evaluator rather than by Chroma: Chroma's "where" cannot select records that
// lack a key (the global layer's items, mirrored facts of other organisations
// share one collection), and its comparisons differ from ours for values stored
// as text. A pass pages on until k records are admitted or its matches run out.
//
// Writes are the base's; this provider only adds the numeric creation time that
// the client's retention purge selects on, to copies of the documents.
#include <algorithm>
#include <string>
#include <vector>

#include "qm/core/filters.hpp"
#include "qm/core/times.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;

namespace {

qm::Logger g_log("quillmere.vectorstores.providers.huevault");

constexpr const char* kGlobalKey = "global";
constexpr const char* kDocIdKey = "__doc_id__";
constexpr size_t kMinWordLength = 3;
// Largest page a search asks for when the scope or the filter turned records away.
constexpr long long kMaxPage = 1024;

// The exported class (the one the registry's decorator returned), for super().
PyObject* g_cls = nullptr;
// The metadata key of the numeric creation time (the client module's CREATED_TS_KEY).
PyObject* g_created_ts_key = nullptr;

py::object client_cls() {
  static qm::Lazy cls("quillmere.vectorstores.providers.huewire", "ChromaDBClient");
  return py::reinterpret_borrow<py::object>(cls.get());
}

// A new dict with the mapping's items (py::dict(obj) would share an existing dict).
py::dict copy_mapping(py::handle mapping) {
  static qm::Lazy dict_t("builtins", "dict");
  return dict_t(mapping);
}

bool is_mapping(py::handle v) {
  static qm::Lazy mapping_t("collections.abc", "Mapping");
  return py::isinstance(v, mapping_t.get());
}

// ---------------------------------------------------------------------------
// Construction and stores

py::object provider_new(qm::Args& a) {
  py::object cls = a[0];
  if (cls.attr("_instance").is_none()) cls.attr("_instance") = qm::super(g_cls, cls).attr("__new__")(cls);
  return cls.attr("_instance");
}

py::object provider_init(qm::Args& a) {
  py::object self = a[0];
  py::dict kwargs = a[1];
  if (py::bool_(py::getattr(self, "_initialized", py::bool_(false)))) {
    g_log.info("ChromaVectorStoreProvider already initialized.");
    return py::none();
  }
  qm::super(g_cls, self).attr("__init__")(**kwargs);
  static qm::Lazy config_cls("quillmere.utils.config", "Config");
  config_cls();
  self.attr("client") = client_cls()();
  self.attr("_stores") = py::dict();
  self.attr("_initialized") = true;
  g_log.info("ChromaVectorStoreProvider initialized.");
  return py::none();
}

py::object provider_get_store(qm::Args& a) {
  py::object self = a[0];
  py::object org_id = a[1];
  g_log.debug("ChromaVectorStoreProvider.get_store called org_id: %s", org_id);
  py::str key = !org_id.is_none() && py::bool_(org_id) ? py::str(org_id) : py::str(kGlobalKey);
  py::dict stores = self.attr("_stores");
  if (stores.contains(key)) return stores[key];
  py::object store = self.attr("client").attr("as_vectorstore")("org_id"_a = key);
  try {
    py::object collection = py::getattr(store, "_collection", py::none());
    py::object name = collection.is_none() ? py::none() : py::getattr(collection, "name", py::none());
    py::object shown = name.is_none() || !py::bool_(name) ? py::str("<unknown>") : name;
    g_log.info("ChromaVectorStoreProvider: created store for org=%s collection=%s", key, shown);
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    g_log.warning("Failed to get ChromaDB collection name: %s", qm::exception_object(e));
  }
  stores[key] = store;
  return stores[key];
}

py::object provider_deterministic_id(qm::Args& a) {
  py::object id = client_cls().attr("get_deterministic_id")(a[0], a[1], a[2]);
  g_log.debug("ChromaVectorStoreProvider.deterministic_id: %s", id);
  return id;
}

py::object provider_purge_expired(qm::Args& a) {
  py::object self = a[0];
  const long long days = a.i64(1);
  g_log.debug("ChromaVectorStoreProvider.purge_expired days=%s", days);
  self.attr("client").attr("purge_expired")("retention_days"_a = days);
  g_log.info("ChromaVectorStoreProvider purged expired entries.");
  return py::none();
}

// ---------------------------------------------------------------------------
// Writes: the numeric creation time beside created_at

py::object provider_add_documents(qm::Args& a) {
  py::object self = a[0];
  py::object ids = a[2];
  py::object allow_update = a[3];
  py::dict kwargs = a[4];
  static qm::Lazy copy_fn("copy", "copy");
  py::handle ts_key(g_created_ts_key);
  // Copies only: the caller's documents (the caching layer keeps them staged) stay as they were.
  py::list documents;
  for (auto doc : a[1]) {
    py::object md = py::getattr(doc, "metadata", py::none());
    py::object when = py::none();
    if (!md.is_none() && is_mapping(md)) when = qm::core::created_time(md.attr("get")("created_at", py::none()));
    if (when.is_none()) {
      documents.append(doc);
      continue;
    }
    py::dict stamped = copy_mapping(md);
    stamped[ts_key] = py::float_(when.attr("timestamp")());
    py::object copy = copy_fn(doc);
    copy.attr("metadata") = stamped;
    documents.append(copy);
  }
  return qm::super(g_cls, self).attr("add_documents")(documents, "ids"_a = ids, "allow_update"_a = allow_update, **kwargs);
}

// ---------------------------------------------------------------------------
// Search

// The words of the query and their aliases, in first-seen order without repeats.
std::vector<std::string> search_tokens(const std::string& lowered) {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> aliases = {
      {"eye", {"eye", "eyes"}},    {"color", {"color", "colour"}}, {"green", {"green"}},
      {"blue", {"blue"}},          {"brown", {"brown"}},           {"hazel", {"hazel"}},
      {"gray", {"gray", "grey"}},  {"grey", {"grey", "gray"}},
  };
  std::vector<std::string> tokens;
  auto add = [&](const std::string& t) {
    if (std::find(tokens.begin(), tokens.end(), t) == tokens.end()) tokens.push_back(t);
  };
  auto is_word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  for (size_t i = 0; i < lowered.size();) {
    if (!is_word_char(lowered[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < lowered.size() && is_word_char(lowered[j])) ++j;
    std::string word = lowered.substr(i, j - i);
    i = j;
    if (word.size() < kMinWordLength) continue;
    auto alias = std::find_if(aliases.begin(), aliases.end(), [&](const auto& e) { return e.first == word; });
    if (alias == aliases.end()) {
      add(word);
    } else {
      for (const auto& t : alias->second) add(t);
    }
  }
  return tokens;
}

// One row of a result entry: the entry itself when flat, its first element when it
// is grouped per query (its first element is a list); an empty list when absent.
py::list result_row(py::handle result, const char* key) {
  py::object entry = result.attr("get")(key, py::none());
  if (entry.is_none() || !py::bool_(entry)) return py::list();
  py::list row = py::list(entry);
  if (PyList_Check(row[0].ptr())) return py::list(row[0]);
  return row;
}

struct Admission {
  qm::core::Scope scope;
  qm::core::Filter filter;
  bool admits(py::handle metadata) const {
    return qm::core::scope_admits(metadata, scope) && filter.matches(metadata);
  }
};

py::object provider_similarity_search(qm::Args& a) {
  py::object self = a[0];
  py::object query = a[1];
  const long long k = a.i64(2);
  py::dict kwargs = a[3];

  py::object org_id = kwargs.attr("pop")("org_id", py::none());
  // `where` stands in for an absent or empty `filter` only.
  py::object filter = qm::core::search_filter(kwargs.attr("pop")("filter", py::none()),
                                              kwargs.attr("pop")("where", py::none()));
  // Scope and filters are checked before anything is asked of the store.
  Admission admission;
  admission.filter = qm::core::Filter::compile(filter);
  admission.scope = qm::core::make_scope(org_id, kwargs.attr("get")("user_id", py::none()),
                                         kwargs.attr("get")("caller_role_level", py::none()));

  py::object store = org_id.is_none() ? self.attr("get_store")() : self.attr("get_store")("org_id"_a = org_id);
  py::object collection = py::none();
  try {
    collection = py::getattr(store, "_collection", py::none());
  } catch (py::error_already_set& e) {  // LangChain's property raises while it has no collection
    if (!qm::is_ordinary(e)) throw;
  }
  if (collection.is_none() || !py::bool_(collection))
    collection = py::getattr(store, "_chroma_collection", py::none());
  if (collection.is_none()) {
    g_log.warning("similarity_search (text-only): no underlying collection; returning empty result");
    return py::list();
  }

  const std::string q = py::str(query.attr("strip")().attr("lower")());
  std::vector<std::string> tokens;
  if (q != "*") tokens = search_tokens(q);
  std::vector<py::object> passes;  // the document filter of each pass
  // Tokens hold ASCII letters and digits only, so they stand in the pattern unescaped.
  for (const auto& t : tokens) passes.push_back(py::dict("$regex"_a = "(?i)" + t));
  if (passes.empty()) passes.push_back(py::none());

  static qm::Lazy document_t("langchain_core.documents", "Document");
  py::list include;
  include.append("documents");
  include.append("metadatas");
  py::list out;
  py::set seen;
  auto full = [&] { return static_cast<long long>(out.size()) >= k; };
  for (const auto& where_document : passes) {
    // Pages stay of a size the collection can serve, however large k is.
    const long long page_cap = std::max(kMaxPage, std::min(k, kMaxPage * 64));
    long long limit = std::max(1LL, std::min(k, page_cap));
    long long offset = 0;
    while (true) {
      py::object result;
      try {
        py::dict request("where"_a = py::none(), "where_document"_a = where_document, "limit"_a = limit,
                         "include"_a = include);
        if (offset > 0) request["offset"] = offset;
        result = collection.attr("get")(**request);
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        g_log.log_exc(qm::level::DEBUG, qm::exception_object(e), "similarity_search (text-only): collection.get failed");
        break;
      }
      if (result.is_none() || !is_mapping(result)) break;
      py::list ids = result_row(result, "ids");
      if (ids.size() == 0) break;
      py::list texts = result_row(result, "documents");
      py::list metadatas = result_row(result, "metadatas");
      for (size_t i = 0; i < texts.size() && !full(); ++i) {
        py::object id = i < ids.size() ? py::object(ids[i]) : py::none();
        if (id.is_none() || !py::bool_(id) || seen.contains(id)) continue;
        seen.add(id);
        py::object md = i < metadatas.size() ? py::object(metadatas[i]) : py::none();
        py::dict metadata = !md.is_none() && is_mapping(md) ? copy_mapping(md) : py::dict();
        if (!admission.admits(metadata)) continue;
        py::object text = texts[i];
        metadata[kDocIdKey] = id;
        out.append(document_t("page_content"_a = text.is_none() || !py::bool_(text) ? py::str("") : py::str(text),
                              "metadata"_a = metadata));
      }
      if (full() || static_cast<long long>(ids.size()) < limit) break;
      offset += static_cast<long long>(ids.size());
      limit = std::min(limit * 4, page_cap);
    }
    if (full()) break;
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(huevault, m) {
  qm::init_module(m);
  py::object base = qm::import_attr("quillmere.vectorstores.base", "VectorStore");
  py::object factory = qm::import_attr("quillmere.vectorstores.factory", "VectorStoreFactory");
  qm::import_attr("quillmere.utils.config", "Config");
  g_created_ts_key = qm::import_attr("quillmere.vectorstores.providers.huewire", "CREATED_TS_KEY").release().ptr();
  qm::import_attr("langchain_core.documents", "Document");

  py::object cls =
      qm::ClassBuilder(m, "ChromaVectorStoreProvider", py::make_tuple(base))
          .doc("Wrap `ChromaDBClient` to fit the VectorStore provider interface.")
          .attr("_instance", py::none())
          .def("__new__", "(cls, *args, **kwargs)", provider_new)
          .def("__init__", "(self, **kwargs)", provider_init)
          .def("get_store", "(self, org_id: Optional[str] = None, **kwargs)", provider_get_store,
               {.doc = "The LangChain Chroma store of the organisation key (None and \"\" mean \"global\")."})
          .def_static("deterministic_id", "(text: str, user_id: Optional[str], org_id: Optional[str]) -> str",
                      provider_deterministic_id,
                      {.doc = "SHA-256 (lowercase hex) of text, user_id and org_id joined (None as nothing)."})
          .def("purge_expired", "(self, retention_days: int = 90) -> None", provider_purge_expired,
               {.doc = "Drops, in every collection, the items created more than retention_days days ago."})
          .def("similarity_search", "(self, query: str, k: int = 4, **kwargs) -> list", provider_similarity_search,
               {.doc = "Keyword search, in any letter case, over the stored texts of the organisation's "
                       "collection: at most k documents that the caller may see (org_id, user_id, "
                       "caller_role_level) and that match filter (alias where), each with its record id in "
                       "metadata \"__doc_id__\"."})
          .def("add_documents", "(self, documents, ids=None, allow_update: bool = False, **kwargs) -> list",
               provider_add_documents,
               {.doc = "The base's add_documents, with the numeric creation time that retention selects on "
                       "added beside each document's created_at (on copies of the documents)."})
          .build(false);
  py::object exported = factory.attr("register_provider")("chroma")(cls);
  g_cls = exported.inc_ref().ptr();
  m.attr("ChromaVectorStoreProvider") = exported;
}
