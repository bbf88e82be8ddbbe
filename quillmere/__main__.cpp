// The package's main module, what the `quillmere` command runs: the start-up check,
// then the orchestrator over the shipped tools, then its command line.
//
// Run as the program on a machine with no model service configured, it first starts
// the embedded default model (a llama.cpp server on a loopback port, provisioned by
// `quillmere provision`) and points the OpenAI settings at it, so a task is answered offline.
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

void stop_group(py::handle proc) {
  static qm::Lazy killpg("os", "killpg"), sigterm("signal", "SIGTERM"), sigkill("signal", "SIGKILL");
  if (!proc.attr("poll")().is_none()) return;
  qm::catch_ordinary([&] { killpg(proc.attr("pid"), *sigterm); }, [](py::object) {});
  qm::catch_ordinary([&] { proc.attr("wait")("timeout"_a = 10); },
                     [&](py::object) {
                       qm::catch_ordinary([&] { killpg(proc.attr("pid"), *sigkill); }, [](py::object) {});
                       proc.attr("wait")();
                     });
}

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

// Starts the embedded model when no model service is configured and the model file is
// there. Ends the process with status 1 when the server does not come up in time.
void start_local_model(py::handle config) {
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
  py::object log_path = join(folder, "local-model.log");
  py::object log = qm::import_attr("builtins", "open")(log_path, "ab");
  py::list cmd;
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
  py::object keep = proc;
  qm::host::atexit_register(qm::make_function(py::none(), "_stop_local_model", "()", [keep](Args&) -> py::object {
    stop_group(keep);
    return py::none();
  }));

  const std::string base = "http://127.0.0.1:" + qm::host::str(port);
  py::object clock = qm::import("time");
  const double deadline = clock.attr("monotonic")().cast<double>() + kStartTimeout;
  bool up = false;
  while (clock.attr("monotonic")().cast<double>() < deadline) {
    if (answers(base + "/v1/models")) {
      up = true;
      break;
    }
    if (!proc.attr("poll")().is_none()) break;
    clock.attr("sleep")(0.25);
  }
  if (!up) {
    stop_group(proc);
    qm::host::print("[Quillmere] The local model did not start within 60 s; see " + qm::host::str(log_path), true);
    qm::import_attr("sys", "exit")(1);
  }
  environ()[py::str("OPENAI_BASE_URL")] = py::str(base + "/v1");
  environ()[py::str("OPENAI_API_KEY")] = py::str("local");
  // With a reasoning-model name the chat client sends a "developer" role, which the
  // local server refuses.
  if (!configured(config, "OPENAI_MODEL")) environ()[py::str("OPENAI_MODEL")] = py::str("local");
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
    py::object config = qm::import_attr("quillmere.utils.config", "Config")();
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
    return mod.attr("main")();
  });
}
