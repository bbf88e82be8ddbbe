// Host facilities, errors, logging, arguments and class building.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include "qm/exitgate.hpp"

#include "signature.hpp"

namespace qm {

// ---------------------------------------------------------------------------
// Imports

py::object import(const char* module) { return py::module_::import(module); }

// Each call goes through the import machinery, which returns the already imported module from
// sys.modules after the first time.
py::object import_attr(const char* module, const char* attr) { return import(module).attr(attr); }

// Equivalent to the two-argument super(cls, obj) in Python. The builtin is looked up once and then
// cached.
py::object super(py::handle cls, py::handle obj) {
  static Lazy super_t("builtins", "super");
  return super_t(cls, obj);
}

// PyObject_IsTrue returns -1 when __bool__ or __len__ raises; that error is rethrown rather than
// read as false.
bool truth(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

// Only an AttributeError counts as absent, and it returns false with `out` unchanged. Any other
// error from the lookup propagates.
bool lookup_attr(py::handle obj, const char* name, py::object& out) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (v) {
    out = py::reinterpret_steal<py::object>(v);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

// Returns a new reference that the caller owns.
PyObject* intern_text(const char* text) {
  PyObject* t = PyUnicode_InternFromString(text);
  if (!t) throw py::error_already_set();
  return t;
}

// The first call imports the module and, when `attr_` is set, fetches that attribute. The
// reference is kept for the life of the process.
py::handle Lazy::get() {
  if (!obj_) {
    py::object o = import(module_);
    if (attr_) o = o.attr(attr_);
    // Importing can run code that reaches this same Lazy. If obj_ was filled during that import,
    // it is kept and `o` is dropped so no reference leaks.
    if (!obj_) obj_ = o.release().ptr();
  }
  return obj_;
}

// ---------------------------------------------------------------------------
// Module set-up

namespace {
bool g_offline_ready = false;

void prepare_offline_data() {
  if (g_offline_ready) return;
  // The flag is set before any work is done, so a failing or partial attempt is not repeated by a
  // later init_module.
  g_offline_ready = true;
  // tiktoken looks for its ranks in TIKTOKEN_CACHE_DIR under the hash of their
  // download address; the package ships them there so nothing is downloaded.
  py::dict mods = host::modules();
  // Does nothing unless the quillmere package is already in sys.modules, or when its `__path__` is
  // empty.
  if (!mods.contains("quillmere")) return;
  py::object pkg = mods["quillmere"];
  py::list path = py::getattr(pkg, "__path__", py::list());
  if (path.empty()) return;
  static Lazy os_path("os.path"), environ("os", "environ");
  py::object dir = os_path.get().attr("join")(path[0], "data", "tiktoken");
  if (!py::bool_(os_path.get().attr("isdir")(dir))) return;
  // setdefault leaves a TIKTOKEN_CACHE_DIR that is already set in the environment untouched.
  environ.get().attr("setdefault")("TIKTOKEN_CACHE_DIR", dir);
}
}  // namespace

// Offline data comes first, then the exit gate, whose atexit hook is registered at its first
// install.
void init_module(py::module_& m) {
  prepare_offline_data();
  host::install_exit_gate(m);
}

// Returns "__main__" when the launcher's main_module equals this module's name, and the real name
// otherwise. For example, with main_module "app", a module named "app" reports "__main__".
std::string dunder_name(py::handle module) {
  std::string name = py::str(module.attr("__name__"));
  py::dict mods = host::modules();
  if (mods.contains("quillmere._launcher")) {
    py::object main = py::getattr(mods["quillmere._launcher"], "main_module", py::none());
    if (!main.is_none() && py::str(main).cast<std::string>() == name) return "__main__";
  }
  return name;
}

// ---------------------------------------------------------------------------
// Host semantics

namespace host {

std::string repr(py::handle o) { return py::repr(o); }
std::string str(py::handle o) { return py::str(o); }
std::string type_name(py::handle o) { return Py_TYPE(o.ptr())->tp_name; }

py::object json_dumps(py::handle o, py::dict kwargs) {
  static Lazy dumps("json", "dumps");
  return dumps.get()(o, **kwargs);
}
py::object json_loads(py::handle text) {
  static Lazy loads("json", "loads");
  return loads(text);
}
py::object to_int(py::handle v) {
  PyObject* r = PyNumber_Long(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
py::object to_float(py::handle v) {
  PyObject* r = PyNumber_Float(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
// The dict is sys.modules itself, so changes through it affect later imports.
py::dict modules() { return py::reinterpret_borrow<py::dict>(PyImport_GetModuleDict()); }
py::module_ new_module(const std::string& name) {
  PyObject* m = PyModule_New(name.c_str());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::module_>(m);
}
// Returns sys.path itself, not a copy, so changes alter where imports search.
py::list search_path() { return py::reinterpret_borrow<py::list>(PySys_GetObject("path")); }

// The module is registered in sys.modules before it runs, so imports of itself during execution
// find it, and it is removed again if execution raises. What sys.modules holds afterwards is
// returned, since a module may replace its own entry.
py::object import_from_path(const std::string& name, const std::string& path) {
  static Lazy util("importlib.util");
  py::object spec = util.get().attr("spec_from_file_location")(name, path);
  if (spec.is_none()) raise(PyExc_ImportError, "cannot load a module from " + path);
  py::object module = util.get().attr("module_from_spec")(spec);
  py::dict mods = modules();
  mods[py::str(name)] = module;
  try {
    spec.attr("loader").attr("exec_module")(module);
  } catch (...) {
    if (mods.contains(name)) PyDict_DelItemString(mods.ptr(), name.c_str());
    throw;
  }
  return mods.contains(name) ? py::object(mods[py::str(name)]) : module;
}

// The source runs in a fresh namespace holding only `__name__` and `__builtins__`; that namespace,
// filled with its globals, is returned.
py::dict run_source(const std::string& source, const std::string& filename, const std::string& module_name) {
  static Lazy compile_fn("builtins", "compile"), exec_fn("builtins", "exec"), builtins("builtins");
  py::dict ns;
  ns["__name__"] = module_name;
  ns["__builtins__"] = builtins.get();
  // `filename` is given to compile so tracebacks and warnings name it.
  py::object code = compile_fn(source, filename, "exec");
  exec_fn(code, ns);
  return ns;
}

py::object thread_pool(int max_workers, const std::string& prefix) {
  static Lazy pool("concurrent.futures", "ThreadPoolExecutor");
  return pool(py::arg("max_workers") = max_workers, py::arg("thread_name_prefix") = prefix);
}

void atexit_register(py::handle fn) {
  static Lazy reg("atexit", "register");
  reg(fn);
}

// Left out of AddressSanitizer's instrumentation: when the interpreter ends the thread inside
// the call, the unwinding skips this frame's epilogue, and the guard zones it would leave marked
// on the stack draw a false report from the sanitizer's runtime at the next cleanup up the stack.
__attribute__((no_sanitize_address)) py::object call_blocking(py::object&& fn, py::tuple&& args,
                                                              py::dict&& kwargs) {
  // All three references move into raw pointers, so this frame holds no object whose destructor
  // would run during an unwind. If the thread is ended inside PyObject_Call, the references are
  // left held.
  PyObject* f = fn.release().ptr();
  PyObject* a = args.release().ptr();
  PyObject* k = kwargs.release().ptr();
  PyObject* r = PyObject_Call(f, a, k);
  Py_DECREF(f);
  Py_DECREF(a);
  Py_XDECREF(k);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

namespace {

// One gate is shared by every module through a capsule stored on sys, and `m` guards all of its
// fields.
struct ExitGate {
  std::mutex m;
  std::condition_variable cv;
  bool exiting = false;
  // Records which thread began the exit; that thread is never parked.
  unsigned long exit_thread = 0;
  // Scopes entered per thread (they nest, also across modules); threads with any count.
  std::unordered_map<unsigned long, long> depth;
};

constexpr const char* kGateAttr = "_qm_exit_gate";
constexpr const char* kGateCapsule = "qm.interop.exit_gate";
ExitGate* g_gate = nullptr;  // this module's handle on the process's one gate

// Releases the GIL for good and sleeps forever, so a thread caught by the exit never runs
// interpreter code again.
[[noreturn]] void park_for_good() {
  PyEval_SaveThread();  // the GIL is never taken again by this thread
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Whether this thread must park: the exit began on another thread.
bool must_park(ExitGate* g) { return g->exiting && g->exit_thread != PyThread_get_thread_ident(); }

// The last exit hook: waits (without the GIL) until no thread is inside a scope; a
// scope that does not end within a minute is given up on.
py::object exit_gate_hook(ExitGate* g) {
  {
    // `exiting` is set under the lock, so a scope entered after this point parks rather than being
    // counted.
    std::lock_guard<std::mutex> l(g->m);
    g->exiting = true;
    g->exit_thread = PyThread_get_thread_ident();
  }
  // The GIL is released while waiting so threads still inside scopes can finish their Python work
  // and reach the scope's destructor.
  PyThreadState* ts = PyEval_SaveThread();
  {
    std::unique_lock<std::mutex> l(g->m);
    // The predicate guards against spurious wakeups. After 60 seconds the wait returns even if
    // `depth` is not yet empty.
    g->cv.wait_for(l, std::chrono::seconds(60), [&] { return g->depth.empty(); });
  }
  PyEval_RestoreThread(ts);
  return py::none();
}

}  // namespace

// The first install in the process creates the gate and registers the hook. Any later install,
// from this module or another that stores the same attribute on sys, reuses that gate, so there is
// one hook and one depth map. atexit runs hooks in reverse order, so this early registration runs
// after those registered later.
void install_exit_gate(py::module_& m) {
  if (g_gate) return;
  py::module_ sys = py::module_::import("sys");
  py::dict d = sys.attr("__dict__");
  if (d.contains(kGateAttr)) {
    // The capsule name must match. If it does not, PyCapsule_GetPointer returns null with an error
    // set, which is thrown.
    g_gate = static_cast<ExitGate*>(PyCapsule_GetPointer(py::object(d[kGateAttr]).ptr(), kGateCapsule));
    if (!g_gate) throw py::error_already_set();
    return;
  }
  ExitGate* gate = new ExitGate();  // never freed: parked threads may look at it until the process ends
  PyObject* cap = PyCapsule_New(gate, kGateCapsule, nullptr);
  if (!cap) throw py::error_already_set();
  d[kGateAttr] = py::reinterpret_steal<py::object>(cap);
  g_gate = gate;
  // The lambda captures the raw gate pointer, which is never freed.
  atexit_register(make_function(m, "_qm_exit_gate", "()", [gate](Args&) { return exit_gate_hook(gate); }));
}

// Enters a scope. For a thread with count 0 the entry is created with 1, and a nested scope raises
// it to 2. If the exit has already begun on another thread, no entry is made and the thread parks
// instead.
FinishedAtExit::FinishedAtExit() {
  ExitGate* g = g_gate;
  if (!g) return;
  bool park = false;
  {
    std::lock_guard<std::mutex> l(g->m);
    const unsigned long me = PyThread_get_thread_ident();
    auto it = g->depth.find(me);
    // A nested scope never parks, even during exit, because its outer scope is already counted.
    if (it != g->depth.end()) ++it->second;  // nested: the outermost scope decides
    else if (!(park = must_park(g))) g->depth.emplace(me, 1);
  }
  // The thread parks only after the lock is released, so other threads can still use the gate.
  if (park) park_for_good();
}

// Only the outermost scope removes the thread's entry and wakes the hook. If the exit began on
// another thread meanwhile, the thread parks instead of returning to Python.
FinishedAtExit::~FinishedAtExit() {
  ExitGate* g = g_gate;
  if (!g) return;
  bool park = false;
  {
    std::lock_guard<std::mutex> l(g->m);
    auto it = g->depth.find(PyThread_get_thread_ident());
    // There is no entry when the gate did not exist at construction time, and then there is
    // nothing to undo.
    if (it == g->depth.end() || --it->second > 0) return;
    g->depth.erase(it);
    park = must_park(g);
  }
  // notify_all runs after the lock is released; the hook rechecks depth.empty() when it wakes.
  g->cv.notify_all();
  if (park) park_for_good();
}

// AtExit::Unwind uses the plain overload. Otherwise the call runs inside a scope, so an exit waits
// up to a minute for it, and a thread whose call ends after an exit began elsewhere parks instead
// of returning.
py::object call_blocking(py::object&& fn, py::tuple&& args, py::dict&& kwargs, AtExit at_exit) {
  if (at_exit == AtExit::Unwind) return call_blocking(std::move(fn), std::move(args), std::move(kwargs));
  FinishedAtExit scope;
  PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The current sys.stdout or sys.stderr is looked up on each call, so redirection is honoured.
// Nothing is written when the stream is missing or None, and it is flushed only if it has flush.
void print(const std::string& text, bool to_stderr, bool newline) {
  PyObject* stream = PySys_GetObject(to_stderr ? "stderr" : "stdout");
  if (!stream || stream == Py_None) return;
  py::handle s(stream);
  s.attr("write")(newline ? text + "\n" : text);
  if (py::hasattr(s, "flush")) s.attr("flush")();
}

}  // namespace host

// ---------------------------------------------------------------------------
// Errors

bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// The traceback from `e` is attached when the exception object has none, so formatting it later
// shows where it was raised.
py::object exception_object(const py::error_already_set& e) {
  py::object v = e.value();
  if (!v) return py::none();
  // GetTraceback returns a new reference (or null): own it once, whatever the branch.
  py::object tb = py::reinterpret_steal<py::object>(PyException_GetTraceback(v.ptr()));
  if (!tb && e.trace()) PyException_SetTraceback(v.ptr(), e.trace().ptr());
  return v;
}

std::string format_exception(const py::error_already_set& e) {
  static Lazy fmt("traceback", "format_exception");
  // The single-argument form of traceback.format_exception is used, and its lines already end in
  // newlines, so they are joined with no separator.
  py::object lines = fmt(exception_object(e));
  return py::str("").attr("join")(lines).cast<std::string>();
}

[[noreturn]] void raise(py::handle exc_type, const std::string& message) {
  PyErr_SetString(exc_type.ptr(), message.c_str());
  throw py::error_already_set();
}

[[noreturn]] void raise_from(py::handle exc_type, const std::string& message,
                             const py::error_already_set& cause) {
  // The new exception gets the caught one as `__cause__`, as with `raise ... from`.
  py::object exc = exc_type(message);
  py::object c = exception_object(cause);
  PyException_SetCause(exc.ptr(), c.release().ptr());  // steals
  PyErr_SetObject(exc_type.ptr(), exc.ptr());
  throw py::error_already_set();
}

[[noreturn]] void raise_oserror(int err, const std::string& filename) {
  // errno is set so PyErr_SetFromErrnoWithFilename reads `err`. OSError then picks the subclass by
  // errno; for example, ENOENT gives FileNotFoundError.
  errno = err;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename.c_str());
  throw py::error_already_set();
}

// Only Exception subclasses reach on_error; others, such as KeyboardInterrupt, propagate. A
// pybind11 builtin error is raised and captured to get an object, while another std::exception
// becomes a RuntimeError instance that is passed along, not raised.
void catch_ordinary(const std::function<void()>& fn, const std::function<void(py::object)>& on_error) {
  try {
    fn();
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    on_error(exception_object(e));
  } catch (py::builtin_exception& e) {
    e.set_error();
    py::error_already_set pe;
    on_error(exception_object(pe));
  } catch (std::exception& e) {
    on_error(py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(e.what()));
  }
}

// ---------------------------------------------------------------------------
// Logging

py::object Logger::obj() const {
  // The logger is looked up by name on every use; logging returns the same logger object for the
  // same name.
  static Lazy get_logger("logging", "getLogger");
  return get_logger(name_);
}

bool Logger::enabled(int lvl) const { return py::bool_(obj().attr("isEnabledFor")(lvl)); }

void Logger::emit(int lvl, const char* fmt, py::tuple args, py::object exc_info) const {
  py::object logger = obj();
  py::dict kw;
  if (!exc_info.is_none()) kw["exc_info"] = exc_info;
  // `args` is passed through for logging's %-formatting, which logging skips when the level is
  // disabled. exc_info is passed only when one is given.
  logger.attr("log")(lvl, fmt, *args, **kw);
}

// ---------------------------------------------------------------------------
// Arguments

py::object Args::operator[](size_t i) const {
  // An out_of_range thrown here reaches the caller of a function object as a RuntimeError, via
  // fn_vectorcall's std::exception handler.
  if (i >= n_) throw std::out_of_range("argument index");
  return vals_[i];
}

// Linear search over the parameters' C++ names; an unknown name throws out_of_range.
size_t Args::index(std::string_view name) const {
  for (size_t i = 0; i < sig_->params.size(); ++i)
    if (sig_->params[i].name == name) return i;
  throw std::out_of_range("no parameter " + std::string(name));
}

py::object Args::get(std::string_view name) const { return vals_[index(name)]; }
std::string Args::str(size_t i) const { return py::str(vals_[i]); }
long long Args::i64(size_t i) const { return host::to_i64_saturating(vals_[i]); }

long long host::to_i64_saturating(py::handle number) {
  // A value that is not an int goes through int(). For example, 3.9 gives 3 and "12" gives 12.
  py::int_ n = PyLong_Check(number.ptr()) ? py::reinterpret_borrow<py::int_>(number) : py::int_(host::to_int(number));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // Values beyond the range clamp; for example, 2**70 gives LLONG_MAX and -(2**70) gives
  // LLONG_MIN.
  if (overflow) return overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
  return v;
}
std::optional<long long> host::truncate_to_i64(double x) {
  // Both bounds are exact doubles: -2^63 is in range, 2^63 is not.
  constexpr double lo = -9223372036854775808.0, hi = 9223372036854775808.0;
  if (!(x >= lo && x < hi)) return std::nullopt;  // NaN fails too
  // The cast truncates toward zero, so -2.7 gives -2.
  return static_cast<long long>(x);
}

// NaN gives 0, and values out of range clamp. For example, 1e19 and +inf give LLONG_MAX.
long long host::saturate_to_i64(double x) {
  if (auto v = truncate_to_i64(x)) return *v;
  if (std::isnan(x)) return 0;
  return x > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
}

// Converted through float(), so ints and objects with __float__ are accepted.
double Args::f64(size_t i) const { return py::float_(vals_[i]).cast<double>(); }
bool Args::truth(size_t i) const { return qm::truth(vals_[i]); }

// ---------------------------------------------------------------------------
// Classes

ClassBuilder::ClassBuilder(py::handle module, std::string name, py::tuple bases, py::object metaclass)
    : module_(py::reinterpret_borrow<py::object>(module)),
      name_(name),
      qualname_(std::move(name)),
      bases_(std::move(bases)),
      meta_(std::move(metaclass)) {
  // The namespace starts with `__module__` and `__qualname__`, as a class body's does.
  ns_["__module__"] = module_name_of(module_);
  ns_["__qualname__"] = qualname_;
}

ClassBuilder& ClassBuilder::doc(const std::string& text) {
  ns_["__doc__"] = text;
  return *this;
}

ClassBuilder& ClassBuilder::add_method(const std::string& name, const std::string& sig, Impl impl,
                                       FnOptions opts, PyTypeObject* wrapper) {
  // A method without its own qualname gets "Class.method", matching a function defined in a class
  // body.
  if (opts.qualname.empty()) opts.qualname = qualname_ + "." + name;
  py::object fn = make_function(module_, name, sig, std::move(impl), opts);
  // The wrapper type is called on the function; for example, PyStaticMethod_Type gives
  // staticmethod(fn).
  if (wrapper) fn = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(wrapper))(fn);
  ns_[py::str(name)] = fn;
  // The names are recorded so build can annotate them when classvar_methods is on.
  methods_.push_back(name);
  return *this;
}

ClassBuilder& ClassBuilder::def(const std::string& name, const std::string& sig, Impl impl, FnOptions opts) {
  // As for functions defined in a class body: __new__ is a static method,
  // __init_subclass__ and __class_getitem__ are class methods.
  PyTypeObject* wrapper = nullptr;
  if (name == "__new__") wrapper = &PyStaticMethod_Type;
  else if (name == "__init_subclass__" || name == "__class_getitem__") wrapper = &PyClassMethod_Type;
  return add_method(name, sig, std::move(impl), std::move(opts), wrapper);
}

ClassBuilder& ClassBuilder::def_static(const std::string& name, const std::string& sig, Impl impl,
                                       FnOptions opts) {
  return add_method(name, sig, std::move(impl), std::move(opts), &PyStaticMethod_Type);
}

ClassBuilder& ClassBuilder::def_classmethod(const std::string& name, const std::string& sig, Impl impl,
                                            FnOptions opts) {
  return add_method(name, sig, std::move(impl), std::move(opts), &PyClassMethod_Type);
}

ClassBuilder& ClassBuilder::def_abstract(const std::string& name, const std::string& sig, FnOptions opts) {
  opts.abstract = true;
  // The body always raises NotImplementedError. The abstract option sets `__isabstractmethod__`,
  // which abstract base classes read.
  return def(name, sig, [](Args&) -> py::object { raise(PyExc_NotImplementedError, ""); }, opts);
}

// The getter and the optional setter share one qualname. No deleter is made, and an empty doc
// gives None.
ClassBuilder& ClassBuilder::property(const std::string& name, Impl getter, Impl setter, const std::string& doc) {
  FnOptions g;
  g.qualname = qualname_ + "." + name;
  py::object fget = make_function(module_, name, "(self)", std::move(getter), g);
  py::object fset = py::none();
  if (setter) fset = make_function(module_, name, "(self, value)", std::move(setter), g);
  static Lazy property_t("builtins", "property");
  ns_[py::str(name)] = property_t(fget, fset, py::none(), doc.empty() ? py::object(py::none()) : py::str(doc));
  return *this;
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::object value) {
  ns_[py::str(name)] = std::move(value);
  return *this;
}

ClassBuilder& ClassBuilder::annotate(const std::string& name, py::object type) {
  annotations_[py::str(name)] = std::move(type);
  return *this;
}

ClassBuilder& ClassBuilder::classvar_methods(bool on) {
  classvar_methods_ = on;
  return *this;
}

// Follows the steps of a class statement: prepare_class resolves the metaclass from the bases and
// the explicit one, then runs its `__prepare__`; the collected entries are copied in and the
// metaclass is called.
py::object ClassBuilder::build(bool set_on_module) {
  static Lazy prepare("types", "prepare_class");
  if (classvar_methods_) {
    static Lazy classvar("typing", "ClassVar"), callable("typing", "Callable");
    py::object cv = classvar.get()[callable.get()];
    // Each recorded method gets ClassVar[Callable] unless it was annotated already, so tools that
    // read annotations treat methods as class variables.
    for (const auto& m : methods_)
      if (!annotations_.contains(m)) annotations_[py::str(m)] = cv;
  }
  if (annotations_.size()) ns_["__annotations__"] = annotations_;
  py::tuple meta_ns_kw = meta_ ? prepare(name_, bases_, py::dict("metaclass"_a = meta_)) : prepare(name_, bases_);
  py::object meta = meta_ns_kw[0];
  py::object ns = meta_ns_kw[1];
  // Entries are copied into the prepared namespace one by one, in ns_ order, since `__prepare__`
  // may return its own mapping type.
  for (auto item : ns_) ns[item.first] = item.second;
  py::object cls = meta(name_, bases_, ns);
  // The class is set on module_ only when module_ is a real module object.
  if (set_on_module && PyModule_Check(module_.ptr())) module_.attr(name_.c_str()) = cls;
  return cls;
}

}  // namespace qm
