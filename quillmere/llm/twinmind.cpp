// GeminiLLM: a text model over Google's Gemini chat client. Every prompt goes out as
// one human message; each call logs its start and its outcome (latency, sizes, token
// usage, bounded previews) on the "quillmere.llm.gemini" logger.
#include "qm/core/calllog.hpp"
#include "qm/core/mask.hpp"
#include "qm/core/textmodel.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;
namespace core = qm::core;
using qm::truth;

namespace {

PyObject* g_module = nullptr;  // this module: the client class is looked up in it at each construction

// Returns the text capped at the limit that init stored; a limit of 0 means the full text.
py::object preview(py::handle self, py::handle text) {
  const long long limit = self.attr("_log_truncate").cast<long long>();
  if (limit == 0) return py::reinterpret_borrow<py::object>(text);
  return core::truncate_text(text, limit);
}

py::object init(Args& a) {
  py::object self = a[0];
  py::module_ m = py::reinterpret_borrow<py::module_>(g_module);
  qm::super(m.attr("GeminiLLM"), self).attr("__init__")(**py::dict(a[1]));
  // The client class is None when the import at module load failed. The error is raised here, at
  // construction, so importing the module still succeeds without langchain_google_genai.
  py::object client_cls = m.attr("ChatGoogleGenerativeAI");
  if (client_cls.is_none()) {
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_ModuleNotFoundError)(
        "langchain_google_genai is required for GeminiLLM. Install with `pip install langchain-google-genai`.");
    py::object cause = m.attr("_GENAI_IMPORT_ERROR");
    // The original ImportError becomes the new error's __cause__. release() hands the reference to
    // PyException_SetCause, which keeps it.
    if (!cause.is_none()) PyException_SetCause(exc.ptr(), cause.release().ptr());
    PyErr_SetObject(PyExc_ModuleNotFoundError, exc.ptr());
    throw py::error_already_set();
  }
  // A default logger is set only when the caller did not pass one.
  if (self.attr("logger").is_none()) {
    static qm::Lazy get_logger("logging", "getLogger");
    self.attr("logger") = get_logger("quillmere.llm.gemini");
  }
  py::object logger = self.attr("logger");
  core::set_level_from_env(logger, "QM_GEMINI_LOG_LEVEL");
  // Default preview length is 240 characters. A truthy QM_GEMINI_LOG_CONTENT sets it to 0 (log
  // full text); otherwise it comes from QM_GEMINI_LOG_TRUNCATE.
  long long limit = 240;
  if (core::env_flag("QM_GEMINI_LOG_CONTENT", "0")) {
    limit = 0;
  } else {
    try {
      limit = core::parse_limit(core::env_get("QM_GEMINI_LOG_TRUNCATE", "240"));
    } catch (py::error_already_set& e) {
      // If parse_limit raises an ordinary error, for instance on QM_GEMINI_LOG_TRUNCATE=abc, the
      // limit falls back to 240; other errors propagate.
      if (!qm::is_ordinary(e)) throw;
      limit = 240;
    }
  }
  self.attr("_log_truncate") = limit;
  py::dict kw("model"_a = self.attr("model"), "google_api_key"_a = self.attr("api_key"),
              "convert_system_message_to_human"_a = true);
  // timeout is passed only when set, so the client keeps its own default otherwise.
  if (!self.attr("timeout").is_none()) kw["timeout"] = self.attr("timeout");
  self.attr("chat_model") = client_cls(**kw);
  logger.attr("info")("GeminiLLM initialized model=%s", self.attr("model"));
  return py::none();
}

py::object call(Args& a) {
  py::object self = a[0], prompt = a[1], stop = a[2];
  py::object logger = self.attr("logger"), model = self.attr("model");
  py::list messages;
  // HumanMessage is reached through the class attribute set at class build.
  messages.append(self.attr("HumanMessage")("content"_a = prompt));
  // summary holds [0] the message count, [1] the prompt's character count and [2] the preview text
  // used in the log line below.
  py::tuple summary = core::summarize_input(messages, core::SummaryStyle::Gemini);
  logger.attr("info")("Gemini invoke:start model=%s msgs=%d prompt_chars=%d preview=%s", model, summary[0],
                      summary[1], preview(self, summary[2]));
  const double t0 = core::monotonic_seconds();
  try {
    py::object reply = self.attr("chat_model").attr("invoke")(messages);
    // Latency covers only the invoke call, not the text handling after it.
    const long long latency = core::elapsed_ms(t0);
    // The reply text is taken from content, else text, else the reply object itself, whichever is
    // first not None.
    py::object raw = core::getattr_or(reply, "content", py::none());
    if (raw.is_none()) raw = core::getattr_or(reply, "text", py::none());
    if (raw.is_none()) raw = reply;
    py::object text = py::str(core::coerce_text(raw)).attr("strip")();
    // Stop sequences are cut from the stripped text.
    text = core::cut_at_stop(text, stop);
    core::ReplyUsage usage = core::reply_usage(reply);
    py::object in_tokens = usage.input, out_tokens = usage.output, total = usage.total;
    logger.attr("info")(
        "Gemini invoke:ok model=%s latency_ms=%d resp_chars=%d usage(input=%s, output=%s, total=%s) preview=%s",
        model, latency, py::len(text), in_tokens, out_tokens, total, preview(self, text));
    return text;
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    py::object exc = qm::exception_object(e);
    // The error's text and traceback go to the log without the key.
    const std::vector<std::string> secrets{core::secret_text(self.attr("api_key"))};
    core::log_exception_scrubbed(logger, qm::level::ERROR, "Gemini invoke:error model=%s err=%s",
                                 py::make_tuple(model, core::scrub_text(qm::host::str(exc), secrets)), exc, secrets);
    // The caller sees a RuntimeError chained from the original error. Errors that qm::is_ordinary
    // rejects propagate unchanged.
    qm::raise_from(PyExc_RuntimeError, "Error calling Gemini API: " + qm::host::str(exc), e);
  }
}

py::object generate(Args& a) {
  py::object self = a[0], stop = a[2];
  py::dict kwargs = a[3];
  static qm::Lazy now("datetime", "datetime");
  return core::generate_each(a[1], [&](py::object prompt) {
    py::object logger = self.attr("logger"), model = self.attr("model");
    logger.attr("info")("Gemini generate:start model=%s", model);
    py::object t0 = now.get().attr("now")();
    // Calling through self._call means an override of _call on a subclass is used. The same stop
    // and keywords go to every prompt.
    py::object text = self.attr("_call")(prompt, "stop"_a = stop, **kwargs);
    // Subtracting two datetime.now() values gives a timedelta, which is logged as the duration.
    py::object duration = now.get().attr("now")() - t0;
    logger.attr("info")("Gemini generate:done model=%s duration=%s resp_chars=%d preview=%s", model, duration,
                        py::len(text), preview(self, text));
    return text;
  });
}

py::object self_test(py::module_ m) {
  py::object cfg = m.attr("Config")();
  py::object key = cfg.attr("get")("GEMINI_API_KEY", "");
  // GOOGLE_API_KEY is consulted only when GEMINI_API_KEY is empty; if both are empty the self test
  // raises ValueError.
  if (!truth(key)) key = cfg.attr("get")("GOOGLE_API_KEY", "");
  if (!truth(key)) qm::raise(PyExc_ValueError, "Please set the GEMINI_API_KEY or GOOGLE_API_KEY environment variable.");
  py::object model = cfg.attr("get")("GEMINI_MODEL", "gemini-3-pro-preview");
  py::object llm = m.attr("GeminiLLM")("api_key"_a = key, "model"_a = model);
  py::list prompts;
  prompts.append("Summarize why agent orchestration is useful in two sentences.");
  py::object result = llm.attr("generate")(prompts);
  qm::host::print("Gemini output: " + qm::host::str(result.attr("generations")[py::int_(0)][py::int_(0)].attr("text")));
  return py::int_(0);
}

}  // namespace

PYBIND11_MODULE(twinmind, m) {
  qm::init_module(m);
  qm::core::install_log_masking();
  g_module = py::object(m).release().ptr();  // kept for the life of the process
  m.attr("logging") = py::module_::import("logging");
  m.attr("os") = py::module_::import("os");
  m.attr("time") = py::module_::import("time");
  core::import_names(m, "datetime", {"datetime"});
  core::import_names(m, "typing", {"Any", "List", "Optional"});
  core::import_names(m, "logging", {"Logger"});
  core::import_names(m, "langchain_core.language_models", {"LLM"});
  core::import_names(m, "langchain_core.messages", {"HumanMessage"});
  core::import_names(m, "langchain_core.outputs", {"Generation", "LLMResult"});
  core::import_names(m, "pydantic", {"Field"});
  core::import_names(m, "quillmere.utils.config", {"Config"});
  try {
    m.attr("ChatGoogleGenerativeAI") = py::module_::import("langchain_google_genai").attr("ChatGoogleGenerativeAI");
    m.attr("_GENAI_IMPORT_ERROR") = py::none();
  } catch (py::error_already_set& e) {
    // Only ImportError and its subclasses are recorded for init to report. Any other error aborts
    // the module import.
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("ChatGoogleGenerativeAI") = py::none();
    m.attr("_GENAI_IMPORT_ERROR") = qm::exception_object(e);
  }

  // These module-level helpers expose the core text helpers, with summaries in the Gemini style
  // that _call logs.
  m.attr("_truncate") = qm::make_function(m, "_truncate", "(text: str, limit: int) -> str", [](Args& a) -> py::object {
    return core::truncate_text(a[0], a.i64(1));
  });
  m.attr("_coerce_text") = qm::make_function(m, "_coerce_text", "(payload)", [](Args& a) -> py::object {
    return core::coerce_text(a[0]);
  });
  m.attr("_summarize_input") = qm::make_function(m, "_summarize_input", "(payload)", [](Args& a) -> py::object {
    return core::summarize_input(a[0], core::SummaryStyle::Gemini);
  });

  py::object builtins = py::module_::import("builtins");
  py::object optional = m.attr("Optional");
  py::object classvar = py::module_::import("typing").attr("ClassVar");
  qm::ClassBuilder cls(m, "GeminiLLM", py::make_tuple(m.attr("LLM")));
  core::declare_fields(
      cls, {{"api_key", builtins.attr("str"), {}, "Your Gemini API key (aka Google API key)"},
            {"model", builtins.attr("str"), py::str("gemini-3-pro-preview"), "Gemini model to use"},
            {"logger", m.attr("Logger"), py::none(), "Logger instance"},
            {"timeout", optional[builtins.attr("float")], py::none(), "Timeout (seconds) for Gemini API calls"},
            {"chat_model", m.attr("ChatGoogleGenerativeAI"), py::none(), "ChatGoogleGenerativeAI model instance"}});
  cls.annotate("HumanMessage", classvar[builtins.attr("type")])
      .attr("HumanMessage", m.attr("HumanMessage"))
      .def("__init__", "(self, **kwargs)", init)
      .property("_llm_type", [](Args&) -> py::object { return py::str("gemini"); })
      .def("_call", "(self, prompt: str, stop: Optional[List[str]] = None, **kwargs) -> str", call)
      .def("_generate", "(self, prompts: list, stop: Optional[List[str]] = None, **kwargs) -> LLMResult", generate)
      .classvar_methods()
      .build();

  // __qm_main__ runs the self test and returns its exit status.
  m.attr("__qm_main__") = qm::make_function(m, "__qm_main__", "()", [m](Args&) -> py::object { return self_test(m); });
}
