/*
 * Masks secrets in Python values and in log records. mask_secrets copies dicts, lists and tuples,
 * replacing what sits under a key that native::is_secret_key accepts with "***" and passing other
 * strings through native::mask_url, while other objects come back unchanged. install_log_masking
 * wraps the logging record factory, so each record from the listed logger families has its
 * message, arguments, exception text and stack text scrubbed of configured secrets. Those secrets
 * are read afresh from os.environ and the Config object's _config for every record.
 */
#include "qm/core/mask.hpp"

#include "qm/native/scrub.hpp"
#include "qm/native/secrets.hpp"

namespace qm::core {

namespace {

const char* kMask = "***";

bool is_number(py::handle v) {
  return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());  // bool is an int subclass
}

py::object mask_value(py::handle value, const MaskOptions& opts, bool under_secret);

// A key is secret if it matches or any enclosing key did. Without keep_numbers the whole value
// becomes "***"; with it, recursion masks strings beneath but keeps numbers.
py::object mask_mapping(py::handle value, const MaskOptions& opts, bool under_secret) {
  py::dict out;
  py::object items = py::reinterpret_borrow<py::object>(value).attr("items")();
  for (auto item : items) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    py::object k = kv[0], v = kv[1];
    const bool secret = under_secret || native::is_secret_key(host::str(k));
    if (secret && !opts.keep_numbers)
      out[k] = py::str(kMask);
    else
      out[k] = mask_value(v, opts, secret);
  }
  return out;
}

// Containers come back as a plain dict, list or tuple even when a subclass went in.
py::object mask_value(py::handle value, const MaskOptions& opts, bool under_secret) {
  RecursionGuard guard(" while masking secrets");
  PyObject* v = value.ptr();
  if (PyUnicode_Check(v)) {
    if (under_secret) return py::str(kMask);
    return py::str(native::mask_url(host::str(value)));
  }
  // under_secret is true here only with keep_numbers on, since mask_mapping otherwise replaces the
  // value outright.
  if (under_secret && is_number(value)) return py::reinterpret_borrow<py::object>(value);
  const bool mapping = PyDict_Check(v);
  const bool list = PyList_Check(v), tuple = PyTuple_Check(v);
  if (!mapping && !list && !tuple) return py::reinterpret_borrow<py::object>(value);
  try {
    if (mapping) return mask_mapping(value, opts, under_secret);
    py::list out;
    for (auto item : value) out.append(mask_value(item, opts, under_secret));
    if (tuple) return py::tuple(out);
    return std::move(out);
  } catch (py::error_already_set& e) {
    // An ordinary error while walking a container masks that whole container instead of failing
    // the call.
    if (!is_ordinary(e) || e.matches(PyExc_RecursionError)) throw;
    return py::str(kMask);
  }
}

}  // namespace

py::object mask_secrets(py::handle value, MaskOptions opts) { return mask_value(value, opts, false); }

std::string scrub_text(std::string_view text, const std::vector<std::string>& secrets) {
  return native::scrub_text(text, secrets);
}

// Collects a text URL's user name, password and the query values whose keys look secret; for
// anything else it returns an empty list, and an ordinary parse error returns what was gathered so
// far.
std::vector<std::string> url_secrets(py::handle url) {
  static Lazy urlsplit("urllib.parse", "urlsplit"), parse_qsl("urllib.parse", "parse_qsl");
  std::vector<std::string> out;
  if (!url || !PyUnicode_Check(url.ptr())) return out;
  try {
    py::object parts = urlsplit(url);
    for (const char* part : {"username", "password"}) {
      py::object v = parts.attr(part);
      // Empty parts are skipped, so nothing tries to scrub an empty string.
      if (!v.is_none() && py::len(v) > 0) out.push_back(host::str(v));
    }
    for (auto kv : parse_qsl(parts.attr("query"), "keep_blank_values"_a = false)) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
      if (native::is_secret_key(host::str(pair[0]))) out.push_back(host::str(pair[1]));
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
  return out;
}

std::string secret_text(py::handle value) {
  if (!value || value.is_none()) return "";
  // Objects offering get_secret_value are unwrapped before being turned to text.
  if (py::hasattr(value, "get_secret_value")) return host::str(value.attr("get_secret_value")());
  return host::str(value);
}

// Builds the record itself so exc_text is already set; logging.Formatter uses an existing exc_text
// instead of formatting exc_info again, so only the scrubbed traceback is printed.
void log_exception_scrubbed(py::handle logger, int level, const char* fmt, py::tuple args, py::handle exc,
                            const std::vector<std::string>& secrets) {
  // Returns before any traceback formatting when the level is disabled.
  if (!py::bool_(logger.attr("isEnabledFor")(level))) return;
  static Lazy format_exception("traceback", "format_exception");
  py::object e = py::reinterpret_borrow<py::object>(exc);
  py::object exc_type = py::type::of(e);
  // PyException_GetTraceback hands back a new reference, or null when there is none.
  py::object tb = py::reinterpret_steal<py::object>(PyException_GetTraceback(e.ptr()));
  if (!tb) tb = py::none();
  py::tuple exc_info = py::make_tuple(exc_type, e, tb);
  std::string text = py::str("").attr("join")(format_exception(e)).cast<std::string>();
  if (!text.empty() && text.back() == '\n') text.pop_back();  // as logging.Formatter does
  py::object record = logger.attr("makeRecord")(logger.attr("name"), level, "(unknown file)", 0, fmt, args,
                                                exc_info);
  record.attr("exc_text") = scrub_configured(text, secrets);
  logger.attr("handle")(record);
}

namespace {

// Logger names whose records are masked, with their children: the platform's, and our
// own tools' that quote a model's addresses and headers.
const char* const kPlatformLoggers[] = {
    "quillmere.agents.tools.webcaller", "quillmere.agents.tools.endpointer",
    "urllib3", "requests", "httpx", "httpcore", "httpx2", "httpcore2", "h11", "h2", "hpack", "aiohttp",
    "pyppeteer", "requests_html", "websockets",
    "openai", "ollama", "google_genai", "google.genai", "langchain_openai", "langchain_ollama",
    "langchain_google_genai", "langchain_xai", "serpapi", "msal", "botocore", "boto3", "s3transfer", "awscli",
};

// Matches a listed name or a dotted child: "requests.adapters" matches "requests", "requestsx"
// does not.
bool is_platform_logger(std::string_view name) {
  for (std::string_view p : kPlatformLoggers)
    if (name.substr(0, p.size()) == p && (name.size() == p.size() || name[p.size()] == '.')) return true;
  return false;
}

// Shorter configured values are never collected, so they are not scrubbed from log text.
const size_t kMinSecretLength = 8;

// Descends dicts only; once a key is secret, every long enough string at any depth beneath it is
// collected.
void collect_config_secrets(py::handle node, std::vector<std::string>& out, bool under_secret) {
  RecursionGuard guard(" while collecting configured secrets");
  if (PyDict_Check(node.ptr())) {
    for (auto kv : py::reinterpret_borrow<py::dict>(node))
      collect_config_secrets(kv.second, out, under_secret || native::is_secret_key(host::str(kv.first)));
  } else if (under_secret && PyUnicode_Check(node.ptr())) {
    std::string v = host::str(node);
    if (v.size() >= kMinSecretLength) out.push_back(std::move(v));
  }
}

// Kept at namespace scope so install_log_masking can import it before any record arrives.
Lazy g_config_t("quillmere.utils.config", "Config");

std::vector<std::string> configured_secrets() {
  static Lazy environ("os", "environ");
  std::vector<std::string> out;
  for (auto kv : environ.get().attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
    if (!native::is_secret_key(host::str(pair[0]))) continue;
    std::string v = host::str(pair[1]);
    if (v.size() >= kMinSecretLength) out.push_back(std::move(v));
  }
  // A failure reading the configuration is ignored; the environment secrets are still returned.
  catch_ordinary([&] { collect_config_secrets(g_config_t().attr("_config"), out, false); }, [](py::object) {});
  return out;
}

std::string formatted_exception(py::handle exc_info) {
  static Lazy format_exception("traceback", "format_exception");
  py::tuple info = py::reinterpret_borrow<py::tuple>(exc_info);
  std::string text = py::str("").attr("join")(format_exception(info[0], info[1], info[2])).cast<std::string>();
  if (!text.empty() && text.back() == '\n') text.pop_back();  // as logging.Formatter does
  return text;
}

void mask_record(py::handle rec) {
  thread_local bool busy = false;  // a line logged while masking is left alone
  // Records from other loggers pass through untouched.
  if (busy || !is_platform_logger(host::str(rec.attr("name")))) return;
  busy = true;
  try {
    const std::vector<std::string> secrets = configured_secrets();
    py::object args = rec.attr("args");
    // Arguments are masked before getMessage, so the formatted message is built from masked values
    // and then scrubbed as a whole.
    if (truth(args)) rec.attr("args") = mask_secrets(args);
    std::string text;
    bool formatted = true;
    catch_ordinary([&] { text = host::str(rec.attr("getMessage")()); },
                   [&](py::object) { formatted = false; });
    if (formatted) {
      rec.attr("msg") = native::scrub_log_text(text, secrets);
      // With args cleared, getMessage later returns msg unformatted, so a '%' in the scrubbed text
      // cannot be applied again.
      rec.attr("args") = py::none();
    } else {  // left for the handler to report, its parts masked
      rec.attr("msg") = native::scrub_log_text(host::str(rec.attr("msg")), secrets);
      if (truth(rec.attr("args")))
        rec.attr("args") = py::make_tuple(native::scrub_log_text(host::repr(rec.attr("args")), secrets));
    }
    py::object exc_info = rec.attr("exc_info");
    if (PyTuple_Check(exc_info.ptr()) && py::len(exc_info) == 3 && !py::tuple(exc_info)[0].is_none())
      rec.attr("exc_text") = native::scrub_log_text(formatted_exception(exc_info), secrets);
    py::object stack = rec.attr("stack_info");
    if (!stack.is_none()) rec.attr("stack_info") = native::scrub_log_text(host::str(stack), secrets);
  } catch (...) {
    // Reset here so a failed record does not leave later records on this thread unmasked.
    busy = false;
    throw;
  }
  busy = false;
}

}  // namespace

// Scrubs the configured secrets together with the given ones.
std::string scrub_configured(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string> all = configured_secrets();
  all.insert(all.end(), secrets.begin(), secrets.end());
  return native::scrub_log_text(text, all);
}

void install_log_masking() {
  static Lazy logging("logging");
  g_config_t.get();  // imported now, not while a line is being logged
  py::object current = logging.get().attr("getLogRecordFactory")();
  // Marked factories are not wrapped again, so repeated installs stack no layers.
  if (py::hasattr(current, "__qm_log_masking__")) return;
  py::object factory = make_function(
      py::str("quillmere"), "masking_record_factory", "(*args, **kwargs)", [current](Args& a) -> py::object {
        // The previous factory still builds the record, so any factory installed earlier keeps
        // working.
        py::object rec = current(*py::tuple(a[0]), **py::dict(a[1]));
        mask_record(rec);
        return rec;
      });
  factory.attr("__qm_log_masking__") = true;
  logging.get().attr("setLogRecordFactory")(factory);
}

}  // namespace qm::core
