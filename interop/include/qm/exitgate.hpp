// Native work that a host thread may be in when the interpreter exits.
//
// CPython ends a daemon thread that wants the GIL back after finalisation began by
// unwinding its stack without the GIL; C++ frames on that stack then release Python
// objects without it, and a frame that may not throw (a GIL guard's destructor) aborts the
// process. Work in a FinishedAtExit scope is never cut off that way: the last exit hook
// (registered when the first module of the package loads) waits until no thread is inside
// such a scope, and a thread other than the one running the exit that enters or leaves a
// scope after that hook began parks in native code for good, holding the GIL no longer and
// releasing nothing. The state is shared by every module of the package (each links its
// own copy of the toolkit).
#pragma once

#include "qm/interop.hpp"

namespace qm::host {

class FinishedAtExit {
 public:
  FinishedAtExit();
  ~FinishedAtExit();
  FinishedAtExit(const FinishedAtExit&) = delete;
  FinishedAtExit& operator=(const FinishedAtExit&) = delete;
};

// How call_blocking treats a call still running when the interpreter exits: Unwind (the
// default: a long wait, such as a sleep or a child process, that the interpreter may end
// by unwinding) or Finish (a native write, saves and inserts: waited for, in a
// FinishedAtExit scope).
enum class AtExit { Unwind, Finish };
py::object call_blocking(py::object&& fn, py::tuple&& args, py::dict&& kwargs, AtExit at_exit);

// Registers the exit hook once per process; called by init_module.
void install_exit_gate(py::module_& m);

}  // namespace qm::host
