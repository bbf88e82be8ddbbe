// The script runner tool: runs a Python script handed over as text in a child
// process and returns what it printed.
//
// The child runs this interpreter (sys.executable) under a small launcher
// (scriptreaper, installed beside this module) in a session of its own, with
// /dev/null as its input and an environment without secret-looking variables. This
// is no sandbox: the script has the process's rights and can read what the process
// can, its start-up environment in /proc included. The launcher is a child
// subreaper, so everything the script starts stays below it, also in sessions of
// their own; the whole tree is killed when the script ends, at the time limit, on a
// host interrupt, and when a captured stream outgrows its bound. A launcher the
// script stopped is continued, or the tree below it killed from here.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "qm/core/toolkit.hpp"
#include "qm/interop.hpp"
#include "qm/native/proctree.hpp"
#include "qm/native/secrets.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTimeLimitSeconds = 15;
constexpr size_t kStreamLimit = 10u << 20;  // bytes kept of each stream
constexpr auto kExitGrace = std::chrono::seconds(1);
constexpr double kStopWaitSeconds = 5;      // for the launcher to clear its tree
const char* kLauncherName = "scriptreaper";

// The launcher's path: beside the shared object this code is loaded from.
const std::string& launcher_path() {
  static const std::string path = [] {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&launcher_path), &info) || !info.dli_fname)
      qm::raise(PyExc_RuntimeError, "the script runner cannot find its own file");
    std::string so = info.dli_fname;
    const size_t slash = so.rfind('/');
    return (slash == std::string::npos ? std::string(".") : so.substr(0, slash)) + "/" + kLauncherName;
  }();
  return path;
}

const char* kDescription =
    "This tool executes Python code that is provided as a string. It saves the string into a temporary file and "
    "then uses subprocess to execute the code. It will return the output of the script if it runs successfully, "
    "the error from the subprocess or Python code execution, or any other exception and traceback as a string. "
    "This is a very sensitive tool - do not execute any code that can compromise the system itself and if any "
    "file modifying code, such as updating a CSV, should save a new file and not overwrite the original file.";

[[noreturn]] void raise_object(const py::object& exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

py::dict child_environment() {
  static qm::Lazy environ("os", "environ");
  py::dict env;
  for (auto item : py::dict(environ.get().attr("copy")())) {
    if (qm::native::is_secret_key(qm::host::str(item.first))) continue;
    env[item.first] = item.second;
  }
  return env;
}

py::object interpreter() {
  static qm::Lazy executable("sys", "executable");
  py::object exe = py::reinterpret_borrow<py::object>(executable.get());
  return exe.is_none() || !qm::truth(exe) ? py::str("python") : exe;
}

struct Stream {
  int fd;
  std::string data;
  bool open = true;
};

// Reads what is ready on the open streams, waiting at most `wait_ms`.
void read_ready(Stream* streams[2], int wait_ms) {
  pollfd fds[2];
  int n = 0;
  Stream* polled[2];
  for (int i = 0; i < 2; ++i)
    if (streams[i]->open) {
      fds[n] = {streams[i]->fd, POLLIN, 0};
      polled[n++] = streams[i];
    }
  if (n == 0) {
    ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
    return;
  }
  if (::poll(fds, n, wait_ms) <= 0) return;
  char buf[65536];
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got > 0) polled[i]->data.append(buf, static_cast<size_t>(got));
    else if (got == 0 || errno != EINTR) polled[i]->open = false;
  }
}

py::object decode(const std::string& data) {
  static qm::Lazy text_wrapper("io", "TextIOWrapper"), bytes_io("io", "BytesIO");
  return text_wrapper(bytes_io(py::bytes(data))).attr("read")();
}

// Runs the script file and returns (exit status, stdout, stderr) as the host's texts.
py::object run_child(const py::object& script_path) {
  static qm::Lazy popen("subprocess", "Popen"), devnull("subprocess", "DEVNULL"), pipe("subprocess", "PIPE"),
      timeout_expired("subprocess", "TimeoutExpired"), getpid("os", "getpid");
  py::list command;
  command.append(interpreter());
  command.append(script_path);
  py::list launched;
  launched.append(py::str(launcher_path()));
  launched.append(py::str(getpid()));
  for (py::handle word : command) launched.append(word);
  py::object proc = popen(launched, "stdin"_a = devnull.get(), "stdout"_a = pipe.get(), "stderr"_a = pipe.get(),
                          "start_new_session"_a = true, "env"_a = child_environment());
  const pid_t launcher = proc.attr("pid").cast<pid_t>();
  // The launcher kills the whole tree below it and then exits. The script can stop
  // the launcher (SIGSTOP), so it is continued with every stop request. Should it
  // still not be gone in time, the tree below it is killed from here while it is
  // alive (so orphans keep coming to it, also stopped), then the launcher and its
  // process group.
  auto kill_tree = [&] {
    if (proc.attr("poll")().is_none()) {
      ::kill(launcher, SIGTERM);
      const auto give_up = Clock::now() + std::chrono::duration<double>(kStopWaitSeconds);
      while (proc.attr("poll")().is_none() && Clock::now() < give_up) {
        ::kill(launcher, SIGCONT);
        py::gil_scoped_release release;
        ::usleep(20000);
      }
      if (proc.attr("poll")().is_none()) qm::native::kill_descendants(launcher);
    }
    ::killpg(launcher, SIGKILL);
  };
  auto finish = [&] {
    kill_tree();
    proc.attr("wait")();
    proc.attr("stdout").attr("close")();
    proc.attr("stderr").attr("close")();
  };
  Stream out{proc.attr("stdout").attr("fileno")().cast<int>()};
  Stream err{proc.attr("stderr").attr("fileno")().cast<int>()};
  Stream* streams[2] = {&out, &err};
  const auto deadline = Clock::now() + std::chrono::seconds(kTimeLimitSeconds);
  auto until = deadline;
  bool exited = false;
  try {
    for (;;) {
      // A launcher the script stopped is continued, so it sees the script end.
      if (!exited) ::kill(launcher, SIGCONT);
      if (!exited && !proc.attr("poll")().is_none()) {
        // The script ended, and the launcher with it after killing what the script
        // left running.
        exited = true;
        kill_tree();
        until = std::min(deadline, Clock::now() + kExitGrace);
      }
      if (exited && !out.open && !err.open) break;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      const auto now = Clock::now();
      if (now >= until) {
        if (exited) break;
        finish();
        raise_object(timeout_expired(command, kTimeLimitSeconds));
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      {
        py::gil_scoped_release release;
        read_ready(streams, static_cast<int>(std::min<long long>(left, 50)));
      }
      for (Stream* s : streams)
        if (s->data.size() > kStreamLimit) {
          finish();
          qm::raise(PyExc_RuntimeError,
                    std::string("the script's ") + (s == &out ? "standard output" : "standard error") +
                        " exceeded the limit of 10 MiB; the script was stopped");
        }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return py::make_tuple(proc.attr("returncode"), decode(out.data), decode(err.data));
}

py::object execute_python_code(Args& a) {
  static qm::Lazy named_temp("tempfile", "NamedTemporaryFile"), remove("os", "remove");
  py::object script = qm::core::extract_fenced_source(a[0]);
  py::object script_path;
  py::object result;
  auto cleanup = [&] {
    if (!script_path) return;
    qm::catch_ordinary([&] { remove(script_path); },
                       [&](py::object exc) {
                         if (!py::isinstance(exc, py::handle(PyExc_OSError))) raise_object(exc);
                       });
  };
  try {
    qm::catch_ordinary(
        [&] {
          py::object f = named_temp("w", "suffix"_a = ".py", "delete"_a = false);
          script_path = f.attr("name");
          qm::core::close_after(f, [&] { f.attr("write")(script); });
          py::tuple outcome = run_child(script_path);
          result = qm::truth(outcome[0].attr("__eq__")(0)) ? outcome[1] : outcome[2];
        },
        [&](py::object exc) { result = qm::core::error_with_traceback("Error running python code: ", exc); });
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  return result;
}

}  // namespace

PYBIND11_MODULE(scriptrunner, m) {
  qm::init_module(m);
  m.doc() = "The script runner tool.";
  m.attr("Tool") = qm::import_attr("langchain_core.tools", "Tool");
  m.attr("execute_python_code") = qm::make_function(m, "execute_python_code", "(result: str) -> str",
                                                    execute_python_code,
                                                    {.doc = "Executes Python code stored as a string."});
  m.attr("scriptrunner") = m.attr("Tool")("name"_a = "python_code_runner", "func"_a = m.attr("execute_python_code"),
                                          "description"_a = kDescription);
}
