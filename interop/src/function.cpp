// The function object: a C++ callable declared by a Python-style signature.
//
// The declaration is compiled once by the host into a "shape" function with the
// same parameters. Calls are bound in C++; when binding fails the shape function
// is called with the same arguments so the interpreter itself raises its own
// message for missing, surplus or unexpected arguments.
#include "signature.hpp"

#include <cxxabi.h>
#include <structmember.h>

namespace qm {

namespace {

// Owned by exactly one function object through its `data` pointer and deleted in fn_dealloc. `sig`
// drives argument binding in fn_vectorcall, and `impl` is the C++ body that then receives the
// bound values.
struct FnData {
  Signature sig;
  Impl impl;
};

// The interpreter finds `vectorcall`, `dict` and `weakrefs` through the offsets published in
// fn_members. Those offsets come from offsetof, so the three fields are located wherever the
// struct places them.
struct FnObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weakrefs;
  FnData* data;
};

// Set by the first fn_type call and never released. is_function compares object types against it,
// so it must be the one type every function object is made from.
PyTypeObject* g_fn_type = nullptr;

// Never returns normally. The shape function is called with the caller's untouched arguments so
// the interpreter raises its own TypeError text. If that call unexpectedly succeeds, a generic
// TypeError is set, so the throw always carries a pending error.
[[noreturn]] void raise_binding_error(FnObject* self, PyObject* const* args, size_t nargsf,
                                      PyObject* kwnames) {
  const Signature& sig = self->data->sig;
  // Keep the shape's qualname in step with ours so the message names the function as we do.
  if (self->dict) {
    // The qualname is read from our `__dict__`, where user code may have changed it, and copied
    // onto the shape before the call so both name the function alike.
    if (PyObject* q = PyDict_GetItemString(self->dict, "__qualname__"))
      PyObject_SetAttrString(sig.shape.ptr(), "__qualname__", q);
  }
  PyObject* r = PyObject_Vectorcall(sig.shape.ptr(), args, nargsf, kwnames);
  if (r) {
    Py_DECREF(r);
    PyErr_SetString(PyExc_TypeError, "invalid arguments");
  }
  throw py::error_already_set();
}

// Binds in passes: positionals, then *args, then keywords, then defaults, then rules. For example,
// with params (a, *rest, k=1), n_positional 1 and the call f(1, 2, 3, k=4), the result is a=1,
// rest=(2, 3), k=4. Any failed pass hands the original call to raise_binding_error.
PyObject* fn_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* self = reinterpret_cast<FnObject*>(callable);
  const Signature& sig = self->data->sig;
  // Keyword values follow the positional ones in `args`, which is why keyword j is read at
  // args[nargs + j] below.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const size_t n = sig.params.size();
  try {
    // Every slot starts empty (null). Later passes rely on this to tell a filled slot from an
    // unfilled one, both for duplicates and for missing arguments.
    std::vector<py::object> vals(n);
    const size_t npos = sig.n_positional;
    const size_t ntake = std::min<size_t>(static_cast<size_t>(nargs), npos);
    for (size_t i = 0; i < ntake; ++i) vals[i] = py::reinterpret_borrow<py::object>(args[i]);
    // Surplus positionals are allowed only when there is a *args parameter; otherwise the call is
    // refused.
    if (static_cast<size_t>(nargs) > npos) {
      if (sig.varpos < 0) raise_binding_error(self, args, nargsf, kwnames);
      py::tuple extra(static_cast<size_t>(nargs) - npos);
      for (size_t i = npos; i < static_cast<size_t>(nargs); ++i)
        extra[i - npos] = py::reinterpret_borrow<py::object>(args[i]);
      vals[sig.varpos] = std::move(extra);
    } else if (sig.varpos >= 0) {
      // *args gets an empty tuple even when nothing spills over, so its slot is never left for the
      // defaults pass, which would find no default.
      vals[sig.varpos] = py::tuple();
    }
    // **kwargs always starts as a fresh dict so unmatched keywords can be inserted into it
    // directly.
    if (sig.varkw >= 0) vals[sig.varkw] = py::dict();
    if (kwnames) {
      const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
      for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        PyObject* value = args[nargs + j];
        int found = -1;
        for (size_t i = 0; i < n; ++i) {
          const Param& p = sig.params[i];
          // Positional-only and variadic parameters cannot be named by keyword. Such a keyword
          // goes to **kwargs, or is refused, as in Python.
          if (p.kind != Kind::PosOrKw && p.kind != Kind::KwOnly) continue;
          // Pointer identity is tried first because keyword names are usually the same interned
          // string object as the stored name, which avoids a string compare.
          if (p.pyname.ptr() == key || PyUnicode_Compare(p.pyname.ptr(), key) == 0) {
            found = static_cast<int>(i);
            break;
          }
        }
        if (found >= 0) {
          // The slot was already filled by a positional or by an earlier keyword. For example,
          // f(1, a=2) for (a) lets the shape report "multiple values".
          if (vals[found]) raise_binding_error(self, args, nargsf, kwnames);
          vals[found] = py::reinterpret_borrow<py::object>(value);
        } else if (sig.varkw >= 0) {
          PyDict_SetItem(vals[sig.varkw].ptr(), key, value);
        } else {
          raise_binding_error(self, args, nargsf, kwnames);
        }
      }
    }
    // Any slot still empty takes its default. A parameter without one is a missing argument.
    for (size_t i = 0; i < n; ++i) {
      if (vals[i]) continue;
      const Param& p = sig.params[i];
      if (!p.deflt) raise_binding_error(self, args, nargsf, kwnames);
      vals[i] = p.deflt;
    }
    for (size_t i : sig.check_order) {
      const Param& p = sig.params[i];
      // Rules run in check_order rather than parameter order, and a rule's return value replaces
      // the argument, so a rule may convert as well as check.
      if (p.rule.kind != RuleKind::None) vals[i] = apply_rule(p.rule, p.name, vals[i], p.note);
    }
    // `a` only points into `vals`, which stays alive until the body returns.
    Args a(vals.data(), n, &sig);
    py::object result;
    try {
      result = self->data->impl(a);
    } catch (abi::__forced_unwind&) {
      // The interpreter is ending this thread at exit (a daemon thread woke after
      // finalisation began) by unwinding it without the GIL: the arguments are left held.
      for (py::object& v : vals) v.release();
      // A forced unwind has to keep going. It is not a std::exception, so the handlers below let
      // it pass.
      throw;
    }
    // A body that returns an empty object yields None.
    if (!result) result = py::none();
    // check_result may throw, in which case the result is dropped and the caller sees the error.
    if (sig.result.kind != RuleKind::None) check_result(sig.result, result);
    return result.release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// Instances of a heap type hold a reference to their type, so the type is visited along with
// `__dict__`.
int fn_traverse(PyObject* o, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<FnObject*>(o);
  Py_VISIT(self->dict);
  Py_VISIT(Py_TYPE(o));
  return 0;
}

// Only `__dict__` is cleared to break cycles. `data` stays until fn_dealloc.
int fn_clear(PyObject* o) {
  Py_CLEAR(reinterpret_cast<FnObject*>(o)->dict);
  return 0;
}

// The object is untracked first so the collector never sees it half torn down. Weak references are
// cleared before the dict and data go, and the type reference held by the instance is dropped
// last.
void fn_dealloc(PyObject* o) {
  auto* self = reinterpret_cast<FnObject*>(o);
  PyTypeObject* tp = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  if (self->weakrefs) PyObject_ClearWeakRefs(o);
  fn_clear(o);
  delete self->data;
  self->data = nullptr;
  tp->tp_free(o);
  Py_DECREF(tp);
}

// Looked up on a class (obj null or None), the function comes back as itself. Looked up on an
// instance, it comes back as a bound method, so ClassBuilder methods receive self the way Python
// functions do.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

// The name comes from `__dict__`, so a changed `__qualname__` shows up here.
PyObject* fn_repr(PyObject* self) {
  PyObject* d = reinterpret_cast<FnObject*>(self)->dict;
  PyObject* q = d ? PyDict_GetItemString(d, "__qualname__") : nullptr;
  if (q) return PyUnicode_FromFormat("<function %U at %p>", q, self);
  return PyUnicode_FromFormat("<function at %p>", self);
}

// PyType_FromSpec reads these specially named members to set the type's vectorcall, dict and
// weak-reference offsets.
PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FnObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FnObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FnObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The generic getter and setter read and replace the dict found at `__dictoffset__`.
PyGetSetDef fn_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* fn_type() {
  if (g_fn_type) return g_fn_type;
  // With tp_call set to PyVectorcall_Call, calls made with a tuple and dict, such as
  // PyObject_Call, still arrive at fn_vectorcall.
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
      {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
      {Py_tp_members, fn_members},
      {Py_tp_getset, fn_getset},
      {0, nullptr},
  };
  // DISALLOW_INSTANTIATION keeps the type from being called from Python, so make_function is the
  // only way instances are created.
  static PyType_Spec spec = {
      "quillmere.function", sizeof(FnObject), 0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
          Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      slots};
  PyObject* t = PyType_FromSpec(&spec);
  if (!t) throw py::error_already_set();
  g_fn_type = reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
  return g_fn_type;
}

}  // namespace

// Returns false until the first function has been made.
bool is_function(py::handle obj) { return g_fn_type && Py_TYPE(obj.ptr()) == g_fn_type; }

py::object make_function(py::handle module, const std::string& name, const std::string& signature,
                         Impl impl, FnOptions opts) {
  PyTypeObject* tp = fn_type();
  auto data = std::make_unique<FnData>();
  // The signature is compiled before anything is allocated, so a bad declaration throws with
  // nothing to clean up.
  data->sig = compile_signature(module, name, signature, opts);
  data->impl = std::move(impl);

  auto* self = PyObject_GC_New(FnObject, tp);
  if (!self) throw py::error_already_set();
  self->vectorcall = fn_vectorcall;
  self->dict = nullptr;
  self->weakrefs = nullptr;
  // Every field is set before GC tracking, so traverse and dealloc never read uninitialised
  // memory. `data` stays null until `fn` owns the object.
  self->data = nullptr;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
  py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
  // The reference stays valid after release because the FnData object itself does not move.
  const Signature& sig = data->sig;
  self->data = data.release();

  py::dict d;
  d["__name__"] = py::str(name);
  d["__qualname__"] = py::str(opts.qualname.empty() ? name : opts.qualname);
  d["__module__"] = module_name_of(module);
  // An empty doc option becomes None rather than an empty string.
  d["__doc__"] = opts.doc.empty() ? py::object(py::none()) : py::object(py::str(opts.doc));
  d["__signature__"] = sig.inspect_signature;
  d["__annotations__"] = sig.annotations;
  if (opts.abstract) d["__isabstractmethod__"] = py::bool_(true);
  if (opts.is_async) {
    // Lets inspect.iscoroutinefunction() recognise it, as LangChain asks.
    d["__code__"] = sig.shape.attr("__code__");
    // Defaults are taken from the shape along with its code object, so inspect sees parameters and
    // defaults that agree.
    d["__defaults__"] = sig.shape.attr("__defaults__");
    d["__kwdefaults__"] = sig.shape.attr("__kwdefaults__");
  }
  // The dict's reference now belongs to the object and is released by fn_clear.
  self->dict = d.release().ptr();
  return fn;
}

}  // namespace qm
