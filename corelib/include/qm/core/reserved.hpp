// Ids reserved by the memory layers that never identify a caller. The system user
// "0" owns an organisation's shared items: a user under that id would see its own
// items served to every colleague as shared ones, and delete the shared ones as its
// own. (The organisation ids "", "global" and "None" are refused where a layer is
// built, since the scope rule reads them as no organisation.)
#pragma once

#include <string>

#include "qm/interop.hpp"

namespace qm::core {

inline constexpr const char* kSystemUserId = "0";

// Raises ValueError, naming `who` and the reserved id, when user_id is the system
// user's id (as text, or as the integer whose text it is).
inline void refuse_reserved_user(py::handle user_id, const char* who) {
  PyObject* p = user_id.ptr();
  if (PyBool_Check(p) || (!PyUnicode_Check(p) && !PyLong_Check(p))) return;
  if (qm::host::str(user_id) != kSystemUserId) return;
  qm::raise(PyExc_ValueError, std::string(who) +
                                  ": user_id '0' is reserved (SYSTEM_USER_ID, the owner of an organisation's "
                                  "shared items) and cannot identify a user");
}

}  // namespace qm::core
