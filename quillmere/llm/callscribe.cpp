// LoggingChatXAI: the xAI chat client with invoke, stream and ainvoke wrapped by
// start and outcome log lines (timing, sizes, token usage, bounded previews).
#include "qm/core/calllog.hpp"
#include "qm/core/mask.hpp"
#include "qm/core/textmodel.hpp"
#include "qm/interop.hpp"
#include "qm/native/secrets.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;
namespace core = qm::core;
using qm::truth;

namespace {

const char* kDoc =
    "ChatXAI with verbose logging for debugging Grok requests.\n"
    "\n"
    "Controlled by env:\n"
    "- QM_GROK_LOG_CONTENT: when \"1\" logs full content; else truncates\n"
    "- QM_GROK_LOG_TRUNCATE: max chars to log (default 240)\n"
    "- QM_GROK_LOG_LEVEL: logging level name (default INFO)";

// Both are set once at module load from released references, so they stay alive for the life of
// the process; parent() and stream() rely on them.
PyObject* g_cls = nullptr;     // LoggingChatXAI
PyObject* g_stream = nullptr;  // the lazy sequence that stream() returns

// Resolves methods past LoggingChatXAI, so the wrapped calls reach the ChatXAI implementation
// rather than recursing into these wrappers.
py::object parent(py::handle self) { return qm::super(g_cls, self); }

py::object logger_of(py::handle self) { return self.attr("_logger"); }

py::object model_of(py::handle self) { return core::getattr_or(self, "model", py::none()); }

// Preview limit of one call: 0 (whole texts) when content logging is on, else
// QM_GROK_LOG_TRUNCATE as an integer; a value that is not one fails the call.
long long read_trunc() {
  // When full content is on, 0 is returned and preview then passes texts through unchanged;
  // otherwise, with QM_GROK_LOG_TRUNCATE unset, the limit is 240.
  if (core::env_flag("QM_GROK_LOG_CONTENT", "0")) return 0;
  return core::parse_limit(core::env_get("QM_GROK_LOG_TRUNCATE", "240"));
}

py::object preview(py::handle text, long long trunc) {
  if (trunc == 0) return py::reinterpret_borrow<py::object>(text);
  return core::truncate_text(text, trunc);
}

// The reply's content, else its text attribute ("" when absent), as text.
py::str reply_text(py::handle out) {
  py::object content = core::getattr_or(out, "content", py::none());
  // An empty or None content (for example, a reply that carries only tool calls) falls back to the
  // text attribute, and str() makes the result always text.
  if (truth(content)) return py::str(content);
  return py::str(core::getattr_or(out, "text", py::str("")));
}

py::object get(py::handle mapping, const char* key) { return mapping.attr("get")(key); }

// a, else b: a counts as missing when it is false by the host's truth test.
py::object either(py::object a, py::object b) { return truth(a) ? a : b; }

struct Start {
  long long trunc;
};

// Reads the switches, summarises the input and writes the start line.
Start start_call(py::handle self, py::handle input, const char* start_fmt) {
  // The switches are read once per call, so every line of one call uses the same limit, and a
  // change to the environment applies from the next call.
  Start s{read_trunc()};
  // The summary's three items fill the msgs, req_chars and preview fields of the start format, in
  // that order.
  py::tuple summary = core::summarize_input(input, core::SummaryStyle::Grok);
  logger_of(self).attr("info")(start_fmt, model_of(self), summary[0], summary[1], preview(summary[2], s.trunc));
  return s;
}

struct Usage {
  py::object meta, pt, ct, tt;
};

Usage read_usage(py::handle out) {
  Usage u;
  u.meta = core::getattr_or(out, "additional_kwargs", py::none());
  // A missing or empty additional_kwargs becomes {}, so the later .get lookups on it need no None
  // check.
  if (!truth(u.meta)) u.meta = py::dict();
  core::ReplyUsage usage = core::reply_usage(out);
  u.pt = usage.input;
  u.ct = usage.output;
  u.tt = usage.total;
  return u;
}

// The reply's response_metadata (where current clients put id and finish reason), or {}.
py::object response_meta(py::handle out) {
  static qm::Lazy mapping_t("collections.abc", "Mapping");
  py::object meta = core::getattr_or(out, "response_metadata", py::none());
  // Anything that is not a Mapping is replaced by {}, so callers can always use .get on the
  // result.
  if (meta.is_none() || !py::isinstance(meta, mapping_t.get())) return py::dict();
  return meta;
}

// The reply metadata as JSON at debug level, when QM_GROK_LOG_JSON is on. Secret-like
// texts are masked; numbers (the token counts) stay. Any error skips the line.
void raw_meta(py::handle self, py::handle meta, const char* fmt) {
  if (!core::env_flag("QM_GROK_LOG_JSON", "0")) return;
  try {
    py::object masked = core::mask_secrets(meta, {.keep_numbers = true});
    py::object text = qm::host::json_dumps(masked);
    // Only the first 4000 characters are logged; a shorter text comes back whole.
    PyObject* head = PyUnicode_Substring(text.ptr(), 0, 4000);
    if (!head) throw py::error_already_set();
    logger_of(self).attr("debug")(fmt, py::reinterpret_steal<py::object>(head));
  } catch (py::error_already_set& e) {
    // Only ordinary errors are swallowed, so a failure to mask or serialise drops the line without
    // failing the call; anything else still propagates.
    if (!qm::is_ordinary(e)) throw;
  }
}

// ---------------------------------------------------------------------------

py::object init(Args& a) {
  py::object self = a[0];
  py::dict kwargs = a[2];
  // The base URL is added to the keyword arguments before the parent constructor runs, because the
  // parent consumes them there.
  core::add_xai_base_url(kwargs);
  parent(self).attr("__init__")(*py::tuple(a[1]), **kwargs);
  py::object logger = logger_of(self);
  core::set_level_from_env(logger, "QM_GROK_LOG_LEVEL");
  py::object base_url = core::getattr_or(self, "base_url", py::none());
  // Only a text URL is masked; any other value is logged as it stands.
  if (PyUnicode_Check(base_url.ptr())) base_url = py::str(qm::native::mask_url(qm::host::str(base_url)));
  logger.attr("info")("Grok client ready model=%s base_url=%s timeout=%s", model_of(self), base_url,
                      core::getattr_or(self, "timeout", py::none()));
  return py::none();
}

py::object invoke(Args& a) {
  py::object self = a[0], input = a[1], config = a[2];
  py::dict kwargs = a[3];
  const Start s = start_call(self, input, "invoke:start model=%s msgs=%d req_chars=%d preview=%s");
  // The clock starts after the start line is written, so time_ms measures only the parent call.
  const double t0 = core::monotonic_seconds();
  py::object out = parent(self).attr("invoke")(input, "config"_a = config, **kwargs);
  const long long dt = core::elapsed_ms(t0);
  py::str text = reply_text(out);
  Usage u = read_usage(out);
  // The standard fields first (response_metadata, tool_calls), then additional_kwargs.
  py::object rmeta = response_meta(out);
  // The first true value wins: response_metadata id, then additional_kwargs id, response_id, and
  // finally xai_id.
  py::object rid = either(get(rmeta, "id"), either(either(get(u.meta, "id"), get(u.meta, "response_id")),
                                                    get(u.meta, "xai_id")));
  py::object finish = get(rmeta, "finish_reason");
  if (!truth(finish)) {
    finish = py::none();
    try {
      py::object choices = get(u.meta, "choices");
      // Falls back to the first choice's finish_reason only when choices is a non-empty list; a
      // malformed entry leaves finish as None.
      if (PyList_Check(choices.ptr()) && py::len(choices) >= 1) finish = get(py::list(choices)[0], "finish_reason");
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      finish = py::none();
    }
  }
  py::object tool_calls = core::getattr_or(out, "tool_calls", py::none());
  if (!truth(tool_calls)) tool_calls = get(u.meta, "tool_calls");
  long long calls = 0;
  // A list or tuple counts by its length, and any other true value counts as one call; for
  // example, a single dict gives tool_calls=1.
  if (PyList_Check(tool_calls.ptr()) || PyTuple_Check(tool_calls.ptr()))
    calls = static_cast<long long>(py::len(tool_calls));
  else
    calls = truth(tool_calls) ? 1 : 0;
  logger_of(self).attr("info")(
      "invoke:ok model=%s time_ms=%d resp_chars=%d tool_calls=%d finish=%s usage(p=%s c=%s t=%s) id=%s "
      "resp_preview=%s",
      model_of(self), dt, py::len(text), calls, finish, u.pt, u.ct, u.tt, rid, preview(text, s.trunc));
  // Written after the ok line, so the raw metadata follows the summary it belongs to.
  raw_meta(self, u.meta, "invoke:raw_meta %s");
  return out;
}

py::object ainvoke(Args& a) {
  py::object self = a[0], input = a[1], config = a[2];
  py::dict kwargs = a[3];
  struct State {
    // Counts calls of the step function: call 0 writes the start line and returns the parent's
    // awaitable, and the next call receives that awaitable's result in sent.
    int stage = 0;
    long long trunc = 0;
    double t0 = 0;
  };
  // Shared so that the state written in the first step is still there when the lambda runs its
  // second step.
  auto st = std::make_shared<State>();
  return qm::make_awaitable([self, input, config, kwargs, st](py::object sent) -> qm::Step {
    if (st->stage++ == 0) {
      st->trunc = start_call(self, input, "ainvoke:start model=%s msgs=%d req_chars=%d preview=%s").trunc;
      st->t0 = core::monotonic_seconds();
      return {parent(self).attr("ainvoke")(input, "config"_a = config, **kwargs), false};
    }
    py::object out = sent;
    const long long dt = core::elapsed_ms(st->t0);
    py::str text = reply_text(out);
    Usage u = read_usage(out);
    logger_of(self).attr("info")(
        "ainvoke:ok model=%s time_ms=%d resp_chars=%d usage(p=%s c=%s t=%s) resp_preview=%s", model_of(self), dt,
        py::len(text), u.pt, u.ct, u.tt, preview(text, st->trunc));
    raw_meta(self, u.meta, "ainvoke:raw_meta %s");
    return {out, true};
  });
}

// stream() hands out a lazy sequence: nothing happens until its first chunk is asked for.
py::object stream(Args& a) {
  // The parent's stream is not opened here; the start line and the parent's stream are both
  // deferred to the first __next__.
  py::object it = py::handle(g_stream)();
  it.attr("_client") = a[0];
  it.attr("_input") = a[1];
  it.attr("_config") = a[2];
  it.attr("_kwargs") = a[3];
  it.attr("_parent") = py::none();
  it.attr("_finished") = false;
  return it;
}

py::object stream_next(Args& a) {
  py::object it = a[0];
  // Once finished, by exhaustion, error or close, every later call raises StopIteration.
  if (truth(it.attr("_finished"))) {
    PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
  }
  py::object self = it.attr("_client");
  try {
    // The first __next__ writes the start line and opens the parent's stream, so time_ms in the
    // done line covers the whole stream from that request on.
    if (it.attr("_parent").is_none()) {
      const Start s = start_call(self, it.attr("_input"), "stream:start model=%s msgs=%d req_chars=%d preview=%s");
      it.attr("_trunc") = s.trunc;
      it.attr("_size") = 0;
      it.attr("_t0") = core::monotonic_seconds();
      py::dict kwargs = it.attr("_kwargs");
      it.attr("_parent") = py::iter(parent(self).attr("stream")(it.attr("_input"), "config"_a = it.attr("_config"), **kwargs));
    }
    PyObject* next = PyIter_Next(it.attr("_parent").ptr());
    if (!next) {
      // A NULL result with an error set is a failure of the parent's stream and propagates;
      // without an error it means the stream is exhausted.
      if (PyErr_Occurred()) throw py::error_already_set();
      it.attr("_finished") = true;
      const long long dt = core::elapsed_ms(py::float_(qm::host::to_float(it.attr("_t0"))));
      logger_of(self).attr("info")("stream:done model=%s time_ms=%d total_chars=%d", model_of(self), dt,
                                   it.attr("_size"));
      PyErr_SetNone(PyExc_StopIteration);
      throw py::error_already_set();
    }
    py::object chunk = py::reinterpret_steal<py::object>(next);
    py::str s = reply_text(chunk);
    const long long trunc = it.attr("_trunc").cast<long long>();
    // A running character total across chunks, reported as total_chars in the done line.
    it.attr("_size") = py::object(it.attr("_size")) + py::int_(py::len(s));
    logger_of(self).attr("debug")("stream:chunk size=%d preview=%s", py::len(s), preview(s, trunc));
    return chunk;
  } catch (py::error_already_set& e) {
    // Any error, including the StopIteration raised above, marks the sequence finished, so it
    // never resumes after an error.
    it.attr("_finished") = true;
    throw;
  }
}

// Closing an abandoned stream closes the parent's; no done line is written.
py::object stream_close(Args& a) {
  py::object it = a[0];
  it.attr("_finished") = true;
  py::object p = core::getattr_or(it, "_parent", py::none());
  // A stream that was never started has no parent to close.
  if (!p.is_none() && py::hasattr(p, "close")) p.attr("close")();
  return py::none();
}

}  // namespace

PYBIND11_MODULE(callscribe, m) {
  qm::init_module(m);
  qm::core::install_log_masking();
  static qm::Lazy chat_xai("langchain_xai.chat_models", "ChatXAI"), private_attr("pydantic", "PrivateAttr");
  static qm::Lazy logger_t("logging", "Logger"), get_logger("logging", "getLogger");
  m.attr("logging") = py::module_::import("logging");
  m.attr("os") = py::module_::import("os");
  m.attr("time") = py::module_::import("time");
  m.attr("ChatXAI") = chat_xai.get();
  m.attr("PrivateAttr") = private_attr.get();

  // The limit is read as a 64-bit integer before truncating.
  m.attr("_truncate") = qm::make_function(m, "_truncate", "(s: str, limit: int) -> str", [](Args& a) -> py::object {
    return core::truncate_text(a[0], a.i64(1));
  });
  m.attr("_summarize_input") = qm::make_function(m, "_summarize_input", "(input)", [](Args& a) -> py::object {
    return core::summarize_input(a[0], core::SummaryStyle::Grok);
  });

  py::object stream_cls = qm::ClassBuilder(m, "_LoggedStream")
                              .def("__iter__", "(self)", [](Args& a) -> py::object { return a[0]; })
                              .def("__next__", "(self)", stream_next)
                              .def("close", "(self)", stream_close)
                              .build(false);
  // The released reference keeps the class alive for stream(), which builds each lazy sequence
  // from g_stream.
  g_stream = stream_cls.release().ptr();

  // logging.getLogger returns the same logger for the same name, so every client instance shares
  // the "quillmere.llm.grok" logger and its level.
  py::object logger_factory = qm::make_function(
      m, "_grok_logger", "()", [](Args&) -> py::object { return get_logger.get()("quillmere.llm.grok"); });
  py::object cls = qm::ClassBuilder(m, "LoggingChatXAI", py::make_tuple(chat_xai.get()))
                       .doc(kDoc)
                       .annotate("_logger", py::reinterpret_borrow<py::object>(logger_t.get()))
                       .attr("_logger", private_attr("default_factory"_a = logger_factory))
                       .def("__init__", "(self, *args, **kwargs)", init)
                       .def("invoke", "(self, input, config=None, **kwargs)", invoke)
                       .def("stream", "(self, input, config=None, **kwargs)", stream)
                       .def("ainvoke", "(self, input, config=None, **kwargs)", ainvoke, {.is_async = true})
                       .def_classmethod("get_lc_namespace", "(cls) -> List[str]",
                                        [](Args&) -> py::object {
                                          py::list ns;
                                          // Gives ["quillmere", "llm", "callscribe"], the path
                                          // that serialisation records for this class.
                                          for (const char* part : {"quillmere", "llm", "callscribe"}) ns.append(part);
                                          return ns;
                                        },
                                        {.doc = "The module path serialisation records (this module's)."})
                       .classvar_methods()
                       .build();
  // Kept for the life of the process; parent() passes it to super for every wrapped call.
  g_cls = cls.release().ptr();
}
