// The code validator: does a Python source text parse, does it assign the
// required metadata names, do its functions, classes and methods carry
// docstrings. Works on the syntax tree only; the source never runs.
#include "qm/core/pysource.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

// Defines CodeValidator, which parses the source once at construction and keeps either the syntax
// tree or the syntax error text as attributes; the later checks read those attributes and never
// reparse. validate calls validate_syntax and, only when a tree exists, the metadata and docstring
// checks, then gathers everything into one dict. The checks are called through self, so subclass
// overrides take part in validate. validate_file reads a UTF-8 file and runs a fresh validator on
// it, and the command entry prints that report as JSON. g_module holds the module so these
// functions can reach the class.
py::handle g_module;

py::object log(py::handle self) { return self.attr("logger"); }

// A docstring that is absent, empty or blank counts as missing.
bool lacks_docstring(py::handle node) {
  // ast.get_docstring gives None when a body does not open with a string literal, else the cleaned
  // text.
  static qm::Lazy get_docstring("ast", "get_docstring");
  py::object doc = get_docstring(node);
  // A docstring of "   " strips to "", which is falsy, so it counts as missing.
  return doc.is_none() || !qm::truth(doc.attr("strip")());
}

py::object init(Args& a) {
  static qm::Lazy get_logger("logging", "getLogger");
  py::object self = a[0];
  self.attr("logger") = get_logger(qm::dunder_name(g_module));
  self.attr("code") = a[1];
  // Both attributes exist before parsing, so later checks can read them whichever way the parse
  // ends.
  self.attr("tree") = py::none();
  self.attr("syntax_error") = py::none();
  log(self).attr("info")("Initializing CodeValidator");
  // Called through the attribute, so a subclass's _parse_code replaces this one.
  self.attr("_parse_code")();
  return py::none();
}

py::object parse_code(Args& a) {
  static qm::Lazy parse("ast", "parse");
  py::object self = a[0];
  log(self).attr("info")("Parsing code to AST for syntax validation");
  py::object tree;
  try {
    tree = parse(self.attr("code"));
  } catch (py::error_already_set& e) {
    // Only SyntaxError is recorded; any other exception propagates out of the constructor.
    if (!e.matches(PyExc_SyntaxError)) throw;
    py::object message = py::str(qm::exception_object(e));
    self.attr("syntax_error") = message;
    self.attr("tree") = py::none();
    // Logging fills %s itself, only if the record is emitted.
    log(self).attr("warning")("Syntax error during parsing: %s", message);
    return py::none();
  }
  self.attr("tree") = tree;
  log(self).attr("debug")("AST parsing successful");
  return py::none();
}

py::object validate_syntax(Args& a) {
  py::object self = a[0];
  log(self).attr("info")("Validating syntax");
  // Validity is judged by the tree alone, not by syntax_error.
  if (!self.attr("tree").is_none()) {
    log(self).attr("debug")("Syntax is valid");
    return py::make_tuple(true, "");
  }
  py::object message = self.attr("syntax_error");
  // Falls back when syntax_error holds no non-empty text, e.g. a tree cleared without recording an
  // error.
  if (!PyUnicode_Check(message.ptr()) || !qm::truth(message)) message = py::str("Unknown syntax error.");
  log(self).attr("error")("Syntax validation failed: %s", message);
  return py::make_tuple(false, message);
}

py::object validate_metadata(Args& a) {
  py::object self = a[0];
  py::object required = a[1];
  log(self).attr("info")("Validating metadata fields in code");
  // Only None selects the defaults; an empty list requires nothing and gives [].
  if (required.is_none()) {
    py::list defaults;
    defaults.append("__author__");
    defaults.append("__version__");
    required = defaults;
  }
  py::list assigned;
  py::object tree = self.attr("tree");
  // Only top-level statements count; a statement contributes the name qm::core::metadata_name
  // returns for it, if any.
  if (!tree.is_none())
    for (py::handle stmt : tree.attr("body"))
      if (py::object name = qm::core::metadata_name(stmt)) assigned.append(name);
  py::list missing;
  // Order follows required, and a key listed twice is reported twice when missing.
  for (py::handle key : required)
    if (!assigned.contains(key)) missing.append(key);
  return missing;
}

py::object validate_docstrings(Args& a) {
  static qm::Lazy function_t("ast", "FunctionDef"), class_t("ast", "ClassDef");
  py::object self = a[0];
  log(self).attr("info")("Validating docstrings in functions and classes");
  py::object tree = self.attr("tree");
  py::list warnings;
  if (tree.is_none()) {
    log(self).attr("warning")("Skipping docstring validation due to parse errors");
    return warnings;
  }
  for (py::handle stmt : tree.attr("body")) {
    // Matches only top-level ast.FunctionDef nodes; async functions and nested definitions are not
    // examined.
    if (py::isinstance(stmt, function_t.get())) {
      if (lacks_docstring(stmt))
        warnings.append(py::str("Function '") + stmt.attr("name") + py::str("' is missing a docstring."));
    } else if (py::isinstance(stmt, class_t.get())) {
      py::object cls = stmt.attr("name");
      if (lacks_docstring(stmt)) warnings.append(py::str("Class '") + cls + py::str("' is missing a docstring."));
      for (py::handle member : stmt.attr("body")) {
        if (!py::isinstance(member, function_t.get())) continue;
        py::object name = member.attr("name");
        // The name test runs first, so __init__ is exempt without fetching its docstring.
        if (qm::host::str(name) == "__init__" || !lacks_docstring(member)) continue;
        warnings.append(py::str("Method '") + cls + py::str(".") + name + py::str("' is missing a docstring."));
      }
    }
  }
  return warnings;
}

py::object validate(Args& a) {
  py::object self = a[0];
  log(self).attr("info")("Starting full code validation");
  py::tuple verdict = self.attr("validate_syntax")();
  py::object valid = verdict[0];
  py::object missing = py::list(), warnings = py::list();
  // On a syntax error both lists stay empty rather than being computed from a missing tree.
  if (qm::truth(valid)) {
    missing = self.attr("validate_metadata")();
    warnings = self.attr("validate_docstrings")();
  }
  py::dict report;
  report["syntax_valid"] = valid;
  // "" when the code parsed, else the error text.
  report["syntax_error"] = verdict[1];
  report["missing_metadata"] = missing;
  report["docstring_warnings"] = warnings;
  // Formatted now: the caller owns the mapping and may change it.
  py::object logger = log(self);
  if (qm::truth(logger.attr("isEnabledFor")(qm::level::DEBUG)))
    logger.attr("debug")(py::str("Validation result: ") + py::str(report));
  return report;
}

py::object validate_file(Args& a) {
  // Read or decode errors propagate to the caller.
  py::object text = qm::core::read_utf8_file(a[0]);
  return g_module.attr("CodeValidator")(text).attr("validate")();
}

py::object command_line(Args&) {
  py::list argv = qm::import_attr("sys", "argv");
  // With no file argument it prints usage and still returns status 0.
  if (py::len(argv) < 2) {
    qm::host::print("Usage: python syntaxwarden <file_path>");
    return py::int_(0);
  }
  py::object report = g_module.attr("validate_file")(argv[1]);
  // Indented by four spaces.
  qm::host::print(qm::host::str(qm::host::json_dumps(report, py::dict("indent"_a = 4))));
  return py::int_(0);
}

}  // namespace

PYBIND11_MODULE(syntaxwarden, m) {
  qm::init_module(m);
  // The extra reference is never released, keeping the module alive for g_module.
  g_module = m.inc_ref();
  m.doc() = "Validates Python source: syntax, required metadata names, docstrings.";
  m.attr("ast") = qm::import("ast");
  m.attr("logging") = qm::import("logging");

  qm::ClassBuilder(m, "CodeValidator")
      .doc("Checks one Python source text: syntax, required metadata assignments, docstrings.")
      .def("__init__", "(self, code: str)", init,
           {.doc = "Store code and parse it; a syntax error is recorded, not raised."})
      .def("_parse_code", "(self) -> None", parse_code,
           {.doc = "Parse code into tree; on a syntax error record its text in syntax_error and clear tree."})
      .def("validate_syntax", "(self) -> Tuple[bool, str]", validate_syntax,
           {.doc = "(True, \"\") when the code parsed, else (False, the error message)."})
      .def("validate_metadata", "(self, required_keys: Optional[list] = None) -> List[str]", validate_metadata,
           {.doc = "The required names (default __author__, __version__) that no top-level single-name\n"
                   "assignment binds, in the order given."})
      .def("validate_docstrings", "(self) -> List[str]", validate_docstrings,
           {.doc = "One message per top-level function, class or method (other than __init__) without a\n"
                   "non-blank docstring, in source order."})
      .def("validate", "(self) -> Dict[str, Any]", validate,
           {.doc = "The report: syntax_valid, syntax_error, missing_metadata, docstring_warnings."})
      .build();

  m.attr("validate_file") = qm::make_function(m, "validate_file", "(file_path: str) -> Dict[str, Any]",
                                              validate_file, {.doc = "The validation report of a UTF-8 source file."});
  m.attr("__qm_main__") = qm::make_function(
      m, "__qm_main__", "()", command_line,
      {.doc = "Print the JSON validation report of the file named by the first argument."});
}
