// Opening the DuckDB files of a data folder: one process owns a data folder.
#pragma once

#include "qm/interop.hpp"

namespace qm::core {

// duckdb.connect(path, **kwargs). When another process holds the file (DuckDB's file
// lock), raises one RuntimeError naming the folder and saying that one process owns a
// data folder, chained from DuckDB's own error; other errors pass unchanged.
py::object open_duckdb(py::handle path, py::dict kwargs = py::dict());

}  // namespace qm::core
