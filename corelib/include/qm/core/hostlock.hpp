// Holding a host lock (threading.Lock / threading.RLock) for a C++ scope.
#pragma once

#include "qm/interop.hpp"

namespace qm::core {

// Acquires the lock on construction (the host's acquire waits with the GIL
// released) and releases it when the scope ends, normally or by an error.
class HeldLock {
 public:
  explicit HeldLock(py::object lock);
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  py::object lock_;
};

}  // namespace qm::core
