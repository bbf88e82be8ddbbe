// The code explorer tool: lists, reads, searches and draws the source tree below
// the working directory (the project root).
//
// Every target stays inside the root: a path whose real location (links resolved)
// lies outside is answered with an error, a search skips files that lead out, and
// the tree shows a link leading out, or back to a directory on its own branch,
// without entering it.
#include <algorithm>
#include <string>
#include <vector>

#include "qm/core/toolkit.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;
namespace level = qm::level;

namespace {

const qm::Logger logger("quillmere.agents.tools.sourcescout");

// The same text serves as the docstring of code_explorer and as the description of the structured
// tool built at the end of module setup.
const char* kDoc =
    "\n"
    "    Explore the code base. Actions:\n"
    "      - list: list files/directories at a given path (or project root if not specified)\n"
    "      - read: return the content of a file at the given path\n"
    "      - search: find lines containing the given pattern across the code base\n"
    "      - tree: show a directory tree starting at the given path (or project root)\n"
    "    ";

// The tree connectors are all four columns wide, so nested levels line up: kBranch and kLast start
// an entry (kLast for the final one in its directory), and kPipe or kBlank extends the prefix for
// that entry's children.
const char* kBranch = "\u251c\u2500\u2500 ";
const char* kLast = "\u2514\u2500\u2500 ";
const char* kPipe = "\u2502   ";
const char* kBlank = "    ";

// Every answer from this tool, including each error, is a dict with a single key.
py::dict one(const char* key, py::object value) {
  py::dict d;
  d[key] = value;
  return d;
}

py::dict error(const std::string& text) { return one("error", py::str(text)); }

// Links are resolved by Python's os.path.realpath, looked up once, and the result is returned as a
// C++ string so that inside() can compare prefixes.
std::string realpath(py::handle p) {
  static qm::Lazy real("os.path", "realpath");
  return qm::host::str(real(p));
}

// Whether a real path lies at or below the root's real path.
bool inside(const std::string& root_real, const std::string& real) {
  if (real == root_real) return true;
  // The trailing slash keeps sibling names apart: with root "/a/b", "/a/b/c" is inside but "/a/bc"
  // is not, and a root of "/" keeps its single slash.
  const std::string base = root_real == "/" ? root_real : root_real + "/";
  return real.compare(0, base.size(), base) == 0;
}

// Sorting the entries gives list and tree a stable order from one run to the next.
py::list sorted_entries(const py::object& dir) {
  static qm::Lazy sorted_fn("builtins", "sorted");
  return sorted_fn(dir.attr("iterdir")());
}

// Bytes that do not decode are dropped, so a binary file yields partial text instead of an
// exception.
py::object read_text(const py::object& file) { return file.attr("read_text")("errors"_a = "ignore"); }

py::object do_list(const py::object& root, const std::string& root_real, const py::object& path) {
  py::object target = path.is_none() ? root : root / path;
  // Containment is checked before existence, so a path leading out gets the "outside" error
  // whether or not it exists; a file given as the target fails in iterdir and comes back as an
  // error through code_explorer.
  if (!inside(root_real, realpath(target))) return error("Path outside project root: " + qm::host::str(path));
  if (!qm::truth(target.attr("exists")())) return error("Path not found: " + qm::host::str(path));
  py::list names;
  for (py::handle entry : sorted_entries(target)) names.append(entry.attr("name"));
  logger.debug("List entries at '%s': %s", target, names);
  return one("entries", names);
}

py::object do_read(const py::object& root, const std::string& root_real, const py::object& path) {
  // An empty string is refused here too, since read has no default target.
  if (path.is_none() || !qm::truth(path)) return error("Missing 'path' parameter for read action");
  // With pathlib's / operator an absolute path replaces the root, and the containment check on the
  // next line then decides.
  py::object file = root / path;
  if (!inside(root_real, realpath(file))) return error("Path outside project root: " + qm::host::str(path));
  if (!qm::truth(file.attr("exists")()) || !qm::truth(file.attr("is_file")()))
    return error("File not found: " + qm::host::str(path));
  py::object text = read_text(file);
  logger.debug("Read file '%s' (%s lines)", file, py::len(text.attr("splitlines")()));
  return one("content", text);
}

py::object do_search(const py::object& root, const std::string& root_real, const py::object& pattern,
                     const py::object& max_results) {
  if (pattern.is_none() || !qm::truth(pattern)) return error("Missing 'pattern' parameter for search action");
  py::list matches;
  // The limit is tested after each append, so at least one match is kept.
  auto full = [&] { return py::int_(py::len(matches)) >= max_results; };
  // The walk covers every depth below the root, and each file is filtered on its own.
  for (py::handle entry_h : root.attr("rglob")("*")) {
    py::object entry = py::reinterpret_borrow<py::object>(entry_h);
    if (!qm::truth(entry.attr("is_file")())) continue;
    // A file whose link leads out is skipped silently, not reported.
    if (!inside(root_real, realpath(entry))) continue;
    // A file that fails to read is logged as a warning and the walk goes on with the next file.
    qm::catch_ordinary(
        [&] {
          // The reported path is built from the unresolved entry, so a file reached through a link
          // inside the root is shown under the link's name.
          py::object relative = py::str(entry.attr("relative_to")(root));
          long long number = 0;
          for (py::handle line : read_text(entry).attr("splitlines")()) {
            ++number;
            // PySequence_Contains tests for a substring and returns -1 on error, and that error is
            // raised rather than treated as a miss.
            if (PySequence_Contains(line.ptr(), pattern.ptr()) != 1) {
              if (PyErr_Occurred()) throw py::error_already_set();
              continue;
            }
            py::dict record;
            record["path"] = relative;
            record["line"] = py::int_(number);
            record["text"] = line.attr("strip")();
            matches.append(record);
            if (full()) break;
          }
        },
        [&](py::object exc) { logger.warning("Failed to read '%s': %s", entry, exc); });
    // This second test ends the walk over files once the inner loop has stopped on a full list.
    if (full()) break;
  }
  logger.debug("Search found %s matches for pattern '%s'", py::len(matches), pattern);
  return one("matches", matches);
}

// Drawing is depth-first: each entry adds one line, and branch always holds the real paths of the
// directories from the start down to the one being drawn.
struct Tree {
  std::string root_real;
  py::list lines;
  std::vector<std::string> branch;  // real paths of the directories being drawn

  void build(const py::object& dir, const std::string& prefix) {
    py::list entries = sorted_entries(dir);
    const size_t n = py::len(entries);
    for (size_t i = 0; i < n; ++i) {
      py::object entry = entries[i];
      const bool last = i + 1 == n;
      lines.append(py::str(prefix + (last ? kLast : kBranch)) + entry.attr("name"));
      // Files, links leading out and directories already on the branch still get their own line;
      // they are just not entered.
      if (!qm::truth(entry.attr("is_dir")())) continue;
      const std::string real = realpath(entry);
      if (!inside(root_real, real)) continue;
      // For example, a link a/loop that points back to a has the same real path as a, which is
      // already on the branch, so its contents are not drawn again.
      if (std::find(branch.begin(), branch.end(), real) != branch.end()) continue;
      branch.push_back(real);
      build(entry, prefix + (last ? kBlank : kPipe));
      // Popping after the recursive call keeps branch limited to ancestors, so a directory that
      // two separate links reach is drawn under each of them.
      branch.pop_back();
    }
  }
};

py::object do_tree(const py::object& root, const std::string& root_real, const py::object& path) {
  py::object target = path.is_none() ? root : root / path;
  const std::string real = realpath(target);
  if (!inside(root_real, real)) return error("Path outside project root: " + qm::host::str(path));
  if (!qm::truth(target.attr("exists")()) || !qm::truth(target.attr("is_dir")()))
    return error("Directory not found: " + qm::host::str(path));
  // Seeding branch with the start directory stops a link back to it at the first level.
  Tree tree{root_real, py::list(), {real}};
  tree.build(target, "");
  py::object text = py::str("\n").attr("join")(tree.lines);
  logger.debug("Directory tree at '%s':\n%s", target, text);
  return one("tree", text);
}

py::object code_explorer(Args& a) {
  static qm::Lazy cwd("pathlib", "Path");
  py::object action = a[0], path = a[1], pattern = a[2];
  py::object max_results = a[3];
  logger.info("CodeExplorer called with action=%s, path=%s, pattern=%s, max_results=%s", action, path, pattern,
              max_results);
  // The root is taken from the working directory at each call, so changing that directory moves
  // the root.
  py::object root = cwd.get().attr("cwd")();
  py::object result;
  // Any ordinary exception raised by an action is logged with its traceback and returned as an
  // error dict instead of propagating.
  qm::catch_ordinary(
      [&] {
        const std::string root_real = realpath(root);
        const std::string name = qm::host::str(action);
        if (name == "list") result = do_list(root, root_real, path);
        else if (name == "read") result = do_read(root, root_real, path);
        else if (name == "search") result = do_search(root, root_real, pattern, max_results);
        else if (name == "tree") result = do_tree(root, root_real, path);
        else result = error("Unknown action: " + name);
      },
      [&](py::object exc) {
        logger.log_exc(level::ERROR, exc, "Exception in code_explorer: %s", exc);
        result = one("error", py::str(exc));
      });
  return result;
}

}  // namespace

PYBIND11_MODULE(sourcescout, m) {
  qm::init_module(m);
  m.doc() = "The code explorer tool.";
  m.attr("logger") = logger.obj();
  py::object base_model = qm::import_attr("pydantic", "BaseModel");
  py::object field = qm::import_attr("pydantic", "Field");
  py::object create_model = qm::import_attr("pydantic", "create_model");
  py::object builtins = py::module_::import("builtins");
  py::object optional = qm::import_attr("typing", "Optional");
  py::object str_t = builtins.attr("str");
  // create_model takes each field as a (type, Field) pair; the ellipsis makes action required, and
  // max_results defaults to 10.
  m.attr("CodeExplorerInput") = create_model(
      "CodeExplorerInput", "__base__"_a = base_model, "__module__"_a = m.attr("__name__"),
      "action"_a = py::make_tuple(
          str_t, field(py::ellipsis(), "description"_a = "Action to perform: 'list', 'read', 'search', or 'tree'.")),
      "path"_a = py::make_tuple(
          optional[str_t],
          field(py::none(),
                "description"_a = "Path relative to the project root for 'list', 'read', or 'tree' actions.")),
      "pattern"_a = py::make_tuple(
          optional[str_t],
          field(py::none(), "description"_a = "Substring pattern to search for in code for 'search' action.")),
      "max_results"_a = py::make_tuple(
          optional[builtins.attr("int")],
          field(10, "description"_a = "Maximum number of results to return for 'search' action.")));

  m.attr("code_explorer") = qm::make_function(
      m, "code_explorer",
      "(action: str, path: Optional[str] = None, pattern: Optional[str] = None, max_results: int = 10) "
      "-> Dict[str, Any]",
      code_explorer, {.doc = kDoc});
  // The structured tool validates its input against CodeExplorerInput before it calls
  // code_explorer.
  m.attr("sourcescout") = qm::core::structured_from_function(m.attr("code_explorer"), "code_explorer", kDoc,
                                                             m.attr("CodeExplorerInput"));
}
