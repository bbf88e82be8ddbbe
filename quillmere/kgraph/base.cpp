// The knowledge-graph contract and the records its operations return.
//
// A graph stores facts (subject, predicate, object texts with a metadata
// mapping), searches them by similarity within one user and organisation,
// walks from an entity to its neighbours and purges them by age. Results are
// plain mappings; FactHit, FactEdge and FactRecord only name their keys.
#include "qm/core/records.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;

PYBIND11_MODULE(base, m) {
  qm::init_module(m);
  m.doc() = "The knowledge-graph contract and its fact records.";
  static qm::Lazy abcmeta("abc", "ABCMeta"), any_t("typing", "Any");
  py::object str_t = py::module_::import("builtins").attr("str");

  py::dict hit, edge, rec;
  for (const char* k : {"subject", "predicate", "object"}) {
    hit[k] = str_t;
    edge[k] = str_t;
    rec[k] = str_t;
  }
  hit["score"] = any_t.get();
  rec["metadata"] = py::module_::import("typing").attr("Dict")[py::make_tuple(str_t, any_t.get())];
  py::dict ns;
  ns["FactHit"] = qm::core::declare_record(m, "FactHit", hit, "One similarity hit of a fact search.");
  ns["FactEdge"] = qm::core::declare_record(m, "FactEdge", edge, "One fact reached by a neighbourhood walk.");
  ns["FactRecord"] = qm::core::declare_record(m, "FactRecord", rec, "One fact row with its decoded metadata.");

  auto opts = [&ns](const char* doc) {
    qm::FnOptions o;
    o.doc = doc;
    o.ns = ns;
    return o;
  };
  qm::ClassBuilder(m, "KGraphBase", py::tuple(), py::reinterpret_borrow<py::object>(abcmeta.get()))
      .doc("Contract of a knowledge graph: facts with metadata, similarity search, neighbourhood walk, retention.")
      .def_abstract("upsert_fact", "(self, subject: str, predicate: str, obj: str, metadata: dict) -> str",
                    opts("Store the fact (or replace the stored fact with the same id) and return its id."))
      .def_abstract("search", "(self, query: str, *, user_id: str, org_id: str, k: int = 5) -> List[FactHit]",
                    opts("Facts of this user and organisation most similar to the query, at most k."))
      .def_abstract("get_neighbours",
                    "(self, entity: str, depth: int = 2, *, user_id: Optional[str] = None, "
                    "org_id: Optional[str] = None) -> List[FactEdge]",
                    opts("Facts reachable from the entity within depth hops; user_id/org_id confine the walk."))
      .def_abstract("purge_expired", "(self, days: int = 90) -> None",
                    opts("Remove the facts whose latest write lies more than days days back."))
      .build();
}
