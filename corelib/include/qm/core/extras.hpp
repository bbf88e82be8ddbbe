// Modules that need the packages of one of quillmere's optional extras.
#pragma once

#include <initializer_list>

#include "qm/interop.hpp"

namespace qm::core {

// Called first in the init of a module that cannot work without an extra: when one of
// `imports` (top-level module names) cannot be found, the import of `module` fails with one
// ModuleNotFoundError line naming the missing package and the extra that installs it. Nothing is
// imported here (the import system is only asked whether the module exists).
void require_extra(const char* module, const char* extra, std::initializer_list<const char*> imports);

}  // namespace qm::core
