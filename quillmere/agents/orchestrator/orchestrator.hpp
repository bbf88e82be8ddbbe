// Internal to the orchestrator module: what its sources share.
#pragma once

#include "qm/core/calllog.hpp"
#include "qm/core/mask.hpp"
#include "qm/core/singleton.hpp"
#include "qm/core/textmodel.hpp"
#include "qm/core/toolkit.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;
namespace level = qm::level;
namespace core = qm::core;

namespace orchestrator_internal {

// A py::handle holds no reference of its own; the module stays alive because the interpreter keeps
// the imported module, and the class stays alive because its reference was released to it.
extern py::handle g_module;  // this module, kept for the process
extern py::handle g_class;   // Orchestrator

// Reads the attribute on every call and never caches it, so a name rebound after load is what the
// next call sees; a name that is not bound raises AttributeError to the caller.
inline py::object global(const char* name) { return g_module.attr(name); }

// Thirteen names: save, search and delete for each of the four ledgers, then summarize_any_memory.
inline constexpr const char* kMemoryToolNames[] = {
    "save_chatledger",   "search_chatledger",   "delete_chatledger",   "save_patronledger", "search_patronledger",
    "delete_patronledger", "save_guildledger",  "search_guildledger",  "delete_guildledger", "save_commonledger",
    "search_commonledger", "delete_commonledger", "summarize_any_memory"};

// kResponsesMemoryLimit is the limit that chat_via_responses passes to cut along with the memory
// summary; kAgentMemoryLimit is twice that figure.
constexpr Py_ssize_t kAgentMemoryLimit = 400000;
constexpr Py_ssize_t kResponsesMemoryLimit = 200000;
constexpr Py_ssize_t kMemCacheCap = 4096;
// The memory message of a conversation thread: one id, so each call replaces the last.
inline constexpr const char* kMemoryMessageId = "quillmere-memory-context";

// ---------------------------------------------------------------------------
// Logging through the module's `logger` (looked up at each line)

inline bool log_enabled(int lvl) { return qm::truth(global("logger").attr("isEnabledFor")(lvl)); }

template <class... A>
void mlog(int lvl, const char* fmt, A&&... args) {
  py::object logger = global("logger");
  // Returns before the level method is called when the logger reports the level as disabled.
  if (!qm::truth(logger.attr("isEnabledFor")(lvl))) return;
  // Maps any lvl onto one of four method names by threshold: a level at or above level::ERROR,
  // including a higher one, goes through logger.error, so the record is written at that method's
  // level rather than at lvl.
  const char* method = lvl >= level::ERROR ? "error" : lvl >= level::WARNING ? "warning" : lvl >= level::INFO ? "info" : "debug";
  logger.attr(method)(fmt, std::forward<A>(args)...);
}

// helpers.cpp
std::vector<std::string> known_secrets(py::handle self);
std::string scrubbed(py::handle self, py::handle value);
void log_exc(py::handle self, int lvl, py::handle exc, const char* fmt, py::tuple args);
py::object content_text(py::handle content);
py::object cut(py::object text, Py_ssize_t limit);
bool env_switch_on(py::object value, bool strip);
py::dict default_run_config();

// ---------------------------------------------------------------------------
// Small host helpers

inline py::str text_of(py::handle v) { return py::str(v); }
// PyUnicode_Check also accepts str subclasses; is_bytes_like accepts bytes and bytearray but not
// memoryview.
inline bool is_str(py::handle v) { return PyUnicode_Check(v.ptr()); }
inline bool is_bytes_like(py::handle v) { return PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()); }
inline Py_ssize_t text_len(py::handle v) { return py::len(v); }
inline py::object env(const char* name, const char* deflt) { return global("os").attr("getenv")(name, deflt); }
inline double perf_counter() { return global("time").attr("perf_counter")().cast<double>(); }
// Invalid UTF-8 sequences become U+FFFD replacement characters instead of raising
// UnicodeDecodeError.
inline py::object decode_replace(py::handle data) { return data.attr("decode")("utf-8", "replace"); }
// A slice, so an n past the end returns the whole text and an n of 0 returns an empty one.
inline py::object first_chars(py::handle text, Py_ssize_t n) {
  return py::reinterpret_borrow<py::object>(text)[py::slice(0, n, 1)];
}

// construction.cpp
py::object load_orchestrator(Args& a);
py::object build_specialist(Args& a);
py::object orch_init(Args& a);
py::object get_instance(Args& a);

// messages.cpp
py::object content_to_text(py::handle content);
py::object normalize_task_input(Args& a);
py::object message_for_role(const std::string& role, py::object content);
py::object coerce_task_messages(Args& a);

// memory_summary.cpp
py::object build_memory_summary(Args& a);

// responses.cpp
py::object ensure_oa_client(Args& a);
py::object wait_ready(Args& a);
py::object ensure_assistant(Args& a);
py::object upload_file(Args& a);
py::object file_like_init(Args& a);
py::object file_like_read(Args& a);
py::object chat_via_responses(Args& a);

// run_task.cpp
py::object run_task(Args& a);

// chat.cpp
py::object chat(Args& a);

// cli.cpp
py::object start_cli(Args& a);

// example.cpp
py::object example_run(py::module_ m);

}  // namespace orchestrator_internal
