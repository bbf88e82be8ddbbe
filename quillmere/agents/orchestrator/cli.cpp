// The command line of the main job: one conversation thread for the session, one
// output record per input line that holds text.
//
// Output: each reply is written as its non-empty lines followed by one empty line, so
// a reader of the pipe ends a reply at the first empty line; a turn that fails writes
// the empty record (just the empty line) and its error on standard error, as one line
// whatever its message holds. On a terminal each line is asked for with "> ". When the
// reader of standard output goes away the session ends quietly.
#include "orchestrator.hpp"

namespace orchestrator_internal {

namespace {

// The next input line as text, "" at the end of input. Bytes that are not UTF-8 become
// U+FFFD, whatever the stream's own error handling.
py::object read_line(py::handle stdin_, py::handle buffer) {
  if (!buffer.is_none()) return decode_replace(buffer.attr("readline")());
  py::object line = stdin_.attr("readline")();
  if (is_bytes_like(line)) return decode_replace(line);
  py::object out = line;
  qm::catch_ordinary([&] { line.attr("encode")("utf-8"); },
                     [&](py::object) {
                       // Surrogates a text stream kept for undecodable bytes.
                       py::object raw;
                       qm::catch_ordinary([&] { raw = line.attr("encode")("utf-8", "surrogateescape"); },
                                          [&](py::object) { raw = line.attr("encode")("utf-8", "replace"); });
                       out = decode_replace(raw);
                     });
  return out;
}

// One output record: the reply's lines that hold more than white space, then an empty line.
// False when the reader of standard output has gone (a closed pipe): standard output then
// goes to the null device, so nothing more fails on it.
bool write_record(py::handle reply) {
  py::list kept;
  if (!reply.is_none())
    for (py::handle line : content_to_text(reply).attr("splitlines")())
      if (qm::truth(line.attr("strip")())) kept.append(line);
  std::string text = qm::host::str(py::str("\n").attr("join")(kept));
  if (!text.empty()) text += "\n";
  try {
    qm::host::print(text);
    qm::import_attr("sys", "stdout").attr("flush")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_BrokenPipeError)) throw;
    py::object os = qm::import("os");
    py::object null = os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY"));
    os.attr("dup2")(null, qm::import_attr("sys", "stdout").attr("fileno")());
    os.attr("close")(null);
    return false;
  }
  return true;
}

// A message as one line: its lines (by the host's rule: \r, \u2028 and the like end
// one too) joined by a space, without the blanks around each.
std::string one_line(const std::string& text) {
  py::list parts;
  for (py::handle line : py::str(text).attr("splitlines")()) {
    py::object part = line.attr("strip")();
    if (qm::truth(part)) parts.append(part);
  }
  return qm::host::str(py::str(" ").attr("join")(parts));
}

// True when the model stopped because the reply reached its length limit.
bool cut_by_length(py::handle result) {
  bool cut = false;
  qm::catch_ordinary(
      [&] {
        py::object last = result["messages"][py::int_(-1)];
        py::object meta = core::getattr_or(last, "response_metadata", py::none());
        if (PyDict_Check(meta.ptr())) {
          py::object reason = meta.attr("get")("finish_reason");
          cut = is_str(reason) && qm::host::str(reason) == "length";
        }
      },
      [](py::object) {});
  return cut;
}

}  // namespace

py::object start_cli(Args& a) {
  static qm::Lazy uuid4("uuid", "uuid4");
  py::object self = a[0];
  py::object cfg_obj = qm::import_attr("quillmere.utils.config", "Config")();
  auto setting = [&](const char* key, const char* deflt) -> py::object {
    py::object v = cfg_obj.attr("get")(key, "");
    return qm::truth(v) ? py::object(text_of(v)) : py::object(py::str(deflt));
  };
  py::dict configurable;
  configurable["user_id"] = setting("USER_ID", "local");
  configurable["thread_id"] = uuid4().attr("hex");
  configurable["org_id"] = setting("ORG_ID", "local");
  configurable["security_level"] = "1";
  py::dict config;
  config["configurable"] = configurable;

  py::object stdin_ = py::module_::import("sys").attr("stdin");
  py::object buffer = core::getattr_or(stdin_, "buffer", py::none());
  bool interactive = false;
  qm::catch_ordinary([&] { interactive = qm::truth(stdin_.attr("isatty")()); }, [](py::object) {});
  bool failed = false;
  // The turns answered so far. After a failed turn the session goes on in a new thread
  // that gets these turns with the next one, so nothing of the failed turn remains.
  py::list history;
  bool resend = false;
  bool reader_gone = false;
  while (!reader_gone) {
    if (interactive) {
      qm::host::print("> ", false, false);
      qm::catch_ordinary([] { qm::import_attr("sys", "stdout").attr("flush")(); }, [](py::object) {});
    }
    py::object line = read_line(stdin_, buffer);
    if (py::len(line) == 0) break;
    py::object text = line.attr("strip")();
    if (py::len(text) == 0) continue;
    py::dict turn("role"_a = "user", "content"_a = text);
    py::list request;
    if (resend)
      for (py::handle h : history) request.append(h);
    request.append(turn);
    qm::catch_ordinary(
        [&] {
          py::object pair = self.attr("chat")(request, "config"_a = config, "additional"_a = true);
          py::object reply = pair[py::int_(0)], result = pair[py::int_(1)];
          reader_gone = !write_record(reply);
          if (cut_by_length(result))
            qm::host::print("[Quillmere] The reply was cut at its length limit (OPENAI_MAX_TOKENS).", true);
          history.append(turn);
          history.append(py::dict("role"_a = "assistant", "content"_a = reply));
          resend = false;
        },
        [&](py::object exc) {
          failed = true;
          reader_gone = !write_record(py::none());
          qm::host::print("error: " + one_line(scrubbed(self, exc)), true);
          py::object old = configurable["thread_id"];
          configurable["thread_id"] = uuid4().attr("hex");
          qm::catch_ordinary([&] { self.attr("memory").attr("delete_thread")(old); }, [](py::object) {});
          resend = true;
        });
  }
  return py::int_(failed ? 1 : 0);
}

}  // namespace orchestrator_internal
