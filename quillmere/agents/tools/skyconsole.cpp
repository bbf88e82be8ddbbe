// AWS command lines run in this process through the AWS CLI driver, for a named
// profile that is created in ~/.aws from passed keys when it is missing.
//
// With a user in the run configuration the profile is that caller's own
// ("<org_id>:<user_id>", or the user alone). The command line is read by the
// driver's own parser before anything is written or sent, so every spelling it
// accepts (unambiguous prefixes, --opt=value, options after the command) is seen:
// --profile, configure and help are refused, and an --endpoint-url must pass the
// public-address rule. Keys and regions are checked against the characters real
// ones use before the files are rewritten through configparser. The CLI's command
// aliases are not used, so what was checked is what runs. No word of the command
// may lead to the AWS folder (the two files, the caches and service models beside
// them) as a local path, under any form the CLI opens (file:// and fileb:// values,
// ~ and $VAR, .., links, hard links of the files), nor, for commands that copy whole
// folders, to a folder that holds it or to a folder with a link inside that leads
// there. One process-wide lock covers the AWS files, the environment, the run, the
// swap of the standard streams and the loggers' setup, which is put back after each
// run.
//
// Beyond the words themselves, the CLI opens files and fetches addresses that values
// name from inside: "@=" values of its shorthand (at any depth), --cli-input-json, and
// the texts such files hold in turn. Its parameter-file loaders are therefore wrapped
// where it keeps them: while a run of this tool is under way every file they open goes
// through the same AWS-folder rule as a word, and URL values (http://, https://) are not
// followed but passed on as the text they are, as with the CLI's cli_follow_urlparam
// set to false. A command line that names an endpoint runs with botocore's connections
// resolved once and opened only to an address that passes the public-address rule, so
// a name that answers differently on a second lookup reaches nothing it must not.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <utility>
#include <vector>

#include "qm/core/mask.hpp"
#include "qm/core/netguard.hpp"
#include "qm/core/schemas.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::core::builtin_type;

namespace {

py::handle g_module;
PyObject* g_no_aliases = nullptr;        // stands in for the driver's alias loading
PyObject* g_lock = nullptr;              // threading.Lock, for the whole process
PyObject* g_saved_region = nullptr;      // AWS_DEFAULT_REGION before the tool first set it
bool g_region_saved = false;
PyObject* g_guarded_conns = nullptr;     // {"http": ..., "https": ...}: botocore's connections, guarded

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

bool valid_id_part(const std::string& s) {
  static const std::regex part("[A-Za-z0-9_.@+=-]{1,64}");
  return std::regex_match(s, part);
}

// Access key ids are letters and digits, secret keys base64 letters without padding,
// region names lower-case words joined by '-'. Anything else (line breaks, '[', '=')
// could start a new line, section or entry of the files.
std::string value_refusal(const py::object& key_id, const py::object& secret, const py::object& region) {
  static const std::regex key_re("[A-Za-z0-9]{1,128}"), secret_re("[A-Za-z0-9/+]{1,128}"),
      region_re("[a-z0-9]+(-[a-z0-9]+)*");
  struct Field {
    const py::object& value;
    const char* name;
    const std::regex& re;
    const char* what;
  } fields[] = {{key_id, "aws_access_key_id", key_re, "letters and digits"},
                {secret, "aws_secret_access_key", secret_re, "letters, digits, '/' and '+'"},
                {region, "default_region", region_re, "lower-case letters, digits and '-'"}};
  for (const Field& f : fields) {
    if (!nonempty_text(f.value)) continue;
    const std::string v = py::str(f.value);
    if (v.size() > 128 || !std::regex_match(v, f.re))
      return std::string("Error: '") + f.name + "' may hold only " + f.what;
  }
  return "";
}

// A profile name becomes a section header: no line breaks or other unprintable
// characters, no brackets.
bool usable_profile(const std::string& profile) {
  if (profile.find_first_of("[]") != std::string::npos) return false;
  return qm::truth(py::str(profile).attr("isprintable")());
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

// Runs fn with sys.stdout and sys.stderr swapped for buffers; a SystemExit gives the
// status as the interpreter would report it.
struct Captured {
  int status = 0;
  py::object out, err;
  py::object result() const {
    if (status != 0)
      return text("Error (exit code " + std::to_string(status) + "): " +
                  py::str(err.attr("getvalue")().attr("strip")()).cast<std::string>());
    return out.attr("getvalue")().attr("strip")();
  }
};

// The process's loggers as they are: each one's handlers, level, propagation and
// disabled flag, and the global logging.disable level. The driver attaches stream
// handlers to its loggers on every run (bound to the buffers standing in for the
// streams, at DEBUG with --debug); putting this back takes them off again.
struct LoggingState {
  struct Entry {
    py::object logger, handlers, level, propagate, disabled;
  };
  std::vector<Entry> entries;
  py::object disable_level;
};

// A new list with the items of `list` (py::list(x) of a list is that same list).
py::list copy_of(const py::object& list) {
  PyObject* copy = PySequence_List(list.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(copy);
}

LoggingState save_logging() {
  static qm::Lazy logging("logging");
  py::object mod = py::reinterpret_borrow<py::object>(*logging);
  // The loggers the driver configures exist from here on, so they are among those put back.
  for (const char* name : {"botocore", "awscli", "s3transfer", "urllib3"}) mod.attr("getLogger")(name);
  py::object manager = mod.attr("Logger").attr("manager");
  py::list loggers;
  loggers.append(mod.attr("root"));
  for (py::handle l : py::list(manager.attr("loggerDict").attr("values")()))
    if (py::isinstance(l, mod.attr("Logger"))) loggers.append(l);
  LoggingState state;
  for (py::handle l : loggers)
    state.entries.push_back({py::reinterpret_borrow<py::object>(l), copy_of(l.attr("handlers")), l.attr("level"),
                             l.attr("propagate"), l.attr("disabled")});
  state.disable_level = manager.attr("disable");
  return state;
}

void restore_logging(const LoggingState& state) {
  static qm::Lazy disable("logging", "disable");
  for (const LoggingState::Entry& e : state.entries) {
    for (py::handle h : copy_of(e.logger.attr("handlers"))) {
      if (e.handlers.contains(h)) continue;
      e.logger.attr("removeHandler")(h);
      h.attr("close")();
    }
    for (py::handle h : e.handlers)
      if (!e.logger.attr("handlers").contains(h)) e.logger.attr("addHandler")(h);
    if (!py::object(e.logger.attr("level")).equal(e.level)) e.logger.attr("setLevel")(e.level);
    e.logger.attr("propagate") = e.propagate;
    e.logger.attr("disabled") = e.disabled;
  }
  disable(state.disable_level);
}

Captured captured(const std::function<py::object()>& fn) {
  static qm::Lazy string_io("io", "StringIO");
  py::module_ sys = py::module_::import("sys");
  py::object old_out = sys.attr("stdout"), old_err = sys.attr("stderr");
  const LoggingState logs = save_logging();
  auto put_back = [&] {
    sys.attr("stdout") = old_out;
    sys.attr("stderr") = old_err;
    restore_logging(logs);
  };
  Captured c;
  c.out = string_io();
  c.err = string_io();
  sys.attr("stdout") = c.out;
  sys.attr("stderr") = c.err;
  try {
    c.status = exit_status(fn());
  } catch (py::error_already_set& e) {
    put_back();
    if (!e.matches(PyExc_SystemExit)) throw;
    c.status = exit_status(e.value().attr("code"));
    return c;
  } catch (...) {
    put_back();
    throw;
  }
  put_back();
  return c;
}

py::object new_driver() {
  py::object driver = g_module.attr("create_clidriver")();
  driver.attr("_add_aliases") = py::handle(g_no_aliases);
  return driver;
}

// What no word of a command line may lead to as a local path: the AWS folder and the
// two files, each as written and as its links resolve, and the identities (device,
// inode) of those that exist, so that a hard link or a /proc/.../fd path is caught too.
struct Guard {
  std::vector<std::string> roots;
  std::vector<std::pair<long long, long long>> ids;
};

std::optional<std::pair<long long, long long>> file_id(const py::object& path) {
  static qm::Lazy stat("os", "stat");
  std::optional<std::pair<long long, long long>> id;
  qm::catch_ordinary(
      [&] {
        py::object st = stat(path);
        id.emplace(qm::host::to_i64_saturating(st.attr("st_dev")), qm::host::to_i64_saturating(st.attr("st_ino")));
      },
      [](py::object) {});
  return id;
}

Guard guard_for(const std::vector<std::string>& paths) {
  static qm::Lazy abspath("os.path", "abspath"), realpath("os.path", "realpath");
  Guard g;
  for (const std::string& p : paths) {
    g.roots.push_back(qm::host::str(abspath(p)));
    g.roots.push_back(qm::host::str(realpath(p)));
    if (auto id = file_id(py::str(p))) g.ids.push_back(*id);
  }
  return g;
}

// Whether `path` is `root` or lies below it.
bool at_or_below(const std::string& root, const std::string& path) {
  if (path == root) return true;
  const std::string base = root == "/" ? root : root + "/";
  return path.compare(0, base.size(), base) == 0;
}

// Whether an absolute path is a guarded one or lies below one; with `trees` also a
// folder that holds one.
bool lands(const Guard& g, const std::string& path, bool trees) {
  for (const std::string& root : g.roots)
    if (at_or_below(root, path) || (trees && at_or_below(path, root))) return true;
  return false;
}

// A folder in /proc or /dev, whose links (/proc/self/cwd, /proc/self/root, /dev/fd)
// lead anywhere from inside a copied tree.
bool virtual_folder(const std::string& path) {
  struct stat st;
  return (at_or_below("/proc", path) || at_or_below("/dev", path)) && ::stat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

bool guarded_id(const Guard& g, std::pair<long long, long long> id) {
  return std::find(g.ids.begin(), g.ids.end(), id) != g.ids.end();
}

// Whether a folder tree, walked as a copy walks it (through links, each real folder
// once), holds a link that leads where `lands` refuses or to a folder in /proc or /dev,
// or another name of a guarded file or folder (a hard link, a bind mount). Unreadable
// folders are passed over, as the copy cannot enter them either.
bool tree_reaches(const Guard& g, const std::string& top) {
  namespace fs = std::filesystem;
  std::vector<fs::path> folders{fs::path(top)};
  std::set<std::string> walked;
  while (!folders.empty()) {
    const fs::path folder = folders.back();
    folders.pop_back();
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    if (ec || !walked.insert(real.string()).second) continue;
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
      const fs::path entry = it->path();
      std::error_code e;
      if (fs::is_symlink(fs::symlink_status(entry, e))) {
        // A dangling link counts where it points: a copy could create what it names.
        const fs::path target = fs::weakly_canonical(entry, e);
        if (e) continue;
        if (lands(g, target.string(), true) || virtual_folder(target.string())) return true;
      }
      struct stat st;
      if (::stat(entry.c_str(), &st) != 0) continue;
      if (guarded_id(g, {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino)})) return true;
      if (S_ISDIR(st.st_mode)) folders.push_back(entry);
    }
  }
  return false;
}

// Whether the CLI could open `word` as a path the guard covers. A word is read as the
// CLI may read it: whole, as the value of --opt=value, without a file:// or fileb://
// prefix, with ~ and $VAR expanded in either order (the CLI's own readers differ),
// relative to the working folder, lexically and through links. With `trees` (a
// recursive copy, an upload of a folder) a folder that holds a guarded path counts, as
// does a folder in /proc or /dev, and a folder the word names is walked for links that
// lead out of it.
bool reaches(const Guard& g, const std::string& word, bool trees) {
  static qm::Lazy abspath("os.path", "abspath"), realpath("os.path", "realpath"),
      expanduser("os.path", "expanduser"), expandvars("os.path", "expandvars"), isdir("os.path", "isdir");
  std::vector<std::string> texts{word};
  std::set<std::string> walked;
  const size_t eq = word.find('=');
  if (word.rfind("-", 0) == 0 && eq != std::string::npos) texts.push_back(word.substr(eq + 1));
  // A file:// or fileb:// anywhere in the word (a shorthand "@=" value, an item of a
  // list): what follows it, whole and up to the separator that would end the value.
  for (const std::string prefix : {"file://", "fileb://"})
    for (size_t at = word.find(prefix); at != std::string::npos; at = word.find(prefix, at + 1)) {
      const std::string rest = word.substr(at + prefix.size());
      texts.push_back(rest);
      const size_t cut = rest.find_first_of(",]}'\"");
      if (cut != std::string::npos) texts.push_back(rest.substr(0, cut));
    }
  for (const std::string& t : texts) {
    if (t.find('\0') != std::string::npos) continue;  // no file has such a name
    const py::str text(t);
    const py::object forms[] = {text, expanduser(text), expandvars(text), expanduser(expandvars(text)),
                                expandvars(expanduser(text))};
    for (const py::object& f : forms) {
      const std::string real = qm::host::str(realpath(f)), absolute = qm::host::str(abspath(f));
      if (lands(g, absolute, trees) || lands(g, real, trees)) return true;
      if (trees && (virtual_folder(absolute) || virtual_folder(real))) return true;
      if (auto id = file_id(f); id && guarded_id(g, *id)) return true;
      if (trees && qm::truth(isdir(f)) && walked.insert(real).second) {
        bool found;
        {
          py::gil_scoped_release nogil;
          found = tree_reaches(g, real);
        }
        if (found) return true;
      }
    }
  }
  return false;
}

// The AWS folder of the run under way, while the driver runs for this tool: the
// parameter-file loaders check against it. Set and read under the process-wide lock
// (the loaders run on the thread that holds it).
const Guard* g_active = nullptr;
std::string g_loader_refusal;  // set by a loader that refused a file during the run

std::string folder_refusal(const std::string& word) {
  return "Error: '" + word + "' reaches the AWS credentials and config folder; commands may not read or write there";
}

struct ActiveRun {
  explicit ActiveRun(const Guard& g) {
    g_active = &g;
    g_loader_refusal.clear();
  }
  ~ActiveRun() { g_active = nullptr; }
};

// The CLI's loader for file:// and fileb:// values (prefix, path, mode=...), wrapped.
py::object checked_file_loader(py::object original, py::args args, py::kwargs kwargs) {
  if (g_active && py::len(args) >= 2 && PyUnicode_Check(py::object(args[0]).ptr()) &&
      PyUnicode_Check(py::object(args[1]).ptr())) {
    const std::string prefix = qm::host::str(args[0]), path = qm::host::str(args[1]);
    const std::string rest = path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
    if (reaches(*g_active, rest, false)) {
      static qm::Lazy loading_error("awscli.paramfile", "ResourceLoadingError");
      g_loader_refusal = folder_refusal(path);
      qm::raise(loading_error.get(), "Unable to load paramfile " + path + ": it lies in the AWS folder");
    }
  }
  return original(*args, **kwargs);
}

// The CLI's loader for http:// and https:// values, wrapped: during a run nothing is
// fetched and the value stays the text it is.
py::object unfollowed_url_loader(py::object original, py::args args, py::kwargs kwargs) {
  if (g_active) return py::none();
  return original(*args, **kwargs);
}

// The urlopen of the CLI's commands that fetch an address themselves (gamelift
// get-game-session-log fetches the address the service answered with; codedeploy
// install and register probe the instance metadata address), wrapped: during a run the
// address must pass the rule and is fetched through a guarded session, whole.
py::object guarded_urlopen(py::object original, py::args args, py::kwargs kwargs) {
  if (!g_active || py::len(args) < 1 || !PyUnicode_Check(py::object(args[0]).ptr()))
    return original(*args, **kwargs);
  static qm::Lazy url_error("urllib.error", "URLError"), bytes_io("io", "BytesIO");
  const std::string url = qm::host::str(args[0]), refusal = qm::core::url_refusal(url);
  if (!refusal.empty()) qm::raise(url_error.get(), refusal);
  py::dict kw;
  kw["timeout"] = kwargs.contains("timeout") ? py::object(kwargs["timeout"]) : py::object(py::int_(60));
  py::object resp = qm::core::guarded_request(py::str("GET"), args[0], kw);
  resp.attr("raise_for_status")();
  return bytes_io(resp.attr("content"));
}

// Wraps the loaders in the CLI's own prefix tables, which its shorthand parser, its
// --cli-input-json reader and its parameter handler all look up (the handler copies
// them when a driver is made), and the commands' own urlopen. Builtin functions, so
// that copy keeps them as they are.
void wrap_paramfile_loaders() {
  py::object paramfile = py::module_::import("awscli.paramfile");
  auto wrap = [](py::dict table, py::object (*fn)(py::object, py::args, py::kwargs)) {
    for (py::handle prefix : py::list(table.attr("keys")())) {
      py::tuple entry = table[prefix];
      py::object original = entry[0];
      py::cpp_function wrapped([original, fn](py::args a, py::kwargs k) { return fn(original, a, k); });
      table[prefix] = py::make_tuple(wrapped, entry[1]);
    }
  };
  wrap(paramfile.attr("LOCAL_PREFIX_MAP"), checked_file_loader);
  wrap(paramfile.attr("REMOTE_PREFIX_MAP"), unfollowed_url_loader);
  for (const char* name : {"awscli.customizations.gamelift.getlog", "awscli.customizations.codedeploy.utils"}) {
    py::object mod = py::module_::import(name);
    py::object original = mod.attr("urlopen");
    mod.attr("urlopen") =
        py::cpp_function([original](py::args a, py::kwargs k) { return guarded_urlopen(original, a, k); });
  }
}

// fn's result; `undo` runs afterwards however fn ends.
template <class Fn, class Undo>
auto finally_undo(Fn& fn, Undo& undo) {
  try {
    auto result = fn();
    undo();
    return result;
  } catch (...) {
    undo();
    throw;
  }
}

// botocore's connection classes replaced by guarded ones while `fn` runs.
template <class Fn>
auto with_guarded_connections(Fn&& fn) {
  static qm::Lazy http_pool("botocore.awsrequest", "AWSHTTPConnectionPool"),
      https_pool("botocore.awsrequest", "AWSHTTPSConnectionPool");
  py::dict guarded = py::reinterpret_borrow<py::dict>(g_guarded_conns);
  py::handle pools[] = {http_pool.get(), https_pool.get()};
  py::object saved[] = {pools[0].attr("ConnectionCls"), pools[1].attr("ConnectionCls")};
  pools[0].attr("ConnectionCls") = guarded["http"];
  pools[1].attr("ConnectionCls") = guarded["https"];
  auto put_back = [&] {
    pools[0].attr("ConnectionCls") = saved[0];
    pools[1].attr("ConnectionCls") = saved[1];
  };
  return finally_undo(fn, put_back);
}

// The command line as the driver's own parser reads it: the refusal text, or none
// when it may run. A line the parser itself ends (an error, --version) ends here with
// the parser's output, as the run would.
std::optional<py::object> command_refusal(const py::list& args, const Guard& guard, bool& names_endpoint) {
  py::object parsed;
  Captured c = captured([&] {
    py::object driver = new_driver();
    py::object parser = driver.attr("_create_parser")(driver.attr("_get_command_table")());
    parsed = parser.attr("parse_known_args")(py::list(args));
    return py::object(py::none());
  });
  if (!parsed) return c.result();
  py::object ns = parsed[py::int_(0)], remaining = parsed[py::int_(1)];
  auto option = [&](const char* name) { return py::getattr(ns, name, py::none()); };
  const std::string command = option("command").is_none() ? "" : qm::host::str(option("command"));
  if (!option("profile").is_none())
    return text("Error: '--profile' is not allowed; the call's own profile is used");
  if (command == "configure") return text("Error: 'configure' is not allowed; the profile is set by the call");
  bool help = command == "help";
  for (py::handle w : remaining) help = help || (PyUnicode_Check(w.ptr()) && qm::host::str(w) == "help");
  if (help) return text("Error: 'help' is not allowed; the CLI's help pages are not available here");
  py::object endpoint = option("endpoint_url");
  names_endpoint = !endpoint.is_none();
  if (!endpoint.is_none()) {
    static qm::Lazy urlsplit("urllib.parse", "urlsplit");
    const std::string url = qm::host::str(endpoint);
    std::string refusal = qm::core::url_refusal(url);
    const std::string scheme = py::str(urlsplit(url).attr("scheme").attr("lower")());
    if (refusal.empty() && scheme != "http" && scheme != "https")
      refusal = "Destination refused: scheme '" + scheme + "' is not http or https";
    if (!refusal.empty()) return text("Error executing AWS CLI command: " + refusal);
  }
  auto names = [&](const char* word) { return remaining.contains(py::str(word)); };
  // Packaging uploads the local paths written inside its template, which no word of
  // the command line shows, so nothing here could check where they lead.
  if (command == "cloudformation" && names("package"))
    return text("Error: 'cloudformation package' is not allowed; it uploads local paths named inside its template");
  // Commands that copy folder trees between here and the service: s3 cp/mv/rm/sync,
  // deploy push --source, gamelift upload-build --build-root.
  const bool trees = command == "s3" || (command == "deploy" && names("push")) ||
                     (command == "gamelift" && names("upload-build"));
  for (py::handle w : args) {
    const std::string word = qm::host::str(w);
    if (reaches(guard, word, trees)) return text(folder_refusal(word));
  }
  return std::nullopt;
}

// Runs fn with the given environment variables set, and puts their earlier values back.
template <class Fn>
auto with_environment(const std::vector<std::pair<const char*, std::string>>& vars, Fn&& fn) {
  static qm::Lazy environ("os", "environ");
  py::object env = py::reinterpret_borrow<py::object>(*environ);
  std::vector<py::object> saved;
  for (const auto& [name, value] : vars) {
    saved.push_back(env.attr("get")(name));
    env[name] = value;
  }
  auto put_back = [&] {
    for (size_t i = 0; i < vars.size(); ++i) {
      if (saved[i].is_none())
        env.attr("pop")(vars[i].first, py::none());
      else
        env[vars[i].first] = saved[i];
    }
  };
  return finally_undo(fn, put_back);
}

py::object run(const std::string& profile, const py::list& args, const py::object& key_id,
               const py::object& secret, const py::object& region) {
  static qm::Lazy os("os"), config_parser("configparser", "ConfigParser");
  py::object os_mod = py::reinterpret_borrow<py::object>(*os);
  py::object path_mod = os_mod.attr("path");
  LockHold hold;
  std::string cred_path = py::str(path_mod.attr("expanduser")("~/.aws/credentials"));
  std::string conf_path = py::str(path_mod.attr("expanduser")("~/.aws/config"));
  py::object aws_dir = path_mod.attr("dirname")(cred_path);
  // Checked with the environment the run will have, since the CLI expands $VAR in paths.
  const Guard guard = guard_for({qm::host::str(aws_dir), cred_path, conf_path});
  bool names_endpoint = false;
  auto refused = with_environment(
      {{"AWS_PROFILE", profile}, {"AWS_SHARED_CREDENTIALS_FILE", cred_path}, {"AWS_CONFIG_FILE", conf_path}},
      [&] { return command_refusal(args, guard, names_endpoint); });
  if (refused) return *refused;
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

  // A new driver, so the session reads the files as they are now.
  py::object driver = new_driver();
  // As --profile does: the named profile's keys beat credentials in the environment.
  driver.attr("session").attr("set_config_variable")("profile", profile);
  ActiveRun active(guard);
  Captured c = captured([&] {
    if (!names_endpoint) return driver.attr("main")(py::list(args));
    return with_guarded_connections([&] { return driver.attr("main")(py::list(args)); });
  });
  if (!g_loader_refusal.empty()) return text(g_loader_refusal);
  return c.result();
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
  if (PyUnicode_Check(command.ptr())) {
    args = command.attr("split")();
  } else if (PyList_Check(command.ptr())) {
    for (py::handle item : command) {
      if (!PyUnicode_Check(item.ptr())) return text("Error: 'aws_cli_command' must be a string or a list of strings");
      args.append(item);
    }
  } else {
    return text("Error: 'aws_cli_command' must be a string or list");
  }

  py::object result;
  qm::catch_ordinary(
      [&] {
        std::string profile;
        if (bound) {
          const std::string user = qm::host::str(cfg_user);
          const std::string org = cfg_org.is_none() ? "" : qm::host::str(cfg_org);
          if (!valid_id_part(user) || (!org.empty() && !valid_id_part(org))) {
            result = text("Error: the caller's user or organisation id cannot name an AWS profile");
            return;
          }
          profile = org.empty() ? user : org + ":" + user;
        } else {
          profile = qm::host::str(user_id);
        }
        if (!usable_profile(profile)) {
          result = text("Error: profile name '" + profile + "' cannot be used in the AWS files");
          return;
        }
        const std::string refusal = value_refusal(key_id, secret, region);
        if (!refusal.empty()) {
          result = text(refusal);
          return;
        }
        result = run(profile, args, key_id, secret, region);
      },
      [&](py::object exc) { result = text("Error executing AWS CLI command: " + qm::host::str(exc)); });
  return result;
}

}  // namespace

PYBIND11_MODULE(skyconsole, m) {
  qm::init_module(m);
  qm::core::install_log_masking();  // botocore's --debug lines quote signed headers
  g_module = m.inc_ref();
  m.attr("create_clidriver") = qm::import_attr("awscli.clidriver", "create_clidriver");
  g_lock = qm::import_attr("threading", "Lock")().release().ptr();
  wrap_paramfile_loaders();
  g_guarded_conns =
      py::dict("http"_a = qm::core::guarded_connection_class(
                   qm::import_attr("botocore.awsrequest", "AWSHTTPConnection"), "GuardedAWSHTTPConnection"),
               "https"_a = qm::core::guarded_connection_class(
                   qm::import_attr("botocore.awsrequest", "AWSHTTPSConnection"), "GuardedAWSHTTPSConnection"))
          .release()
          .ptr();
  g_no_aliases = qm::make_function(m, "_no_aliases", "(command_table, parser)", [](qm::Args&) {
                   return py::object(py::none());
                 }).release().ptr();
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
