// The conversation run over the shared supervisor's threads.
#include "orchestrator.hpp"

namespace orchestrator_internal {

// ---------------------------------------------------------------------------
// Conversation run

// The turns a thread has shown so far, as (role, text): the callers' and the
// model's visible messages, without tool traffic and without the memory message.
py::list visible_turns(py::handle stored) {
  py::list out;
  for (py::handle m : stored) {
    py::object id = core::getattr_or(m, "id", py::none());
    // The memory message is matched by id alone, so any stored message carrying kMemoryMessageId
    // is dropped whatever its type.
    if (is_str(id) && qm::host::str(id) == kMemoryMessageId) continue;
    const std::string type = qm::host::str(core::getattr_or(m, "type", py::str("")));
    std::string role;
    if (type == "human") {
      role = "user";
    } else if (type == "system") {
      role = "system";
    } else if (type == "ai") {
      // An ai message with truthy tool_calls is a tool request rather than a reply, so it is left
      // out even if it also carries text.
      if (qm::truth(core::getattr_or(m, "tool_calls", py::none()))) continue;
      role = "assistant";
    } else {
      // Every type other than human, system and ai is not a visible turn.
      continue;
    }
    // Content goes through content_to_text so chat compares caller records with stored turns in
    // the same text form.
    out.append(py::make_tuple(py::str(role), content_to_text(m.attr("content"))));
  }
  return out;
}

// Returns the reply, or (reply, details) when additional is truthy. A non-empty file_ids list
// takes the Responses path and returns from there; otherwise the memory message and the caller
// turns not yet in the thread are sent to the supervisor.
py::object chat(Args& a) {
  py::object self = a[0], messages = a[1], config = a[2], additional = a[3], file_ids = a[4], vsid = a[5];
  const bool want_pair = qm::truth(additional);
  mlog(level::INFO, "chat invoked: messages_count=%d, additional=%s", py::len(messages), want_pair ? "True" : "False");
  // A None config gets a default run config, and that thread is deleted after the invoke whether
  // it succeeds or raises.
  const bool own_thread = config.is_none();
  if (own_thread) config = default_run_config();
  if (log_enabled(level::DEBUG)) mlog(level::DEBUG, "chat config: %s", core::mask_secrets(config));

  py::object summary = self.attr("_build_memory_summary")(config);
  py::list chat_msgs;
  if (qm::truth(summary)) {
    // The summary is cut to kAgentMemoryLimit and given the fixed memory id, so a later run can
    // find or remove it.
    summary = cut(summary, kAgentMemoryLimit);
    chat_msgs.append(global("SystemMessage")("content"_a = py::str("MEMORY_CONTEXT:\n") + summary, "id"_a = kMemoryMessageId));
  }
  py::list records;  // (role, message) of each caller record, after the role check
  for (py::handle rec : messages) {
    py::object role = rec.attr("get")("role", "").attr("lower")();
    py::object content = rec.attr("get")("content", "");
    const std::string r = qm::host::str(role);
    // Roles are lowercased before the check, and any other role raises ValueError before any model
    // call.
    if (r != "system" && r != "user" && r != "assistant" && r != "ai")
      qm::raise(PyExc_ValueError, "Unknown message role: " + r);
    // ai is stored as assistant to match visible_turns; the third item keeps the raw content for
    // the stored-turn comparison.
    records.append(py::make_tuple(py::str(r == "ai" ? "assistant" : r), message_for_role(r, content), content));
  }

  if (PyList_Check(file_ids.ptr()) && py::len(file_ids) > 0) {
    try {
      // With the switch on, the RuntimeError is raised inside the try, so it is logged and
      // rethrown like a Responses failure.
      if (env_switch_on(env("QM_FORCE_ASSISTANTS_FOR_FILES", ""), true))
        qm::raise(PyExc_RuntimeError, "Forced Assistants path via QM_FORCE_ASSISTANTS_FOR_FILES");
      py::object result = self.attr("_chat_via_openai_responses")("messages"_a = messages, "mem_summary"_a = summary,
                                                                  "file_ids"_a = file_ids, "vector_store_id"_a = vsid);
      if (!PyTuple_Check(result.ptr()) && !PyList_Check(result.ptr()))
        qm::raise(PyExc_TypeError, "the Responses path did not return a pair");
      if (py::len(result) != 2) qm::raise(PyExc_ValueError, "the Responses path did not return a pair");
      py::object reply = result[py::int_(0)], details = result[py::int_(1)];
      return want_pair ? py::object(py::make_tuple(reply, details)) : reply;
    } catch (py::error_already_set& e) {
      // Non-ordinary errors are rethrown unlogged; ordinary ones are logged with a scrubbed
      // message, then rethrown.
      if (!qm::is_ordinary(e)) throw;
      py::object exc = qm::exception_object(e);
      log_exc(self, level::ERROR, exc, "%s", py::make_tuple(py::str("Responses API chat failed: " + scrubbed(self, exc))));
      throw;
    }
  }

  // A caller that resends the conversation repeats turns the thread already holds:
  // the longest leading run equal to the stored turns is left out, so only new turns
  // are added. The last record always counts as new.
  py::object supervisor = self.attr("supervisor");
  py::list stored;
  // A failure to read the thread state is swallowed and leaves stored empty, so every record
  // counts as new.
  qm::catch_ordinary(
      [&] {
        py::object values = supervisor.attr("get_state")(config).attr("values");
        if (PyDict_Check(values.ptr())) {
          py::object got = values.attr("get")("messages");
          if (!got.is_none()) stored = py::list(got);
        }
      },
      [](py::object) {});
  py::list seen = visible_turns(stored);
  size_t skip = 0;
  while (skip < records.size() && skip < seen.size()) {
    py::tuple rec = records[skip];
    py::tuple turn = seen[skip];
    if (!rec[0].equal(turn[0]) || !content_to_text(rec[2]).equal(turn[1])) break;
    ++skip;
  }
  // Example: stored user A, assistant B and records user A, assistant B give skip 2, cut back to
  // 1, so assistant B is sent again; records user A, assistant B, user C keep skip 2 and add only
  // C.
  if (skip > 0 && skip == records.size()) --skip;
  bool memory_stored = false;
  for (py::handle m : stored) {
    py::object id = core::getattr_or(m, "id", py::none());
    if (is_str(id) && qm::host::str(id) == kMemoryMessageId) memory_stored = true;
  }
  // With no summary in this run, a memory message left in the thread is removed by id so stale
  // memory does not carry over.
  if (!qm::truth(summary) && memory_stored)
    chat_msgs.append(qm::import_attr("langchain_core.messages", "RemoveMessage")("id"_a = kMemoryMessageId));
  for (size_t i = skip; i < records.size(); ++i) chat_msgs.append(py::tuple(records[i])[1]);

  py::dict input;
  input["messages"] = chat_msgs;
  py::object result;
  const double total_start = perf_counter();
  const double call_start = perf_counter();
  try {
    result = supervisor.attr("invoke")(input, "config"_a = config);
  } catch (py::error_already_set&) {
    // The own thread is deleted before rethrowing, so a failed run leaves no thread behind.
    if (own_thread) self.attr("memory").attr("delete_thread")(config["configurable"]["thread_id"]);
    throw;
  }
  if (own_thread) self.attr("memory").attr("delete_thread")(config["configurable"]["thread_id"]);
  const double call_ms = (perf_counter() - call_start) * 1000.0;
  mlog(level::INFO, "Supervisor.invoke completed in %.1f ms", call_ms);
  // The reply is the content of the last message in the supervisor's result.
  py::object reply = result["messages"][py::int_(-1)].attr("content");
  const long long total_ms = static_cast<long long>((perf_counter() - total_start) * 1000.0);
  mlog(level::INFO, "timing: invoke_ms=%d chat_msgs=%d reply_chars=%d", total_ms, py::len(messages), text_len(text_of(reply)));
  if (want_pair) {
    mlog(level::INFO, "chat completed with additional output: reply=%s", reply);
    // The second item of the pair is the whole supervisor result.
    return py::make_tuple(reply, result);
  }
  mlog(level::INFO, "chat completed: reply=%s", reply);
  return reply;
}

}  // namespace orchestrator_internal
