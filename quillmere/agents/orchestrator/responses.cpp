// The OpenAI client, vector-store readiness, the assistant and the Responses path for attached files.
#include "orchestrator.hpp"

namespace orchestrator_internal {

// ---------------------------------------------------------------------------
// OpenAI client, readiness and assistant

py::object ensure_oa_client(Args& a) {
  py::object self = a[0];
  // Created once per instance with no arguments, so the OpenAI library takes its key and endpoint
  // from its own environment settings; _oa_client must already exist, set to None, before the
  // first call.
  if (self.attr("_oa_client").is_none()) self.attr("_oa_client") = global("OpenAI")();
  return self.attr("_oa_client");
}

// The status of a file in one listing of the store's files: the first entry with
// its id decides (its status, or its state when the status is empty); None when the
// file is not among the entries listed.
py::object listed_status(py::handle page, py::handle file_id) {
  py::object data = core::getattr_or(page, "data", py::none());
  if (data.is_none() || !qm::truth(data)) return py::none();
  for (py::handle entry : data) {
    // Entries are compared with ==; the first matching entry decides, even if the same id is
    // listed again later.
    if (!core::getattr_or(entry, "id", py::none()).equal(file_id)) continue;
    py::object status = core::getattr_or(entry, "status", py::none());
    if (!qm::truth(status)) status = core::getattr_or(entry, "state", py::none());
    return status;
  }
  return py::none();
}

// Lists the store's files (one page of at most 100) until the file is indexed or has
// failed; a file not yet listed is waited for like one still in progress.
py::object wait_ready(Args& a) {
  py::object client = a[0], store = a[1], file_id = a[2];
  const long long timeout = a.i64(3);
  const double poll = a.f64(4);
  py::object clock = global("time");
  // Elapsed time is measured with time.time, a wall clock, so a change to the system clock moves
  // the deadline.
  const double start = clock.attr("time")().cast<double>();
  for (;;) {
    // Each round looks only at this first page of up to 100 entries; a file beyond it counts as
    // not yet listed.
    py::object page = client.attr("vector_stores").attr("files").attr("list")("vector_store_id"_a = store, "limit"_a = 100);
    py::object status = listed_status(page, file_id);
    // A status that is not a str, or any string other than completed or failed, keeps the loop
    // polling.
    if (!status.is_none() && is_str(status)) {
      const std::string s = qm::host::str(status);
      if (s == "completed") return py::none();
      if (s == "failed") qm::raise(PyExc_RuntimeError, "Vector store indexing failed for file " + qm::host::str(file_id));
    }
    // The deadline is checked after the listing and before the sleep: with timeout_s=0 there is
    // one listing and then TimeoutError as soon as any time has passed.
    if (clock.attr("time")().cast<double>() - start > static_cast<double>(timeout))
      qm::raise(PyExc_TimeoutError, "Timed out waiting for vector store to index file " + qm::host::str(file_id));
    clock.attr("sleep")(poll);
  }
}

py::object ensure_assistant(Args& a) {
  py::object self = a[0];
  py::object existing = self.attr("_assistant_id");
  // A falsy id (None or empty) means there is no assistant yet; once one is created, its id stays
  // on the instance and later calls return it without a request.
  if (qm::truth(existing)) return existing;
  py::object client = self.attr("_ensure_oa_client")();
  // Model precedence is QM_ASSISTANTS_MODEL, then OPENAI_ASSISTANTS_MODEL, then the built-in
  // default; an empty variable counts as unset.
  py::object model = env("QM_ASSISTANTS_MODEL", "");
  if (!qm::truth(model)) model = env("OPENAI_ASSISTANTS_MODEL", "");
  if (!qm::truth(model)) model = py::str("gpt-4o");
  // Unlike the model, the name falls back only when the variable is unset; a QM_ASSISTANT_NAME set
  // to an empty string is sent as an empty name.
  py::object name = global("os").attr("getenv")("QM_ASSISTANT_NAME");
  if (name.is_none()) name = py::str("Supervisor");
  py::object prompt = self.attr("base_prompt");
  py::object instructions = qm::truth(prompt) ? prompt : py::object(py::str("You are an AI assistant."));
  py::list tools;
  tools.append(py::dict("type"_a = "file_search"));
  py::object created = client.attr("beta").attr("assistants").attr("create")("name"_a = name, "instructions"_a = instructions,
                                                                             "model"_a = model, "tools"_a = tools);
  py::object id = created.attr("id");
  self.attr("_assistant_id") = id;
  mlog(level::INFO, "%s", py::str("Assistants API: created assistant id=") + text_of(id) + py::str(" model=") + text_of(model));
  return id;
}

py::object upload_file(Args&) { return py::none(); }

// ---------------------------------------------------------------------------
// Responses path

py::dict input_item(const char* role, const char* part_type, py::object text) {
  py::dict part;
  part["type"] = part_type;
  part["text"] = text;
  py::list content;
  content.append(part);
  py::dict item;
  item["role"] = role;
  item["content"] = content;
  return item;
}

py::object file_like_init(Args& a) {
  py::object self = a[0], data = a[1], filename = a[2];
  // PyBytes_Check rejects bytearray, and the filename must be exactly str; a bytearray download or
  // a non-str name therefore raises TypeError here, which embed_files catches and replaces with
  // the placeholder text.
  if (!PyBytes_Check(data.ptr()))
    qm::raise(PyExc_TypeError, "Argument 'data' has incorrect type (expected bytes, got " + qm::host::type_name(data) + ")");
  if (!PyUnicode_CheckExact(filename.ptr()))
    qm::raise(PyExc_TypeError,
              "Argument 'filename' has incorrect type (expected str, got " + qm::host::type_name(filename) + ")");
  self.attr("_data") = data;
  self.attr("filename") = filename;
  return py::none();
}

py::object file_like_read(Args& a) { return a[0].attr("_data"); }

// Appends one attachment item per file id (its text, or a placeholder) and returns
// how many were appended.
long embed_files(py::handle client, py::list norm_ids, py::list input_msgs) {
  // Each file runs inside its own handler that discards any ordinary error, so a failing file is
  // skipped without being counted and the remaining files still run.
  long count = 0;
  for (py::handle fid : norm_ids) {
    qm::catch_ordinary(
        [&] {
          py::object meta = py::none();
          qm::catch_ordinary([&] { meta = client.attr("files").attr("retrieve")(fid); }, [&](py::object) { meta = py::none(); });
          py::object name = py::reinterpret_borrow<py::object>(fid);
          if (!meta.is_none()) {
            py::object v = core::getattr_or(meta, "filename", py::none());
            if (qm::truth(v)) {
              name = v;
            } else {
              v = core::getattr_or(meta, "name", py::none());
              if (qm::truth(v)) name = v;
            }
          }
          py::object raw = py::none();
          qm::catch_ordinary(
              [&] {
                py::object obj = client.attr("files").attr("content")(fid);
                py::object reader;
                py::object got = py::none();
                if (qm::lookup_attr(obj, "read", reader)) got = reader();
                raw = qm::truth(got) ? got : core::getattr_or(obj, "content", py::none());
              },
              [&](py::object) { raw = py::none(); });
          py::object text = py::none();
          // Only non-empty bytes or bytearray reach the document reader; a str, None or empty
          // download skips it and gets the placeholder.
          if (is_bytes_like(raw) && py::len(raw) > 0) {
            qm::catch_ordinary(
                [&] { text = global("ingest_document")(global("_FileLike")(raw, name)); },
                [&](py::object) { text = py::none(); });
          }
          if (!qm::truth(text)) {
            const size_t size = is_bytes_like(raw) ? py::len(raw) : 0;
            // E.g. a file named report.pdf whose download failed gives "[attachment unavailable or
            // binary-only: report.pdf size=0 bytes]"; content that is not bytes also reports size
            // 0.
            text = py::str("[attachment unavailable or binary-only: ") + text_of(name) +
                   py::str(" size=" + std::to_string(size) + " bytes]");
          }
          // A file's text gains no system authority: it arrives as a user item.
          input_msgs.append(input_item("user", "input_text", py::str("ATTACHED FILE: ") + text_of(name) + py::str("\n\n") + text_of(text)));
          // Counted only after the append, so the return value equals the number of items actually
          // added to input_msgs.
          ++count;
        },
        [](py::object) {});
  }
  return count;
}

py::object extract_reply(py::handle resp) {
  py::object reply = py::none();
  // The first choice is the response's output_text; an error while reading it, or a falsy value,
  // moves on to walking output.
  qm::catch_ordinary([&] { reply = core::getattr_or(resp, "output_text", py::none()); }, [&](py::object) { reply = py::none(); });
  if (!qm::truth(reply)) {
    qm::catch_ordinary(
        [&] {
          py::list chunks;
          py::object output = core::getattr_or(resp, "output", py::none());
          if (qm::truth(output)) {
            for (py::handle item : output) {
              py::object content = core::getattr_or(item, "content", py::none());
              if (!qm::truth(content)) continue;
              for (py::handle part : content) {
                py::object type = core::getattr_or(part, "type", py::none());
                if (!is_str(type)) continue;
                const std::string t = qm::host::str(type);
                // Only parts whose type is output_text or text contribute; other parts, and parts
                // whose type is not a str, are ignored.
                if (t != "output_text" && t != "text") continue;
                py::object text = core::getattr_or(part, "text", py::none());
                // A text object's value attribute is preferred; failing that, the part's text
                // attribute is converted to str as it stands.
                py::object value = text.is_none() ? py::object(py::none()) : core::getattr_or(text, "value", py::none());
                if (!qm::truth(value)) {
                  py::object raw;
                  value = qm::lookup_attr(part, "text", raw) ? py::object(text_of(raw)) : py::object(py::str(""));
                }
                if (qm::truth(value)) chunks.append(text_of(value));
              }
            }
          }
          if (!chunks.empty()) reply = py::str("\n").attr("join")(chunks);
        },
        [](py::object) {});
  }
  if (!qm::truth(reply)) {
    py::object output;
    // As a last resort, the reply is the str() of the whole output attribute, or an empty string
    // when the response has no output attribute.
    if (qm::lookup_attr(resp, "output", output)) {
      py::object shown = text_of(output);
      reply = qm::truth(shown) ? shown : py::object(py::str(""));
    } else {
      reply = py::str("");
    }
  }
  return reply;
}

// Decides by substring search in the exception's text, so any of the three parameter names
// anywhere in the message counts.
bool names_file_parameter(py::handle exc) {
  const std::string text = qm::host::str(exc);
  return text.find("attachments") != std::string::npos || text.find("tool_resources") != std::string::npos ||
         text.find("vector_store_ids") != std::string::npos;
}

py::object chat_via_responses(Args& a) {
  // copy.copy makes shallow copies: a copied request is a new dict, but it shares its input list
  // and other values with the original.
  static qm::Lazy copy_fn("copy", "copy");
  py::object self = a[0], messages = a[1], mem_summary = a[2], file_ids = a[3], vector_store_id = a[4];
  py::object client = self.attr("_ensure_oa_client")();
  py::object model = env("QM_RESPONSES_MODEL", "");
  if (!qm::truth(model)) model = env("OPENAI_RESPONSES_MODEL", "");
  if (!qm::truth(model)) model = py::str("gpt-5-mini");

  py::list input_msgs, inst_chunks;
  py::object base_prompt = self.attr("base_prompt");
  // Instructions are the base prompt first, then each system message's text in order, joined later
  // with blank lines.
  if (qm::truth(base_prompt)) inst_chunks.append(base_prompt);
  if (!mem_summary.is_none() && qm::truth(mem_summary))
    input_msgs.append(input_item("system", "input_text", py::str("MEMORY_CONTEXT:\n") + cut(mem_summary, kResponsesMemoryLimit)));
  for (py::handle m : messages) {
    // Each message must support .get; a missing or empty role becomes an empty string and is
    // refused with ValueError, and roles match case-insensitively, so "User" is accepted.
    py::object role = m.attr("get")("role");
    if (!qm::truth(role)) role = py::str("");
    role = role.attr("lower")();
    py::object content = m.attr("get")("content", "");
    // Content goes through str(), so a list of parts is sent as its Python representation rather
    // than as joined text.
    py::object text = text_of(content);
    const std::string r = qm::host::str(role);
    if (r == "system")
      inst_chunks.append(text);
    else if (r == "user")
      input_msgs.append(input_item("user", "input_text", text));
    else if (r == "assistant")
      // The service takes an assistant's earlier turns as output text.
      input_msgs.append(input_item("assistant", "output_text", text));
    else
      qm::raise(PyExc_ValueError, "Unknown message role for Responses API: " + r);
  }
  // A truthy vector_store_id selects the file_search tool; the file ids are then used only if the
  // first request fails.
  const bool use_file_search = !vector_store_id.is_none() && qm::truth(vector_store_id);
  py::list tools;
  if (use_file_search) {
    py::list ids;
    ids.append(vector_store_id);
    tools.append(py::dict("type"_a = "file_search", "vector_store_ids"_a = ids));
  }
  const double t0 = qm::core::monotonic_seconds();

  static qm::Lazy compile_re("re", "compile");
  // Compiled once per process and kept for its life; search finds the first id anywhere in the
  // text, e.g. "see file-ab_1 now" yields file-ab_1, while "file-" alone matches nothing and is
  // skipped with a warning.
  static PyObject* id_re = compile_re("(file-[A-Za-z0-9][A-Za-z0-9_-]*)").release().ptr();
  py::list norm_ids;
  {
    py::list raw_ids;
    for (py::handle fid : file_ids) {
      py::object text = text_of(fid);
      py::object match = py::handle(id_re).attr("search")(text);
      if (match.is_none()) {
        mlog(level::WARNING, "%s", py::str("Responses: skipping unrecognised file id format: " + scrubbed(self, py::str(qm::host::repr(text)))));
        continue;
      }
      raw_ids.append(match.attr("group")(1));
    }
    // Duplicates are removed in first-seen order: ["file-a", "x file-a", "file-b"] becomes
    // [file-a, file-b].
    py::set seen;
    for (py::handle id : raw_ids)
      if (!seen.contains(id)) {
        seen.add(id);
        norm_ids.append(id);
      }
  }
  mlog(level::DEBUG, "Responses API call: model=%s tools=%d attachments=%d msgs=%d", model, py::len(tools),
       use_file_search ? py::len(norm_ids) : 0, py::len(input_msgs));

  py::dict base_kwargs;
  base_kwargs["model"] = model;
  // The input entry is the input_msgs list itself, so items that embed_files appends later also
  // appear in it. With no items, as when there are only system messages and no memory summary, the
  // last message's content is sent instead; an empty messages list raises IndexError here.
  if (py::len(input_msgs) > 0)
    base_kwargs["input"] = input_msgs;
  else
    base_kwargs["input"] = messages[py::int_(-1)].attr("get")("content", "");
  if (py::len(inst_chunks) > 0) base_kwargs["instructions"] = py::str("\n\n").attr("join")(inst_chunks);
  if (use_file_search) base_kwargs["tools"] = copy_fn(tools);

  bool inline_injected = false;
  // Without a store, inline embedding runs up front; its items land in the list that base_kwargs
  // holds as input, when it holds that list, so a later plain send still carries the files' text.
  if (py::len(norm_ids) > 0 && !use_file_search) inline_injected = embed_files(client, norm_ids, input_msgs) > 0;

  py::object create = client.attr("responses").attr("create");
  auto send = [&](py::dict request) -> py::object { return create(**request); };
  auto file_resource_request = [&]() {
    // A shallow copy of base_kwargs plus tool_resources {"file_search": {"file_ids": [...]}}; on
    // the file-search path it keeps the file_search tool as well.
    py::dict req = copy_fn(base_kwargs);
    py::dict fs;
    fs["file_ids"] = norm_ids;
    py::dict res;
    res["file_search"] = fs;
    req["tool_resources"] = res;
    return req;
  };
  // The inline request carries the files' text; it has no file-search tool, so it
  // never re-sends the store ids that were just refused.
  auto inline_request = [&]() {
    py::dict req;
    req["model"] = model;
    req["input"] = input_msgs;
    if (py::len(inst_chunks) > 0) req["instructions"] = py::str("\n\n").attr("join")(inst_chunks);
    return req;
  };

  py::object resp;
  try {
    // There are three first attempts: with a store, base_kwargs with the file_search tool; with
    // ids alone, the tool_resources request, then base_kwargs if that raises an ordinary error;
    // with neither, base_kwargs alone. A non-ordinary error always propagates.
    if (use_file_search) {
      resp = send(base_kwargs);
    } else if (py::len(norm_ids) > 0) {
      try {
        resp = send(file_resource_request());
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        resp = send(base_kwargs);
      }
    } else {
      resp = send(base_kwargs);
    }
  } catch (py::error_already_set& first) {
    if (!qm::is_ordinary(first)) throw;
    py::object first_exc = qm::exception_object(first);
    // Recovery happens only for a TypeError or an error whose text names a file parameter; any
    // other ordinary error propagates unchanged.
    const bool recover = first.matches(PyExc_TypeError) || names_file_parameter(first_exc);
    if (!recover) throw;
    py::object step_exc;
    bool tried_step = false;
    // With both a store and ids, the tool_resources request is tried next, and its failure is kept
    // so it can be re-raised if nothing else works.
    if (use_file_search && py::len(norm_ids) > 0) {
      tried_step = true;
      try {
        resp = send(file_resource_request());
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        step_exc = qm::exception_object(e);
      }
    }
    // resp is still a null object when no request has succeeded; the inline request is then sent
    // if files were embedded earlier or can be embedded now, and otherwise the latest failure is
    // raised.
    if (!resp) {
      if (inline_injected || embed_files(client, norm_ids, input_msgs) > 0) {
        resp = send(inline_request());
      } else {
        py::object again = tried_step ? step_exc : first_exc;
        // Sets the same exception instance as the current error, so the caller sees its original
        // type and message.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(again.ptr())), again.ptr());
        throw py::error_already_set();
      }
    }
  }
  const long long dt_ms = static_cast<long long>((qm::core::monotonic_seconds() - t0) * 1000.0);
  py::object reply = extract_reply(resp);
  mlog(level::INFO, "Responses chat completed: time_ms=%d chars=%d files=%d model=%s", dt_ms, text_len(text_of(reply)),
       py::len(file_ids), model);
  // The second element of the returned pair reports only the api, the model and the elapsed
  // milliseconds, which span every attempt.
  py::dict meta;
  meta["api"] = "responses";
  meta["model"] = model;
  meta["time_ms"] = dt_ms;
  return py::make_tuple(reply, meta);
}

}  // namespace orchestrator_internal
