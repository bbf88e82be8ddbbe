// The start-up check: the process environment must hold every variable the
// package cannot work without; a missing one ends the process with status 1.
#include "qm/interop.hpp"

namespace py = qm::py;
using qm::Args;

namespace {

py::object run(Args&) {
  static qm::Lazy environ("os", "environ"), sys_exit("sys", "exit");
  static const char* const required[] = {"OPENAI_API_KEY"};
  py::list missing;
  for (const char* name : required)
    if (!environ.get().contains(name)) missing.append(py::str(name));
  if (missing.empty()) return py::none();
  qm::host::print("[Quillmere] Missing env vars: " + qm::host::repr(missing), /*to_stderr=*/true);
  sys_exit(1);
  return py::none();
}

}  // namespace

PYBIND11_MODULE(bootstrap, m) {
  qm::init_module(m);
  m.doc() = "Start-up check of the process environment.";
  m.attr("run") = qm::make_function(
      m, "run", "() -> None", run,
      {.doc = "Check that every required environment variable is set; when one is missing, write\n"
              "the missing names to standard error and exit with status 1."});
  m.attr("__all__") = [] {
    py::list all;
    all.append("run");
    return all;
  }();
  m.attr("__qm_main__") = qm::make_function(m, "__qm_main__", "()", [m](Args&) -> py::object {
    m.attr("run")();
    qm::host::print("Quillmere bootstrap completed successfully.");
    return py::none();
  });
}
