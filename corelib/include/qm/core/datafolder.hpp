// Opening the DuckDB files of a data folder: one process owns a data folder.
#pragma once

#include "qm/interop.hpp"

namespace qm::core {

// duckdb.connect(path, **kwargs). When another process holds the file (DuckDB's file
// lock), raises one RuntimeError naming the folder and saying that one process owns a
// data folder, chained from DuckDB's own error; other errors pass unchanged.
py::object open_duckdb(py::handle path, py::dict kwargs = py::dict());

// Takes this process's hold of a data folder's lock file (folder/name, an fcntl lock kept
// for the process's life). When another process holds it, raises the same RuntimeError as
// open_duckdb, naming the folder and the holder's PID.
void hold_folder(const std::string& folder, const std::string& name);

}  // namespace qm::core
