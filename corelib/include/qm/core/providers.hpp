// The vector-store provider a process is configured for.
#pragma once

#include <string>

#include "qm/interop.hpp"

namespace qm::core {

// Config().get("VECTORSTORE_PROVIDER", "chroma") as text, trimmed; "chroma" when
// the value is None or blank. The variable of that name supplies the key, and a
// configuration-file value counts too.
std::string configured_provider_name();

}  // namespace qm::core
