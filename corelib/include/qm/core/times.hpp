// Times stored in item metadata.
#pragma once

#include "qm/interop.hpp"

namespace qm::core {

// A "created_at" value (ISO-8601 text, surrounding blanks allowed, or a datetime)
// as an aware datetime; a time without offset is UTC. None when the value is
// neither or the text does not parse.
py::object created_time(py::handle value);

}  // namespace qm::core
