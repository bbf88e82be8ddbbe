/*
 * Holds a Python lock for a C++ scope: acquired on construction, released on destruction.
 */
#include "qm/core/hostlock.hpp"

namespace qm::core {

HeldLock::HeldLock(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }

HeldLock::~HeldLock() {
  try {
    lock_.attr("release")();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("releasing a lock");
  }
}

}  // namespace qm::core
