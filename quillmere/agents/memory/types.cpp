// Common type definitions for the memory system: the metadata keys of a memory
// item and the keys of the search-filter language. Declarations only: nothing
// validates a mapping against them, and mappings may carry further keys.
#include "qm/core/records.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;

PYBIND11_MODULE(types, m) {
  qm::init_module(m);
  m.doc() = "Common type definitions for the memory system.";
  py::module_ typing = py::module_::import("typing");
  py::module_ builtins = py::module_::import("builtins");
  py::object str_t = builtins.attr("str"), int_t = builtins.attr("int");
  py::object opt_str = typing.attr("Optional")[str_t];
  py::object mapping = typing.attr("Dict")[py::make_tuple(str_t, typing.attr("Any"))];

  py::dict meta;
  meta["user_id"] = str_t;
  meta["org_id"] = str_t;
  meta["scope"] = str_t;
  meta["role_level"] = int_t;
  meta["created_at"] = str_t;
  meta["thread_id"] = opt_str;
  meta["source"] = opt_str;
  meta["doc_id"] = opt_str;
  qm::core::declare_record(m, "MemoryMetadata", meta, "Standard metadata fields for memory items.", false);

  py::dict filt;
  filt["user_id"] = str_t;
  filt["org_id"] = str_t;
  filt["thread_id"] = str_t;
  filt["scope"] = str_t;
  filt["id"] = typing.attr("Union")[py::make_tuple(str_t, mapping)];
  filt["role_level"] = typing.attr("Union")[py::make_tuple(int_t, mapping)];
  py::object sf = qm::core::declare_record(m, "SearchFilter", filt, "Standard search filter fields.", false);
  // The combinators are not identifiers, so they join the declaration afterwards.
  py::object list_of_filters = typing.attr("List")[mapping];
  py::dict ann = sf.attr("__annotations__");
  py::set extra;
  for (const char* op : {"$and", "$or"}) {
    ann[op] = list_of_filters;
    extra.add(py::str(op));
  }
  sf.attr("__optional_keys__") = sf.attr("__optional_keys__").attr("union")(extra);
}
