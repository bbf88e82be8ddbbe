// Helpers of the call-logging model adapters: bounded previews of what was sent and
// received, reply text, environment switches and log levels.
#pragma once

#include <string>

#include "qm/interop.hpp"

namespace qm::core {

// The text cut to `limit` code points with "…" added; whole when limit <= 0 or the
// text is no longer than the limit.
py::str truncate_text(py::handle text, long long limit);

// How an input summary reads roles and contents (the two adapters differ).
enum class SummaryStyle {
  Grok,    // content by its str form; an empty or None role shows "msg"
  Gemini,  // content through coerce_text (None counts as ""); a role shows as str(role)
};

// (message count, total content characters, preview) of a request input. Errors
// while a text, a sequence or a mapping is examined fall back to the str form.
py::tuple summarize_input(py::handle value, SummaryStyle style);

// One plain text from a reply payload: a text, a list of parts or a message-like object.
py::object coerce_text(py::handle payload);

// The answer cut just before the first occurrence of the first stop entry (in list
// order) that occurs in it; whole when stop is None or empty. An entry that is not a
// text raises TypeError once it is reached.
py::object cut_at_stop(py::object text, py::handle stop);

// A preview limit from text, as int() reads it (blanks and a sign allowed); a number
// beyond the machine range is clamped, which keeps its meaning. Raises int()'s errors.
long long parse_limit(py::handle text);

// Token counts of a chat reply: the standard usage_metadata (input_tokens,
// output_tokens, total_tokens) first, then additional_kwargs["usage"]
// (prompt_tokens or input_tokens, completion_tokens or output_tokens, total_tokens).
// A count that is missing (or zero) in one place is looked for in the next; None when
// neither has it.
struct ReplyUsage {
  py::object input, output, total;
};
ReplyUsage reply_usage(py::handle reply);

// getattr(obj, name, deflt): only AttributeError gives the default.
py::object getattr_or(py::handle obj, const char* name, py::handle deflt);

// os.environ.get(name, deflt)
py::object env_get(const char* name, const char* deflt);
// An environment switch: true only for exactly "1", "true" or "True".
bool env_flag(const char* name, const char* deflt);

// Sets the host logger's level from the level name in the environment variable
// (upper-cased); INFO when the value names no level or setting it fails.
void set_level_from_env(py::handle logger, const char* var, const char* deflt = "INFO");

// Raises exc_type(message) with the caught error as its context (as a raise inside
// an except block does).
[[noreturn]] void raise_in_context(py::handle exc_type, const std::string& message,
                                   const py::error_already_set& context);

// A reading of a monotonic high-resolution clock, in seconds.
double monotonic_seconds();
// Whole milliseconds from the reading t0 of that clock until now (saturating, NaN as 0).
long long elapsed_ms(double t0);

}  // namespace qm::core
