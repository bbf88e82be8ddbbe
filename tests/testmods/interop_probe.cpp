// Test-only module: exercises each capability of the interop toolkit from Python.
#include <chrono>
#include <cstdio>
#include <thread>

#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

// Shared logger used by Worker.run, log_exc and lazy_args_formatted.
qm::Logger g_log("quillmere.probe");

// What block_at_exit saw: the marker's reference count while the call held it, read
// again by a low-level exit hook after finalisation has ended.
PyObject* g_marker = nullptr;
// Set once, on the first block_at_exit call, while the call still holds the marker.
Py_ssize_t g_marker_refs = 0;

// Runs as a Py_AtExit hook after finalisation; the marker can still be read because block_at_exit
// keeps a reference to it that is never released.
void report_marker() {
  std::printf("refs in call %zd, after exit %zd\n", g_marker_refs, Py_REFCNT(g_marker));
  std::fflush(stdout);
}

// Plain C++ state exposed to Python as Counter with a read-only n; each Registry instance holds
// one.
struct Counter {
  long long n = 0;
  void bump() { ++n; }
};

// Maps each argument position to its value, so Python tests can see how a signature bound the
// call; several functions below reuse it under different signatures.
py::object echo(Args& a) {
  py::dict out;
  for (size_t i = 0; i < a.size(); ++i) out[py::int_(i)] = a[i];
  return out;
}

void define_functions(py::module_& m) {
  // The signature mixes a default, *args, a keyword-only c with and without a default, and **kw.
  m.attr("echo") = qm::make_function(m, "echo", "(a, b=2, *args, c, d=None, **kw)", echo,
                                     {.doc = "Echoes its bound arguments."});
  // type_notes attaches a note to parameter s only.
  m.attr("typed") = qm::make_function(
      m, "typed", "(s: str, d: dict, l: list, i: int, f: float, b: bool, o: Optional[str], n: str = None)",
      echo, {.type_notes = {{"s", "plain text is required here"}}});
  // The "/" makes a positional-only.
  m.attr("pos_only") = qm::make_function(m, "pos_only", "(a, /, b)", echo);
  // This function and the next return their argument unchanged, so only the declared return type
  // differs between them.
  m.attr("returns_str") = qm::make_function(m, "returns_str", "(value) -> str",
                                            [](Args& a) -> py::object { return a[0]; });
  m.attr("returns_opt_dict") = qm::make_function(m, "returns_opt_dict", "(value) -> Optional[dict]",
                                                 [](Args& a) -> py::object { return a[0]; });
  // For x=3 and y=5.0 the result is (6, 2.5).
  m.attr("int_math") = qm::make_function(m, "int_math", "(x: int, y: float)", [](Args& a) -> py::object {
    return py::make_tuple(a.i64(0) * 2, a.f64(1) / 2);
  });
  // The same echo body, marked abstract through FnOptions.
  m.attr("abstract_fn") = qm::make_function(m, "abstract_fn", "(self)", echo, {.abstract = true});
}

void define_classes(py::module_& m) {
  // Static, so the lookup of abc.ABCMeta is kept across calls; passed as the metaclass, it makes
  // Shape abstract.
  static qm::Lazy abcmeta("abc", "ABCMeta");
  // An abstract base built in C++, for Python to subclass.
  qm::ClassBuilder(m, "Shape", py::tuple(), py::reinterpret_borrow<py::object>(abcmeta.get()))
      .doc("An abstract shape.")
      .def_abstract("area", "(self) -> float", {.doc = "The area."})
      .def("describe", "(self) -> str",
           [](Args& a) -> py::object {
             // describe calls the subclass's area: a Python subclass Square whose area returns 4
             // describes itself as "Square with area 4".
             return py::str("{} with area {}").format(py::type::of(a[0]).attr("__name__"), a[0].attr("area")());
           })
      .build();

  // A singleton: __new__ keeps the one instance, __init__ runs its body once.
  qm::ClassBuilder(m, "Registry")
      .attr("_instance", py::none())
      .attr("_initialized", py::bool_(false))
      .attr("fail_next_init", py::bool_(false))
      .def("__new__", "(cls, *args, **kwargs)",
           [](Args& a) -> py::object {
             // The first instance is stored on the class; every later construction returns the
             // same object, and the constructor arguments are not passed to object.__new__.
             py::object cls = a[0];
             if (cls.attr("_instance").is_none())
               cls.attr("_instance") = py::module_::import("builtins").attr("object").attr("__new__")(cls);
             return cls.attr("_instance");
           })
      .def("__init__", "(self, name: str = 'default')",
           [](Args& a) -> py::object {
             py::object self = a[0];
             // _initialized is found on the class; once it is set below, each later __init__
             // returns here, so name keeps its first value.
             if (py::bool_(self.attr("_initialized"))) return py::none();
             py::object cls = py::type::of(self);
             // The flag is reset before raising, so only one construction fails, and _initialized
             // stays false so the next one runs the body.
             if (py::bool_(cls.attr("fail_next_init"))) {
               cls.attr("fail_next_init") = false;
               qm::raise(PyExc_RuntimeError, "init failed");
             }
             self.attr("name") = a[1];
             self.attr("counter") = py::cast(Counter());
             cls.attr("_initialized") = true;
             return py::none();
           })
      .def("bump", "(self) -> int",
           [](Args& a) -> py::object {
             // The reference points at the Counter inside the Python object, so n keeps growing
             // across calls on the same instance.
             Counter& c = a[0].attr("counter").cast<Counter&>();
             c.bump();
             return py::int_(c.n);
           })
      .def_classmethod("get_instance", "(cls)", [](Args& a) -> py::object { return a[0](); })
      .def_static("version", "()", [](Args&) -> py::object { return py::str("1"); })
      .property("upper_name", [](Args& a) -> py::object { return a[0].attr("name").attr("upper")(); })
      .build();

  // A pydantic model whose methods are C++.
  static qm::Lazy base_model("pydantic", "BaseModel"), field("pydantic", "Field");
  // A pydantic model with int fields x and y, where y defaults to 0 through Field; norm1 returns x
  // + y, so Point(x=2, y=3).norm1() is 5.
  qm::ClassBuilder(m, "Point", py::make_tuple(base_model.get()))
      .annotate("x", py::module_::import("builtins").attr("int"))
      .annotate("y", py::module_::import("builtins").attr("int"))
      .attr("y", field.get()(py::arg("default") = 0, py::arg("description") = "the y coordinate"))
      .def("norm1", "(self) -> int",
           [](Args& a) -> py::object { return py::int_(py::int_(a[0].attr("x")).cast<long>() + py::int_(a[0].attr("y")).cast<long>()); })
      .def("_private_helper", "(self)", [](Args&) -> py::object { return py::str("private"); })
      .classvar_methods()
      .build();

  // A threading.Thread subclass whose run is C++ and logs.
  static qm::Lazy thread_t("threading", "Thread");
  // run drops the GIL while it sleeps, so other Python threads run meanwhile, and then logs its
  // own name and the current thread's name.
  qm::ClassBuilder(m, "Worker", py::make_tuple(thread_t.get()))
      .def("run", "(self)",
           [](Args& a) -> py::object {
             // self is taken while the GIL is held; no Python object is touched inside the
             // released block.
             py::object self = a[0];
             {
               py::gil_scoped_release nogil;
               std::this_thread::sleep_for(std::chrono::milliseconds(20));
             }
             g_log.info("worker %s ran on %s", self.attr("name"),
                        py::module_::import("threading").attr("current_thread")().attr("name"));
             self.attr("result") = py::str("done");
             return py::none();
           })
      .build();
}

void define_facilities(py::module_& m) {
  // json.loads raises on "{bad"; only errors that qm::is_ordinary accepts are logged, and all
  // others propagate.
  m.attr("log_exc") = qm::make_function(m, "log_exc", "()", [](Args&) -> py::object {
    try {
      py::module_::import("json").attr("loads")("{bad");
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      g_log.log_exc(qm::level::ERROR, qm::exception_object(e), "parse failed: %s", qm::exception_object(e));
    }
    return py::none();
  });
  m.attr("lazy_args_formatted") = qm::make_function(m, "lazy_args_formatted", "()", [](Args&) -> py::object {
    // The argument's __str__ would raise if formatting were not lazy.
    py::object bomb = py::module_::import("builtins").attr("object")();
    // The return value tells the Python test whether DEBUG was on, so it can match the expected
    // log output.
    g_log.debug("never formatted %d", bomb);
    return py::bool_(g_log.enabled(qm::level::DEBUG));
  });
  m.attr("absorb") = qm::make_function(m, "absorb", "(fn)", [](Args& a) -> py::object {
    py::list seen;
    py::object fn = a[0];
    // catch_ordinary runs fn and hands each error it catches, as a Python object, to the second
    // callback.
    qm::catch_ordinary([&] { fn(); }, [&](py::object exc) { seen.append(exc); });
    return seen;
  });
  m.attr("absorb_cpp") = qm::make_function(m, "absorb_cpp", "()", [](Args&) -> py::object {
    py::list seen;
    // Checks that a C++ exception also reaches the handler as a Python object.
    qm::catch_ordinary([] { throw std::runtime_error("cpp failure"); }, [&](py::object exc) { seen.append(exc); });
    return seen;
  });
  m.attr("chain") = qm::make_function(m, "chain", "(fn)", [](Args& a) -> py::object {
    try {
      a[0]();
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      // The caught error is passed to raise_from along with the new RuntimeError("wrapped").
      qm::raise_from(PyExc_RuntimeError, "wrapped", e);
    }
    return py::none();
  });
  m.attr("traceback_text") = qm::make_function(m, "traceback_text", "(fn)", [](Args& a) -> py::object {
    try {
      a[0]();
    } catch (py::error_already_set& e) {
      // Catches every Python error, including those is_ordinary rejects, and returns its formatted
      // text; None if fn returned normally.
      return py::str(qm::format_exception(e));
    }
    return py::none();
  });
  m.attr("oserror") = qm::make_function(m, "oserror", "(path: str)", [](Args& a) -> py::object {
    // Raises an OSError for ENOENT naming the given path.
    qm::raise_oserror(ENOENT, a.str(0));
  });
  m.attr("json_roundtrip") = qm::make_function(m, "json_roundtrip", "(value)", [](Args& a) -> py::object {
    // Keys are sorted and non-ASCII text kept, and the text is returned with its parsed form.
    py::object text = qm::host::json_dumps(a[0], py::dict("ensure_ascii"_a = false, "sort_keys"_a = true));
    return py::make_tuple(text, qm::host::json_loads(text));
  });
  m.attr("parse_number") = qm::make_function(m, "parse_number", "(text: str)", [](Args& a) -> py::object {
    // The same text goes through both to_int and to_float.
    return py::make_tuple(qm::host::to_int(a[0]), qm::host::to_float(a[0]));
  });
  m.attr("reprs") = qm::make_function(m, "reprs", "(value)", [](Args& a) -> py::object {
    return py::make_tuple(qm::host::repr(a[0]), qm::host::str(a[0]), qm::host::type_name(a[0]));
  });
  m.attr("module_ops") = qm::make_function(m, "module_ops", "(name: str, path: str)", [](Args& a) -> py::object {
    // The module is named after the argument plus "_fresh" and registered in the module table; the
    // second step imports a file under the plain name, and run_source gives a namespace in which x
    // is 6 * 7 = 42.
    py::module_ fresh = qm::host::new_module(a.str(0) + "_fresh");
    qm::host::modules()[py::str(a.str(0) + "_fresh")] = fresh;
    py::object loaded = qm::host::import_from_path(a.str(0), a.str(1));
    py::dict ns = qm::host::run_source("x = 6 * 7\n", "<probe>", "probe_ns");
    return py::make_tuple(fresh, loaded, ns["x"], ns["__name__"], qm::host::search_path());
  });
  m.attr("pool_map") = qm::make_function(m, "pool_map", "(fn, items: list)", [](Args& a) -> py::object {
    // All items are submitted before any result is awaited, so the two workers run them
    // concurrently; results come back in submission order, each with a 10-second timeout.
    py::object pool = qm::host::thread_pool(2, "probe");
    py::list futures, results;
    for (auto item : py::list(a[1])) futures.append(pool.attr("submit")(a[0], item));
    for (auto f : futures) results.append(f.attr("result")(py::arg("timeout") = 10));
    pool.attr("shutdown")(py::arg("wait") = true);
    return results;
  });
  m.attr("release_gil") = qm::make_function(m, "release_gil", "(ms: int)", [](Args& a) -> py::object {
    // The argument is read while the GIL is still held.
    const long long ms = a.i64(0);
    {
      py::gil_scoped_release nogil;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    return py::none();  // a Python object only once the GIL is back
  });
  m.attr("block_at_exit") = qm::make_function(m, "block_at_exit", "(marker, seconds: float)", [](Args& a) -> py::object {
    const double seconds = a.f64(1);
    // Only the first call records the marker; later calls just sleep. release() gives up ownership
    // without decrementing, so the marker outlives finalisation for report_marker.
    if (!g_marker) {
      g_marker = a[0].release().ptr();  // one reference kept for the exit hook
      g_marker_refs = Py_REFCNT(g_marker);
      Py_AtExit(report_marker);
    }
    qm::host::call_blocking(qm::import_attr("time", "sleep"), py::make_tuple(seconds));
    return py::none();
  });
  m.attr("register_exit") = qm::make_function(m, "register_exit", "(text: str)", [](Args& a) -> py::object {
    std::string text = a.str(0);
    // text is captured by value, so the exit function owns its own copy after this call returns.
    qm::host::atexit_register(qm::make_function(py::none(), "probe_exit", "()", [text](Args&) -> py::object {
      qm::host::print(text);
      return py::none();
    }));
    return py::none();
  });
  m.attr("say") = qm::make_function(m, "say", "(text: str, err: bool = False)", [](Args& a) -> py::object {
    // The second argument's truth value is passed as print's err flag.
    qm::host::print(a.str(0), a.truth(1));
    return py::none();
  });
  m.attr("dunder") = qm::make_function(m, "dunder", "()", [m](Args&) -> py::object {
    // m is captured by value and read each time the function is called.
    return py::str(qm::dunder_name(m));
  });
  // An async function: awaits the awaitable it is given, then adds one to its result.
  qm::FnOptions async_opts;
  async_opts.is_async = true;
  m.attr("add_one_later") = qm::make_function(
      m, "add_one_later", "(awaitable)",
      [](Args& a) -> py::object {
        py::object inner = a[0];
        // stage is shared, so every copy of the step lambda sees the same count. Step 0 yields
        // inner unfinished; the next step receives inner's result as sent and finishes with sent +
        // 1, so an inner result of 41 gives 42.
        auto stage = std::make_shared<int>(0);
        return qm::make_awaitable([inner, stage](py::object sent) -> qm::Step {
          if ((*stage)++ == 0) return {inner, false};
          return {sent + py::int_(1), true};
        });
      },
      async_opts);
  // Awaits the awaitable it is given and then returns its result, recording every way it
  // ended in `log`: "ok", "failed:<type>" (then "recovered" when `recover` is true: the
  // error becomes the result -1) or "closed".
  m.attr("guarded_await") = qm::make_function(
      m, "guarded_await", "(awaitable, log: list, recover: bool = False)",
      [](Args& a) -> py::object {
        // recover is read once when the call is made, and both handlers capture their own copy of
        // log.
        py::object inner = a[0];
        py::list log = a[1];
        const bool recover = a.truth(2);
        auto stage = std::make_shared<int>(0);
        return qm::make_awaitable(
            [inner, stage, log](py::object sent) mutable -> qm::Step {
              if ((*stage)++ == 0) return {inner, false};
              log.append("ok");
              return {sent, true};
            },
            [log, recover](py::error_already_set& e) mutable -> qm::Step {
              // The second handler receives errors raised while awaiting; it logs the error type
              // and, only for an ordinary error when recover is true, finishes with -1 instead of
              // rethrowing.
              log.append(py::str("failed:") + py::type::of(e.value()).attr("__name__"));
              if (recover && qm::is_ordinary(e)) {
                log.append("recovered");
                return {py::int_(-1), true};
              }
              throw e;
            });
      },
      async_opts);
}

}  // namespace

PYBIND11_MODULE(interop_probe, m) {
  qm::init_module(m);
  // Registered so that py::cast(Counter()) in Registry.__init__ has a Python type.
  py::class_<Counter>(m, "Counter").def_readonly("n", &Counter::n);
  define_functions(m);
  define_classes(m);
  define_facilities(m);
  // Builds a tool function at call time (LangChain is imported only then).
  m.attr("make_tool_fn") = qm::make_function(m, "make_tool_fn", "()", [m](Args&) -> py::object {
    py::dict ns;
    // The namespace supplies RunnableConfig so the annotation in the signature below can resolve;
    // LangChain is imported on each call.
    ns["RunnableConfig"] = py::module_::import("langchain_core.runnables").attr("RunnableConfig");
    qm::FnOptions o;
    o.doc = "Look up a term for the current user.";
    o.ns = ns;
    return qm::make_function(m, "lookup", "(term: str, limit: int = 3, config: RunnableConfig = None) -> str",
                             [](Args& a) -> py::object {
                               py::object cfg = a[2];
                               std::string user = "?";
                               if (!cfg.is_none()) user = py::str(cfg["configurable"]["user_id"]);
                               // Returns "term:limit:user", with user taken from
                               // config["configurable"]["user_id"]; lookup("x", 3) with no config
                               // gives "x:3:?".
                               return py::str(a.str(0) + ":" + std::to_string(a.i64(1)) + ":" + user);
                             },
                             o);
  });
}
