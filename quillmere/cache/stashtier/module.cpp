// The caching layer: write-behind, read-through wrappers in front of a
// vector-store provider and a knowledge graph.
//
//   _LRU                   the query cache: capacity, time-to-live, recency order
//   _FlushThread           a daemon thread handing queued items in batches to a flush function
//   _LocalDoc              one entry of the local shadow index
//   CachingVectorProvider  stages writes in a local shadow index (read-your-writes), writes them to
//                          the provider in the background and merges local and remote hits
//   CachingKGraph          keeps fact writes in a persistent DuckDB outbox and hands them to the
//                          graph in the background; reads go straight to the graph
//
// Tenants stay apart: every local read applies the project's one scope rule and
// search-filter evaluator (qm::core) before the k cut, the query cache keys on
// the filter and every forwarded keyword, and a write drops every cached search
// that could now see it. Acknowledged writes are not lost: a flush sends each
// write to the store its writer named, retries what failed for a passing reason
// a bounded number of times (logging what it gives up, with its ids), a delete
// keeps a queued copy from coming back, the flush threads write what is queued at
// a normal exit, later writes go synchronously, and outbox rows left by a process
// that died are replayed by the next one.
//
// Locks are the host's (threading.Lock): waiting on one releases the GIL. The
// cosine scoring of the shadow index runs without the GIL (qm::native).
#include "stashtier.hpp"

using namespace stashtier_internal;

PYBIND11_MODULE(stashtier, m) {
  qm::init_module(m);
  m.doc() = "The caching layer: query cache, flush threads, the caching vector provider with its local "
            "shadow index, and the caching knowledge graph with its persistent fact outbox.";
  // What the layer needs at load; no fallback for any of them.
  qm::import_attr("quillmere.utils.config", "Config");
  qm::import_attr("quillmere.agents.memory.types", "MemoryMetadata");
  qm::import_attr("quillmere.agents.memory.types", "SearchFilter");
  py::object document_t = qm::import_attr("langchain_core.documents", "Document");
  py::module_::import("duckdb");
  py::object ndarray_t = qm::import_attr("numpy", "ndarray");
  py::module_::import("numpy");

  m.attr(K("logger")) = g_log.obj();
  define_lru(m);
  define_flush_thread(m);
  static qm::Lazy make_dataclass("dataclasses", "make_dataclass");
  py::object str_t = py::module_::import("builtins").attr(K("str"));
  py::list fields;
  fields.append(py::make_tuple("id", str_t));
  fields.append(py::make_tuple("emb", ndarray_t));
  fields.append(py::make_tuple("doc", document_t));
  py::object local_doc = make_dataclass("_LocalDoc", fields, "slots"_a = true);
  local_doc.attr(K("__module__")) = m.attr(K("__name__"));
  local_doc.attr(K("__doc__")) =
      "One entry of the local shadow index: the staged id, its float32 vector and the document.";
  m.attr(K("_LocalDoc")) = local_doc;
  g_localdoc_cls = local_doc.inc_ref().ptr();
  m.attr(K("_read_outbox")) = qm::make_function(
      m, "_read_outbox", "(path: str) -> list",
      [](Args& a) -> py::object { return docbox_read_file(utf8(a[0])); },
      {.doc = "The rows waiting in the outbox log at path, as (seq, op, doc_id, has_vector), in their order."});
  define_vector_provider(m);
  define_kgraph(m);
}
