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
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "qm/core/mask.hpp"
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
// Processes the command started

// The process group of the model server (its own session), for the signal watcher.
std::atomic<int> g_server_pgid{0};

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

// The server's log, one per process while it runs; when the server is stopped it
// becomes the data folder's local-model.log (the last run's).
void keep_log(py::handle log_path) {
  if (log_path.is_none()) return;
  qm::catch_ordinary(
      [&] {
        py::object path = qm::import_attr("os.path", "join")(qm::import_attr("os.path", "dirname")(log_path),
                                                            "local-model.log");
        qm::import_attr("os", "replace")(log_path, path);
      },
      [](py::object) {});
}

void stop_group(py::handle proc, double grace) {
  static qm::Lazy killpg("os", "killpg"), sigterm("signal", "SIGTERM"), sigkill("signal", "SIGKILL");
  if (!proc.attr("poll")().is_none()) return;
  qm::catch_ordinary([&] { killpg(proc.attr("pid"), *sigterm); }, [](py::object) {});
  // Every wait is bounded: a signal handler may run while the interrupted code holds the
  // process object's wait lock.
  qm::catch_ordinary([&] { proc.attr("wait")("timeout"_a = grace); },
                     [&](py::object) {
                       qm::catch_ordinary([&] { killpg(proc.attr("pid"), *sigkill); }, [](py::object) {});
                       qm::catch_ordinary([&] { proc.attr("wait")("timeout"_a = 5); }, [](py::object) {});
                     });
}

// Stops the model server this process started, if any, and keeps its log.
void stop_local_model(py::handle m, double grace) {
  py::object state;
  if (!qm::lookup_attr(m, "_local_model", state) || state.is_none()) return;
  m.attr("_local_model") = py::none();
  stop_group(state[py::int_(0)], grace);
  g_server_pgid = 0;
  keep_log(state[py::int_(2)]);
}

// ---------------------------------------------------------------------------
// Signals

const int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT};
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

py::object on_signal(py::handle m, Args& a) {
  static bool ending = false;
  const long long signum = a.i64(0);
  if (ending) return py::none();
  ending = true;
  stop_local_model(m, 1.0);
  signal_descendants(SIGTERM);
  py::object name = py::str(std::to_string(signum));
  qm::catch_ordinary([&] { name = qm::import_attr("signal", "Signals")(signum).attr("name"); }, [](py::object) {});
  qm::catch_ordinary([] { qm::import_attr("sys", "stdout").attr("flush")(); }, [](py::object) {});
  qm::host::print("[Quillmere] Stopped by " + qm::host::str(name) + ".", true);
  PyErr_SetObject(PyExc_SystemExit, py::int_(128 + signum).ptr());
  throw py::error_already_set();
}

void install_signal_handlers(py::handle m) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == 0) {
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_wake_read = fds[0];
    qm::import_attr("signal", "set_wakeup_fd")(fds[1], "warn_on_full_buffer"_a = false);
    std::thread(signal_watcher).detach();
  }
  py::object handler = qm::make_function(m, "_on_signal", "(signum, frame)",
                                         [m](Args& a) -> py::object { return on_signal(m, a); });
  py::object set = qm::import_attr("signal", "signal");
  for (int s : kEndSignals) set(s, handler);
}

// ---------------------------------------------------------------------------
// Logging

// Records at QM_LOG_LEVEL and above go to standard error, the platform's warnings
// among them; a normal run writes replies only.
void configure_logging(py::handle config) {
  py::object logging = qm::import("logging");
  py::object root = logging.attr("getLogger")();
  py::object level = setting(config, "QM_LOG_LEVEL").attr("strip")().attr("upper")();
  if (!qm::truth(level)) level = py::str("ERROR");
  qm::catch_ordinary([&] { root.attr("setLevel")(level); },
                     [&](py::object) { root.attr("setLevel")(logging.attr("ERROR")); });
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
void start_local_model(py::module_ m, py::handle config) {
  if (configured(config, "OPENAI_API_KEY") || configured(config, "OPENAI_BASE_URL")) return;
  py::object provider = setting(config, "LLM_PROVIDER");
  if (qm::truth(provider) && qm::host::str(provider.attr("strip")().attr("lower")()) != "openai") return;
  py::object sys = qm::import("sys");
  py::object join = qm::import_attr("os.path", "join");
  py::object model = environ().attr("get")("QM_LOCAL_MODEL", py::none());
  if (model.is_none() || !qm::truth(model))
    model = join(sys.attr("prefix"), "share", "quillmere", "models", kDefaultModelFile);
  if (qm::host::str(model) == "off") return;
  if (!qm::truth(qm::import_attr("os.path", "isfile")(model))) return;

  py::object socket = qm::import_attr("socket", "socket")();
  socket.attr("bind")(py::make_tuple("127.0.0.1", 0));
  py::object port = socket.attr("getsockname")()[py::int_(1)];
  socket.attr("close")();

  py::object folder = data_dir(config);
  qm::import_attr("os", "makedirs")(folder, "exist_ok"_a = true);
  py::object log_path = join(folder, "local-model-" + std::to_string(getpid()) + ".log");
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
  py::object subprocess = qm::import("subprocess");
  py::object proc = subprocess.attr("Popen")(cmd, "stdin"_a = subprocess.attr("DEVNULL"), "stdout"_a = log,
                                             "stderr"_a = subprocess.attr("STDOUT"), "start_new_session"_a = true,
                                             "env"_a = child_env);
  log.attr("close")();
  g_server_pgid = proc.attr("pid").cast<int>();
  const std::string base = "http://127.0.0.1:" + qm::host::str(port);
  m.attr("_local_model") = py::make_tuple(proc, py::str(base), log_path);
  py::handle mod = m;
  qm::host::atexit_register(qm::make_function(py::none(), "_stop_local_model", "()", [mod](Args&) -> py::object {
    stop_local_model(mod, 10.0);
    return py::none();
  }));

  environ()[py::str("OPENAI_BASE_URL")] = py::str(base + "/v1");
  environ()[py::str("OPENAI_API_KEY")] = py::str("local");
  // With a reasoning-model name the chat client sends a "developer" role, which the
  // local server refuses.
  if (!configured(config, "OPENAI_MODEL")) environ()[py::str("OPENAI_MODEL")] = py::str("local");
  for (const auto& bound : kLocalBounds)
    if (!configured(config, bound[0])) environ()[py::str(bound[0])] = py::str(bound[1]);
}

// Waits until the model server started by start_local_model answers. Ends the process
// with status 1 when it does not come up in time.
void wait_local_model(py::handle m) {
  py::object state;
  if (!qm::lookup_attr(m, "_local_model", state) || state.is_none()) return;
  py::object proc = state[py::int_(0)];
  const std::string base = qm::host::str(state[py::int_(1)]);
  py::object clock = qm::import("time");
  const double deadline = clock.attr("monotonic")().cast<double>() + kStartTimeout;
  while (clock.attr("monotonic")().cast<double>() < deadline) {
    if (answers(base + "/v1/models")) return;
    if (!proc.attr("poll")().is_none()) break;
    clock.attr("sleep")(0.1);
  }
  py::object log_path = state[py::int_(2)];
  stop_local_model(m, 10.0);
  py::object kept = qm::import_attr("os.path", "join")(qm::import_attr("os.path", "dirname")(log_path), "local-model.log");
  qm::host::print("[Quillmere] The local model did not start within 60 s; see " + qm::host::str(kept), true);
  qm::import_attr("sys", "exit")(1);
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
  wait_local_model(m);
  py::object cli;
  if (!qm::lookup_attr(orchestrator, "start_cli", cli)) cli = py::none();
  if (!cli.is_none() && PyCallable_Check(cli.ptr())) return cli();
  qm::host::print("[Quillmere] Orchestrator initialised (no CLI exposed).");
  return py::none();
}

}  // namespace

PYBIND11_MODULE(__main__, m) {
  qm::init_module(m);
  m.doc() = "The package's main module: the start-up check, the orchestrator and its command line.";
  if (qm::dunder_name(m) == "__main__") {
    install_signal_handlers(m);
    py::object config = qm::import_attr("quillmere.utils.config", "Config")();
    configure_logging(config);
    start_local_model(m, config);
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
    return mod.attr("main")();
  });
}
