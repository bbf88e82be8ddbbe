// AWS command lines run in this process through the AWS CLI driver, for a named
// profile that is created in ~/.aws from passed keys when it is missing.
//
// With a user in the run configuration the profile is that caller's own
// ("<org_id>:<user_id>", or the user alone), and commands that would reach another
// profile (--profile, configure) are refused. One process-wide lock covers the AWS
// files, the environment, the run and the swap of the standard streams.
#include <regex>

#include "qm/core/netguard.hpp"
#include "qm/core/schemas.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::core::builtin_type;

namespace {

py::handle g_module;
PyObject* g_lock = nullptr;              // threading.Lock, for the whole process
PyObject* g_saved_region = nullptr;      // AWS_DEFAULT_REGION before the tool first set it
bool g_region_saved = false;

const char* kDescription =
    "Executes AWS CLI commands via awscli.clidriver for a specified profile. Input contain:\n"
    "- user_id (required): the AWS CLI profile name\n"
    "- aws_cli_command (required): the command as a list or space-delimited string\n"
    "- aws_access_key_id (optional): for creating the profile if it doesn't exist\n"
    "- aws_secret_access_key (optional): for creating the profile if it doesn't exist\n"
    "- default_region (optional): region to set for the profile\n"
    "\n"
    "If the profile is missing, credentials/config entries are created automatically, then the command runs.";

py::str text(const std::string& s) { return py::str(s); }

bool nonempty_text(const py::object& v) { return PyUnicode_Check(v.ptr()) && py::len(v) > 0; }

// Global options of the driver that take a value (to find the command word).
bool takes_value(const std::string& opt) {
  static const char* with_value[] = {"--region",          "--output",           "--endpoint-url",
                                     "--profile",         "--query",            "--color",
                                     "--ca-bundle",       "--cli-read-timeout", "--cli-connect-timeout",
                                     "--cli-binary-format"};
  for (const char* o : with_value)
    if (opt == o) return true;
  return false;
}

// The value of --endpoint-url in the argument list, if any ("" when absent).
std::vector<std::string> endpoint_urls(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--endpoint-url" && i + 1 < args.size()) out.push_back(args[i + 1]);
    if (a.rfind("--endpoint-url=", 0) == 0) out.push_back(a.substr(15));
  }
  return out;
}

std::string command_word(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("-", 0) == 0) {
      if (a.find('=') == std::string::npos && takes_value(a)) ++i;
      continue;
    }
    return a;
  }
  return "";
}

bool valid_id_part(const std::string& s) {
  static const std::regex part("[A-Za-z0-9_.@+=-]{1,64}");
  return std::regex_match(s, part);
}

// ~/.aws/... rewritten whole through a temporary file in the same folder and a
// rename; an existing file keeps its mode, a new one gets `new_mode`.
void write_ini(const py::object& parser, const std::string& path, int new_mode) {
  static qm::Lazy os("os"), tempfile("tempfile"), open_fn("builtins", "open");
  py::object os_mod = py::reinterpret_borrow<py::object>(*os);
  std::string dir = py::str(os_mod.attr("path").attr("dirname")(path));
  int mode = new_mode;
  if (qm::truth(os_mod.attr("path").attr("exists")(path)))
    mode = py::int_(os_mod.attr("stat")(path).attr("st_mode")).cast<int>() & 07777;
  py::tuple made = tempfile.get().attr("mkstemp")("dir"_a = dir, "prefix"_a = ".quillmere-", "text"_a = true);
  py::object fd = made[0], tmp = made[1];
  try {
    py::object f = open_fn(fd, "w");
    try {
      parser.attr("write")(f);
      f.attr("flush")();
      os_mod.attr("fsync")(f.attr("fileno")());
    } catch (...) {
      f.attr("close")();
      throw;
    }
    f.attr("close")();
    os_mod.attr("chmod")(tmp, mode);
    os_mod.attr("replace")(tmp, path);
  } catch (...) {
    qm::catch_ordinary([&] { os_mod.attr("unlink")(tmp); }, [](py::object) {});
    throw;
  }
}

int default_file_mode() {
  static qm::Lazy umask("os", "umask");
  int old = py::int_(umask(0)).cast<int>();
  umask(old);
  return 0666 & ~old;
}

// Holds the process-wide lock (taken without holding the GIL while waiting).
struct LockHold {
  LockHold() { py::handle(g_lock).attr("acquire")(); }
  ~LockHold() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject* r = PyObject_CallMethod(g_lock, "release", nullptr);
    Py_XDECREF(r);
    if (!r) PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }
};

void set_region(const py::object& region) {
  static qm::Lazy environ("os", "environ");
  py::object env = py::reinterpret_borrow<py::object>(*environ);
  if (nonempty_text(region)) {
    if (!g_region_saved) {
      g_saved_region = env.attr("get")("AWS_DEFAULT_REGION").release().ptr();
      g_region_saved = true;
    }
    env["AWS_DEFAULT_REGION"] = region;
    return;
  }
  if (!g_region_saved) return;
  py::handle saved(g_saved_region);
  if (saved.is_none())
    env.attr("pop")("AWS_DEFAULT_REGION", py::none());
  else
    env["AWS_DEFAULT_REGION"] = saved;
}

// The exit status a SystemExit carries, as the interpreter would report it.
int exit_status(const py::object& code) {
  if (code.is_none()) return 0;
  if (PyLong_Check(code.ptr())) return py::int_(code).cast<int>();
  return 1;
}

py::object run(const std::string& profile, py::list args, const py::object& key_id, const py::object& secret,
               const py::object& region) {
  static qm::Lazy os("os"), config_parser("configparser", "ConfigParser"), string_io("io", "StringIO");
  py::object os_mod = py::reinterpret_borrow<py::object>(*os);
  py::object path_mod = os_mod.attr("path");
  LockHold hold;
  std::string cred_path = py::str(path_mod.attr("expanduser")("~/.aws/credentials"));
  std::string conf_path = py::str(path_mod.attr("expanduser")("~/.aws/config"));
  py::object aws_dir = path_mod.attr("dirname")(cred_path);
  if (!qm::truth(path_mod.attr("isdir")(aws_dir))) {
    os_mod.attr("makedirs")(aws_dir, "mode"_a = 0700, "exist_ok"_a = true);
    os_mod.attr("chmod")(aws_dir, 0700);
  }
  py::object creds = config_parser(), conf = config_parser();
  creds.attr("read")(cred_path);
  conf.attr("read")(conf_path);
  if (!qm::truth(creds.attr("has_section")(profile))) {
    if (!nonempty_text(key_id) || !nonempty_text(secret))
      return text("Error: profile '" + profile + "' not found and no AWS keys provided");
    creds.attr("add_section")(profile);
    creds.attr("set")(profile, "aws_access_key_id", key_id);
    creds.attr("set")(profile, "aws_secret_access_key", secret);
    if (nonempty_text(region)) creds.attr("set")(profile, "region", region);
    write_ini(creds, cred_path, 0600);
  }
  const std::string section = profile == "default" ? "default" : "profile " + profile;
  if (!qm::truth(conf.attr("has_section")(section))) {
    conf.attr("add_section")(section);
    if (nonempty_text(region)) conf.attr("set")(section, "region", region);
    write_ini(conf, conf_path, default_file_mode());
  }
  py::object env = os_mod.attr("environ");
  env["AWS_PROFILE"] = profile;
  env["AWS_SHARED_CREDENTIALS_FILE"] = cred_path;
  env["AWS_CONFIG_FILE"] = conf_path;
  set_region(region);

  py::object driver = g_module.attr("create_clidriver")();
  // As --profile does: the named profile's keys beat credentials in the environment.
  driver.attr("session").attr("set_config_variable")("profile", profile);
  py::module_ sys = py::module_::import("sys");
  py::object old_out = sys.attr("stdout"), old_err = sys.attr("stderr");
  py::object out_buf = string_io(), err_buf = string_io();
  sys.attr("stdout") = out_buf;
  sys.attr("stderr") = err_buf;
  int status = 0;
  try {
    py::object rc = driver.attr("main")(args);
    status = exit_status(rc);
  } catch (py::error_already_set& e) {
    sys.attr("stdout") = old_out;
    sys.attr("stderr") = old_err;
    if (!e.matches(PyExc_SystemExit)) throw;
    status = exit_status(e.value().attr("code"));
  } catch (...) {
    sys.attr("stdout") = old_out;
    sys.attr("stderr") = old_err;
    throw;
  }
  sys.attr("stdout") = old_out;
  sys.attr("stderr") = old_err;
  if (status != 0)
    return text("Error (exit code " + std::to_string(status) + "): " +
                py::str(err_buf.attr("getvalue")().attr("strip")()).cast<std::string>());
  return out_buf.attr("getvalue")().attr("strip")();
}

py::object awscli_executor(qm::Args& a) {
  static qm::Lazy get_config_param("quillmere.agents.tools", "get_config_param");
  py::object user_id = a[0], command = a[1], key_id = a[2], secret = a[3], region = a[4], config = a[5];
  py::object cfg_user = get_config_param(config, "user_id");
  py::object cfg_org = get_config_param(config, "org_id");
  const bool bound = !cfg_user.is_none() && qm::truth(cfg_user);

  if (!bound && py::len(user_id) == 0) return text("Error: 'user_id' is required");
  if (command.is_none() || (PyUnicode_Check(command.ptr()) && py::len(command) == 0) ||
      (PyList_Check(command.ptr()) && py::len(command) == 0))
    return text("Error: 'aws_cli_command' is required");
  py::list args;
  if (PyUnicode_Check(command.ptr()))
    args = command.attr("split")();
  else if (PyList_Check(command.ptr()))
    args = py::reinterpret_borrow<py::list>(command);
  else
    return text("Error: 'aws_cli_command' must be a string or list");

  py::object result;
  qm::catch_ordinary(
      [&] {
        std::vector<std::string> words;
        for (auto item : args) words.push_back(qm::host::str(item));
        std::string profile;
        if (bound) {
          const std::string user = qm::host::str(cfg_user);
          const std::string org = cfg_org.is_none() ? "" : qm::host::str(cfg_org);
          if (!valid_id_part(user) || (!org.empty() && !valid_id_part(org))) {
            result = text("Error: the caller's user or organisation id cannot name an AWS profile");
            return;
          }
          profile = org.empty() ? user : org + ":" + user;
          for (const auto& w : words) {
            if (w == "--profile" || w.rfind("--profile=", 0) == 0) {
              result = text("Error: '--profile' is not allowed; the profile is the caller's own");
              return;
            }
          }
          if (command_word(words) == "configure") {
            result = text("Error: 'configure' is not allowed; the profile is the caller's own");
            return;
          }
        } else {
          profile = qm::host::str(user_id);
        }
        if (profile.find_first_of("]\r\n") != std::string::npos) {
          result = text("Error: profile name '" + profile + "' cannot be used in the AWS files");
          return;
        }
        for (const auto& url : endpoint_urls(words)) {
          const std::string refusal = qm::core::url_refusal(url);
          if (!refusal.empty()) {
            result = text("Error executing AWS CLI command: " + refusal);
            return;
          }
        }
        result = run(profile, args, key_id, secret, region);
      },
      [&](py::object exc) { result = text("Error executing AWS CLI command: " + qm::host::str(exc)); });
  return result;
}

}  // namespace

PYBIND11_MODULE(skyconsole, m) {
  qm::init_module(m);
  g_module = m.inc_ref();
  m.attr("create_clidriver") = qm::import_attr("awscli.clidriver", "create_clidriver");
  g_lock = qm::import_attr("threading", "Lock")().release().ptr();
  py::object str_t = builtin_type("str");
  py::object opt_str = qm::core::optional_of(str_t);
  m.attr("AwsCliInput") = qm::core::schema_model(
      m, "AwsCliInput", "Input schema for the awscli_executor tool.",
      {
          {"user_id", str_t, {}, "The profile name associated with the aws credentials"},
          {"aws_cli_command", str_t, {}, "AWS CLI command and args (e.g., [\"s3\", \"ls\"] or \"s3 ls\")"},
          {"aws_access_key_id", opt_str, py::none(), "AWS access key id associated with the credentials"},
          {"aws_secret_access_key", opt_str, py::none(), "AWS secret access key id associated with the credentials"},
          {"default_region", opt_str, py::none(), "AWS default region associated with the AWS credentials"},
      });
  py::object runnable_config = qm::import_attr("langchain_core.runnables", "RunnableConfig");
  m.attr("awscli_executor") = qm::make_function(
      m, "awscli_executor",
      "(user_id: str, aws_cli_command, aws_access_key_id: Optional[str] = None, "
      "aws_secret_access_key: Optional[str] = None, default_region: Optional[str] = None, "
      "config: RunnableConfig = None) -> str",
      awscli_executor,
      {.doc = "Run one AWS CLI command for a profile; returns its output or an error text.",
       .ns = py::dict("RunnableConfig"_a = runnable_config)});
  py::object structured = qm::import_attr("langchain_core.tools", "StructuredTool");
  m.attr("awscli_executor_tool") = structured.attr("from_function")(
      "func"_a = m.attr("awscli_executor"), "name"_a = "awscli_executor", "args_schema"_a = m.attr("AwsCliInput"),
      "description"_a = kDescription);
}
