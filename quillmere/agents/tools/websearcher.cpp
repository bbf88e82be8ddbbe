// Web search through the SerpAPI service's Google engine: the organic results as
// the service gives them.
#include "qm/core/mask.hpp"
#include "qm/core/schemas.hpp"
#include "qm/core/settings.hpp"
#include "qm/core/toolkit.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::core::builtin_type;

namespace {

const qm::Logger g_log("quillmere.agents.tools.websearcher");
// Set at load and read at call time, so `google_search` sees whatever `GoogleSearch` attribute the
// module holds when it runs.
py::handle g_module;

// Used when the `SERPAPI_BASE_URL` setting gives no base address.
const char* kDefaultBackend = "https://serpapi.com";
const int kTimeoutSeconds = 30;

// Serves as both the function's doc and the structured tool's description.
const char* kDoc =
    "\n"
    "    Perform a Google search using SerpAPI and return the organic search results.\n"
    "\n"
    "    Args:\n"
    "        query (str): The search query.\n"
    "        num_results (int): Number of results to retrieve.\n"
    "        api_key (Optional[str]): SerpAPI API key (overrides SERPAPI_API_KEY env var).\n"
    "\n"
    "    Returns:\n"
    "        List[Dict[str, Any]]: A list of organic result entries (may be empty).\n"
    "    ";


// The client's failure again, its text without the key: the same class when it can
// be rebuilt from the text alone, else RuntimeError; never chained to the original.
[[noreturn]] void reraise_masked(py::error_already_set& e, const std::string& key) {
  const std::string text = qm::host::str(e.value());
  const std::string masked = qm::core::scrub_text(text, {key});
  // The key is not in the message, so the original exception is rethrown untouched, with its
  // traceback and chain.
  if (masked == text) throw e;
  py::object replacement;
  try {
    // Tries `type(masked)`. A class whose constructor needs other arguments, or whose str()
    // differs from the masked text, falls through to RuntimeError.
    replacement = py::reinterpret_borrow<py::object>(e.type())(masked);
    if (!PyExceptionInstance_Check(replacement.ptr()) || qm::host::str(replacement) != masked)
      replacement = py::object();
  } catch (py::error_already_set& inner) {
    if (!qm::is_ordinary(inner)) throw;
  }
  if (!replacement) replacement = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(masked);
  // Hides the original exception, whose text holds the key, from the traceback's context.
  replacement.attr("__suppress_context__") = true;
  // Makes the replacement the pending Python error, which `error_already_set` then captures and
  // carries up.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(replacement.ptr())), replacement.ptr());
  throw py::error_already_set();
}

py::object google_search(qm::Args& a) {
  py::object query = a[0], num = a[1], api_key = a[2];
  py::object search_cls = g_module.attr("GoogleSearch");
  // `GoogleSearch` is None when the package failed to import at load, so the ImportError appears
  // only when a search is attempted.
  if (search_cls.is_none())
    qm::raise(PyExc_ImportError,
              "The 'serpapi' package is required for websearcher; install via 'pip install google-search-results'");
  // A non-empty api_key argument wins. None or "" falls back to the `SERPAPI_API_KEY` setting.
  py::object key = (!api_key.is_none() && py::len(api_key) > 0) ? api_key : qm::core::setting("SERPAPI_API_KEY");
  if (!qm::truth(key)) qm::raise(PyExc_ValueError, "SERPAPI_API_KEY must be provided as an argument or environment variable");
  py::dict params;
  params["engine"] = "google";
  params["q"] = query;
  params["num"] = num;
  params["api_key"] = key;
  g_log.info("Performing Google search (SerpAPI): query=%s, num_results=%s", query, num);
  // The key's text, used to scrub it from every error message this call can raise.
  const std::string key_text = qm::core::secret_text(key);
  py::object answer;
  try {
    py::object search = search_cls(params);
    // The base address and timeout are set on the instance after it is built and before `get_dict`
    // sends the request.
    search.attr("BACKEND") = qm::core::base_url_setting("SERPAPI_BASE_URL", kDefaultBackend);
    search.attr("timeout") = kTimeoutSeconds;
    answer = search.attr("get_dict")();
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    reraise_masked(e, key_text);
  }
  // An "error" entry is tolerated only when `search_metadata.status` is exactly "Success".
  // Otherwise it becomes a RuntimeError with the key scrubbed from the message.
  if (answer.contains("error")) {
    py::object meta = answer.attr("get")("search_metadata");
    py::object status = PyDict_Check(meta.ptr()) ? meta.attr("get")("status") : py::none();
    if (status.is_none() || qm::host::str(status) != "Success")
      qm::raise(PyExc_RuntimeError,
                "SerpAPI error: " + qm::core::scrub_text(qm::host::str(answer["error"]), {key_text}));
  }
  // No `organic_results` entry gives an empty list rather than an error.
  if (!answer.contains("organic_results")) return py::list();
  return answer["organic_results"];
}

py::object self_test(py::module_ m) {
  // No api_key is passed, so the search needs `SERPAPI_API_KEY` to be set.
  py::object input = m.attr("GoogleSearchInput")("query"_a = "OpenAI GPT-4", "num_results"_a = 3);
  py::object results =
      m.attr("google_search")("query"_a = input.attr("query"), "num_results"_a = input.attr("num_results"));
  qm::host::print(qm::host::str(results));
  return py::none();
}

}  // namespace

PYBIND11_MODULE(websearcher, m) {
  qm::init_module(m);
  qm::core::install_log_masking();
  // The extra reference keeps the module alive for as long as `g_module` points at it.
  g_module = m.inc_ref();
  try {
    m.attr("GoogleSearch") = qm::import_attr("serpapi", "GoogleSearch");
  } catch (py::error_already_set& e) {
    // Only a missing package is tolerated; any other error during the import makes loading the
    // module fail.
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("GoogleSearch") = py::none();
  }
  m.attr("logger") = g_log.obj();
  py::object str_t = builtin_type("str"), int_t = builtin_type("int");
  m.attr("GoogleSearchInput") = qm::core::schema_model(
      m, "GoogleSearchInput", "Input schema for the SerpAPI search tool.",
      {
          {"query", str_t, {}, "The search query to run on Google via SerpAPI."},
          {"num_results", int_t, py::int_(10), "The number of results to retrieve (default 10)."},
          {"api_key", qm::core::optional_of(str_t), py::none(),
           "SerpAPI API key; defaults to the SERPAPI_API_KEY environment variable."},
      });
  m.attr("google_search") = qm::make_function(
      m, "google_search",
      "(query: str, num_results: int = 10, api_key: Optional[str] = None) -> Optional[List[Dict[str, Any]]]",
      google_search, {.doc = kDoc});
  m.attr("websearcher") =
      qm::core::structured_from_function(m.attr("google_search"), "websearcher", kDoc, m.attr("GoogleSearchInput"));
  m.attr("__qm_main__") = qm::make_function(
      m, "__qm_main__", "()", [m](qm::Args&) -> py::object { return self_test(m); },
      {.doc = "Smoke test: search for a sample query with the configured key and print the results."});
}
