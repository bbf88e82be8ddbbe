#include "stashtier.hpp"

namespace stashtier_internal {

// ---------------------------------------------------------------------------
// _FlushThread

// Pause after a failed flush. Once a stop is requested it lasts at most half a second more,
// so the last passes at exit come soon but a passing failure still gets a moment.
static void flush_pause(py::handle self, double seconds) {
  constexpr double kStopping = 0.5;
  const double start = clock_seconds(self);
  double end = start + seconds;
  bool stopping = false;
  while (true) {
    const double now = clock_seconds(self);
    if (!stopping && qm::truth(self.attr(K("_stop_requested")))) {
      stopping = true;
      end = std::min(end, now + kStopping);
    }
    const double left = end - now;
    if (!(left > 0)) return;
    sleep_nogil(std::min(left, 0.05));
  }
}

static double fixed_pause(py::handle self) {
  const double interval = py::float_(self.attr(K("interval_s"))).cast<double>();
  return std::max(0.0, std::min(interval * 2.0, 30.0));
}

// The items a flush function handed back for another attempt (a non-empty list), else an empty list.
static py::list retry_items(py::handle result) {
  if (PyList_Check(result.ptr()) && PyList_GET_SIZE(result.ptr()) > 0) return list_copy(result);
  return py::list();
}

static py::object ft_init(Args& a) {
  py::object self = a[0];
  static qm::Lazy thread_t("threading", "Thread"), condition_t("threading", "Condition"), time_fn("time", "time");
  thread_t.get().attr(K("__init__"))(self, "name"_a = a[1], "daemon"_a = true);
  self.attr(K("fn")) = a[2];
  self.attr(K("interval_s")) = a[3];
  self.attr(K("batch_size")) = a[4];
  self.attr(K("_q")) = py::list();
  self.attr(K("_cv")) = condition_t();
  // Not `_stop`: threading.Thread has a method of that name, which join() calls.
  self.attr(K("_stop_requested")) = false;
  // Set by the flush function to be called once with no items when the queue is idle.
  self.attr(K("_idle_due")) = false;
  // Serialises calls of fn: the thread's and, after a stop, the writers' own.
  self.attr(K("_flush_lock")) = new_lock();
  self.attr(K("_clock")) = time_fn.get();
  g_log.info("%s: initialized flusher with interval_s=%r, batch_size=%d", a[1], a[3], a[4]);
  return py::none();
}

// Calls fn on items in this thread until nothing is handed back (the owners bound their retries).
static void write_now(py::handle self, py::list items) {
  const double pause = std::min(py::float_(self.attr(K("interval_s"))).cast<double>(), 1.0);
  py::object fn = self.attr(K("fn"));
  Held held(self.attr(K("_flush_lock")));
  while (items.size() > 0) {
    try {
      items = retry_items(fn(items));
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      py::object exc = qm::exception_object(e);
      g_log.log_exc(qm::level::ERROR, exc, "%s: synchronous flush of %d items failed: %s", self.attr(K("name")),
                    py::int_(items.size()), py::str(qm::host::str(exc)));
      return;
    }
    if (items.size() > 0) sleep_nogil(pause);
  }
}

// Queues items (under one lock, one wake-up); after a stop the caller writes them itself.
static void enqueue_list(py::handle self, py::list items) {
  Py_ssize_t n = 0;
  bool stopped = false;
  {
    py::object cv = self.attr(K("_cv"));
    Held held(cv);
    if (qm::truth(self.attr(K("_stop_requested")))) {
      stopped = true;
    } else {
      py::list q = self.attr(K("_q"));
      for (auto item : items) q.append(item);
      n = static_cast<Py_ssize_t>(q.size());
      cv.attr(K("notify"))();
    }
  }
  if (stopped) {
    // The thread has stopped, or is in its last pass: the writer writes them now.
    debug("%s: stopped; writing %d items synchronously", self.attr(K("name")), py::int_(items.size()));
    write_now(self, items);
    return;
  }
  if (debug_on()) {
    Py_ssize_t len = n - static_cast<Py_ssize_t>(items.size());
    for (auto item : items) {
      ++len;
      qm::catch_ordinary(
          [&] {
            py::object preview = (PyLong_CheckExact(item.ptr()) || PyUnicode_Check(item.ptr()))
                                     ? py::reinterpret_borrow<py::object>(item)
                                     : py::object(py::str(Py_TYPE(item.ptr())->tp_name));
            debug("%s: enqueued item=%r; q_len=%d", self.attr(K("name")), preview, py::int_(len));
          },
          [&](py::object) { debug("%s: enqueued item; q_len=%d", self.attr(K("name")), py::int_(len)); });
    }
  }
}

static py::object ft_enqueue(Args& a) {
  py::list items;
  items.append(a[1]);
  enqueue_list(a[0], items);
  return py::none();
}

// Queues items on a flush thread: directly on ours, through its enqueue on any other.
void enqueue_items(py::handle flusher, py::list items) {
  if (Py_TYPE(flusher.ptr()) == reinterpret_cast<PyTypeObject*>(g_flush_cls)) {
    enqueue_list(flusher, items);
    return;
  }
  for (auto item : items) flusher.attr(K("enqueue"))(item);
}

static py::object ft_stop(Args& a) {
  py::object self = a[0];
  {
    py::object cv = self.attr(K("_cv"));
    Held held(cv);
    self.attr(K("_stop_requested")) = true;
    cv.attr(K("notify_all"))();
  }
  g_log.info("%s: stop requested", self.attr(K("name")));
  return py::none();
}

static py::object ft_run(Args& a) {
  py::object self = a[0];
  py::object name = self.attr(K("name"));
  py::object fn = self.attr(K("fn"));
  const double interval = py::float_(self.attr(K("interval_s"))).cast<double>();
  const long long batch_size = py::int_(self.attr(K("batch_size"))).cast<long long>();
  py::list pending;
  double last = 0.0;
  int passes_after_stop = 0;
  while (true) {
    bool stop = false;
    py::list q;
    {
      py::object cv = self.attr(K("_cv"));
      Held held(cv);
      if (py::len(self.attr(K("_q"))) == 0 && !qm::truth(self.attr(K("_stop_requested")))) cv.attr(K("wait"))(interval);
      q = self.attr(K("_q"));
      self.attr(K("_q")) = py::list();
      stop = qm::truth(self.attr(K("_stop_requested")));
    }
    for (auto item : q) pending.append(item);
    if (pending.size() == 0 && qm::truth(self.attr(K("_idle_due")))) {
      // The flush function put work off while writes kept coming (the owner's save): with
      // the queue idle, it is called once with no items to do it.
      self.attr(K("_idle_due")) = false;
      try {
        Held held(self.attr(K("_flush_lock")));
        fn(py::list());
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        py::object exc = qm::exception_object(e);
        g_log.log_exc(qm::level::ERROR, exc, "%s: idle flush error: %s", name, py::str(qm::host::str(exc)));
      }
    }
    const double now = clock_seconds(self);
    bool failed = false;
    if (pending.size() > 0 &&
        (static_cast<long long>(pending.size()) >= batch_size || now - last >= interval || stop)) {
      py::list batch = list_copy(pending);
      try {
        debug("%s: flushing batch size=%d stop=%s", name, py::int_(batch.size()), py::bool_(stop));
        py::object result;
        {
          Held held(self.attr(K("_flush_lock")));
          result = fn(batch);
        }
        pending = retry_items(result);
        if (pending.size() == 0) {
          last = now;
        } else {
          debug("%s: %d items handed back for another attempt", name, py::int_(pending.size()));
          flush_pause(self, fixed_pause(self));
        }
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        failed = true;
        py::object exc = qm::exception_object(e);
        g_log.log_exc(qm::level::ERROR, exc, "%s: flush error: %s", name, py::str(qm::host::str(exc)));
        if (!stop) flush_pause(self, fixed_pause(self));
      }
    }
    if (stop) {
      // Items handed back for another attempt get more passes (the owners bound them);
      // a flush that raised does not.
      if (pending.size() > 0 && !failed && ++passes_after_stop < 50) continue;
      if (pending.size() > 0)
        g_log.error("%s: stopping with %d pending items (dropping)", name, py::int_(pending.size()));
      return py::none();
    }
  }
}

// Stop, then wait (bounded) until the thread has written what was queued.
static py::object ft_close(Args& a) {
  py::object self = a[0];
  py::object timeout = a[1];
  double limit = timeout.is_none() ? py::float_(self.attr(K("exit_timeout_s"))).cast<double>()
                                   : py::float_(timeout).cast<double>();
  self.attr(K("stop"))();
  static qm::Lazy current_thread("threading", "current_thread");
  if (current_thread().is(self)) return py::none();
  if (!qm::truth(self.attr(K("_started")).attr(K("is_set"))())) {
    // Never started: whatever was queued is written here.
    py::list q;
    {
      Held held(self.attr(K("_cv")));
      q = self.attr(K("_q"));
      self.attr(K("_q")) = py::list();
    }
    if (q.size() > 0) write_now(self, q);
    return py::none();
  }
  self.attr(K("join"))(limit);
  if (qm::truth(self.attr(K("is_alive"))()))
    g_log.warning("%s: still flushing after %.1f s at exit; writes it has not finished may be lost",
                  self.attr(K("name")), py::float_(limit));
  return py::none();
}

void define_flush_thread(py::module_& m) {
  static qm::Lazy thread_t("threading", "Thread");
  py::object cls =
      qm::ClassBuilder(m, "_FlushThread", py::make_tuple(thread_t.get()))
          .doc("Background (daemon) thread that hands queued items in batches to a flush function: when "
               "batch_size items wait, when interval_s has passed since the last flush, or when stopped. "
               "A flush function may hand items back (a non-empty list) for another attempt after a pause, and may "
               "set _idle_due to be called once with an empty list when the queue is idle. "
               "Items enqueued after stop() are written at once in the caller's thread.")
          .attr("exit_timeout_s", py::float_(10.0))
          .def("__init__", "(self, name: str, fn_flush_batch, interval_s: float, batch_size: int)", ft_init)
          .def("enqueue", "(self, item) -> None", ft_enqueue,
               {.doc = "Queue item for the next flush and wake the thread; after stop(), write it now."})
          .def("stop", "(self) -> None", ft_stop,
               {.doc = "Ask the thread to flush what is pending and end; returns at once."})
          .def("close", "(self, timeout: Optional[float] = None) -> None", ft_close,
               {.doc = "stop(), then wait up to timeout (default exit_timeout_s) seconds for the last flush. "
                       "Registered as the exit hook of each flush thread."})
          .def("run", "(self) -> None", ft_run)
          .build();
  g_flush_cls = cls.inc_ref().ptr();
}

}  // namespace stashtier_internal
