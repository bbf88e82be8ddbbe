// Where the machine is: the public IP-information service's view of the address
// this process reaches it from, as one validated record.
#include "qm/core/mask.hpp"
#include "qm/core/schemas.hpp"
#include "qm/core/settings.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::core::builtin_type;

namespace {

// The IP-information service: GET <base>/json answers with the eight members.
const char* kDefaultBase = "https://ipinfo.io";
// One timeout for the request, in seconds; a call makes no retry.
const int kTimeoutSeconds = 10;

const qm::Logger g_log("quillmere.agents.tools.placefinder");
// Set at import so the function can look up the result model on the module at call time.
py::handle g_module;

// The base comes from the GEO_IP_BASE_URL setting, else the default base, and "/json" is appended
// to it.
std::string service_url() { return qm::core::base_url_setting("GEO_IP_BASE_URL", kDefaultBase) + "/json"; }

py::object get_geo_location(qm::Args&) {
  static qm::Lazy requests_get("requests", "get");
  g_log.info("Fetching geolocation for current machine");
  py::object result;
  qm::catch_ordinary(
      [&] {
        py::object resp = requests_get(service_url(), "timeout"_a = kTimeoutSeconds);
        resp.attr("raise_for_status")();
        py::object data = resp.attr("json")();
        py::object cls = g_module.attr("GeoLocationResult");
        // PyDict_Check also accepts dict subclasses. A JSON list or scalar raises a TypeError
        // worded like Python's own ** error.
        if (!PyDict_Check(data.ptr()))
          qm::raise(PyExc_TypeError, "GeoLocationResult() argument after ** must be a mapping, not " +
                                         qm::host::type_name(data));
        // The service's members become keyword arguments, so missing or extra keys are left to the
        // model's validation.
        result = cls(**py::reinterpret_borrow<py::dict>(data));
      },
      [&](py::object exc) {
        // The error is logged, then the same exception object is raised again with its own type.
        // The caller sees it unchanged and gets no partial result.
        g_log.error("Error fetching geo location: %s", py::str(exc));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::error_already_set();
      });
  return result;
}

}  // namespace

PYBIND11_MODULE(placefinder, m) {
  qm::init_module(m);
  qm::core::install_log_masking();
  // inc_ref keeps the module alive for as long as the borrowed handle is held.
  g_module = m.inc_ref();
  py::object str_t = builtin_type("str");
  m.attr("logger") = g_log.obj();
  m.attr("GeoLocationInput") = qm::core::schema_model(
      m, "GeoLocationInput",
      "\n    No input parameters required. Query for geolocation of the current machine.\n    ", {});
  m.attr("GeoLocationResult") = qm::core::schema_model(
      m, "GeoLocationResult", nullptr,
      {
          {"ip", str_t, {}, "Public IP address of the machine"},
          {"city", str_t, {}, "City of the machine's location"},
          {"region", str_t, {}, "Region or state of the machine's location"},
          {"country", str_t, {}, "Country code (e.g., 'US')"},
          {"loc", str_t, {}, "Latitude and longitude coordinates as 'lat,long'"},
          {"postal", str_t, {}, "Postal code of the location"},
          {"timezone", str_t, {}, "Timezone of the location"},
          {"org", str_t, {}, "Organization or ISP information"},
      });
  // The namespace entry lets the "-> GeoLocationResult" annotation in the signature resolve to the
  // model.
  m.attr("get_geo_location") = qm::make_function(m, "get_geo_location", "() -> GeoLocationResult", get_geo_location,
                                                 {.ns = py::dict("GeoLocationResult"_a = m.attr("GeoLocationResult"))});
  py::object structured = qm::import_attr("langchain_core.tools", "StructuredTool");
  m.attr("geo_location_tool") = structured.attr("from_function")(
      "func"_a = m.attr("get_geo_location"), "name"_a = "geo_location_tool",
      "description"_a = "Determines the geographic location of the current machine based on its public IP address.",
      "args_schema"_a = m.attr("GeoLocationInput"));
}
