// The script runner's launcher: `scriptreaper <parent pid> <program> [args...]`.
//
// It makes itself a child subreaper, so every process the program starts, and
// everything those leave behind (daemons in sessions of their own included), is
// reparented to it when its own parent ends, and runs the program as its child.
// When the program ends, or when the launcher gets SIGTERM, SIGINT or SIGHUP (the
// runner's stop request; its parent's death sends SIGTERM too), it kills every
// descendant still alive and reaps them before it exits. It exits with the
// program's status (by the same signal when the program was killed by one).
//
// A descendant is found as a process whose parent is the launcher: killing those
// makes their own children the launcher's, until none is left.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qm/native/proctree.hpp"

namespace {

// Kills and reaps every descendant: each round kills the current children and waits
// for one of them, so orphans they leave come up in the next round.
void kill_all() {
  for (;;) {
    for (pid_t child : qm::native::children_of(::getpid())) ::kill(child, SIGKILL);
    const pid_t r = ::waitpid(-1, nullptr, 0);
    if (r < 0 && errno == ECHILD) return;
  }
}

[[noreturn]] void exit_like(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <parent pid> <program> [args...]\n", argv[0]);
    return 2;
  }
  // Stop requests and child ends are taken with sigwaitinfo: blocked from here on,
  // none is lost between two waits.
  sigset_t waited, old_mask;
  sigemptyset(&waited);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&waited, sig);
  ::sigprocmask(SIG_BLOCK, &waited, &old_mask);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    std::perror("scriptreaper: prctl");
    return 127;
  }
  if (::getppid() != static_cast<pid_t>(std::atol(argv[1]))) return 1;  // the runner is already gone

  const pid_t program = ::fork();
  if (program < 0) {
    std::perror("scriptreaper: fork");
    return 127;
  }
  if (program == 0) {
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    ::execv(argv[2], argv + 2);
    std::perror("scriptreaper: exec");
    ::_exit(127);
  }

  int status = 0;
  bool program_done = false, stop = false;
  while (!program_done && !stop) {
    // Reap what has ended (orphans reparented here included); then wait for the next
    // child end or stop request.
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &st, WNOHANG)) > 0)
      if (r == program) {
        status = st;
        program_done = true;
      }
    if (program_done || (r < 0 && errno == ECHILD)) break;
    const int sig = ::sigwaitinfo(&waited, nullptr);
    stop = sig == SIGTERM || sig == SIGINT || sig == SIGHUP;
  }
  kill_all();
  if (!program_done) ::_exit(128 + SIGTERM);
  exit_like(status);
}
