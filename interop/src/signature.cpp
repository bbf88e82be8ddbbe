/*
 * Turns a textual Python parameter list into a Signature. It compiles a stub def against the
 * typing names, the module's globals and extra names, then reads each parameter through
 * inspect.signature. Each parameter's annotation becomes a Rule. apply_rule checks an argument
 * against its Rule, or converts it, and raises TypeError with an optional note when it fails.
 * check_result checks a return value the same way but never converts it. Annotations that rule_for
 * does not recognise give a Rule of kind None, which accepts any value.
 */
#include "signature.hpp"

#include <algorithm>

namespace qm {

namespace {

Rule rule_for(py::handle ann) {
  Rule r;
  if (ann.ptr() == reinterpret_cast<PyObject*>(&PyUnicode_Type)) return {RuleKind::ExactStr, false, "str"};
  if (ann.ptr() == reinterpret_cast<PyObject*>(&PyDict_Type)) return {RuleKind::ExactDict, false, "dict"};
  if (ann.ptr() == reinterpret_cast<PyObject*>(&PyList_Type)) return {RuleKind::ExactList, false, "list"};
  if (ann.ptr() == reinterpret_cast<PyObject*>(&PyBool_Type)) return {RuleKind::Bool, false, "bool"};
  if (ann.ptr() == reinterpret_cast<PyObject*>(&PyLong_Type)) return {RuleKind::Int, false, "int"};
  if (ann.ptr() == reinterpret_cast<PyObject*>(&PyFloat_Type)) return {RuleKind::Float, false, "float"};
  static Lazy get_origin("typing", "get_origin"), get_args("typing", "get_args");
  static Lazy union_t("typing", "Union"), union_type("types", "UnionType"), annotated("typing", "Annotated");
  py::object origin = get_origin(ann);
  // A plain annotation that is none of the six builtin types above, such as a user class, gets the
  // default Rule, which accepts anything.
  if (origin.is_none()) return r;
  py::tuple args = get_args(ann);
  if (origin.is(*union_t) || origin.is(*union_type)) {
    std::vector<py::handle> rest;
    bool none = false;
    for (auto a : args) {
      // Both NoneType and a literal None mark the union as optional. For example, Optional[int]
      // has args (int, NoneType), which gives rest=[int] and an Int rule with allow_none set.
      if (a.ptr() == reinterpret_cast<PyObject*>(Py_TYPE(Py_None)) || a.is_none()) none = true;
      else rest.push_back(a);
    }
    // A union with two or more non-None members keeps kind None, so only its acceptance of None
    // survives. For example, Union[int, str, None] gives kind None with allow_none true.
    if (rest.size() == 1) r = rule_for(rest[0]);
    r.allow_none = r.allow_none || none;
    return r;
  }
  // Annotated[T, ...] takes T's rule and ignores the metadata.
  if (origin.is(*annotated) && args.size() > 0) return rule_for(args[0]);
  // A subscripted dict[str, int] or list[int] is checked only by its outer type, not by its items.
  if (origin.ptr() == reinterpret_cast<PyObject*>(&PyDict_Type)) return {RuleKind::ExactDict, false, "dict"};
  if (origin.ptr() == reinterpret_cast<PyObject*>(&PyList_Type)) return {RuleKind::ExactList, false, "list"};
  return r;
}

// A note is attached by catching the TypeError just raised into error_already_set, calling
// add_note on it, and throwing it again.
[[noreturn]] void type_error(const std::string& name, const char* expected, PyObject* got,
                             const std::string& note) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               name.c_str(), expected, Py_TYPE(got)->tp_name);
  if (!note.empty()) {
    py::error_already_set e;
    py::object exc = e.value();
    exc.attr("add_note")(note);
    throw e;
  }
  throw py::error_already_set();
}

bool is_real_number(PyObject* v) {
  if (PyLong_Check(v) || PyFloat_Check(v)) return true;
  // These types are rejected before the numeric-slot test below.
  if (PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v) || PyComplex_Check(v)) return false;
  PyNumberMethods* nb = Py_TYPE(v)->tp_as_number;
  return nb && (nb->nb_index || nb->nb_int || nb->nb_float);
}

}  // namespace

// A null or None module gives "quillmere" and a str is used as it stands. A module gives its
// __name__, and any other object gives its __module__ attribute, or "quillmere" when it has none.
py::str module_name_of(py::handle module) {
  if (!module || module.is_none()) return py::str("quillmere");
  if (PyUnicode_Check(module.ptr())) return py::reinterpret_borrow<py::str>(module);
  if (py::hasattr(module, "__name__") && PyModule_Check(module.ptr())) return py::str(module.attr("__name__"));
  return py::str(py::getattr(module, "__module__", py::str("quillmere")));
}

py::object apply_rule(const Rule& rule, const std::string& name, const py::object& value,
                      const std::string& note) {
  PyObject* v = value.ptr();
  // Bool is handled before the None case, so every value is converted by truthiness: None becomes
  // False even without allow_none. An error raised by __bool__ propagates.
  if (rule.kind == RuleKind::Bool) {
    const int t = PyObject_IsTrue(v);
    if (t < 0) throw py::error_already_set();
    return py::bool_(t == 1);
  }
  if (v == Py_None && rule.allow_none) return value;
  switch (rule.kind) {
    case RuleKind::ExactStr:
      if (PyUnicode_CheckExact(v)) return value;
      break;
    case RuleKind::ExactDict:
      if (PyDict_CheckExact(v)) return value;
      break;
    case RuleKind::ExactList:
      if (PyList_CheckExact(v)) return value;
      break;
    // An exact int passes unchanged, and other real numbers go through int(). For example, True
    // gives 1 and 2.7 gives 2.
    case RuleKind::Int:
      if (PyLong_CheckExact(v)) return value;
      if (is_real_number(v)) {
        PyObject* r = PyNumber_Long(v);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
      }
      break;
    // For example, the int 3 becomes 3.0 through float().
    case RuleKind::Float:
      if (PyFloat_CheckExact(v)) return value;
      if (is_real_number(v)) {
        PyObject* r = PyNumber_Float(v);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
      }
      break;
    // Kind None accepts the value unchanged.
    default:
      return value;
  }
  // Reached only through a break, so the value matched neither the exact type nor a conversion.
  type_error(name, rule.expected, v, note);
}

// Nothing is converted here. Int accepts int subclasses but not bool, Float accepts subclasses,
// and Bool needs a real bool.
void check_result(const Rule& rule, const py::object& value) {
  PyObject* v = value.ptr();
  if (v == Py_None && rule.allow_none) return;
  bool ok = true;
  switch (rule.kind) {
    case RuleKind::ExactStr: ok = PyUnicode_CheckExact(v); break;
    case RuleKind::ExactDict: ok = PyDict_CheckExact(v); break;
    case RuleKind::ExactList: ok = PyList_CheckExact(v); break;
    case RuleKind::Int: ok = PyLong_Check(v) && !PyBool_Check(v); break;
    case RuleKind::Float: ok = PyFloat_Check(v); break;
    case RuleKind::Bool: ok = PyBool_Check(v); break;
    default: break;
  }
  if (!ok) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", rule.expected, Py_TYPE(v)->tp_name);
    throw py::error_already_set();
  }
}

Signature compile_signature(py::handle module, const std::string& name, const std::string& signature,
                            const FnOptions& opts) {
  static Lazy typing("typing");
  static Lazy inspect_signature("inspect", "signature");
  static Lazy builtins("builtins");
  py::dict g;
  // Annotations and defaults are evaluated against the typing names, the module's
  // own globals and any names the declaration adds.
  for (const char* n : {"Any", "Optional", "Union", "List", "Dict", "Tuple", "Callable", "ClassVar",
                        "Sequence", "Mapping", "Iterable", "Iterator", "Literal", "Annotated", "Type"})
    g[n] = typing.get().attr(n);
  // Module globals override the typing names and opts.ns overrides both, while __builtins__ and
  // __name__ are set last so they win.
  if (module && PyModule_Check(module.ptr()))
    for (auto item : py::reinterpret_borrow<py::dict>(module.attr("__dict__"))) g[item.first] = item.second;
  for (auto item : opts.ns) g[item.first] = item.second;
  g["__builtins__"] = builtins.get();
  g["__name__"] = module_name_of(module);
  // For example, name "f" with signature "(a: int = 1)" gives "def f(a: int = 1):\n    pass\n".
  // The exec below evaluates its annotations and defaults in g.
  const std::string src = std::string(opts.is_async ? "async def " : "def ") + name + signature + ":\n    pass\n";
  static Lazy exec_fn("builtins", "exec"), compile_fn("builtins", "compile");
  py::object code = compile_fn(src, "<signature of " + name + ">", "exec");
  exec_fn(code, g);
  Signature sig;
  sig.shape = g[py::str(name)];
  sig.shape.attr("__qualname__") = opts.qualname.empty() ? name : opts.qualname;
  sig.shape.attr("__module__") = module_name_of(module);
  sig.inspect_signature = inspect_signature(sig.shape);
  sig.annotations = py::dict(sig.shape.attr("__annotations__"));
  py::object empty = sig.inspect_signature.attr("empty");
  for (auto item : py::reinterpret_borrow<py::dict>(py::dict(sig.inspect_signature.attr("parameters")))) {
    py::object p = py::reinterpret_borrow<py::object>(item.second);
    Param prm;
    prm.name = py::str(item.first);
    // The key gets an extra reference because PyUnicode_InternInPlace may swap the pointer for the
    // interned string. The reference it leaves is stolen into pyname.
    PyObject* interned = item.first.ptr();
    Py_INCREF(interned);
    PyUnicode_InternInPlace(&interned);
    prm.pyname = py::reinterpret_steal<py::object>(interned);
    // Kind's values 0 to 4 match the integers of inspect.Parameter.kind.
    prm.kind = static_cast<Kind>(py::int_(p.attr("kind")).cast<int>());
    py::object d = p.attr("default");
    if (!d.is(empty)) prm.deflt = d;
    py::object ann = p.attr("annotation");
    if (!ann.is(empty)) prm.rule = rule_for(ann);
    // A default of None lets the parameter accept None even without Optional. For example, x: int
    // = None gives an Int rule with allow_none.
    if (prm.deflt && prm.deflt.is_none()) prm.rule.allow_none = true;
    if (auto it = opts.type_notes.find(prm.name); it != opts.type_notes.end()) prm.note = it->second;
    const size_t idx = sig.params.size();
    // Python puts positional parameters first, so the index of the last one plus 1 is their count.
    if (prm.kind == Kind::PosOnly || prm.kind == Kind::PosOrKw) sig.n_positional = idx + 1;
    if (prm.kind == Kind::VarPos) sig.varpos = static_cast<int>(idx);
    if (prm.kind == Kind::VarKw) sig.varkw = static_cast<int>(idx);
    sig.params.push_back(std::move(prm));
  }
  // Parameters named in check_first come first, in that order, followed by the rest in declaration
  // order. For example, params (a, b, c) with check_first ["c"] give [2, 0, 1].
  for (const auto& first : opts.check_first)
    for (size_t i = 0; i < sig.params.size(); ++i)
      if (sig.params[i].name == first) sig.check_order.push_back(i);
  for (size_t i = 0; i < sig.params.size(); ++i)
    if (std::find(sig.check_order.begin(), sig.check_order.end(), i) == sig.check_order.end())
      sig.check_order.push_back(i);
  py::object ret = sig.inspect_signature.attr("return_annotation");
  // An async def's return annotation describes the awaited value rather than the coroutine the
  // call returns, so no result rule is set.
  if (!ret.is(empty) && !opts.is_async) sig.result = rule_for(ret);
  return sig;
}

}  // namespace qm
