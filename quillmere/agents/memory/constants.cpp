// The fixed values shared by the memory layers: scope names, the system user id,
// the default role level and the default result count.
#include "qm/interop.hpp"

namespace py = qm::py;

PYBIND11_MODULE(constants, m) {
  qm::init_module(m);
  m.doc() = "Scope names and defaults shared by the memory layers.";
  m.attr("SYSTEM_USER_ID") = py::str("0");
  m.attr("SCOPE_GLOBAL") = py::str("global");
  m.attr("SCOPE_ORG") = py::str("org");
  m.attr("SCOPE_USER") = py::str("user");
  m.attr("SCOPE_THREAD") = py::str("thread");
  m.attr("ROLE_LEVEL_DEFAULT") = py::int_(0);
  m.attr("DEFAULT_K") = py::int_(5);
}
