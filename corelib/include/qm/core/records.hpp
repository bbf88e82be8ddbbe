// Declarations of record mappings: the plain dicts that modules exchange,
// described by the host's typed dicts (keys and their types, nothing checked).
#pragma once

#include "qm/interop.hpp"

namespace qm::core {

// A typed dict named `name` with the fields in their given order, set on the
// module under that name and returned; `total` false makes every key optional.
py::object declare_record(py::module_& m, const char* name, py::dict fields, const char* doc, bool total = true);

}  // namespace qm::core
