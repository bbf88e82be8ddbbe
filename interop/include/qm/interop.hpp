// The toolkit every quillmere module is written with: declared signatures,
// genuine Python functions and classes backed by C++, host semantics, errors,
// logging and threads, all through the Python C API (via pybind11 handles).
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

// An error raised while a module initialises reaches the importer as itself, as it
// would from a Python module (pybind11 would wrap it in ImportError("initialization
// failed")): a missing dependency stays a ModuleNotFoundError, an interrupt stays
// an interrupt.
#undef PYBIND11_CATCH_INIT_EXCEPTIONS
#define PYBIND11_CATCH_INIT_EXCEPTIONS                      \
  catch (::pybind11::error_already_set & e) {               \
    e.restore();                                            \
  }                                                         \
  catch (const ::pybind11::builtin_exception& e) {          \
    e.set_error();                                          \
  }                                                         \
  catch (const std::exception& e) {                         \
    ::pybind11::set_error(PyExc_ImportError, e.what());     \
  }

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

namespace py = pybind11;
using namespace pybind11::literals;

// ---------------------------------------------------------------------------
// Module set-up

// Called first in every module's init: records the module and prepares the
// process-wide offline data (vendored tokenizer ranks).
void init_module(py::module_& m);

// The name the module runs under: "__main__" when the launcher runs it as the
// program, else its dotted name.
std::string dunder_name(py::handle module);

// ---------------------------------------------------------------------------
// Imports and host facilities

py::object import(const char* module);
py::object import_attr(const char* module, const char* attr);

// super(cls, obj), as a method body of cls would call it.
py::object super(py::handle cls, py::handle obj);

// The host's truth test (bool(v)); an error of __bool__ propagates.
bool truth(py::handle v);
// getattr that counts only AttributeError as absence, as hasattr does: true and the
// value in `out` when present.
bool lookup_attr(py::handle obj, const char* name, py::object& out);

// A name as an interned text kept for the life of the process. QM_NAME("x") makes it once
// per place of use: looking a name up by a C string makes and hashes a new text every time.
PyObject* intern_text(const char* text);
#define QM_NAME(text)                                      \
  ([]() -> ::pybind11::handle {                             \
    static PyObject* interned_ = ::qm::intern_text(text);   \
    return interned_;                                      \
  }())

// A platform object fetched once (under the GIL) and kept for the process.
class Lazy {
 public:
  Lazy(const char* module, const char* attr = nullptr) : module_(module), attr_(attr) {}
  py::handle get();
  py::handle operator*() { return get(); }
  template <class... A>
  py::object operator()(A&&... a) {
    return get()(std::forward<A>(a)...);
  }

 private:
  const char* module_;
  const char* attr_;
  PyObject* obj_ = nullptr;  // never released: lives until the interpreter ends
};

namespace host {
std::string repr(py::handle o);
std::string str(py::handle o);
std::string type_name(py::handle o);  // Py_TYPE(o)->tp_name
py::object json_dumps(py::handle o, py::dict kwargs = py::dict());
py::object json_loads(py::handle text);
py::object to_int(py::handle text_or_number);    // int(x)
py::object to_float(py::handle text_or_number);  // float(x)
// int(x) held in a long long: integers beyond its range saturate to its bounds (a count
// or size that large means "all of them"), so no cast error reaches a caller.
long long to_i64_saturating(py::handle number);
// x cut toward zero as a long long, or none where a plain cast is undefined (NaN,
// infinities, values beyond its range); the saturating form clamps those (NaN to 0).
std::optional<long long> truncate_to_i64(double x);
long long saturate_to_i64(double x);
py::dict modules();                              // sys.modules
py::module_ new_module(const std::string& name);
py::list search_path();  // sys.path
py::object import_from_path(const std::string& name, const std::string& path);
// Runs source text in a fresh namespace (with __name__ set) and returns the namespace.
py::dict run_source(const std::string& source, const std::string& filename,
                    const std::string& module_name = "__qm_source__");
py::object thread_pool(int max_workers, const std::string& thread_name_prefix);
void atexit_register(py::handle fn);
// fn(*args, **kwargs) for a call that can block for long on a daemon thread (a sleep, a
// child process). At interpreter exit CPython ends a daemon thread that wakes by unwinding
// its stack without the GIL: the arguments are taken over here (the caller's objects are
// left empty) and held as raw references, so that unwinding releases none of them. The
// calling frame must hold no other owned object across the call; the function object's
// own argument holders are left as they are in that case too.
py::object call_blocking(py::object&& fn, py::tuple&& args, py::dict&& kwargs = py::dict());
// Writes through sys.stdout / sys.stderr (never the C streams).
void print(const std::string& text, bool to_stderr = false, bool newline = true);
}  // namespace host

// ---------------------------------------------------------------------------
// Errors

// True for errors of the ordinary kind (Exception and its subclasses); a catch
// that absorbs errors must let the rest (KeyboardInterrupt, SystemExit, ...) through.
bool is_ordinary(const py::error_already_set& e);

// Text of the exception with its traceback, as the traceback module prints it.
std::string format_exception(const py::error_already_set& e);

// The exception object (with its traceback attached) for exc_info and chaining.
py::object exception_object(const py::error_already_set& e);

// Raises exc_type(message) with __cause__ set to the caught error (raise ... from ...).
[[noreturn]] void raise_from(py::handle exc_type, const std::string& message,
                             const py::error_already_set& cause);
[[noreturn]] void raise(py::handle exc_type, const std::string& message);
// OSError (or its errno subclass) with the errno text and the file name.
[[noreturn]] void raise_oserror(int err, const std::string& filename);

// One level of a recursive walk over caller data (filters, metadata, JSON, masking):
// enters the interpreter's recursion guard, so a value nested too deeply raises
// RecursionError (" while <where>") as Python code would instead of overflowing
// the C stack.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Runs fn; an ordinary error (Python Exception or C++ std::exception) is handed to
// on_error as a Python exception object; other BaseExceptions propagate untouched.
void catch_ordinary(const std::function<void()>& fn,
                    const std::function<void(py::object exc)>& on_error);

// ---------------------------------------------------------------------------
// Logging through the host's logging module

namespace level {
inline constexpr int DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50;
}

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  py::object obj() const;  // logging.getLogger(name)
  bool enabled(int lvl) const;

  // Lazy %-style arguments: formatting happens only when the level is enabled.
  template <class... A>
  void log(int lvl, const char* fmt, A&&... args) const {
    if (!enabled(lvl)) return;
    emit(lvl, fmt, py::make_tuple(std::forward<A>(args)...), py::none());
  }
  template <class... A> void debug(const char* f, A&&... a) const { log(level::DEBUG, f, std::forward<A>(a)...); }
  template <class... A> void info(const char* f, A&&... a) const { log(level::INFO, f, std::forward<A>(a)...); }
  template <class... A> void warning(const char* f, A&&... a) const { log(level::WARNING, f, std::forward<A>(a)...); }
  template <class... A> void error(const char* f, A&&... a) const { log(level::ERROR, f, std::forward<A>(a)...); }
  template <class... A> void critical(const char* f, A&&... a) const { log(level::CRITICAL, f, std::forward<A>(a)...); }

  // A line with exc_info: the exception object caught in C++ (see exception_object).
  template <class... A>
  void log_exc(int lvl, py::handle exc, const char* fmt, A&&... args) const {
    if (!enabled(lvl)) return;
    emit(lvl, fmt, py::make_tuple(std::forward<A>(args)...), py::reinterpret_borrow<py::object>(exc));
  }

  void emit(int lvl, const char* fmt, py::tuple args, py::object exc_info) const;

 private:
  std::string name_;
};

// ---------------------------------------------------------------------------
// Declared signatures and the function object

// Bound arguments of one call, in declaration order (after *args comes the tuple,
// after **kwargs the dict). Values are already converted by the parameter rules.
class Args {
 public:
  Args(const py::object* vals, size_t n, const struct Signature* sig) : vals_(vals), n_(n), sig_(sig) {}
  size_t size() const { return n_; }
  py::object operator[](size_t i) const;
  py::object get(std::string_view name) const;
  size_t index(std::string_view name) const;
  bool is_none(size_t i) const { return vals_[i].is_none(); }
  std::string str(size_t i) const;
  long long i64(size_t i) const;
  double f64(size_t i) const;
  bool truth(size_t i) const;

 private:
  const py::object* vals_;
  size_t n_;
  const struct Signature* sig_;
};

using Impl = std::function<py::object(Args&)>;

struct FnOptions {
  std::string doc;                       // __doc__ exactly as given ("" leaves None)
  std::string qualname;                  // defaults to the name
  bool is_async = false;                 // a coroutine function (impl returns an awaitable)
  bool abstract = false;                 // __isabstractmethod__
  // Extra text appended to the type-error message of a parameter (by name).
  std::map<std::string, std::string> type_notes;
  // Extra names for evaluating annotations and defaults of the signature.
  py::dict ns;
  // Parameters whose type rules are applied before all others, in this order (the
  // rest follow in declaration order).
  std::vector<std::string> check_first;
};

// A function declared once by its Python-style signature "(a, b: int = 1, *, c: str) -> str".
// The result binds like a Python function (__get__), has writable __name__, __doc__,
// __module__, __qualname__, a real __signature__ and __annotations__.
py::object make_function(py::handle module, const std::string& name, const std::string& signature,
                         Impl impl, FnOptions opts = {});

// True when obj is one of our function objects.
bool is_function(py::handle obj);

// ---------------------------------------------------------------------------
// Classes

// Builds a genuine Python class (type(...), abc.ABCMeta or a platform base's
// metaclass) whose methods are our function objects.
class ClassBuilder {
 public:
  ClassBuilder(py::handle module, std::string name, py::tuple bases = py::tuple(),
               py::object metaclass = py::object());
  ClassBuilder& doc(const std::string& text);
  ClassBuilder& def(const std::string& name, const std::string& sig, Impl impl, FnOptions opts = {});
  ClassBuilder& def_static(const std::string& name, const std::string& sig, Impl impl, FnOptions opts = {});
  ClassBuilder& def_classmethod(const std::string& name, const std::string& sig, Impl impl,
                                FnOptions opts = {});
  ClassBuilder& def_abstract(const std::string& name, const std::string& sig, FnOptions opts = {});
  ClassBuilder& property(const std::string& name, Impl getter, Impl setter = nullptr,
                         const std::string& doc = "");
  ClassBuilder& attr(const std::string& name, py::object value);
  ClassBuilder& annotate(const std::string& name, py::object type);
  // On pydantic-based classes every method must be declared ClassVar[Callable].
  ClassBuilder& classvar_methods(bool on = true);
  // Creates the class and, unless told otherwise, sets it on the module.
  py::object build(bool set_on_module = true);

  const std::string& qualname() const { return qualname_; }

 private:
  ClassBuilder& add_method(const std::string& name, const std::string& sig, Impl impl, FnOptions opts,
                           PyTypeObject* wrapper);
  py::object module_;
  std::string name_, qualname_;
  py::tuple bases_;
  py::object meta_;
  py::dict ns_;
  py::dict annotations_;
  std::vector<std::string> methods_;
  bool classvar_methods_ = false;
};

// ---------------------------------------------------------------------------
// Awaitables: a C++ step machine presented to the host as a real awaitable.
// step(sent) returns either {await_this, false} (suspend on another awaitable,
// its result comes back as the next `sent`) or {result, true} (finish).
struct Step {
  py::object value;
  bool done;
};
using StepFn = std::function<Step(py::object sent)>;
// Optional failure handler: called with the error when what the machine awaits raises
// (a cancellation thrown in included) or a step raises, and with GeneratorExit when
// the machine is closed while suspended. It may rethrow, or return a Step to go on
// (finish with a value, or await something else); its own errors propagate.
using FailFn = std::function<Step(py::error_already_set& err)>;
py::object make_awaitable(StepFn step, FailFn on_fail = nullptr);

}  // namespace qm
