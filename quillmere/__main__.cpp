// The package's main module, what the `quillmere` command runs: the start-up check,
// then the orchestrator over the shipped tools, then its command line.
//
// Run as the program on a machine with no model service configured, it first starts
// the embedded default model (a llama.cpp server on a loopback port, provisioned by
// `quillmere provision`) and points the OpenAI settings at it, so a task is answered offline. The server
// loads while the orchestrator is imported and built; the first turn waits for it.
//
// As the program it also owns the process's end: SIGTERM, SIGHUP and SIGINT stop the
// model server and every process the command started, write one line and end with
// status 128 + the signal's number; the server dies with the command even when the
// command is killed outright (a parent-death signal set before it runs). Logging goes
// to standard error at QM_LOG_LEVEL (ERROR unless set), the platform's warnings with it.
//
// The settings the command and the model factory read are checked before anything
// starts: a mistake ends the command with one line naming the setting and status 1.
//
// A signal or a model server that exits while loading can come while the module and
// the platform's modules are still loading. Until the session reads its first line
// nothing is to be saved, so the command then ends at once (the model server and its
// other processes stopped, its line written, standard streams flushed) without winding
// the interpreter down over modules half loaded. The signal handler, the exit callback
// and the server watcher use nothing of the module (a failed load frees it): what they
// need (the server's process object, its log) is held here, by strong reference.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "qm/core/mask.hpp"
#include "qm/core/settings.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

const char* kDefaultModelFile = "SmolLM2-135M-Instruct.Q4_1.gguf";
const char* kMemoryToolNames[] = {
    "save_chatledger",   "search_chatledger",   "delete_chatledger",   "save_patronledger", "search_patronledger",
    "delete_patronledger", "save_guildledger",  "search_guildledger",  "delete_guildledger", "save_commonledger",
    "search_commonledger", "delete_commonledger", "summarize_any_memory"};
constexpr double kStartTimeout = 60.0;

py::object environ() { return qm::import_attr("os", "environ"); }

// A setting from the environment or the configuration file; empty text when neither has it.
py::object setting(py::handle config, const char* key) {
  py::object v = config.attr("get")(key, py::none());
  if (v.is_none() || !qm::truth(v)) return py::str("");
  return py::str(v);
}

bool configured(py::handle config, const char* key) {
  return environ().contains(key) || qm::truth(setting(config, key));
}

py::object data_dir(py::handle config) {
  py::object d = setting(config, "DATA_DIR");
  return qm::truth(d) ? d : py::object(py::str("./data"));
}

// Chroma keeps its local store under the data folder unless something else is chosen.
void default_chroma_folder(py::handle config) {
  for (const char* key : {"CHROMA.URL", "CHROMADB_PERSIST_DIR", "VECTORSTORE_PROVIDER"})
    if (configured(config, key)) return;
  environ()[py::str("CHROMADB_PERSIST_DIR")] =
      qm::import_attr("os.path", "join")(data_dir(config), "chroma");
}

// ---------------------------------------------------------------------------
// Ending the command

// The status the command ends with once a signal (128 + n) or a model server that
// exited while loading (1) has decided it; 0 while it runs.
std::atomic<int> g_end_status{0};
// Set once the session reads its input: from then on an end goes through the
// interpreter's own exit (its exit hooks save what the turns left).
std::atomic<bool> g_in_session{false};

[[noreturn]] void exit_with(int status) {
  PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
  throw py::error_already_set();
}

// Ends the process now, with the standard streams flushed: what is left of the
// interpreter's exit (exit hooks during start-up, finalisation after them) is skipped.
[[noreturn]] void end_now(int status) {
  for (const char* stream : {"stdout", "stderr"})
    qm::catch_ordinary([&] { qm::import_attr("sys", stream).attr("flush")(); }, [](py::object) {});
  _exit(status);
}

// Ends the command when a signal already decided its end but the code it interrupted
// absorbed the SystemExit.
void end_if_decided() {
  if (const int status = g_end_status.load()) exit_with(status);
}

// One line on standard error and status 1: a setting or a file the command cannot use.
[[noreturn]] void refuse(const std::string& line) {
  qm::host::print("[Quillmere] " + line, true);
  exit_with(1);
}

// Text of arbitrary bytes (a log written by another program) that prints as UTF-8.
std::string printable(const std::string& bytes) {
  py::object text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
  if (!text) throw py::error_already_set();
  return qm::host::str(text);
}

// ---------------------------------------------------------------------------
// Processes the command started

// The model server this process started: its process object (a strong reference; null
// when there is none), its address and its log while it runs. These are used under the
// interpreter's lock only; the native threads read the atomics.
PyObject* g_server = nullptr;
std::string g_server_base, g_server_log;
std::atomic<int> g_server_pgid{0};         // its process group (its own session)
std::atomic<bool> g_server_ready{false};   // it answered
std::atomic<bool> g_server_stopping{false};

// Every process below `root`, read from /proc (no interpreter needed).
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command name may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid) children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

void signal_descendants(int sig) {
  for (pid_t p : descendants(getpid())) kill(p, sig);
}

// True once `pid` has ended; a child not yet reaped (a zombie) has.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

// Waits up to `seconds` for `pid` to end, without the interpreter's lock.
bool wait_ended(pid_t pid, double seconds) {
  py::gil_scoped_release unlocked;
  for (double left = seconds;; left -= 0.01) {
    if (process_ended(pid)) return true;
    if (left <= 0) return false;
    timespec step{0, 10'000'000};
    nanosleep(&step, nullptr);
  }
}

// The server's log, one per process while it runs; when the server is stopped it
// becomes the data folder's local-model.log (the last run's). The path it has now.
std::string keep_log(const std::string& path) {
  if (path.empty()) return path;
  const std::filesystem::path kept = std::filesystem::path(path).parent_path() / "local-model.log";
  std::error_code ec;
  std::filesystem::rename(path, kept, ec);
  return ec ? path : kept.string();
}

// Stops the model server this process started, if any: SIGTERM to its process group,
// SIGKILL when it has not ended after `grace` seconds. The waits look at /proc instead
// of the process object, whose lock the code a signal interrupted may hold. Returns
// the path of the kept log ("" when there is none). A signal that comes while the
// server is being started finds its log but no process object yet: the server is then
// one of the processes the handler signals, and dies with the command in any case.
std::string stop_local_model(double grace) {
  g_server_stopping = true;
  if (g_server) {
    py::object proc = py::reinterpret_steal<py::object>(g_server);
    g_server = nullptr;
    const pid_t pid = g_server_pgid.load();
    if (pid > 0 && !process_ended(pid)) {
      killpg(pid, SIGTERM);
      if (!wait_ended(pid, grace)) {
        killpg(pid, SIGKILL);
        wait_ended(pid, 5.0);
      }
    }
    // Reaps it (unless that lock is held: the process's end reaps it then).
    qm::catch_ordinary([&] { proc.attr("poll")(); }, [](py::object) {});
    g_server_pgid = 0;
  }
  const std::string kept = keep_log(g_server_log);
  g_server_log.clear();
  return kept;
}

// The last line of the server's log that holds text: what it said as it ended.
std::string last_log_line(const std::string& path) {
  std::ifstream log(path, std::ios::binary);
  std::string line, last;
  while (std::getline(log, line)) {
    const size_t begin = line.find_first_not_of(" \t\r\f\v");
    if (begin == std::string::npos) continue;
    last = line.substr(begin, line.find_last_not_of(" \t\r\f\v") + 1 - begin);
  }
  if (last.size() > 300) last = last.substr(0, 300) + "...";
  return printable(last);
}

// The model server exited before it answered: stops what is left of it and writes one
// line with what its log says last. The command ends with status 1.
void report_server_exit() {
  g_end_status = 1;
  const std::string cause = last_log_line(g_server_log);
  const std::string kept = stop_local_model(1.0);
  qm::host::print("[Quillmere] The local model server exited while loading" +
                      (cause.empty() ? std::string() : ": " + cause) + " (see " + kept + ")",
                  true);
}

// Runs in the main thread, between two steps of whatever it was doing (as a signal
// handler does), when the watcher saw the server end during start-up.
int on_server_exit(void*) {
  if (g_server_ready || g_server_stopping || g_end_status != 0 || !g_server) return 0;
  try {
    report_server_exit();
  } catch (py::error_already_set&) {
    // The end stands even when the line could not be written.
  }
  end_now(1);
}

// Waits, without the interpreter, for the server to end; when it ends before it has
// answered (a model file it cannot load), the command ends at once instead of when the
// first turn waits for it.
void watch_server(pid_t pid) {
  int fd = -1;
#ifdef SYS_pidfd_open
  fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
  if (fd >= 0) {
    pollfd ended{fd, POLLIN, 0};
    while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    close(fd);
  } else {
    while (!process_ended(pid)) {
      timespec step{0, 50'000'000};
      nanosleep(&step, nullptr);
    }
  }
  if (!g_server_ready && !g_server_stopping) Py_AddPendingCall(on_server_exit, nullptr);
}

// ---------------------------------------------------------------------------
// Signals

// SIGINT first: the interpreter already catches it, so a handler of ours for SIGTERM or
// SIGHUP shows that all three are in place.
const int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
// How long the interpreter has to end normally after a signal before the process is ended
// from outside it (a turn blocked in native code, a thread that does not stop).
constexpr int kSignalGraceSeconds = 3;
int g_wake_read = -1;

bool is_end_signal(int sig) {
  for (int s : kEndSignals)
    if (s == sig) return true;
  return false;
}

// Reads the signal numbers the interpreter's C-level handler writes to the wake-up
// pipe. Runs without the interpreter, so it acts even when the main thread cannot run
// the Python-level handler.
void signal_watcher() {
  for (;;) {
    unsigned char sig = 0;
    const ssize_t n = read(g_wake_read, &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    if (!is_end_signal(sig)) continue;
    timespec left{kSignalGraceSeconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    const int pg = g_server_pgid.load();
    if (pg > 0) kill(-pg, SIGKILL);
    signal_descendants(SIGKILL);
    _exit(128 + sig);
  }
}

std::string signal_name(long long signum) {
  switch (signum) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    default: return std::to_string(signum);
  }
}

py::object on_signal(Args& a) {
  const long long signum = a.i64(0);
  if (g_end_status != 0) return py::none();  // already ending
  g_end_status = static_cast<int>(128 + signum);
  stop_local_model(1.0);
  signal_descendants(SIGTERM);
  qm::catch_ordinary([] { qm::import_attr("sys", "stdout").attr("flush")(); }, [](py::object) {});
  // The interrupted code may be writing to standard error itself (its stream then refuses
  // a second writer): the line goes to the descriptor directly then.
  const std::string line = "[Quillmere] Stopped by " + signal_name(signum) + ".";
  qm::catch_ordinary([&] { qm::host::print(line, true); }, [&](py::object) {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, text.data(), text.size());
  });
  if (!g_in_session) end_now(static_cast<int>(128 + signum));
  exit_with(static_cast<int>(128 + signum));
}

// Registered before any other exit hook of the command, so it runs after all of them:
// once a signal decided the end, those hooks have saved what the turns left, and the
// process ends without the interpreter's finalisation (a second or more of tearing down
// the platform's modules, which a signal may have caught half loaded).
void end_after_exit_hooks() {
  qm::host::atexit_register(qm::make_function(py::none(), "_end_after_exit_hooks", "()", [](Args&) -> py::object {
    if (const int status = g_end_status.load()) end_now(status);
    return py::none();
  }));
}

void install_signal_handlers() {
  end_after_exit_hooks();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == 0) {
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_wake_read = fds[0];
    qm::import_attr("signal", "set_wakeup_fd")(fds[1], "warn_on_full_buffer"_a = false);
    std::thread(signal_watcher).detach();
  }
  py::object handler = qm::make_function(py::none(), "_on_signal", "(signum, frame)", on_signal);
  py::object set = qm::import_attr("signal", "signal");
  for (int s : kEndSignals) set(s, handler);
}

// ---------------------------------------------------------------------------
// Settings, checked before anything starts

// The configuration, or one line naming the file and what is wrong with it.
py::object load_config() {
  py::object config;
  qm::catch_ordinary([&] { config = qm::import_attr("quillmere.utils.config", "Config")(); },
                     [](py::object exc) {
                       std::string text = qm::host::str(exc);
                       if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
                       refuse(text);
                     });
  return config;
}

// The embedded model's file when the command is to start it: no model service
// configured, the provider OpenAI's (or none), QM_LOCAL_MODEL not "off"; None otherwise.
py::object local_model_file(py::handle config) {
  if (configured(config, "OPENAI_API_KEY") || configured(config, "OPENAI_BASE_URL")) return py::none();
  py::object provider = setting(config, "LLM_PROVIDER");
  if (qm::truth(provider) && qm::host::str(provider) != "openai") return py::none();
  py::object model = environ().attr("get")("QM_LOCAL_MODEL", py::none());
  if (model.is_none() || !qm::truth(model))
    model = qm::import_attr("os.path", "join")(qm::import_attr("sys", "prefix"), "share", "quillmere", "models",
                                               kDefaultModelFile);
  if (qm::host::str(model) == "off") return py::none();
  return model;
}

void check_settings(py::handle config) {
  // QM_LOG_LEVEL: a level name of the host's logging.
  py::object level = setting(config, "QM_LOG_LEVEL").attr("strip")().attr("upper")();
  if (qm::truth(level) && !qm::import_attr("logging", "getLevelNamesMapping")().contains(level))
    refuse("QM_LOG_LEVEL must be one of DEBUG, INFO, WARNING, ERROR, CRITICAL, got " +
           qm::host::repr(config.attr("get")("QM_LOG_LEVEL")));

  // LLM_PROVIDER: one the model factory builds (as it compares: the exact text).
  py::object provider = config.attr("get")("LLM_PROVIDER", py::none());
  if (!provider.is_none()) {
    bool known = false;
    std::string names;
    for (const char* name : qm::core::kLlmProviders) {
      known = known || (PyUnicode_Check(provider.ptr()) && qm::host::str(provider) == name);
      names += names.empty() ? name : std::string(", ") + name;
    }
    if (!known) refuse("LLM_PROVIDER must be one of " + names + ", got " + qm::host::repr(provider));
  }

  // The bounds of the OpenAI chat model, by the factory's own rules.
  for (const char* key : qm::core::kOpenaiBounds)
    qm::catch_ordinary([&] { qm::core::openai_bound(key, config.attr("get")(key, py::none())); },
                       [](py::object exc) { refuse(qm::host::str(exc)); });

  // DATA_DIR: a folder, or a path the command can create one at.
  py::object folder = data_dir(config);
  py::object path = qm::import_attr("os.path", "abspath")(folder);
  static qm::Lazy exists("os.path", "lexists"), isdir("os.path", "isdir"), dirname("os.path", "dirname");
  py::object probe = path;
  while (!qm::truth(exists(probe))) {
    py::object up = dirname(probe);
    if (qm::host::str(up) == qm::host::str(probe)) break;
    probe = up;
  }
  if (qm::truth(exists(probe)) && !qm::truth(isdir(probe)))
    refuse("DATA_DIR must name a folder, got " + qm::host::repr(folder) +
           (qm::host::str(probe) == qm::host::str(path) ? std::string(" (a file)")
                                                        : " (" + qm::host::repr(probe) + " is a file)"));

  // The embedded model's file, when the command is to start it. The default file is
  // missing wherever the local-model extra is not installed: that case is left to the
  // start-up check (no model service configured).
  py::object model = local_model_file(config);
  if (!model.is_none() && !qm::truth(qm::import_attr("os.path", "isfile")(model))) {
    const bool named = qm::truth(environ().attr("get")("QM_LOCAL_MODEL", ""));
    if (named || !qm::import_attr("importlib.util", "find_spec")("llama_cpp").is_none())
      refuse("The local model file is missing: " + qm::host::str(model) +
             "; run `quillmere provision`, or set QM_LOCAL_MODEL");
  }
}

// ---------------------------------------------------------------------------
// Logging

// Records at QM_LOG_LEVEL (checked before) and above go to standard error, the
// platform's warnings among them; a normal run writes replies only.
void configure_logging(py::handle config) {
  py::object logging = qm::import("logging");
  py::object root = logging.attr("getLogger")();
  py::object level = setting(config, "QM_LOG_LEVEL").attr("strip")().attr("upper")();
  root.attr("setLevel")(qm::truth(level) ? level : py::object(py::str("ERROR")));
  if (!qm::truth(root.attr("handlers"))) {
    // The handler's own level holds too for loggers that set a lower level of their own.
    py::object handler = logging.attr("StreamHandler")(qm::import_attr("sys", "stderr"));
    handler.attr("setLevel")(root.attr("level"));
    handler.attr("setFormatter")(logging.attr("Formatter")("%(levelname)s %(name)s: %(message)s"));
    root.attr("addHandler")(handler);
  }
  logging.attr("captureWarnings")(true);
}

// ---------------------------------------------------------------------------
// The embedded default model

bool answers(const std::string& url) {
  static qm::Lazy urlopen("urllib.request", "urlopen");
  bool ok = false;
  qm::catch_ordinary(
      [&] {
        py::object resp = urlopen(url, "timeout"_a = 2);
        ok = resp.attr("status").cast<int>() == 200;
        resp.attr("close")();
      },
      [](py::object) {});
  return ok;
}

// Bounds of a reply from the embedded model, unless configured otherwise.
const char* const kLocalBounds[][2] = {{"OPENAI_MAX_TOKENS", "512"}, {"OPENAI_TIMEOUT", "120"}, {"OPENAI_MAX_RETRIES", "0"}};

// Starts the embedded model when no model service is configured and the model file is
// there, and points the OpenAI settings at it; the first turn waits until it answers
// (wait_local_model).
void start_local_model(py::handle config) {
  py::object model = local_model_file(config);
  if (model.is_none() || !qm::truth(qm::import_attr("os.path", "isfile")(model))) return;
  py::object sys = qm::import("sys");
  py::object join = qm::import_attr("os.path", "join");

  py::object socket = qm::import_attr("socket", "socket")();
  socket.attr("bind")(py::make_tuple("127.0.0.1", 0));
  py::object port = socket.attr("getsockname")()[py::int_(1)];
  socket.attr("close")();

  py::object folder = data_dir(config);
  qm::import_attr("os", "makedirs")(folder, "exist_ok"_a = true);
  py::object log_path = join(folder, "local-model-" + std::to_string(getpid()) + ".log");
  g_server_log = qm::host::str(log_path);
  py::object log = qm::import_attr("builtins", "open")(log_path, "wb");
  py::list cmd;
  // The server dies with the command, however the command ends.
  py::object setpriv = qm::import_attr("shutil", "which")("setpriv");
  if (!setpriv.is_none()) {
    cmd.append(setpriv);
    for (const char* part : {"--pdeathsig", "KILL", "--"}) cmd.append(py::str(part));
  }
  for (py::object part : {py::object(sys.attr("executable")), py::object(py::str("-m")), py::object(py::str("llama_cpp.server")),
                          py::object(py::str("--model")), model, py::object(py::str("--model_alias")), py::object(py::str("local")),
                          py::object(py::str("--host")), py::object(py::str("127.0.0.1")), py::object(py::str("--port")),
                          py::object(py::str(port)), py::object(py::str("--n_ctx")), py::object(py::str("8192"))})
    cmd.append(part);
  // OpenMP threads that spin while they wait make the server crawl on a busy machine.
  py::dict child_env = environ().attr("copy")();
  child_env.attr("setdefault")("OMP_WAIT_POLICY", "passive");
  static bool exit_hook = false;
  if (!exit_hook) {
    exit_hook = true;
    qm::host::atexit_register(qm::make_function(py::none(), "_stop_local_model", "()", [](Args&) -> py::object {
      stop_local_model(10.0);
      return py::none();
    }));
  }
  py::object subprocess = qm::import("subprocess");
  py::object proc = subprocess.attr("Popen")(cmd, "stdin"_a = subprocess.attr("DEVNULL"), "stdout"_a = log,
                                             "stderr"_a = subprocess.attr("STDOUT"), "start_new_session"_a = true,
                                             "env"_a = child_env);
  // Held before anything else runs (a signal handler may come next).
  g_server = proc.release().ptr();
  g_server_base = "http://127.0.0.1:" + qm::host::str(port);
  const pid_t pid = py::reinterpret_borrow<py::object>(g_server).attr("pid").cast<pid_t>();
  g_server_pgid = pid;
  std::thread(watch_server, pid).detach();
  log.attr("close")();

  environ()[py::str("OPENAI_BASE_URL")] = py::str(g_server_base + "/v1");
  environ()[py::str("OPENAI_API_KEY")] = py::str("local");
  // With a reasoning-model name the chat client sends a "developer" role, which the
  // local server refuses.
  if (!configured(config, "OPENAI_MODEL")) environ()[py::str("OPENAI_MODEL")] = py::str("local");
  for (const auto& bound : kLocalBounds)
    if (!configured(config, bound[0])) environ()[py::str(bound[0])] = py::str(bound[1]);
}

// Waits until the model server started by start_local_model answers. Ends the process
// with status 1 when it exits first or does not come up in time.
void wait_local_model() {
  if (!g_server) return;
  py::object proc = py::reinterpret_borrow<py::object>(g_server);
  const std::string base = g_server_base;
  py::object clock = qm::import("time");
  const double deadline = clock.attr("monotonic")().cast<double>() + kStartTimeout;
  while (clock.attr("monotonic")().cast<double>() < deadline) {
    if (answers(base + "/v1/models")) {
      g_server_ready = true;
      return;
    }
    if (!proc.attr("poll")().is_none()) {
      report_server_exit();
      exit_with(1);
    }
    clock.attr("sleep")(0.1);
  }
  proc = py::object();
  const std::string kept = stop_local_model(10.0);
  refuse("The local model did not start within 60 s; see " + kept);
}

py::object main_fn(py::handle m) {
  py::object registry = m.attr("ToolRegistry")();
  registry.attr("register_tool")(registry.attr("as_langchain_registry_tool")());
  registry.attr("load_tools_from_directory")();
  py::set names;
  for (const char* n : kMemoryToolNames) names.add(py::str(n));
  py::list memory_tools;
  for (py::handle t : registry.attr("as_langchain_tools")())
    if (names.contains(t.attr("name"))) memory_tools.append(t);
  py::dict agent_tools;
  agent_tools["memory_agent"] = memory_tools;
  registry.attr("agent_tools") = agent_tools;

  py::object orchestrator = m.attr("Orchestrator")(registry);
  wait_local_model();
  py::object cli;
  if (!qm::lookup_attr(orchestrator, "start_cli", cli)) cli = py::none();
  g_in_session = true;
  if (!cli.is_none() && PyCallable_Check(cli.ptr())) return cli();
  qm::host::print("[Quillmere] Orchestrator initialised (no CLI exposed).");
  return py::none();
}

}  // namespace

PYBIND11_MODULE(__main__, m) {
  qm::init_module(m);
  m.doc() = "The package's main module: the start-up check, the orchestrator and its command line.";
  if (qm::dunder_name(m) == "__main__") {
    install_signal_handlers();
    py::object config = load_config();
    check_settings(config);
    configure_logging(config);
    start_local_model(config);
    default_chroma_folder(config);
  }
  m.attr("bootstrap_run") = qm::import_attr("quillmere.bootstrap", "run");
  m.attr("bootstrap_run")();
  m.attr("Orchestrator") = qm::import_attr("quillmere.agents.orchestrator", "Orchestrator");
  m.attr("ToolRegistry") = qm::import_attr("quillmere.registry.kitroster", "ToolRegistry");
  py::handle mod = m;
  m.attr("main") = qm::make_function(m, "main", "()", [mod](Args&) -> py::object { return main_fn(mod); },
                                     {.doc = "Build the orchestrator over the shipped tools and run its command line."});
  m.attr("__qm_main__") = qm::make_function(m, "__qm_main__", "()", [mod](Args&) -> py::object {
    // A signal during the session ends it with its status, whatever the interrupted turn
    // made of the SystemExit.
    try {
      py::object status = mod.attr("main")();
      end_if_decided();
      return status;
    } catch (py::error_already_set&) {
      end_if_decided();
      throw;
    }
  });
}
