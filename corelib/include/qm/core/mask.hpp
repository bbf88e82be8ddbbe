// Hiding secrets in Python values and texts before they reach a log line or a reply.
//
// mask_secrets walks a value and returns a copy in which
//   - a mapping entry whose key looks secret (KEY, SECRET, TOKEN or PASSWORD in its
//     upper-cased name, an Authorization or Cookie header) shows "***";
//   - texts that are URLs lose their user information and secret query values;
//   - mappings (dict and subclasses), lists and tuples are walked at any depth,
//     so a mapping inside a list is masked too;
//   - a mapping or sequence whose walk fails shows "***" as a whole.
// Other values come back unchanged. With keep_numbers, a number under a secret-like
// key stays visible (token counts), while texts under such keys, at any depth, show
// "***"; containers under them are walked in the same way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qm/interop.hpp"

namespace qm::core {

struct MaskOptions {
  bool keep_numbers = false;
};

py::object mask_secrets(py::handle value, MaskOptions opts = {});

// Free text (an error message, a traceback) with the given secret values and URL
// credentials replaced by "***".
std::string scrub_text(std::string_view text, const std::vector<std::string>& secrets = {});

// The secret values a URL carries (user information, values of secret-like query
// parameters), for scrub_text over texts that may quote the URL without its scheme.
std::vector<std::string> url_secrets(py::handle url);

// A secret value's text for scrub_text: str of the value, or "" for None. SecretStr
// values of pydantic are unwrapped.
std::string secret_text(py::handle value);

// A line of our own (a printed entry line) as a masked logger's record would show it:
// scrub_log_text with the configured secrets (as install_log_masking collects them)
// and the given ones.
std::string scrub_configured(std::string_view text, const std::vector<std::string>& secrets = {});

// Logs fmt % args at `level` on a host logger with the caught exception as
// exc_info, its formatted traceback scrubbed first (scrub_configured with `secrets`).
void log_exception_scrubbed(py::handle logger, int level, const char* fmt, py::tuple args, py::handle exc,
                            const std::vector<std::string>& secrets);

// Masks the records of the HTTP and REST call tools' loggers and of the platform
// libraries' own loggers: the HTTP libraries (urllib3,
// requests, httpx, httpcore and their "2" forks, h11, h2, hpack, aiohttp), the browser driver (pyppeteer,
// requests_html, websockets) and the model and service clients (openai, ollama, google's
// genai, the LangChain provider packages, serpapi, msal, botocore). At the record's
// creation, at every level, its arguments are masked (mask_secrets), its message is
// formatted and scrubbed (scrub_log_text) with the configured secrets (texts of at
// least 8 characters under secret-like names in the configuration or the environment),
// and its traceback and stack texts are scrubbed the same way. Installed once per
// process as a log-record factory around the one in place; idempotent.
void install_log_masking();

}  // namespace qm::core
