// The `quillmere` command: runs the package's main module, or one module's
// command line as the program (`quillmere run <module> [args...]`).
#include "qm/interop.hpp"

namespace py = qm::py;

namespace {

// Printed without the standard-error flag for -h or --help (status 0), and with it for any command
// it does not know (status 2).
const char* kUsage =
    "usage: quillmere                         run the package's main module\n"
    "       quillmere run <module> [args...]  run a module's command line (e.g. quillmere.llm.mindmill)\n"
    "       quillmere provision [step ...]    install what pip cannot (Debian packages, offline models)";

// Tries the name as given, then with "quillmere." in front. sys.argv and main_module are set
// before each import because a main module does its work while it loads. For example,
// "llm.mindmill" first fails with a ModuleNotFoundError naming "llm", then
// "quillmere.llm.mindmill" is imported.
py::object run_module(py::module_ self, std::string name, py::list args) {
  py::object module;
  for (const std::string& candidate : {name, std::string("quillmere.") + name}) {
    try {
      self.attr("main_module") = candidate;
      py::list argv;
      argv.append(candidate);
      for (auto a : args) argv.append(a);
      py::module_::import("sys").attr("argv") = argv;
      module = py::module_::import(candidate.c_str());
      name = candidate;
      break;
    } catch (py::error_already_set& e) {
      // Any other import error is passed on unchanged, and so is a missing module whose name is
      // neither the candidate nor a package above it.
      if (!e.matches(PyExc_ModuleNotFoundError)) throw;
      py::object missing_obj = py::getattr(e.value(), "name", py::none());
      const std::string missing = missing_obj.is_none() ? std::string() : py::str(missing_obj).cast<std::string>();
      // Only "this module (or its package) does not exist" falls through; a missing
      // import inside an existing module is a real error.
      if (missing.empty() || (candidate != missing && candidate.rfind(missing + ".", 0) != 0)) throw;
      PyErr_Clear();
    }
  }
  // Neither candidate imported. Status 2 follows, with a special line when the package's own main
  // module is the one missing.
  if (!module) {
    self.attr("main_module") = py::none();
    if (name == "quillmere.__main__") {
      qm::host::print(
          "quillmere: the package's main module is not part of this build yet; "
          "run a module's command line with: quillmere run <module> [args...]",
          true);
    } else {
      qm::host::print("quillmere: no module named " + name, true);
    }
    return py::int_(2);
  }
  // When present, __qm_main__ runs the module's command line, and what it returns becomes the
  // command's status.
  py::object entry = py::getattr(module, "__qm_main__", py::none());
  if (entry.is_none()) {
    // A main module does its work when it is loaded.
    if (name == "quillmere.__main__") return py::int_(0);
    qm::host::print("quillmere: module " + name + " has no command line", true);
    return py::int_(2);
  }
  return entry();
}

}  // namespace

PYBIND11_MODULE(_launcher, m) {
  qm::init_module(m);
  m.attr("main_module") = py::none();
  py::module_ self = m;
  m.attr("main") = qm::make_function(m, "main", "(argv=None)", [self](qm::Args& a) -> py::object {
    py::list argv;
    // With no argument, the process's own arguments are used, minus the program name.
    if (a.is_none(0)) {
      py::list full = py::module_::import("sys").attr("argv");
      for (size_t i = 1; i < full.size(); ++i) argv.append(full[i]);
    } else {
      argv = py::list(a[0]);
    }
    if (argv.empty()) return run_module(self, "quillmere.__main__", py::list());
    std::string cmd = py::str(argv[0]);
    if (cmd == "-h" || cmd == "--help") {
      qm::host::print(kUsage);
      return py::int_(0);
    }
    // A bare "run" with no module name falls through to the usage text and status 2.
    if (cmd == "run" && argv.size() >= 2) {
      py::list rest;
      for (size_t i = 2; i < argv.size(); ++i) rest.append(argv[i]);
      return run_module(self, py::str(argv[1]), rest);
    }
    if (cmd == "provision") {
      py::list rest;
      for (size_t i = 1; i < argv.size(); ++i) rest.append(argv[i]);
      return run_module(self, "quillmere.provision", rest);
    }
    qm::host::print(kUsage, true);
    return py::int_(2);
  }, {.doc = "Entry point of the quillmere command."});
}
