// The processes below a process, found through the parent ids in /proc.
#pragma once
#include <sys/types.h>

#include <vector>

namespace qm::native {

// The processes whose parent is `parent` (zombies included).
std::vector<pid_t> children_of(pid_t parent);

// SIGKILLs every live process below `root` (children, their children, ...), in
// rounds until a round finds none: orphans of a killed process are reparented to
// `root` when it is a child subreaper, and are found in the next round. `root`
// itself is not signalled, and zombies are left for their parent to reap. Works
// also while `root` is stopped. Returns the number of processes signalled.
int kill_descendants(pid_t root);

}  // namespace qm::native
