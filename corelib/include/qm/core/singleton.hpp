// The instance-creation hook of the package's singleton classes.
#pragma once

#include "qm/interop.hpp"

namespace qm::core {

// `__new__(cls, *args, **kwargs)`: ignores its arguments; creates the one instance
// through object.__new__ when the class attribute `_instance` is None, stores it there
// and returns it.
py::object singleton_new(Args& a);

}  // namespace qm::core
