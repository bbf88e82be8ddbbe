// Test-only module whose initialisation fails on a missing dependency.
#include "qm/interop.hpp"

PYBIND11_MODULE(interop_broken, m) {
  qm::init_module(m);
  qm::py::module_::import("qm_no_such_dependency");
}
