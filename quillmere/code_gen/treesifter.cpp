// The code parser: a JSON-ready summary of one Python source module (metadata
// assignments, imports, top-level functions, classes and their methods, with
// docstrings), read from the syntax tree only; the source never runs.
#include "qm/core/pysource.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

// Plain handle to this module, given an extra reference at load so it stays valid. The functions
// read CodeParser and parse_file through it at call time, and init uses it for the logger's name.
py::handle g_module;

// Shared handle to the ast module. ast_attr reads parse, walk and get_docstring from it by name.
qm::Lazy g_ast("ast");

py::object ast_attr(const char* name) { return g_ast.get().attr(name); }

py::object log(py::handle self) { return self.attr("logger"); }

// Builds the {name, docstring} record used for top-level functions, classes and methods.
// ast.get_docstring gives None when the body does not open with a string literal.
py::object entry(py::handle node) {
  py::dict out;
  out["name"] = node.attr("name");
  out["docstring"] = ast_attr("get_docstring")(node);
  return out;
}

// The logger and the code are stored before parsing so that a parse failure can still be logged
// through self.
py::object init(Args& a) {
  static qm::Lazy get_logger("logging", "getLogger");
  py::object self = a[0], code = a[1];
  self.attr("logger") = get_logger(qm::dunder_name(g_module));
  self.attr("code") = code;
  log(self).attr("info")("Initializing CodeParser");
  // A source that does not parse is logged with its traceback and re-raised, so construction fails
  // and no parser is left without a tree. Errors that qm::is_ordinary rejects are re-raised
  // without logging.
  try {
    self.attr("tree") = ast_attr("parse")(code);
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    py::object exc = qm::exception_object(e);
    log(self).attr("error")("Failed to parse code: %s", exc, "exc_info"_a = exc);
    throw;
  }
  log(self).attr("debug")("Parsed AST tree successfully");
  return py::none();
}

// Only direct children of the module body are examined, so assignments inside functions, classes
// or if-blocks never appear.
py::object get_metadata(Args& a) {
  static qm::Lazy literal_eval("ast", "literal_eval");
  py::object self = a[0];
  log(self).attr("info")("Extracting metadata from code");
  py::dict out;
  for (py::handle stmt : self.attr("tree").attr("body")) {
    py::object name = qm::core::metadata_name(stmt);
    if (!name) continue;
    py::object value = py::none();
    // A value that literal_eval refuses is stored as None. For example, __version__ =
    // get_version() gives None, while __version__ = "1.2" gives "1.2". A name assigned twice keeps
    // the later value, because out[name] is overwritten.
    qm::catch_ordinary([&] { value = literal_eval(stmt.attr("value")); }, [&](py::object) { value = py::none(); });
    out[name] = value;
  }
  return out;
}

py::object get_imports(Args& a) {
  static qm::Lazy import_t("ast", "Import"), import_from_t("ast", "ImportFrom");
  py::object self = a[0];
  log(self).attr("info")("Extracting imports from code");
  py::set names;
  // ast.walk visits every node, so imports nested in functions, classes or try blocks count as
  // well. The set keeps each name once.
  for (py::handle node : ast_attr("walk")(self.attr("tree"))) {
    if (py::isinstance(node, import_t.get())) {
      // For import os.path as p, the recorded name is "os.path": the alias's module name, not the
      // local alias.
      for (py::handle alias : node.attr("names")) names.add(alias.attr("name"));
    } else if (py::isinstance(node, import_from_t.get())) {
      py::object module = node.attr("module");
      // from . import x has module None and is skipped. A relative from ..pkg import y records
      // "pkg", because ast keeps the dots in a separate level field.
      if (!module.is_none() && qm::truth(module)) names.add(module);
    }
  }
  // The list follows the set's iteration order, not source order.
  return py::list(names);
}

py::object get_functions(Args& a) {
  // Only ast.FunctionDef matches, so async def functions (AsyncFunctionDef) and functions nested
  // in other bodies are left out.
  static qm::Lazy function_t("ast", "FunctionDef");
  py::object self = a[0];
  log(self).attr("info")("Extracting functions from code");
  py::list out;
  for (py::handle stmt : self.attr("tree").attr("body"))
    if (py::isinstance(stmt, function_t.get())) out.append(entry(stmt));
  return out;
}

py::object get_classes(Args& a) {
  static qm::Lazy function_t("ast", "FunctionDef"), class_t("ast", "ClassDef");
  py::object self = a[0];
  log(self).attr("info")("Extracting classes from code");
  py::list out;
  for (py::handle stmt : self.attr("tree").attr("body")) {
    if (!py::isinstance(stmt, class_t.get())) continue;
    py::object cls = entry(stmt);
    py::list methods;
    // Methods are the class body's direct FunctionDef children only. Async methods, nested classes
    // and functions inside if-blocks in the class are not listed.
    for (py::handle member : stmt.attr("body"))
      if (py::isinstance(member, function_t.get())) methods.append(entry(member));
    cls["methods"] = methods;
    out.append(cls);
  }
  return out;
}

// Each part is fetched through self's attributes, so a subclass overriding a getter changes the
// summary.
py::object parse(Args& a) {
  py::object self = a[0];
  log(self).attr("info")("Running full code parse");
  py::dict out;
  out["metadata"] = self.attr("get_metadata")();
  out["imports"] = self.attr("get_imports")();
  out["functions"] = self.attr("get_functions")();
  out["classes"] = self.attr("get_classes")();
  // Formatted now: the caller owns the mapping and may change it.
  py::object logger = log(self);
  // The result's whole string is built only when debug logging is enabled, since formatting a
  // large summary is costly.
  if (qm::truth(logger.attr("isEnabledFor")(qm::level::DEBUG)))
    logger.attr("debug")(py::str("Parse result: ") + py::str(out));
  return out;
}

// The file text is read as UTF-8 and given to the module's current CodeParser attribute, so
// replacing that attribute changes what parse_file uses.
py::object parse_file(Args& a) {
  py::object text = qm::core::read_utf8_file(a[0]);
  return g_module.attr("CodeParser")(text).attr("parse")();
}

// Returns the process exit status: 0 for the usage message or a printed summary, 1 when reading,
// parsing or encoding fails.
py::object command_line(Args&) {
  py::list argv = qm::import_attr("sys", "argv");
  if (py::len(argv) <= 1) {
    qm::host::print("Usage: python treesifter <file_path>");
    return py::int_(0);
  }
  py::object path = argv[1];
  py::object text;
  py::object failure;
  // Reading, parsing and JSON encoding share one handler. A missing file, a syntax error, or a
  // metadata value the encoder refuses all end in the same error line with status 1.
  qm::catch_ordinary(
      [&] { text = qm::host::json_dumps(g_module.attr("parse_file")(path), py::dict("indent"_a = 4)); },
      [&](py::object exc) { failure = exc; });
  if (failure) {
    qm::host::print("Error parsing file '" + qm::host::str(path) + "': " + qm::host::str(failure));
    return py::int_(1);
  }
  qm::host::print(qm::host::str(text));
  return py::int_(0);
}

}  // namespace

PYBIND11_MODULE(treesifter, m) {
  qm::init_module(m);
  // g_module is a plain handle, so it takes its own reference here to outlive the local m.
  g_module = m.inc_ref();
  m.doc() = "Summarises a Python source module from its syntax tree: metadata, imports, functions, classes.";
  // The ast and logging modules are exposed as module attributes.
  m.attr("ast") = g_ast.get();
  m.attr("logging") = qm::import("logging");

  qm::ClassBuilder(m, "CodeParser")
      .doc("Summary of one Python source text, read from its syntax tree.")
      .def("__init__", "(self, code: str)", init,
           {.doc = "Parse code at once; a source that does not parse raises the parser's error."})
      .def("get_metadata", "(self) -> Dict[str, Any]", get_metadata,
           {.doc = "Top-level single-name assignments to __dunder__ names, with their literal values (None\n"
                   "where the value is not a literal)."})
      .def("get_imports", "(self) -> List[str]", get_imports,
           {.doc = "Every module name imported anywhere in the source, each once, in no set order."})
      .def("get_functions", "(self) -> List[Dict[str, Any]]", get_functions,
           {.doc = "Name and docstring of each top-level (non-async) function, in source order."})
      .def("get_classes", "(self) -> List[Dict[str, Any]]", get_classes,
           {.doc = "Name, docstring and methods of each top-level class, in source order."})
      .def("parse", "(self) -> Dict[str, Any]", parse,
           {.doc = "The summary: metadata, imports, functions and classes."})
      .build();

  m.attr("parse_file") = qm::make_function(m, "parse_file", "(file_path: str) -> Dict[str, Any]", parse_file,
                                           {.doc = "The summary of a UTF-8 source file."});
  m.attr("__qm_main__") = qm::make_function(
      m, "__qm_main__", "()", command_line,
      {.doc = "Print the JSON summary of the file named by the first argument."});
}
