#include "stashtier.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace stashtier_internal {

// ---------------------------------------------------------------------------
// Exit safety
//
// A daemon thread that wants the GIL back after the interpreter began finalising is
// ended by unwinding its stack without the GIL: every C++ frame on it would then release
// Python objects (and a frame that may not throw aborts the process). So a flush thread
// never waits inside Python: its waits and pauses are native (below), and the exit hook
// registered with the first flush thread (it runs after the owners' hooks) stops every flush
// thread and waits until each has returned from run before the interpreter finalises.
// A thread that wakes after that point (one the hook could not wait for) parks in native
// code for good instead of taking the GIL: it then releases nothing.
//
// The gate's mutex is only ever held for a few instructions and never while waiting for
// the GIL, so a thread holding the GIL may take it.
namespace {

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool exiting = false;     // the exit hook has begun: every flush thread stops
  bool finalising = false;  // the exit hook has returned: the interpreter may finalise at any time
  int live = 0;             // threads inside run
};

// Never destroyed: a parked thread may still look at it while the process ends.
Gate& gate() {
  static Gate* g = new Gate();
  return *g;
}

// Per thread: wake-ups counted under the gate's mutex (enqueue and stop add one).
struct Signal {
  std::uint64_t wakes = 0;
};

constexpr const char* kSignalName = "qm.stashtier.flush_signal";

Signal* signal_of(py::handle self) {
  py::object cap = self.attr(K("_signal"));
  void* p = PyCapsule_GetPointer(cap.ptr(), kSignalName);
  if (!p) throw py::error_already_set();
  return static_cast<Signal*>(p);
}

void wake(Signal* s) {
  Gate& g = gate();
  {
    std::lock_guard<std::mutex> l(g.m);
    ++s->wakes;
  }
  g.cv.notify_all();
}

std::uint64_t wakes_now(Signal* s) {
  std::lock_guard<std::mutex> l(gate().m);
  return s->wakes;
}

bool exiting() {
  std::lock_guard<std::mutex> l(gate().m);
  return gate().exiting;
}

[[noreturn]] void park() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Waits without the GIL, for at most `seconds`, until the thread is woken past `seen`
// (no Signal: not at all) or the exit hook begins. Holds nothing of Python's while it
// waits; after the exit hook has returned it never takes the GIL again.
void native_wait(Signal* s, std::uint64_t seen, double seconds) {
  if (!(seconds > 0)) seconds = 0;
  seconds = std::min(seconds, 86400.0 * 365);
  Gate& g = gate();
  PyThreadState* ts = PyEval_SaveThread();
  {
    std::unique_lock<std::mutex> l(g.m);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    g.cv.wait_until(l, until, [&] { return (s && s->wakes != seen) || g.exiting; });
    if (g.finalising) {
      l.unlock();
      park();
    }
  }
  PyEval_RestoreThread(ts);
}

// Counts the thread as live for the scope of run; the exit hook waits for none to be.
struct Live {
  bool entered = false;
  Live() {
    std::lock_guard<std::mutex> l(gate().m);
    if (gate().exiting) return;
    ++gate().live;
    entered = true;
  }
  ~Live() {
    if (!entered) return;
    {
      std::lock_guard<std::mutex> l(gate().m);
      --gate().live;
    }
    gate().cv.notify_all();
  }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
};

// The exit hook: every flush thread stops (what its owner keeps on disk stays there) and
// the hook waits until each has left run. A write under way is waited for, not cut off:
// it ends within the store's own time limits; a line is logged every ten seconds meanwhile.
py::object exit_hook(Args&) {
  Gate& g = gate();
  {
    std::lock_guard<std::mutex> l(g.m);
    g.exiting = true;
  }
  g.cv.notify_all();
  double waited = 0;
  while (true) {
    int live = 0;
    PyThreadState* ts = PyEval_SaveThread();
    {
      std::unique_lock<std::mutex> l(g.m);
      g.cv.wait_for(l, std::chrono::seconds(10), [&] { return g.live == 0; });
      live = g.live;
      if (live == 0) g.finalising = true;
    }
    PyEval_RestoreThread(ts);
    if (live == 0) return py::none();
    waited += 10;
    g_log.warning("exit: %d flush threads still writing after %.0f s; waiting for the writes under way to end",
                  py::int_(live), py::float_(waited));
  }
}

}  // namespace

PyObject* g_exit_hook = nullptr;

// ---------------------------------------------------------------------------
// _FlushThread

// Pause after a failed flush. Once a stop is requested it lasts at most half a second more,
// so the last passes at exit come soon but a passing failure still gets a moment.
static void flush_pause(py::handle self, double seconds) {
  constexpr double kStopping = 0.5;
  Signal* sig = signal_of(self);
  const double start = clock_seconds(self);
  double end = start + seconds;
  bool stopping = false;
  while (true) {
    const double now = clock_seconds(self);
    if (!stopping && (qm::truth(self.attr(K("_stop_requested"))) || exiting())) {
      stopping = true;
      end = std::min(end, now + kStopping);
    }
    const double left = end - now;
    if (!(left > 0) || exiting()) return;
    native_wait(sig, wakes_now(sig), std::min(left, 0.05));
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
  // The exit hook is registered with the first flush thread made, so it runs after the
  // owners' own hooks (registered after their thread is made); loading the module registers nothing.
  static bool hooked = false;
  if (!hooked) {
    qm::host::atexit_register(py::handle(g_exit_hook));
    hooked = true;
  }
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
  // Set by an owner whose items stay on disk until written (an outbox): at a stop, what
  // the time allows is written and the rest is left for the next process, never dropped.
  self.attr(K("_durable")) = false;
  // How many items wait behind the batch fn is writing, for the pass that follows at once
  // (an owner's save then waits for it).
  self.attr(K("_behind")) = py::int_(0);
  // When a stop must end the writing (set by close); None: no limit.
  self.attr(K("_deadline")) = py::none();
  // Serialises calls of fn: the thread's and, after a stop, the writers' own.
  self.attr(K("_flush_lock")) = new_lock();
  self.attr(K("_clock")) = time_fn.get();
  {
    Signal* sig = new Signal();
    PyObject* cap = PyCapsule_New(sig, kSignalName, [](PyObject* c) {
      delete static_cast<Signal*>(PyCapsule_GetPointer(c, kSignalName));
    });
    if (!cap) {
      delete sig;
      throw py::error_already_set();
    }
    self.attr(K("_signal")) = py::reinterpret_steal<py::object>(cap);
  }
  g_log.info("%s: initialized flusher with interval_s=%r, batch_size=%d", a[1], a[3], a[4]);
  return py::none();
}

// Calls fn on items in this thread until nothing is handed back (the owners bound their retries).
static void write_now(py::handle self, py::list items) {
  const double pause = std::min(py::float_(self.attr(K("interval_s"))).cast<double>(), 1.0);
  py::object fn = self.attr(K("fn"));
  const bool durable = qm::truth(self.attr(K("_durable")));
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
    if (items.size() > 0 && durable) {
      // Kept on disk by the owner: the next process writes them.
      g_log.info("%s: %d writes left in the outbox for the next process", self.attr(K("name")),
                 py::int_(items.size()));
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
    if (qm::truth(self.attr(K("_stop_requested"))) || exiting()) {
      stopped = true;
    } else {
      py::list q = self.attr(K("_q"));
      for (auto item : items) q.append(item);
      n = static_cast<Py_ssize_t>(q.size());
      wake(signal_of(self));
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
    wake(signal_of(self));
  }
  g_log.info("%s: stop requested", self.attr(K("name")));
  return py::none();
}

// True once a stop's deadline (set by close) has passed.
bool past_deadline(py::handle self) {
  py::object deadline = self.attr(K("_deadline"));
  if (deadline.is_none()) return false;
  return clock_seconds(self) >= py::float_(deadline).cast<double>();
}

// How long a thread with work put off until idle waits for more items first.
constexpr double kIdleWait = 0.25;

static py::object ft_run(Args& a) {
  Live live;
  if (!live.entered) return py::none();  // started while the process exits: nothing runs
  py::object self = a[0];
  Signal* sig = signal_of(self);
  py::object name = self.attr(K("name"));
  py::object fn = self.attr(K("fn"));
  const double interval = py::float_(self.attr(K("interval_s"))).cast<double>();
  const long long batch_size = py::int_(self.attr(K("batch_size"))).cast<long long>();
  const bool durable = qm::truth(self.attr(K("_durable")));
  py::list pending;
  double last = 0.0;
  int passes_after_stop = 0;
  // A flush that became due goes on, batch after batch, until what was pending is written.
  bool draining = false;
  // The end of a stopped thread: a durable owner keeps what is left on disk for the next
  // process; anything else is lost, loudly.
  auto finish = [&] {
    Py_ssize_t left = static_cast<Py_ssize_t>(pending.size());
    {
      Held held(self.attr(K("_cv")));
      left += static_cast<Py_ssize_t>(py::len(self.attr(K("_q"))));
    }
    if (durable)
      g_log.info("%s: stopped; %d writes left in the outbox for the next process", name, py::int_(left));
    else if (left > 0)
      g_log.error("%s: stopping with %d pending items (dropping)", name, py::int_(left));
    return py::none();
  };
  while (true) {
    bool stop = false;
    py::list q;
    {
      // The wait is native and holds no lock: the wake-up count read under the lock
      // tells whether an item or a stop came after the queue was looked at.
      py::object cv = self.attr(K("_cv"));
      double wait_s = -1;
      std::uint64_t seen = 0;
      {
        Held held(cv);
        const bool full = batch_size > 0 && static_cast<long long>(pending.size()) >= batch_size;
        if (!full && !draining && py::len(self.attr(K("_q"))) == 0 &&
            !qm::truth(self.attr(K("_stop_requested")))) {
          // Work put off until the queue is idle is done soon, whatever the interval.
          const bool idle_due = pending.size() == 0 && qm::truth(self.attr(K("_idle_due")));
          wait_s = idle_due ? std::min(interval, kIdleWait) : interval;
          seen = wakes_now(sig);
        }
      }
      if (wait_s >= 0) native_wait(sig, seen, wait_s);
      Held held(cv);
      q = self.attr(K("_q"));
      self.attr(K("_q")) = py::list();
      stop = qm::truth(self.attr(K("_stop_requested"))) || exiting();
    }
    for (auto item : q) pending.append(item);
    if (stop && past_deadline(self)) return finish();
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
    bool failed = false, handed_back = false;
    if (pending.size() > 0 &&
        (static_cast<long long>(pending.size()) >= batch_size || now - last >= interval || stop || draining)) {
      // At most batch_size items a call: a stop's deadline is looked at between calls.
      py::list batch, rest;
      const size_t take = batch_size > 0 ? std::min(pending.size(), static_cast<size_t>(batch_size)) : pending.size();
      for (size_t i = 0; i < pending.size(); ++i) (i < take ? batch : rest).append(pending[i]);
      pending = batch;
      try {
        debug("%s: flushing batch size=%d stop=%s", name, py::int_(batch.size()), py::bool_(stop));
        py::object result;
        {
          Held held(self.attr(K("_flush_lock")));
          self.attr(K("_behind")) = py::int_(rest.size());
          try {
            result = fn(batch);
          } catch (...) {
            self.attr(K("_behind")) = py::int_(0);
            throw;
          }
          self.attr(K("_behind")) = py::int_(0);
        }
        pending = retry_items(result);
        for (auto item : rest) pending.append(item);
        handed_back = static_cast<size_t>(pending.size()) > rest.size();
        draining = !handed_back && rest.size() > 0;
        if (!handed_back) {
          last = now;
        } else {
          debug("%s: %d items handed back for another attempt", name,
                py::int_(pending.size() - rest.size()));
          if (!(stop && durable)) flush_pause(self, fixed_pause(self));
        }
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        failed = true;
        draining = false;
        for (auto item : rest) pending.append(item);
        py::object exc = qm::exception_object(e);
        g_log.log_exc(qm::level::ERROR, exc, "%s: flush error: %s", name, py::str(qm::host::str(exc)));
        if (!stop) flush_pause(self, fixed_pause(self));
      }
    }
    if (stop) {
      // A durable owner's items handed back at a stop wait for the next process. Others get
      // more passes (the owners bound them); a flush that raised ends the thread.
      if (pending.size() > 0 && !failed && !(durable && handed_back) && (!handed_back || ++passes_after_stop < 50))
        continue;
      return finish();
    }
  }
}

// Stop, then wait (bounded) until the thread has written what was queued. Once the wait
// has passed, the thread starts no further write: the one under way is waited for to its
// end (it is never cut off by the interpreter finalising; the store's own time limits bound
// it), and what was not written stays with the owner (in the outbox of a durable one).
static py::object ft_close(Args& a) {
  py::object self = a[0];
  py::object timeout = a[1];
  double limit = timeout.is_none() ? py::float_(self.attr(K("exit_timeout_s"))).cast<double>()
                                   : py::float_(timeout).cast<double>();
  {
    Held held(self.attr(K("_cv")));
    if (self.attr(K("_deadline")).is_none()) self.attr(K("_deadline")) = py::float_(clock_seconds(self) + limit);
  }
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
  if (!qm::truth(self.attr(K("is_alive"))())) return py::none();
  const bool durable = qm::truth(self.attr(K("_durable")));
  if (durable)
    g_log.info("%s: still writing after %.1f s at exit; waiting for the write under way, the rest stays in the "
               "outbox", self.attr(K("name")), py::float_(limit));
  else
    g_log.info("%s: still flushing after %.1f s at exit; waiting for the write under way",
               self.attr(K("name")), py::float_(limit));
  const double step = std::max(limit, 1.0);
  double waited = limit;
  while (true) {
    self.attr(K("join"))(step);
    if (!qm::truth(self.attr(K("is_alive"))())) return py::none();
    waited += step;
    g_log.warning("%s: still writing after %.1f s at exit; waiting for the write under way to end",
                  self.attr(K("name")), py::float_(waited));
  }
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
               {.doc = "stop(), then wait up to timeout (default exit_timeout_s) seconds for the last flush; "
                       "after that no further write starts and the one under way is waited for. "
                       "Registered as the exit hook of each flush thread."})
          .def("run", "(self) -> None", ft_run)
          .build();
  g_flush_cls = cls.inc_ref().ptr();
  g_exit_hook = qm::make_function(m, "_stop_flush_threads", "()", exit_hook).release().ptr();
}

}  // namespace stashtier_internal
