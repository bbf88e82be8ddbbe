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

// The providers the model factory builds a chat model for (LLM_PROVIDER), in the order
// messages list them.
inline constexpr const char* kLlmProviders[] = {"openai", "ollama", "grok", "gemini"};

// A bound of the OpenAI chat model, checked as it is read: None when `value` is None or
// empty, else the value the client takes. OPENAI_MAX_TOKENS is a positive whole number,
// OPENAI_MAX_RETRIES a whole number (0 or more), OPENAI_TIMEOUT a positive number of
// seconds; text is read as the host reads it (int(), float()). Anything else raises
// ValueError naming the setting and the value ("OPENAI_MAX_TOKENS must be a positive
// whole number, got 'abc'").
py::object openai_bound(const char* key, py::handle value);

// The bounds above, in the order they are checked.
inline constexpr const char* kOpenaiBounds[] = {"OPENAI_MAX_TOKENS", "OPENAI_TIMEOUT", "OPENAI_MAX_RETRIES"};

}  // namespace qm::core
