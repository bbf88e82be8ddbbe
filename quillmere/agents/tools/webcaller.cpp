// One HTTP request to an address the model names; the answer's status, body and
// header fields, or the failure, come back as one record.
#include "qm/core/mask.hpp"
#include "qm/core/netguard.hpp"
#include "qm/core/schemas.hpp"
#include "qm/core/toolkit.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::core::builtin_type;
using qm::core::optional_of;

namespace {

// Logger named after the module path; the module also exposes it as its `logger` attribute, so
// callers can set its level or handlers.
const qm::Logger g_log("quillmere.agents.tools.webcaller");

// Spliced into the description and the schema's url help by literal concatenation, so both show
// the same example address.
#define SAMPLE_URL "https://api.example.com/data"

// Becomes both the function's `__doc__` and the structured tool's description. The four keys it
// promises are the ones `record` builds.
const char* kDescription =
    "\n"
    "    Performs an HTTP request to the specified URL with the given method, headers, and payload.\n"
    "\n"
    "    Args:\n"
    "        url (str): The URL to send the HTTP request to (e.g., '" SAMPLE_URL "').\n"
    "        method (str, optional): The HTTP method to use (e.g., 'GET', 'POST', 'PUT', 'DELETE'). Defaults to "
    "'GET'.\n"
    "        headers (Dict[str, str], optional): Optional dictionary of HTTP headers (e.g., {'Authorization': "
    "'Bearer token'}).\n"
    "        payload (Dict, optional): Optional dictionary of data to send in the request body (for POST/PUT).\n"
    "        timeout (int, optional): Request timeout in seconds (default: 10).\n"
    "\n"
    "    Returns:\n"
    "        Dict: A dictionary containing:\n"
    "            - 'status_code': The HTTP status code (e.g., 200).\n"
    "            - 'content': The response content (text or JSON if applicable).\n"
    "            - 'headers': The response headers.\n"
    "            - 'error': An error message if the request failed (null if successful).\n"
    "\n"
    "    Example:\n"
    "        result = make_http_request(\n"
    "            url=\"" SAMPLE_URL "\",\n"
    "            method=\"GET\",\n"
    "            headers={\"Accept\": \"application/json\"},\n"
    "            timeout=5\n"
    "        )\n"
    "        # Returns: {'status_code': 200, 'content': '{\"data\": \"example\"}', 'headers': {...}, 'error': null}\n"
    "    ";

// The address as text after `scrub_text`. Only this form goes into log lines; the request itself
// uses the unscrubbed `url` object.
std::string masked_url(const py::object& url) { return qm::core::scrub_text(qm::host::str(url)); }

// Always the same four keys. A success fills status, content and headers with error None; a
// failure leaves the first three None and puts the exception text in error.
py::dict record(py::object status, py::object content, py::object headers, py::object error) {
  py::dict out;
  out["status_code"] = status;
  out["content"] = content;
  out["headers"] = headers;
  out["error"] = error;
  return out;
}

// The arguments arrive by position in the order of the registered signature: url, method, headers,
// payload, timeout.
py::object make_http_request(qm::Args& a) {
  py::object url = a[0], method = a[1], headers = a[2], payload = a[3], timeout = a[4];
  g_log.info("Making HTTP %s request to %s with timeout %ss", method, masked_url(url), timeout);
  py::object result;
  // The first lambda does the whole exchange. An exception that `catch_ordinary` hands to the
  // second lambda becomes a failure record, so those failures return a record instead of raising.
  qm::catch_ordinary(
      [&] {
        py::dict kw;
        kw["headers"] = headers;
        // A body is sent only for a non-empty payload. None or {} gives json=None, so a POST with
        // payload={} carries no body.
        kw["json"] = (!payload.is_none() && py::len(payload) > 0) ? payload : py::none();
        kw["timeout"] = timeout;
        // The method is upper-cased first, so "get" goes out as "GET". `headers`, `json` and
        // `timeout` reach `guarded_request` as keywords.
        py::object resp = qm::core::guarded_request(method.attr("upper")(), url, kw);
        py::object content;
        // Content is the decoded JSON when the body parses, else the raw text. Only requests'
        // `JSONDecodeError` is turned into text; any other error from `json()` is rethrown and
        // ends in the failure record.
        try {
          content = resp.attr("json")();
        } catch (py::error_already_set& e) {
          // Static, so the exception class is looked up once, on the first body that fails to
          // decode.
          static qm::Lazy json_error("requests.exceptions", "JSONDecodeError");
          if (!e.matches(json_error.get())) throw;
          content = resp.attr("text");
        }
        py::object status = resp.attr("status_code");
        // The headers are copied into a plain dict, so the record holds a dict and not the
        // response's own header mapping.
        result = record(status, content, py::dict(resp.attr("headers")), py::none());
        g_log.info("HTTP request successful: status %s", status);
      },
      [&](py::object exc) {
        // The record's error keeps the full exception text. Only the logged copy is scrubbed,
        // using the secrets `url_secrets` finds in the address.
        std::string text = qm::host::str(exc);
        g_log.error("Error during HTTP request to %s: %s", masked_url(url),
                    qm::core::scrub_text(text, qm::core::url_secrets(url)));
        result = record(py::none(), py::none(), py::none(), py::str(text));
      });
  return result;
}

// Uses the first command-line argument as the address when one is given, else a public home page.
py::object self_test(py::module_ m) {
  py::list argv = py::module_::import("sys").attr("argv");
  py::object url = argv.size() > 1 ? py::object(argv[1]) : py::str("https://www.example.com");
  // Builds the input model first so the schema checks the values, then passes its fields on as
  // keywords.
  py::object input = m.attr("HTTPRequestInput")("url"_a = url, "method"_a = "GET",
                                                "headers"_a = py::dict("Accept"_a = "application/json"),
                                                "timeout"_a = 5);
  qm::host::print("make_http_request description: " + qm::host::str(m.attr("make_http_request").attr("__doc__")));
  py::object result = m.attr("make_http_request")("url"_a = input.attr("url"), "method"_a = input.attr("method"),
                                                  "headers"_a = input.attr("headers"),
                                                  "timeout"_a = input.attr("timeout"));
  qm::host::print("Smoke test result: " + qm::host::str(result));
  py::dict r = result;
  // Passes only when all four keys exist, status is 200, error is None and content decoded to a
  // dict, that is a JSON object body. Anything else raises AssertionError.
  if (!(r.contains("status_code") && r.contains("content") && r.contains("headers") && r.contains("error")) ||
      !py::object(r["status_code"]).equal(py::int_(200)) || !py::object(r["error"]).is_none() ||
      !PyDict_Check(py::object(r["content"]).ptr()))
    qm::raise(PyExc_AssertionError, "");
  qm::host::print("Smoke test passed!");
  return py::none();
}

}  // namespace

PYBIND11_MODULE(webcaller, m) {
  qm::init_module(m);
  // Installed before any request can log.
  qm::core::install_log_masking();
  py::object str_t = builtin_type("str"), int_t = builtin_type("int"), dict_t = builtin_type("dict");
  py::object typing = py::module_::import("typing");
  m.attr("logger") = g_log.obj();
  // Each field is name, type, default and help. The empty default marks url as required; method
  // defaults to "GET" and timeout to 10.
  m.attr("HTTPRequestInput") = qm::core::schema_model(
      m, "HTTPRequestInput", nullptr,
      {
          {"url", str_t, {}, "The URL to send the HTTP request to (e.g., '" SAMPLE_URL "')."},
          {"method", str_t, py::str("GET"),
           "The HTTP method to use (e.g., 'GET', 'POST', 'PUT', 'DELETE'). Defaults to 'GET'."},
          {"headers", optional_of(typing.attr("Dict")[py::make_tuple(str_t, str_t)]), py::none(),
           "Optional dictionary of HTTP headers (e.g., {'Authorization': 'Bearer token'})."},
          {"payload", optional_of(typing.attr("Dict")[py::make_tuple(str_t, typing.attr("Any"))]), py::none(),
           "Optional dictionary of data to send in the request body (for POST/PUT)."},
          {"timeout", int_t, py::int_(10), "Request timeout in seconds (default: 10)."},
      });
  m.attr("make_http_request") = qm::make_function(
      m, "make_http_request",
      "(url: str, method: str = 'GET', headers: Optional[Dict[str, str]] = None, "
      "payload: Optional[Dict[str, Any]] = None, timeout: int = 10) -> Dict[str, Any]",
      make_http_request, {.doc = kDescription});
  // The structured tool wraps the same function and uses HTTPRequestInput as its argument model.
  m.attr("webcaller") = qm::core::structured_from_function(m.attr("make_http_request"), "webcaller", kDescription,
                                                          m.attr("HTTPRequestInput"));
  m.attr("__qm_main__") = qm::make_function(
      m, "__qm_main__", "()", [m](qm::Args&) -> py::object { return self_test(m); },
      {.doc = "Smoke test: GET a public home page (or the given address) and check the record."});
}
