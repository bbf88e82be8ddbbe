// Candidate web APIs for a free-text query, looked up at the SerpAPI service's JSON
// search endpoint: a name and a link for each usable search result.
#include "qm/core/mask.hpp"
#include "qm/core/settings.hpp"

namespace py = qm::py;
using namespace pybind11::literals;

namespace {

// The base URL can be replaced by the SERPAPI_BASE_URL setting. endpoint appends /search to
// whichever base applies.
const char* kDefaultBackend = "https://serpapi.com";
const int kTimeoutSeconds = 30;

std::string endpoint() { return qm::core::base_url_setting("SERPAPI_BASE_URL", kDefaultBackend) + "/search"; }

// The logger is named after the object's actual class, so a subclass logs under its own name.
py::object init(qm::Args& a) {
  static qm::Lazy get_logger("logging", "getLogger");
  py::object self = a[0];
  py::object logger = get_logger(py::type::of(self).attr("__name__"));
  self.attr("logger") = logger;
  py::object key = qm::core::setting("SERPAPI_API_KEY");
  self.attr("search_api_key") = key;
  // A missing or empty key logs a warning and then raises, so construction fails.
  if (!qm::truth(key)) {
    logger.attr("warning")("No SERPAPI_API_KEY found in configuration. API discovery may be limited.");
    qm::raise(PyExc_Exception, "No SERPAPI_API_KEY found in configuration. API discovery will not work.");
  }
  self.attr("search_engine_url") = endpoint();
  logger.attr("info")("Discovery agent initialized.");
  return py::none();
}

// Returns the value of the first key whose value is truthy. Empty strings are skipped, and None is
// returned when no key qualifies.
py::object first_text(const py::object& entry, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    py::object v = entry.attr("get")(k);
    if (qm::truth(v)) return v;
  }
  return py::none();
}

py::object discover_apis(qm::Args& a) {
  static qm::Lazy requests_get("requests", "get");
  py::object self = a[0], query = a[1];
  py::object logger = self.attr("logger");
  logger.attr("info")("Discovering APIs for query: %s", query);
  py::object key = self.attr("search_api_key");
  // The key is checked again because search_api_key may be reassigned after construction. An empty
  // key returns no results and makes no request.
  if (!qm::truth(key)) {
    logger.attr("warning")("No SerpAPI key \u2013 skipping discovery.");
    return py::list();
  }
  py::dict params;
  params["q"] = query;
  params["api_key"] = key;
  params["engine"] = "google";
  params["hl"] = "en";
  py::object data;
  bool failed = false;
  // Any ordinary failure — connection, timeout, error status or a body that is not JSON — is
  // logged and gives an empty list.
  qm::catch_ordinary(
      [&] {
        py::object resp = requests_get(self.attr("search_engine_url"), "params"_a = params,
                                       "timeout"_a = kTimeoutSeconds);
        resp.attr("raise_for_status")();
        data = resp.attr("json")();
      },
      [&](py::object exc) {
        failed = true;
        // requests puts params into the URL's query string, so error text may contain the key. The
        // key is scrubbed from both the message and the logged traceback.
        const std::string secret = qm::core::secret_text(key);
        qm::core::log_exception_scrubbed(logger, qm::level::ERROR, "API-discovery HTTP/JSON error: %s",
                                         py::make_tuple(qm::core::scrub_text(qm::host::str(exc), {secret})), exc,
                                         {secret});
      });
  py::list results;
  if (failed) return results;
  py::list candidates;
  // Sections are tried in this order, and the first one yielding any entries is used. With no
  // organic results but some related questions, each question becomes a name.
  for (const char* section : {"organic_results", "related_questions", "related_searches"}) {
    candidates.attr("extend")(data.attr("get")(section, py::list()));
    if (py::len(candidates) > 0) break;
  }
  for (auto c : candidates) {
    py::object entry = py::reinterpret_borrow<py::object>(c);
    py::object title = first_text(entry, {"title", "question", "query"});
    py::object link = first_text(entry, {"link", "displayed_link"});
    // Entries lacking either a name or a link are dropped.
    if (title.is_none() || link.is_none()) continue;
    py::dict rec;
    rec["name"] = title;
    rec["base_url"] = link;
    // The result link serves as both base_url and documentation_url.
    rec["documentation_url"] = link;
    results.append(rec);
  }
  return results;
}

py::object self_test(py::module_ m) {
  static qm::Lazy basic_config("logging", "basicConfig"), get_logger("logging", "getLogger");
  // Turns on debug logging for the whole process before the sample search.
  basic_config("level"_a = qm::level::DEBUG);
  // urllib3's debug lines would show the request URL with the key in it.
  get_logger("urllib3").attr("setLevel")(qm::level::INFO);
  py::object d = m.attr("Discovery")();
  py::object apis = d.attr("discover_apis")("REST API no api key required");
  qm::host::print("Discovered APIs:");
  for (auto api : apis) qm::host::print(qm::host::str(api));
  return py::none();
}

}  // namespace

PYBIND11_MODULE(discovery, m) {
  qm::init_module(m);
  qm::core::install_log_masking();
  qm::ClassBuilder(m, "Discovery")
      .doc("Looks up candidate web APIs for a query through the SerpAPI web-search service.")
      .def("__init__", "(self)", init)
      .def("discover_apis", "(self, query: str) -> list", discover_apis,
           {.doc = "Candidate APIs for query: records of name, base_url and documentation_url."})
      .build();
  m.attr("__qm_main__") = qm::make_function(
      m, "__qm_main__", "()", [m](qm::Args&) -> py::object { return self_test(m); },
      {.doc = "Discover APIs for a sample query and print them."});
}
