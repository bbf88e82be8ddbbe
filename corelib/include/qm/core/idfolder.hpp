// Folder names for caller-supplied ids (users, organisations, threads).
#pragma once

#include <string>
#include <string_view>

#include "qm/interop.hpp"

namespace qm::core {

// The folder name of an id. A plain name (1 to 200 UTF-8 bytes, not "." or "..",
// no "/", "\" or NUL, not beginning with "~") is its own folder name; any other id
// becomes "~" followed by the SHA-256 hex digest of its UTF-8 bytes. The result is
// always one path component below its parent, and distinct ids never share one.
std::string id_folder_name(std::string_view utf8_id);

// The same for a Python text; anything else raises TypeError, and a text that
// cannot be encoded as UTF-8 raises the host's encoding error.
std::string id_folder_name(py::handle id);

}  // namespace qm::core
