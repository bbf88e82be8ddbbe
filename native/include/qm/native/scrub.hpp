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

// scrub_text for a log line of a library that quotes requests in its own forms; past
// it, the value is hidden wherever a secret-like name (is_secret_key) stands, blanks
// allowed on either side of the separator,
//   - before "=" (a query string or form body without its address: "api_key=v&q=x";
//     "api_key = v"),
//     up to the next blank, quote, "&", "#", ";", ",", ")", "]", "}" or ">", or the
//     quoted text that follows;
//   - in quotes before ":", "=" or "," and a quoted value (JSON, Python reprs of
//     dicts and header pairs: '"Authorization": "Bearer v"', "(b'cookie', b'v')");
//   - before ":" (a header line, "> Authorization: Bearer v", a signer's canonical header
//     "x-amz-security-token:v", "Token : v"), to the end of the line; not before "://"
//     (an address's scheme).
std::string scrub_log_text(std::string_view text, const std::vector<std::string>& secrets = {});

}  // namespace qm::native
