// The single-task run.
#include "orchestrator.hpp"

namespace orchestrator_internal {

// ---------------------------------------------------------------------------
// Single-task run

py::object model_label(py::handle llm) {
  py::object v;
  // Prefers model_name, then model, each turned into text; a client with neither attribute is
  // labelled by its class name. The label appears only in the no-memory log line of run_task.
  if (qm::lookup_attr(llm, "model_name", v)) return text_of(v);
  if (qm::lookup_attr(llm, "model", v)) return text_of(v);
  return py::type::of(llm).attr("__name__");
}

py::object additional_kwargs_of(py::handle msg) {
  py::object extra;
  // A missing or falsy additional_kwargs yields a new empty dict, so callers can call get and
  // contains on the result without checking for None.
  if (!qm::lookup_attr(msg, "additional_kwargs", extra) || !qm::truth(extra)) return py::dict();
  return extra;
}

py::object run_task(Args& a) {
  // Positional layout: self, task, file_id and the vector store id in slots 0 to 3, and the
  // keyword dict in slot 5.
  py::object self = a[0], task = a[1], file_id = a[2], vsid = a[3];
  py::dict kwargs = a[5];
  // A key that is present always wins, even when its value is None; the default applies only to an
  // absent key.
  auto opt = [&](const char* k, py::object deflt) { return kwargs.contains(k) ? py::object(kwargs[k]) : deflt; };
  py::object additional = opt("additional", py::bool_(false));
  const bool use_memory = qm::truth(opt("use_memory", py::bool_(false)));
  const bool allow_tools = qm::truth(opt("allow_tools", py::bool_(false)));
  py::object allowed = opt("allowed_tool_names", py::none());
  // Only an exact list or None passes; a tuple or a list subclass raises TypeError before any
  // other work is done.
  if (!allowed.is_none() && !PyList_CheckExact(allowed.ptr())) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "list", Py_TYPE(allowed.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object config = opt("config", py::none());
  // Any falsy config, such as None or an empty dict, is replaced by the default run configuration.
  if (!qm::truth(config)) config = default_run_config();

  py::list ids;
  // file_id counts only as a non-empty str. file_ids adds each element of a list, tuple or set as
  // text, or any other truthy value as one id. For file_id "a" and file_ids ("a", "b") the list is
  // ["a", "a", "b"] before the duplicate pass below.
  if (is_str(file_id) && qm::truth(file_id)) ids.append(file_id);
  py::object extra_ids = opt("file_ids", py::none());
  if (PyList_Check(extra_ids.ptr()) || PyTuple_Check(extra_ids.ptr()) || PySet_Check(extra_ids.ptr())) {
    for (py::handle f : extra_ids) ids.append(text_of(f));
  } else if (qm::truth(extra_ids)) {
    ids.append(text_of(extra_ids));
  }

  py::object task_text = is_str(task) ? task : py::object(text_of(task));
  py::object normalized = py::list();
  py::object store = vsid;
  // Duplicates are dropped in first-seen order, so the example above becomes ["a", "b"]. The task
  // is normalised here once and reused further down.
  if (py::len(ids) > 0) {
    py::list unique;
    py::set seen;
    for (py::handle f : ids)
      if (!seen.contains(f)) {
        seen.add(f);
        unique.append(f);
      }
    ids = unique;
    normalized = self.attr("_normalize_task_input")(task);
    // An absent or empty store id falls back to OPENAI_VECTOR_STORE_ID, stripped; a blank variable
    // leaves the store as None.
    if (store.is_none() || !qm::truth(store)) {
      py::object from_env = env("OPENAI_VECTOR_STORE_ID", "").attr("strip")();
      store = qm::truth(from_env) ? from_env : py::object(py::none());
    }
    if (!store.is_none()) {
      py::object client;
      // Files are waited for one by one, and the client is created at most once, on the first
      // file. The first failure clears the store and stops the loop, so the Responses call below
      // then runs with vector_store_id None.
      for (py::handle f : ids) {
        bool failed = false;
        qm::catch_ordinary(
            [&] {
              if (!client) client = self.attr("_ensure_oa_client")();
              global("wait_for_vector_store_file_ready")(client, store, f);
            },
            [&](py::object exc) {
              failed = true;
              mlog(level::WARNING, "run_task: waiting for vector store file failed (fid=%s vs=%s): %s", f, store,
                   py::str(scrubbed(self, exc)));
            });
        if (failed) {
          store = py::none();
          break;
        }
      }
    } else {
      mlog(level::WARNING, "run_task: vector_store_id missing; proceeding without file_search binding");
    }
  }

  mlog(level::INFO, "run_task invoked: additional=%s, use_memory=%s, task=%s", text_of(additional),
       use_memory ? "True" : "False", first_chars(task_text, 60));

  // The memory summary is built only with use_memory; a non-empty one is cut to kAgentMemoryLimit
  // and becomes a system message placed ahead of the task messages.
  py::object summary = use_memory ? self.attr("_build_memory_summary")(config) : py::object(py::str(""));
  py::list init_msgs;
  if (qm::truth(summary)) {
    summary = cut(summary, kAgentMemoryLimit);
    mlog(level::INFO, "%s",
         py::str("run_task: use_memory: ") + py::str(use_memory ? "True" : "False") +
             py::str(" mem_summary_len=" + std::to_string(text_len(summary)) +
                     " mem_cache_entries=" + std::to_string(py::len(self.attr("_mem_cache")))));
    init_msgs.append(global("SystemMessage")("content"_a = py::str("MEMORY_CONTEXT:\n") + summary));
  }
  // Without attachments the task has not been normalised yet, so it is done here.
  if (!qm::truth(normalized)) normalized = self.attr("_normalize_task_input")(task);
  for (py::handle m : self.attr("_coerce_task_messages")(normalized)) init_msgs.append(m);

  // With attachments the Responses path is tried first. Success returns at once, as the reply or
  // as (reply, meta) when additional is truthy; any ordinary exception is logged and the
  // supervisor path below runs instead.
  if (py::len(ids) > 0) {
    py::object done;
    qm::catch_ordinary(
        [&] {
          py::object result = self.attr("_chat_via_openai_responses")(
              "messages"_a = normalized, "mem_summary"_a = qm::truth(summary) ? summary : py::object(py::none()),
              "file_ids"_a = ids, "vector_store_id"_a = store);
          // reply, meta = result
          py::list pair = py::list(result);
          // Anything other than exactly two values raises ValueError, which the handler below
          // catches like any other failure, leading to the supervisor path.
          if (pair.size() != 2)
            qm::raise(PyExc_ValueError, "expected the pair (reply, meta) from the Responses path, got " +
                                            std::to_string(pair.size()) + " values");
          py::object reply = pair[0], meta_h = pair[1];
          mlog(level::INFO, "run_task: Responses API path succeeded (attachments=%d, reply_chars=%d)", py::len(ids),
               text_len(text_of(reply)));
          done = qm::truth(additional) ? py::object(py::make_tuple(reply, meta_h)) : reply;
        },
        [&](py::object exc) {
          log_exc(self, level::ERROR, exc, "run_task: Responses API path failed; falling back to supervisor: %s",
                  py::make_tuple(py::str(scrubbed(self, exc))));
        });
    if (done) return done;
  }

  // The character counts of the initial messages feed the log line only.
  long long init_chars = 0;
  for (py::handle m : init_msgs) {
    py::object content = core::getattr_or(m, "content", py::str(""));
    init_chars += text_len(content_text(content));
  }
  mlog(level::INFO, "run_task: init_messages=%d init_payload_chars=%d task_chars=%d", py::len(init_msgs), init_chars,
       text_len(task_text));
  py::dict payload;
  payload["messages"] = init_msgs;

  py::object agent;
  // The memory path builds a fresh supervisor per call, with every master tool, a uuid4-based name
  // and its own MemorySaver checkpointer; allow_tools and allowed_tool_names play no part here.
  if (use_memory) {
    static qm::Lazy uuid4("uuid", "uuid4");
    py::object master = self.attr("master_tools");
    agent = self.attr("load_orchestrator")("tools"_a = master, "prompt"_a = self.attr("base_prompt"),
                                           "name"_a = py::str("supervisor_") + uuid4().attr("hex"),
                                           "checkpointer"_a = global("MemorySaver")());
    mlog(level::INFO, "run_task: using fresh supervisor with memory and %d tools", py::len(master));
  } else {
    py::list tools;
    // Without allow_tools the agent gets no tools. A non-empty allowed list keeps the
    // _non_recallkit tools whose name is in it, compared as text, and leaves out any tool without
    // a name attribute; None or an empty list keeps them all.
    if (allow_tools) {
      if (!allowed.is_none() && py::len(allowed) > 0) {
        py::set wanted;
        for (py::handle n : allowed) wanted.add(text_of(n));
        for (py::handle t : self.attr("_non_recallkit")) {
          py::object name;
          if (qm::lookup_attr(t, "name", name) && wanted.contains(name)) tools.append(t);
        }
      } else {
        for (py::handle t : self.attr("_non_recallkit")) tools.append(t);
      }
    }
    py::object llm = self.attr("base_llm");
    agent = global("_create_langchain_agent")("model"_a = llm, "tools"_a = tools, "system_prompt"_a = self.attr("_no_memory_prompt"),
                                              "checkpointer"_a = py::none(), "name"_a = "NoMemorySupervisor");
    mlog(level::INFO, "run_task: using no-memory %s supervisor with %d tools (allow_tools=%s)", model_label(llm),
         py::len(tools), allow_tools ? "True" : "False");
  }
  if (agent.is_none()) qm::raise(PyExc_RuntimeError, "Supervisor not initialized; cannot execute task");

  // The timer spans the invoke and the counting loop below, since invoke_ms is taken only after
  // that loop.
  const double start = qm::core::monotonic_seconds();
  py::object result, reply;
  py::object error_reply;
  qm::catch_ordinary(
      [&] {
        // The reply is the content of the last message: bytes are decoded with replacement, str is
        // kept, anything else is turned into text.
        result = agent.attr("invoke")(payload, "config"_a = config);
        py::object last = result["messages"][py::int_(-1)];
        py::object content = last.attr("content");
        reply = is_bytes_like(content) ? decode_replace(content) : (is_str(content) ? content : py::object(text_of(content)));
        mlog(level::DEBUG, "Supervisor responses: %s", result);
      },
      [&](py::object exc) {
        const std::string text = scrubbed(self, exc);
        log_exc(self, level::ERROR, exc, "%s",
                py::make_tuple(py::str("Exception in run_task for task '") + first_chars(task_text, 60) + py::str("': " + text)));
        // A failure is not raised: the caller gets an error text quoting the whole task, while the
        // log shows only its first 60 characters.
        error_reply = py::str("An error occurred in the task: '") + task_text + py::str("': " + text);
      });
  if (error_reply) return error_reply;

  py::list response_messages;
  // The messages are counted only when the result is a dict; otherwise every count stays zero.
  if (PyDict_Check(result.ptr())) {
    py::object got = result.attr("get")("messages");
    if (!got.is_none()) response_messages = py::list(got);
  }
  long long out_chars = 0, tool_calls = 0;
  // Calls in additional_kwargs take precedence over the message's own tool_calls. A list or tuple
  // adds its length and any other truthy value adds one, so a message with a list of two calls
  // plus one with a single dict give 3.
  for (py::handle m : response_messages) {
    out_chars += text_len(content_text(core::getattr_or(m, "content", py::str(""))));
    py::object calls = additional_kwargs_of(m).attr("get")("tool_calls");
    // Current chat models keep the calls on the message itself, not in additional_kwargs.
    if (calls.is_none()) calls = core::getattr_or(m, "tool_calls", py::none());
    if (PyList_Check(calls.ptr()) || PyTuple_Check(calls.ptr()))
      tool_calls += static_cast<long long>(py::len(calls));
    else if (qm::truth(calls))
      tool_calls += 1;
  }
  const long long invoke_ms = static_cast<long long>((qm::core::monotonic_seconds() - start) * 1000.0);
  mlog(level::INFO,
       "timing: invoke_ms=%d task_chars=%d reply_chars=%d response_messages=%d response_payload_chars=%d tool_calls=%d",
       invoke_ms, text_len(task_text), text_len(reply), py::len(response_messages), out_chars, tool_calls);
  // With additional the whole result is returned and curr_counter is left unchanged.
  if (qm::truth(additional)) return py::make_tuple(reply, result);

  py::object all = result["messages"];
  const long long n = static_cast<long long>(py::len(all));
  // Only messages from curr_counter onward are logged, and curr_counter is then set to the message
  // count, so each call logs what was added since the last one; a counter at or past n logs
  // nothing.
  for (long long i = self.attr("curr_counter").cast<long long>(); i < n; ++i) {
    py::object m = all[py::int_(i)];
    py::object content = m.attr("content");
    // Empty str content marks a tool-calling message: calls under additional_kwargs are logged by
    // their function entry, and otherwise the message's own calls are logged as name and
    // arguments.
    if (is_str(content) && py::len(content) == 0) {
      py::object extra = additional_kwargs_of(m);
      if (extra.contains("tool_calls")) {
        for (py::handle call : extra["tool_calls"]) mlog(level::INFO, "tool call: %s", call["function"]);
      } else {
        // The message's own calls, shown in the same shape: name and arguments.
        py::object own = core::getattr_or(m, "tool_calls", py::none());
        if (PyList_Check(own.ptr()))
          for (py::handle call : own)
            mlog(level::INFO, "%s",
                 py::str("tool call: ") + text_of(py::dict("name"_a = call["name"], "arguments"_a = call["args"])));
      }
    } else if (log_enabled(level::DEBUG)) {
      // At DEBUG only, the first 60 bytes of the UTF-8 text are shown in repr form.
      py::object encoded = content_text(content).attr("encode")("utf-8");
      mlog(level::DEBUG, "intermediate message: %r...", encoded[py::slice(0, 60, 1)]);
    }
  }
  self.attr("curr_counter") = py::int_(n);
  mlog(level::INFO, "run_task completed: reply: %s", first_chars(reply, 120));
  return reply;
}

}  // namespace orchestrator_internal
