// The date and time tool: the current time in a named zone, formatted by a
// strftime pattern, with its Unix timestamp.
#include "qm/core/textmodel.hpp"
#include "qm/core/toolkit.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

// Module-wide logger, also exposed as the module's `logger` attribute when the module loads.
const qm::Logger logger("quillmere.agents.tools.clockface");

// The default pattern, shared by the self-test's input model and the DateTimeInput field default.
const char* kDefaultFormat = "%Y-%m-%d %H:%M:%S";

const char* kDoc =
    "\n"
    "    Retrieves the current date and time, formatted according to the specified format and the specified "
    "timezone\n"
    "\n"
    "    Args:\n"
    "        format (str, optional): The format for the date and time string, using Python's strftime directives\n"
    "                               (e.g., '%Y-%m-%d %H:%M:%S' for '2025-05-08 14:30:45'). Defaults to "
    "'%Y-%m-%d %H:%M:%S'.\n"
    "        timezone (str, optional): The timezone to use for the current date and time. Defaults to 'UTC'.\n"
    "\n"
    "    Returns:\n"
    "        Dict: A dictionary containing:\n"
    "            - 'datetime': The formatted date and time string.\n"
    "            - 'timestamp': The Unix timestamp (seconds since epoch).\n"
    "\n"
    "    Example:\n"
    "        result = get_current_date_time(format=\"%Y-%m-%d %H:%M:%S\", timezone=\"America/New_York\")\n"
    "        Returns: {'datetime': '2025-05-08 14:30:45', 'timestamp': 1741522245.0}\n"
    "    ";

// Takes a[0] as the strftime pattern and a[1] as the zone name, builds an aware current datetime
// in that zone, and returns a dict with the formatted text and the float timestamp; the 'UTC'
// default comes from the signature given to make_function.
py::object get_current_date_time(Args& a) {
  // Both lookups are resolved on first use and kept for the process.
  static qm::Lazy zone_of("pytz", "timezone"), datetime_t("datetime", "datetime");
  py::object format = a[0], timezone = a[1];
  logger.info("Retrieving current date and time with format: %s %s", format, timezone);
  try {
    // An unknown zone name raises a Python error here, which is logged below and passed on.
    py::object now = datetime_t.get().attr("now")(zone_of(timezone));
    py::dict result;
    result["datetime"] = now.attr("strftime")(format);
    // The timestamp is taken from the aware datetime, so it names the same instant whatever zone
    // the text was formatted in.
    result["timestamp"] = now.attr("timestamp")();
    logger.info("Current date and time: %s", result);
    return std::move(result);
  } catch (py::error_already_set& e) {
    logger.error("Error retrieving current date and time: %s", qm::exception_object(e));
    // Rethrows the original Python error unchanged, so callers see the zone or format error
    // itself.
    throw;
  }
}

// The module's command line: a small self-test of the function.
py::object self_test(py::module_ m) {
  // Builds the schema model with its default format, so the self-test calls the function the way
  // the structured tool would.
  py::object input = m.attr("DateTimeInput")("format"_a = kDefaultFormat);
  py::object fn = m.attr("get_current_date_time");
  qm::host::print("get_current_date_time description: " + qm::host::str(m.attr("clockface").attr("description")));
  // No timezone is passed, so the signature's 'UTC' default applies.
  py::object plain = fn("format"_a = input.attr("format"));
  qm::host::print("Current date and time with no timezone specified: " + qm::host::str(plain));
  py::object zoned = fn("format"_a = input.attr("format"), "timezone"_a = "America/New_York");
  qm::host::print("Current date and time for America/New_York: " + qm::host::str(zoned));
  // Any failed check raises AssertionError with its message and ends the self-test.
  auto check = [](bool ok, const char* message) {
    if (!ok) qm::raise(PyExc_AssertionError, message);
  };
  check(zoned.contains("datetime"), "Result should contain 'datetime' key");
  check(zoned.contains("timestamp"), "Result should contain 'timestamp' key");
  check(PyUnicode_Check(zoned["datetime"].ptr()), "Datetime should be a string");
  check(PyFloat_Check(zoned["timestamp"].ptr()), "Timestamp should be a float");
  qm::host::print("Smoke test passed!");
  return py::int_(0);
}

}  // namespace

// Registers the logger, the DateTimeInput schema, the plain function, the structured tool built
// from them, and the __qm_main__ self-test entry.
PYBIND11_MODULE(clockface, m) {
  qm::init_module(m);
  m.doc() = "The date and time tool.";
  m.attr("logger") = logger.obj();
  py::object base_model = qm::import_attr("pydantic", "BaseModel");
  py::object str_t = qm::import_attr("builtins", "str");
  qm::ClassBuilder schema(m, "DateTimeInput", py::make_tuple(base_model));
  // The model chooses only the format: a call through the tool always answers in UTC.
  qm::core::declare_fields(schema, {{"format", str_t, py::str(kDefaultFormat),
                                     "The format for the date and time string (default: '%Y-%m-%d %H:%M:%S')."}});
  schema.attr("__doc__", py::none());
  schema.build();

  m.attr("get_current_date_time") =
      qm::make_function(m, "get_current_date_time", "(format: str = '%Y-%m-%d %H:%M:%S', timezone: str = 'UTC') -> Dict",
                        get_current_date_time, {.doc = kDoc});
  // The structured tool wraps the plain function, takes its arguments through DateTimeInput, and
  // uses kDoc as its description.
  m.attr("clockface") = qm::core::structured_from_function(m.attr("get_current_date_time"), "clockface", kDoc,
                                                           m.attr("DateTimeInput"));
  // The lambda keeps the module, so the self-test reads the attributes set above at call time.
  m.attr("__qm_main__") =
      qm::make_function(m, "__qm_main__", "()", [m](Args&) -> py::object { return self_test(m); });
}
