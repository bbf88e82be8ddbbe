// Argument schemas and result records of the agent tools: pydantic models made with
// pydantic.create_model, each field declared with Field and its description.
#pragma once

#include <vector>

#include "qm/interop.hpp"

namespace qm::core {

struct FieldSpec {
  const char* name;
  py::object type;
  py::object deflt;                  // null: required
  const char* description = nullptr;  // nullptr: no description
  bool dict_factory = false;         // a new empty mapping for each record
};

// A BaseModel subclass named `name` in `module`, fields in the given order; `doc`
// nullptr leaves the class without documentation text of its own.
py::object schema_model(py::handle module, const char* name, const char* doc, const std::vector<FieldSpec>& fields);

// typing.Optional[t]
py::object optional_of(py::handle t);
// a builtin type by name (str, int, bool, dict, list, ...)
py::object builtin_type(const char* name);

}  // namespace qm::core
