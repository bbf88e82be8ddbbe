// Reading settings through the configuration facade (quillmere.utils.config.Config),
// at the moment of use: flat keys also come from the environment.
#pragma once

#include <string>

#include "qm/interop.hpp"

namespace qm::core {

// Config().get(key): the value, or None.
py::object setting(const char* key);

// A service's base address: the setting's text without trailing slashes, or the
// default when the setting is absent or empty.
std::string base_url_setting(const char* key, const char* deflt);

}  // namespace qm::core
