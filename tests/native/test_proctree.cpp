#include "qm/native/proctree.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
char state_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

bool ended(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    const char s = state_of(pid);
    if (s == 0 || s == 'Z' || s == 'X') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A child subreaper that starts a plain child and a daemon (fork, setsid, fork; its
// middle parent exits, so the daemon is reparented to the subreaper), reports their
// pids and then stops itself, as a launcher stopped by its script would be.
pid_t stopped_subreaper(pid_t out[2]) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t root = ::fork();
  if (root == 0) {
    ::close(fds[0]);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t pids[2];
    pids[0] = ::fork();
    if (pids[0] == 0) for (;;) ::pause();
    int link[2];
    if (::pipe(link) != 0) ::_exit(1);
    const pid_t middle = ::fork();
    if (middle == 0) {
      ::setsid();
      const pid_t daemon = ::fork();
      if (daemon == 0) for (;;) ::pause();
      if (::write(link[1], &daemon, sizeof daemon) != sizeof daemon) ::_exit(1);
      ::_exit(0);
    }
    if (::read(link[0], &pids[1], sizeof pids[1]) != sizeof pids[1]) ::_exit(1);
    ::waitpid(middle, nullptr, 0);
    if (::write(fds[1], pids, sizeof pids) != sizeof pids) ::_exit(1);
    ::raise(SIGSTOP);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  const bool got = ::read(fds[0], out, 2 * sizeof(pid_t)) == static_cast<ssize_t>(2 * sizeof(pid_t));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(root, &status, WUNTRACED);
  return got && WIFSTOPPED(status) ? root : -1;
}

}  // namespace

TEST(ProcTree, ChildrenOfListsDirectChildrenOnly) {
  pid_t below[2];
  const pid_t root = stopped_subreaper(below);
  ASSERT_GT(root, 0);
  std::vector<pid_t> kids = qm::native::children_of(root);
  std::sort(kids.begin(), kids.end());
  std::vector<pid_t> expected{below[0], below[1]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kids, expected);
  EXPECT_EQ(qm::native::children_of(::getpid()), std::vector<pid_t>{root});
  qm::native::kill_descendants(root);
  ::kill(root, SIGKILL);
  ::waitpid(root, nullptr, 0);
}

TEST(ProcTree, KillDescendantsEndsTheTreeOfAStoppedSubreaper) {
  pid_t below[2];
  const pid_t root = stopped_subreaper(below);
  ASSERT_GT(root, 0);
  EXPECT_GE(qm::native::kill_descendants(root), 2);
  EXPECT_TRUE(ended(below[0]));
  EXPECT_TRUE(ended(below[1]));
  EXPECT_EQ(state_of(root), 'T');  // the root itself is left alone
  EXPECT_EQ(qm::native::kill_descendants(root), 0);
  ::kill(root, SIGKILL);
  ::waitpid(root, nullptr, 0);
}
