// Reading source files and looking at Python syntax trees.
#pragma once

#include "qm/interop.hpp"

namespace qm::core {

// The whole text of a file read with strict UTF-8 decoding (open(path, "r",
// encoding="utf-8")); the file is closed also when reading fails.
py::object read_utf8_file(py::handle path);

// The name a top-level module-metadata statement binds: a plain assignment
// (ast.Assign) with exactly one target that is a simple name beginning and ending
// with "__". A null object for any other statement.
py::object metadata_name(py::handle stmt);

}  // namespace qm::core
