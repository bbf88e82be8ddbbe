// Where a provider's default FAISS store is saved.
#pragma once

#include "qm/interop.hpp"

namespace qm::core {

// The folder to save the default store of `remote` (a vector-store provider) to:
// FAISS.INDEX_PATH of the configuration (its text form, trimmed) when that is set,
// else the folder the provider says it loaded the store from (its `index_path`),
// else None.
py::object faiss_save_folder(py::handle remote);

}  // namespace qm::core
