// One REST call to an endpoint the model names: the decoded JSON answer, or a
// record with "error".
#include "qm/core/mask.hpp"
#include "qm/core/netguard.hpp"
#include "qm/core/schemas.hpp"
#include "qm/core/settings.hpp"
#include "qm/core/toolkit.hpp"
#include "qm/native/secrets.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::core::builtin_type;

namespace {

const qm::Logger g_log("quillmere.agents.tools.endpointer");
const char* kInsecureKey = "QM_WEB_ALLOW_INSECURE_TLS";
const int kTimeoutSeconds = 20;

const char* kDoc =
    "\n"
    "    Executes a REST API call with the specified parameters, supporting various HTTP methods and data sources.\n"
    "\n"
    "    Args:\n"
    "        method: HTTP method (e.g., GET, POST).\n"
    "        url: The API endpoint URL.\n"
    "        headers: Optional headers (e.g., for authentication or content type).\n"
    "        params: Optional query parameters.\n"
    "        body: Optional JSON body for POST/PUT requests.\n"
    "        verify_ssl: Whether to verify SSL certificates (True by default; False disables verification, reducing "
    "security).\n"
    "\n"
    "    Returns:\n"
    "        dict: The JSON response from the API if the content type is 'application/json',\n"
    "              a dict with the text response under 'response' if not JSON,\n"
    "              or an error message under 'error' if the call fails.\n"
    "\n"
    "    Example:\n"
    "        To query an API:\n"
    "        {\n"
    "            \"method\": \"GET\",\n"
    "            \"url\": \"https://api.example.com/data\",\n"
    "            \"headers\": {\"Authorization\": \"Basic <base64_encoded_credentials>\"},\n"
    "            \"params\": {\"limit\": 10},\n"
    "            \"verify_ssl\": False\n"
    "        }\n"
    "    ";

// The user's own setting that lets a call switch certificate verification off.
bool insecure_allowed() {
  // An unset setting keeps verification on; a real bool is taken as it is, and any other value
  // that is not text falls back to its Python truth value.
  py::object v = qm::core::setting(kInsecureKey);
  if (v.is_none()) return false;
  if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
  if (!PyUnicode_Check(v.ptr())) return qm::truth(v);
  // Text is trimmed and lowercased before the comparison, so " Yes " and "ON" allow it, while
  // "no", "0" or any other word does not.
  const std::string t = py::str(v.attr("strip")().attr("lower")());
  return t == "1" || t == "true" || t == "yes" || t == "on";
}

// Failures come back as a one-key dict, so the caller gets a dict as it would for a decoded JSON
// object, not an exception.
py::dict error_record(py::object text) {
  py::dict out;
  out["error"] = text;
  return out;
}

py::object endpointer(qm::Args& a) {
  // The positions follow the signature string given to make_function below: method, url,
  // verify_ssl, headers, params, body. verify_ssl is index 2, ahead of the three dicts.
  py::object method = a[0], url = a[1], headers = a[3], params = a[4], body = a[5];
  bool verify = a.truth(2);
  // Only this copy for the log and console is scrubbed and masked; the request itself uses the
  // values as received.
  py::dict shown;
  shown["method"] = method;
  shown["url"] = qm::core::scrub_text(qm::host::str(url));
  shown["verify_ssl"] = py::bool_(verify);
  shown["headers"] = qm::core::mask_secrets(headers);
  shown["params"] = qm::core::mask_secrets(params);
  shown["body"] = qm::core::mask_secrets(body);
  const std::string entry = "Calling REST API with received input: " + qm::host::str(shown);
  g_log.info("%s", entry);
  qm::host::print(qm::core::scrub_configured(entry));
  // A request to skip verification is honoured only when the user's setting allows it. Otherwise
  // it is logged and forced back to true, so the model's argument alone cannot switch verification
  // off.
  if (!verify && !insecure_allowed()) {
    g_log.warning("verify_ssl=False ignored: certificates are verified unless %s is true", kInsecureKey);
    verify = true;
  }

  py::object result;
  qm::catch_ordinary(
      [&] {
        py::dict kw;
        // Empty dicts are sent as None, so an empty body adds no JSON payload and empty params add
        // no query string.
        kw["headers"] = py::len(headers) ? headers : py::none();
        kw["params"] = py::len(params) ? params : py::none();
        kw["json"] = py::len(body) ? body : py::none();
        kw["timeout"] = kTimeoutSeconds;
        kw["verify"] = py::bool_(verify);
        // An empty method string falls back to GET.
        py::object m = py::len(method) ? method : py::str("GET");
        py::object resp = qm::core::guarded_request(m, url, kw);
        g_log.info("REST API call to %s returned status: %s", qm::core::scrub_text(qm::host::str(url)),
                   resp.attr("status_code"));
        // Only a response whose ok is true is decoded; any other status returns the response text
        // under "error".
        if (qm::truth(resp.attr("ok"))) {
          // A JSON object or null; any other JSON value is a failed call.
          py::object decoded = resp.attr("json")();
          // For example, a JSON list or number in a successful response raises TypeError here,
          // with the type name cut to 200 characters.
          if (!decoded.is_none() && !PyDict_CheckExact(decoded.ptr()))
            qm::raise(PyExc_TypeError, "Expected dict, got " + qm::host::type_name(decoded).substr(0, 200));
          result = decoded;
        } else
          result = error_record(resp.attr("text"));
      },
      [&](py::object exc) {
        const std::string text = qm::host::str(exc);
        // The secrets to scrub are those taken from the URL, plus the value of each param whose
        // key is_secret_key flags.
        std::vector<std::string> secrets = qm::core::url_secrets(url);
        for (auto item : py::reinterpret_borrow<py::dict>(params)) {
          if (qm::native::is_secret_key(qm::host::str(item.first))) secrets.push_back(qm::host::str(item.second));
        }
        qm::core::log_exception_scrubbed(g_log.obj(), qm::level::ERROR, "Error calling REST API: %s",
                                         py::make_tuple(qm::core::scrub_text(text, secrets)), exc, secrets);
        // The logged message goes through scrub_text with the secrets collected above; the
        // returned record carries the exception text with a prefix.
        result = error_record(py::str("REST API call failed: " + text));
      });
  return result;
}

py::object self_test(py::module_ m) {
  py::list argv = py::module_::import("sys").attr("argv");
  // A first command-line argument, when given, replaces the default address.
  py::object url = argv.size() > 1 ? py::object(argv[1]) : py::str("https://api.apis.guru/v2/list.json");
  // verify_ssl is false here, so unless the insecure setting is true the call is still verified
  // and the warning above is logged.
  py::dict input("method"_a = "GET", "url"_a = url, "params"_a = py::dict(), "body"_a = py::dict(),
                 "verify_ssl"_a = false);
  // Going through rest_api_tool's invoke checks the input against RestApiInput before endpointer
  // runs.
  py::object result = m.attr("rest_api_tool").attr("invoke")(input);
  qm::host::print("REST API Tool result: " + qm::host::str(qm::host::json_dumps(result, py::dict("indent"_a = 2))));
  return py::none();
}

}  // namespace

PYBIND11_MODULE(endpointer, m) {
  qm::init_module(m);
  // Log masking is installed before the urllib3 logger below is set to DEBUG and made to propagate
  // to its parent loggers.
  qm::core::install_log_masking();
  py::object urllib3_log = qm::import_attr("logging", "getLogger")("requests.packages.urllib3");
  urllib3_log.attr("setLevel")(qm::level::DEBUG);
  urllib3_log.attr("propagate") = true;
  m.attr("logger") = g_log.obj();

  py::object str_t = builtin_type("str"), bool_t = builtin_type("bool"), dict_t = builtin_type("dict");
  // The schema's defaults match the function signature: verify_ssl defaults to true, and the
  // trailing true marks each of the three dicts as optional.
  m.attr("RestApiInput") = qm::core::schema_model(
      m, "RestApiInput", nullptr,
      {
          {"method", str_t, {}, "HTTP(S) method (e.g., GET, POST)"},
          {"url", str_t, {}, "The API endpoint URL"},
          {"verify_ssl", bool_t, py::bool_(true), "Flag to verify SSL certificates (default: True)"},
          {"headers", dict_t, {}, "Optional HTTP headers", true},
          {"params", dict_t, {}, "Optional URL parameters", true},
          {"body", dict_t, {}, "Optional JSON body for the request", true},
      });
  // This signature string fixes the argument order that endpointer reads by index, so the two must
  // change together.
  m.attr("endpointer") = qm::make_function(
      m, "endpointer",
      "(method: str, url: str, verify_ssl: bool = True, headers: dict = {}, params: dict = {}, body: dict = {})",
      endpointer, {.doc = kDoc});
  m.attr("rest_api_tool") =
      qm::core::structured_from_function(m.attr("endpointer"), "rest_api_tool", kDoc, m.attr("RestApiInput"));
  // The lambda captures m so that self_test can reach rest_api_tool on this module.
  m.attr("__qm_main__") = qm::make_function(
      m, "__qm_main__", "()", [m](qm::Args&) -> py::object { return self_test(m); },
      {.doc = "Smoke test: GET a public API catalogue's list (or the given address) and print the result."});
}
