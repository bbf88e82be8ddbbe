// Scrubbing free text (error messages, tracebacks) before it reaches a log line.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qm::native {

// The text with every occurrence of each non-empty secret value replaced by "***"
// and every URL in it passed through mask_url (user information and secret-like
// query parameters hidden). A URL runs from its scheme to the next blank, quote,
// angle bracket or backtick.
std::string scrub_text(std::string_view text, const std::vector<std::string>& secrets = {});

}  // namespace qm::native
