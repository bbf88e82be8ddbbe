// Logging, credentials kept out of error texts, and small host helpers.
#include "orchestrator.hpp"

namespace orchestrator_internal {

// Credentials that may turn up in error texts: the service keys of the process and
// the key of the orchestrator's own OpenAI client.
std::vector<std::string> known_secrets(py::handle self) {
  std::vector<std::string> out;
  for (const char* var : {"OPENAI_API_KEY", "XAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY"}) {
    py::object v = core::env_get(var, "");
    if (qm::truth(v)) out.push_back(qm::host::str(v));
  }
  if (self) {
    py::object client;
    if (qm::lookup_attr(self, "_oa_client", client) && !client.is_none()) {
      py::object key;
      qm::catch_ordinary([&] { if (qm::lookup_attr(client, "api_key", key)) out.push_back(core::secret_text(key)); },
                         [](py::object) {});
    }
  }
  return out;
}

std::string scrubbed(py::handle self, py::handle value) { return core::scrub_text(qm::host::str(value), known_secrets(self)); }

void log_exc(py::handle self, int lvl, py::handle exc, const char* fmt, py::tuple args) {
  core::log_exception_scrubbed(global("logger"), lvl, fmt, args, exc, known_secrets(self));
}

// A content value as text for the size counts: bytes decoded with replacement, any
// other value by its text form.
py::object content_text(py::handle content) {
  if (is_bytes_like(content)) return decode_replace(content);
  if (is_str(content)) return py::reinterpret_borrow<py::object>(content);
  return text_of(content);
}

py::object cut(py::object text, Py_ssize_t limit) {
  if (text_len(text) <= limit) return text;
  return text[py::slice(0, limit, 1)];
}

bool env_switch_on(py::object value, bool strip) {
  if (strip) value = value.attr("strip")();
  std::string v = qm::host::str(value.attr("lower")());
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

py::dict default_run_config() {
  static qm::Lazy uuid4("uuid", "uuid4");
  py::dict configurable;
  configurable["user_id"] = "1";
  // Each configuration-less call gets a thread of its own: callers never share one.
  configurable["thread_id"] = uuid4().attr("hex");
  configurable["org_id"] = "NA";
  configurable["security_level"] = "1";
  py::dict cfg;
  cfg["configurable"] = configurable;
  return cfg;
}

}  // namespace orchestrator_internal
