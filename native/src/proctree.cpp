#include "qm/native/proctree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace qm::native {

namespace {

struct Stat {
  pid_t ppid = -1;
  char state = '?';
};

// State and parent id from /proc/<pid>/stat ("pid (comm) state ppid ..."); the
// command name may hold blanks and parentheses, so the fields start after the last ')'.
bool read_stat(const char* pid, Stat& out) {
  const std::string path = std::string("/proc/") + pid + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* close_paren = std::strrchr(buf, ')');
  if (!close_paren) return false;
  int ppid;
  if (std::sscanf(close_paren + 1, " %c %d", &out.state, &ppid) != 2) return false;
  out.ppid = static_cast<pid_t>(ppid);
  return true;
}

// Every process of /proc with its state and parent.
std::unordered_map<pid_t, Stat> process_table() {
  std::unordered_map<pid_t, Stat> table;
  DIR* dir = ::opendir("/proc");
  if (!dir) return table;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    Stat st;
    if (read_stat(e->d_name, st)) table[static_cast<pid_t>(std::atol(e->d_name))] = st;
  }
  ::closedir(dir);
  return table;
}

}  // namespace

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& [pid, st] : process_table())
    if (st.ppid == parent) out.push_back(pid);
  return out;
}

int kill_descendants(pid_t root) {
  int signalled = 0;
  // A process in uninterruptible sleep dies only when it wakes: the rounds stop
  // after a few seconds rather than spin for ever.
  for (int round = 0; round < 2000; ++round) {
    if (round > 0) ::usleep(2000);
    const auto table = process_table();
    std::unordered_multimap<pid_t, pid_t> below;
    for (const auto& [pid, st] : table) below.emplace(st.ppid, pid);
    std::vector<pid_t> todo{root};
    int live = 0;
    while (!todo.empty()) {
      const pid_t p = todo.back();
      todo.pop_back();
      auto [first, last] = below.equal_range(p);
      for (auto it = first; it != last; ++it) {
        const pid_t child = it->second;
        todo.push_back(child);
        if (table.at(child).state == 'Z' || table.at(child).state == 'X') continue;
        ::kill(child, SIGKILL);
        ++live;
      }
    }
    if (live == 0) return signalled;
    signalled += live;
  }
  return signalled;
}

}  // namespace qm::native
