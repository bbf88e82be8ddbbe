// A C++ step machine presented to the host as a coroutine: it has __await__,
// send, throw and close, so asyncio treats it as one (create_task, run, gather).
#include "qm/interop.hpp"

namespace qm {

namespace {

struct AwObject {
  PyObject_HEAD
  StepFn* step;
  FailFn* fail;     // may be null
  PyObject* inner;  // iterator of the awaitable we are suspended on
  bool started;
  bool finished;
  bool running;  // inside advance or a throw into/close of `inner`: re-entry is refused
};

PyTypeObject* g_aw_type = nullptr;

void set_stop_iteration(PyObject* value) {
  PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
  if (!exc) return;
  PyErr_SetObject(PyExc_StopIteration, exc);
  Py_DECREF(exc);
}

// Awaited code may reach back to this awaitable (send/throw/close on it while it
// runs); like the interpreter's own coroutines, that is refused.
bool refuse_reentry(AwObject* self) {
  if (!self->running) return false;
  PyErr_SetString(PyExc_ValueError, "coroutine already executing");
  return true;
}

struct Running {
  AwObject* self;
  explicit Running(AwObject* s) : self(s) { self->running = true; }
  ~Running() { self->running = false; }
};

// Runs the step machine with `sent` until it suspends (returns the yielded value)
// or finishes (returns null with StopIteration set). A pending error (from what was
// awaited, or from a step) goes to the failure handler when there is one.
PyObject* advance(AwObject* self, py::object sent, std::unique_ptr<py::error_already_set> pending = nullptr) {
  Running running(self);
  try {
    while (true) {
      Step s;
      if (pending) {
        if (!self->fail) throw *pending;
        auto err = std::move(pending);
        s = (*self->fail)(*err);
      } else {
        if (self->inner) {
          // A strong reference for as long as the inner awaitable runs.
          py::object inner = py::reinterpret_borrow<py::object>(self->inner);
          PyObject* result = nullptr;
          PySendResult r = PyIter_Send(inner.ptr(), sent.ptr(), &result);
          if (r == PYGEN_NEXT) return result;
          Py_CLEAR(self->inner);
          if (r == PYGEN_ERROR) {
            pending = std::make_unique<py::error_already_set>();
            continue;
          }
          sent = py::reinterpret_steal<py::object>(result);
        }
        try {
          s = (*self->step)(sent);
        } catch (py::error_already_set& e) {
          if (!self->fail) throw;
          pending = std::make_unique<py::error_already_set>(std::move(e));
          continue;
        }
      }
      self->started = true;
      if (s.done) {
        self->finished = true;
        set_stop_iteration(s.value.ptr());
        return nullptr;
      }
      py::object it = s.value.attr("__await__")();
      self->inner = it.release().ptr();
      sent = py::none();
    }
  } catch (py::error_already_set& e) {
    self->finished = true;
    e.restore();
  } catch (py::builtin_exception& e) {
    self->finished = true;
    e.set_error();
  } catch (std::exception& e) {
    self->finished = true;
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

PyObject* aw_iternext(PyObject* o) {
  auto* self = reinterpret_cast<AwObject*>(o);
  if (refuse_reentry(self)) return nullptr;
  if (self->finished) return nullptr;
  return advance(self, py::none());
}

PyObject* aw_send(PyObject* o, PyObject* value) {
  auto* self = reinterpret_cast<AwObject*>(o);
  if (refuse_reentry(self)) return nullptr;
  if (self->finished) {
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  return advance(self, py::reinterpret_borrow<py::object>(value));
}

PyObject* aw_throw(PyObject* o, PyObject* const* args, Py_ssize_t nargs) {
  auto* self = reinterpret_cast<AwObject*>(o);
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument");
    return nullptr;
  }
  if (refuse_reentry(self)) return nullptr;
  if (self->inner && PyObject_HasAttrString(self->inner, "throw")) {
    PyObject* meth = PyObject_GetAttrString(self->inner, "throw");  // holds `inner` alive
    PyObject* r;
    {
      Running running(self);
      r = PyObject_Vectorcall(meth, args, nargs, nullptr);
    }
    Py_DECREF(meth);
    if (r) return r;
    Py_CLEAR(self->inner);
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
      PyObject *t, *v, *tb;
      PyErr_Fetch(&t, &v, &tb);
      PyErr_NormalizeException(&t, &v, &tb);
      py::object value = py::none();
      if (v) value = py::reinterpret_borrow<py::object>(v).attr("value");
      Py_XDECREF(t);
      Py_XDECREF(v);
      Py_XDECREF(tb);
      return advance(self, value);
    }
    if (!self->fail) {
      self->finished = true;
      return nullptr;
    }
    return advance(self, py::none(), std::make_unique<py::error_already_set>());
  }
  Py_CLEAR(self->inner);
  PyObject* typ = args[0];
  if (PyExceptionInstance_Check(typ)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
  } else {
    PyErr_SetObject(typ, nargs > 1 ? args[1] : nullptr);
  }
  if (!self->fail || self->finished || !self->started) {
    self->finished = true;
    return nullptr;
  }
  return advance(self, py::none(), std::make_unique<py::error_already_set>());
}

// Closes what is awaited; a machine closed while suspended hears of it through its
// failure handler (GeneratorExit), whose further steps are not run.
void close_inner(AwObject* self) {
  while (self->inner) {
    if (PyObject_HasAttrString(self->inner, "close")) {
      Running running(self);
      PyObject* r = PyObject_CallMethod(self->inner, "close", nullptr);
      Py_XDECREF(r);
      PyErr_Clear();
    }
    Py_CLEAR(self->inner);
  }
}

PyObject* aw_close(PyObject* o, PyObject*) {
  auto* self = reinterpret_cast<AwObject*>(o);
  if (refuse_reentry(self)) return nullptr;
  const bool suspended = self->started && !self->finished;
  self->finished = true;
  close_inner(self);
  if (suspended && self->fail) {
    PyErr_SetNone(PyExc_GeneratorExit);
    py::error_already_set exit_err;
    try {
      Step s = (*self->fail)(exit_err);
      if (!s.done && s.value) {
        py::object c = py::getattr(s.value, "close", py::none());
        if (!c.is_none()) c();
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_GeneratorExit)) {
        e.restore();
        return nullptr;
      }
    }
  }
  Py_RETURN_NONE;
}

PyObject* aw_await(PyObject* o) {
  Py_INCREF(o);
  return o;
}

void aw_dealloc(PyObject* o) {
  auto* self = reinterpret_cast<AwObject*>(o);
  PyTypeObject* tp = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  Py_CLEAR(self->inner);
  delete self->step;
  delete self->fail;
  tp->tp_free(o);
  Py_DECREF(tp);
}

int aw_traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<AwObject*>(o)->inner);
  Py_VISIT(Py_TYPE(o));
  return 0;
}

PyMethodDef aw_methods[] = {
    {"send", aw_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(aw_throw)), METH_FASTCALL, nullptr},
    {"close", aw_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* aw_type() {
  if (g_aw_type) return g_aw_type;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(aw_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(aw_traverse)},
      {Py_tp_iter, reinterpret_cast<void*>(aw_await)},
      {Py_tp_iternext, reinterpret_cast<void*>(aw_iternext)},
      {Py_am_await, reinterpret_cast<void*>(aw_await)},
      {Py_tp_methods, aw_methods},
      {0, nullptr},
  };
  static PyType_Spec spec = {"quillmere.coroutine", sizeof(AwObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             slots};
  PyObject* t = PyType_FromSpec(&spec);
  if (!t) throw py::error_already_set();
  g_aw_type = reinterpret_cast<PyTypeObject*>(t);
  return g_aw_type;
}

}  // namespace

py::object make_awaitable(StepFn step, FailFn on_fail) {
  auto* self = PyObject_GC_New(AwObject, aw_type());
  if (!self) throw py::error_already_set();
  self->step = new StepFn(std::move(step));
  self->fail = on_fail ? new FailFn(std::move(on_fail)) : nullptr;
  self->inner = nullptr;
  self->started = false;
  self->finished = false;
  self->running = false;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

}  // namespace qm
