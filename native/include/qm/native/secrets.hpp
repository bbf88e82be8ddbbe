// Recognising and hiding secrets in names, headers and URLs.
#pragma once
#include <string>
#include <string_view>

namespace qm::native {

inline constexpr std::string_view kMask = "***";

// True when a key's upper-cased name contains KEY, SECRET, TOKEN or PASSWORD,
// or the key is an Authorization or Cookie header name (any case).
bool is_secret_key(std::string_view key);

// The URL with its user information (user:password@) replaced by "***@" and the
// values of secret-like query parameters (api_key=..., token=...) by "***".
// Text that is not a URL comes back unchanged.
std::string mask_url(std::string_view url);

}  // namespace qm::native
