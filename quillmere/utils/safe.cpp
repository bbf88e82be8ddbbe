// safe_call: runs a function and turns an ordinary failure of it into one
// error-level log line and a None result.
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

// Makes an exception the one being handled (what sys.exc_info() reports and what a
// new exception takes as its __context__) for the life of the guard, as the body of
// an except clause sees it.
class Handling {
 public:
  explicit Handling(py::handle exc) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(exc.ptr());
  }
  ~Handling() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
  }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  PyObject* previous_;
};

py::object safe_call(Args& a) {
  py::object fn = a[0], logger = a[1], msg_template = a[2];
  const py::object exc_info = a[3];  // already a strict bool
  try {
    return fn();
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    py::object exc = qm::exception_object(e);
    Handling handling(exc);
    py::object message = msg_template.attr("format")("e"_a = exc);
    logger.attr("error")(message, "exc_info"_a = exc_info);
  }
  return py::none();
}

}  // namespace

PYBIND11_MODULE(safe, m) {
  qm::init_module(m);
  m.doc() = "Guarded calls: an ordinary failure becomes one logged error and a None result.";
  m.attr("safe_call") = qm::make_function(
      m, "safe_call", "(fn: Callable[[], Any], logger: Any, msg_template: str, *, exc_info: bool = False) -> Any",
      safe_call,
      {.doc = "Call fn() and return its result; when it raises an Exception, log\n"
              "msg_template.format(e=exc) at error level on logger (with the traceback when\n"
              "exc_info is true) and return None. Interrupts and exit requests pass through.",
       .check_first = {"exc_info"}});
}
