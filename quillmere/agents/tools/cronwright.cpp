// Scheduler tools: agents run a shell command later, once or on a recurring plan.
//
// The variant is chosen once, at load, from the platform name. Everywhere but
// Windows, one-time jobs go into the POSIX job queue through `at` and recurring
// jobs into the user's crontab through python-crontab; every date and time an
// agent gives is read as US Eastern wall-clock time and handed over in UTC. On
// Windows (simulated in the tests) jobs run as luigi tasks on daemon threads of
// this process and are recorded in a JSON job store for listing.
//
// Shell text built from agent input is always quoted, job ids are validated, and
// every crontab update runs under one process-wide lock, so concurrent tool calls
// never drop each other's entries.
#include "qm/interop.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <type_traits>

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

py::handle g_module;  // this module (kept for the process); its globals are read at call time

py::object global(const char* name) { return g_module.attr(name); }

constexpr const char* kModuleDoc =
    "Scheduler tool for dynamic job scheduling via Luigi,\n"
    "with a persistent on-disk registry and a listing tool.";

// Runs fn while holding a host lock (threading.Lock); acquiring releases the GIL while it waits.
template <class F>
auto with_lock(py::handle lock, F&& fn) -> decltype(fn()) {
  lock.attr("acquire")();
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      lock.attr("release")();
    } else {
      auto result = fn();
      lock.attr("release")();
      return result;
    }
  } catch (...) {
    // The pending Python error lives in the C++ exception being unwound.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject* r = PyObject_CallMethod(lock.ptr(), "release", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
    PyErr_Restore(t, v, tb);
    throw;
  }
}

// subprocess.run(argv, capture_output=True, text=True[, input=...]), looked up at call time.
py::object run_captured(py::list argv, py::object input = py::object()) {
  py::object run = qm::import_attr("subprocess", "run");
  if (input) return run(argv, "input"_a = input, "capture_output"_a = true, "text"_a = true);
  return run(argv, "capture_output"_a = true, "text"_a = true);
}

py::str text_of(py::handle s) { return py::reinterpret_borrow<py::str>(s); }
// Raises exc_type(message) for a message that is already a Python text (which may
// hold any code point the caller passed).
[[noreturn]] void raise_text(PyObject* exc_type, const py::object& message) {
  PyErr_SetObject(exc_type, message.ptr());
  throw py::error_already_set();
}

// ===========================================================================
// Job-queue variant (every platform but Windows)

constexpr const char* kInstallText =
    "python-crontab is not installed. Install with 'pip install python-crontab' to enable scheduling on this "
    "platform.";
constexpr const char* kNotInstalled = "python-crontab not installed.";

py::object g_crontab_lock;  // one process-wide lock from opening to writing the crontab

// A job id becomes a shell comment line of an `at` script and a crontab comment:
// a line break would add lines to either, and an empty id would match every marker.
void check_job_id(const py::object& job_id) {
  static qm::Lazy fullmatch("re", "fullmatch");
  if (!fullmatch(R"([A-Za-z0-9_.:@\-]{1,64})", job_id).is_none()) return;
  qm::raise(PyExc_ValueError, "Invalid job_id " + qm::host::repr(job_id) +
                                  ": use 1 to 64 ASCII letters, digits and the characters _ . - : @");
}

py::object marker(const py::object& job_id) { return global("JOB_COMMENT_PREFIX") + job_id; }

// A command is one line of the job's script or crontab entry: a line break would
// add lines of its own (another job's marker among them).
void check_single_line(const py::object& command) {
  static qm::Lazy search("re", "search");
  if (!search("[\\r\\n\\x00]", command).is_none())
    qm::raise(PyExc_ValueError, "command must be a single line (no line feed, carriage return or NUL)");
}

// The command as one word for a POSIX shell, run by a login bash.
py::object bash_line(const py::object& command) {
  static qm::Lazy quote("shlex", "quote");
  return py::str("/bin/bash -lc ") + quote(command);
}

// python-crontab splits an entry's comment off at the first blank followed by "#",
// so inside the quoted word each "#" is written '"#"' (same word for the shell).
py::object cron_command_line(const py::object& command) {
  static qm::Lazy quote("shlex", "quote");
  py::object word = quote(command).attr("replace")("#", "'\"#\"'");
  return py::str("/bin/bash -lc ") + word;
}

// The moment an agent's date and time text names, in UTC. Without a zone the
// digits are Eastern wall-clock time (a repeated hour is taken in daylight time,
// a skipped one in standard time: zoneinfo's fold 0); with Z or an offset the
// text names that instant.
py::object to_utc(const py::object& run_at) {
  static qm::Lazy datetime_t("datetime", "datetime"), utc("datetime", "timezone");
  py::object dt = datetime_t.get().attr("fromisoformat")(run_at);
  if (dt.attr("tzinfo").is_none()) dt = dt.attr("replace")("tzinfo"_a = global("LOCAL_TZ"), "fold"_a = 0);
  return dt.attr("astimezone")(utc.get().attr("utc"));
}

// The user the process runs as: only that user's lines of `atq` are ours.
py::object own_user() {
  static qm::Lazy getpwuid("pwd", "getpwuid");
  py::object uid = qm::import_attr("os", "getuid")();
  py::object name;
  qm::catch_ordinary([&] { name = getpwuid(uid).attr("pw_name"); }, [&](py::object) { name = py::str(uid); });
  return name;
}

// The lines of `atq` that belong to the process's user (the last field of a line is
// its owner; as root, atq lists every user's jobs).
std::vector<py::object> own_queue_lines() {
  py::object out = run_captured(py::make_tuple("atq").cast<py::list>()).attr("stdout").attr("strip")();
  std::vector<py::object> lines;
  if (!qm::truth(out)) return lines;
  py::object user = own_user();
  for (py::handle line : out.attr("splitlines")()) {
    py::list fields = line.attr("split")();
    if (py::len(fields) >= 2 && py::object(fields[py::len(fields) - 1]).equal(user))
      lines.push_back(py::reinterpret_borrow<py::object>(line));
  }
  return lines;
}

// ---------------------------------------------------------------------------
// schedule_one_time_job

py::object linux_one_time(Args& a) {
  py::object job_id = a[0], run_at = a[1], command = a[2];
  check_job_id(job_id);
  check_single_line(command);
  if (global("CronTab").is_none()) return py::str(kInstallText);
  py::object utc = to_utc(run_at);
  // "HH:MM UTC YYYY-MM-DD": at reads the time as UTC whatever the host's zone.
  py::object when = utc.attr("strftime")("%H:%M UTC %Y-%m-%d");
  py::object script = py::str("# ") + marker(job_id) + py::str("\n") + bash_line(command) + py::str("\n");
  py::list argv;
  argv.append("at");
  argv.append(when);
  py::object proc = run_captured(argv, script);
  if (!py::object(proc.attr("returncode")).equal(py::int_(0))) {
    py::object reason = proc.attr("stderr").attr("strip")();
    if (!qm::truth(reason)) reason = proc.attr("stdout").attr("strip")();
    raise_text(PyExc_RuntimeError, py::str("at scheduling failed: ") + reason);
  }
  return py::str("Scheduled one-time job '") + job_id + py::str("' at local ") + run_at + py::str(" (UTC ") +
         utc.attr("isoformat")() + py::str(") via at");
}

// ---------------------------------------------------------------------------
// schedule_recurring_job

int day_number(const std::string& token) {
  static const char* names[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  std::string low;
  for (char c : token) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (int i = 0; i < 7; ++i)
    if (low == names[i]) return i;
  if (!low.empty() && low.size() <= 2 && std::all_of(low.begin(), low.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int n = std::stoi(low);
    if (n <= 7) return n;
  }
  throw std::invalid_argument(token);
}

// The days a day-of-week field names (names, numbers 0-7, ranges, lists, steps),
// each moved one day on, as a comma list of 0-6.
std::string shift_weekdays(const std::string& field) {
  auto bad = [&]() -> void {
    qm::raise(PyExc_ValueError, "Unsupported day_of_week " + qm::host::repr(py::str(field)));
  };
  std::set<int> days;
  size_t start = 0;
  try {
    while (start <= field.size()) {
      size_t comma = field.find(',', start);
      std::string part = field.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      start = comma == std::string::npos ? field.size() + 1 : comma + 1;
      int step = 1;
      if (size_t slash = part.find('/'); slash != std::string::npos) {
        std::string s = part.substr(slash + 1);
        if (s.empty() || s.size() > 2 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
          bad();
        step = std::stoi(s);
        part = part.substr(0, slash);
        if (step < 1 || (part.find('-') == std::string::npos && part != "*")) bad();
      }
      int lo, hi;
      if (part == "*") {
        lo = 0, hi = 7;
      } else if (size_t dash = part.find('-'); dash != std::string::npos) {
        lo = day_number(part.substr(0, dash));
        hi = day_number(part.substr(dash + 1));
        if (lo > hi) bad();
      } else {
        lo = hi = day_number(part);
      }
      for (int d = lo; d <= hi; d += step) days.insert(d % 7);
    }
  } catch (const std::invalid_argument&) {
    bad();
  }
  std::set<int> moved;
  for (int d : days) moved.insert((d + 1) % 7);
  std::string out;
  for (int d : moved) out += (out.empty() ? "" : ",") + std::to_string(d);
  return out;
}

// The crontab as read ends with an empty line (the text's final line feed);
// python-crontab appends a new entry after it, which writes a blank line before
// every entry. Dropping that one empty line first keeps the crontab free of them.
void drop_final_empty_line(py::handle cron) {
  py::list lines = cron.attr("lines");
  const Py_ssize_t n = static_cast<Py_ssize_t>(lines.size());
  if (n == 0) return;
  py::object last = lines[n - 1];
  if (PyUnicode_Check(last.ptr()) && PyUnicode_GET_LENGTH(last.ptr()) == 0 &&
      PyList_SetSlice(lines.ptr(), n - 1, n, nullptr) != 0)
    throw py::error_already_set();
}

// Removes one entry with the empty lines right after it and hands the entry's
// environment settings on to the next entry, as python-crontab's own removal
// means to; that one deletes the first empty line of the whole crontab instead of
// those after the entry, so here lines go by position. A crontab written with a
// blank line before each entry (as earlier writes did) loses one per deleted entry.
void remove_entry(py::handle cron, py::handle job) {
  static qm::Lazy cron_item_t("crontab", "CronItem");
  py::list lines = cron.attr("lines");
  Py_ssize_t at = -1;
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(lines.size()); ++i)
    if (PyList_GET_ITEM(lines.ptr(), i) == job.ptr()) at = i;
  if (at < 0) return;
  Py_ssize_t end = at + 1;
  for (; end < static_cast<Py_ssize_t>(lines.size()); ++end) {
    py::object sibling = lines[end];
    if (py::isinstance(sibling, cron_item_t.get())) {
      py::object env = sibling.attr("env");
      sibling.attr("env") = job.attr("env");
      sibling.attr("env").attr("update")(env);
      sibling.attr("env").attr("job") = sibling;
      break;
    }
    if (!sibling.equal(py::str(""))) break;
  }
  if (PyList_SetSlice(lines.ptr(), at, end, nullptr) != 0) throw py::error_already_set();
  py::list crons = cron.attr("crons");
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(crons.size()); ++i)
    if (PyList_GET_ITEM(crons.ptr(), i) == job.ptr()) {
      if (PyList_SetSlice(crons.ptr(), i, i + 1, nullptr) != 0) throw py::error_already_set();
      break;
    }
}

py::object linux_recurring(Args& a) {
  static qm::Lazy datetime_t("datetime", "datetime"), utc_tz("datetime", "timezone");
  py::object job_id = a[0], minute = a[1], hour = a[2], dom = a[3], month = a[4], dow = a[5], command = a[6];
  if (minute.is_none() || hour.is_none())
    qm::raise(PyExc_ValueError, "Must specify both minute and hour for a cron job in local time");
  check_job_id(job_id);
  check_single_line(command);
  py::object tz = global("LOCAL_TZ");
  py::object local = datetime_t.get().attr("now")(tz).attr("replace")(
      "hour"_a = hour, "minute"_a = minute, "second"_a = 0, "microsecond"_a = 0, "fold"_a = 0);
  py::object utc = local.attr("astimezone")(utc_tz.get().attr("utc"));
  py::object utc_minute = utc.attr("minute"), utc_hour = utc.attr("hour");

  // Cron keeps UTC: when the UTC time falls on the next day, the weekdays move on
  // with it; days of the month and months cannot be kept, so they are refused.
  py::object cron_dow = dow;
  if (!utc.attr("date")().equal(local.attr("date")())) {
    auto is_star = [](const py::object& f) { return f.equal(py::str("*")); };
    if (!is_star(dom) || !is_star(month))
      raise_text(PyExc_ValueError,
                 py::str("day_of_month and month must be '*' when the time falls on the next day in UTC "
                         "({} ET is {} UTC the next day)")
                     .format(local.attr("strftime")("%H:%M"), utc.attr("strftime")("%H:%M")));
    if (py::isinstance<py::str>(dow) && !is_star(dow)) {
      if (!qm::truth(dow.attr("isascii")())) qm::raise(PyExc_ValueError, "Unsupported day_of_week " + qm::host::repr(dow));
      cron_dow = py::str(shift_weekdays(dow.cast<std::string>()));
    }
  }

  if (global("CronTab").is_none()) return py::str(kInstallText);

  py::object schedule = py::str("{} {} {} {} {}").format(utc_minute, utc_hour, dom, month, cron_dow);
  with_lock(g_crontab_lock, [&] {
    py::object cron = global("CronTab")("user"_a = true);
    drop_final_empty_line(cron);
    py::object job = cron.attr("new")("command"_a = cron_command_line(command), "comment"_a = marker(job_id));
    job.attr("setall")(schedule);
    job.attr("enable")();
    cron.attr("write")();
  });
  return py::str("Scheduled recurring cron job '{}' at local {:02d}:{:02d} ET (UTC {:02d}:{:02d}) every {}/{}/{}")
      .format(job_id, hour, minute, utc_hour, utc_minute, dow, dom, month);
}

// ---------------------------------------------------------------------------
// list_scheduled_jobs

py::object linux_list(Args&) {
  py::list parts;
  std::vector<py::object> queue = own_queue_lines();
  if (!queue.empty()) {
    parts.append("One-time jobs (at):");
    for (auto& line : queue) parts.append(py::str("  ") + line);
  } else {
    parts.append("No one-time jobs in at-queue.");
  }
  if (global("CronTab").is_none()) return py::str(kNotInstalled);
  py::object prefix = global("JOB_COMMENT_PREFIX");
  const size_t plen = py::len(prefix);
  py::list found;
  py::object cron = global("CronTab")("user"_a = true);
  for (py::handle job : cron) {
    py::object comment = job.attr("comment");
    if (qm::truth(comment) && qm::truth(comment.attr("startswith")(prefix)))
      found.append(py::str("  [") + comment[py::slice(plen, py::len(comment), 1)] + py::str("] ") +
                   py::str(job.attr("slices")) + py::str(" \u2192 ") + job.attr("command"));
  }
  if (py::len(found)) {
    parts.append("\nRecurring cron jobs:");
    for (auto line : found) parts.append(line);
  } else {
    parts.append("\nNo recurring cron jobs found.");
  }
  return py::str("\n").attr("join")(parts);
}

// ---------------------------------------------------------------------------
// delete_scheduled_job

py::object linux_delete(Args& a) {
  py::object job_id = a[0];
  check_job_id(job_id);
  py::object mark = py::str("# ") + marker(job_id);
  py::list deleted, not_removed;
  for (auto& line : own_queue_lines()) {
    py::object number = line.attr("split")()[py::int_(0)];
    py::list show;
    show.append("at");
    show.append("-c");
    show.append(number);
    py::object script = run_captured(show).attr("stdout");
    // A job's own marker is the first marker line of its script (written before the
    // command); any later one is text of the command.
    py::object first_mark = py::str("# ") + global("JOB_COMMENT_PREFIX");
    bool ours = false;
    for (py::handle l : script.attr("split")("\n")) {
      py::object line = py::reinterpret_borrow<py::object>(l).attr("rstrip")("\r");
      if (!qm::truth(line.attr("startswith")(first_mark))) continue;
      ours = line.equal(mark);
      break;
    }
    if (!ours) continue;
    py::list rm;
    rm.append("atrm");
    rm.append(number);
    py::object proc = run_captured(rm);
    if (py::object(proc.attr("returncode")).equal(py::int_(0)))
      deleted.append(py::str("at job ") + number);
    else
      not_removed.append(py::str("at job {} ({})").format(number, proc.attr("stderr").attr("strip")()));
  }
  if (global("CronTab").is_none()) return py::str(kNotInstalled);
  py::object want = marker(job_id);
  with_lock(g_crontab_lock, [&] {
    py::object cron = global("CronTab")("user"_a = true);
    py::list matches;
    for (py::handle job : cron)
      if (py::object(job.attr("comment")).equal(want)) matches.append(job);
    for (py::handle job : matches) {
      remove_entry(cron, job);
      deleted.append(py::str("cron job '") + job_id + py::str("'"));
    }
    cron.attr("write")();
  });
  py::object reply = py::len(deleted) ? py::str("Deleted: ") + py::str(", ").attr("join")(deleted)
                                      : py::str("No scheduled jobs found with job_id '") + job_id + py::str("'");
  if (py::len(not_removed)) reply = reply + py::str("; not removed: ") + py::str(", ").attr("join")(not_removed);
  return reply;
}

void define_job_queue_variant(py::module_& m, py::handle tool) {
  m.attr("shlex") = py::module_::import("shlex");
  m.attr("subprocess") = py::module_::import("subprocess");
  m.attr("Optional") = qm::import_attr("typing", "Optional");
  m.attr("ZoneInfo") = qm::import_attr("zoneinfo", "ZoneInfo");
  m.attr("ToolRegistry") = qm::import_attr("quillmere.registry.kitroster", "ToolRegistry");
  py::object crontab_cls = py::none();
  qm::catch_ordinary([&] { crontab_cls = qm::import_attr("crontab", "CronTab"); }, [](py::object) {});
  m.attr("CronTab") = crontab_cls;
  m.attr("JOB_COMMENT_PREFIX") = "quillmere:";
  m.attr("LOCAL_TZ") = m.attr("ZoneInfo")("America/New_York");
  static qm::Lazy lock_t("threading", "Lock");
  g_crontab_lock = lock_t();
  g_crontab_lock.inc_ref();

  auto add = [&](const char* name, const char* sig, qm::Impl impl, const char* doc) {
    m.attr(name) = tool(qm::make_function(m, name, sig, std::move(impl), {.doc = doc}));
  };
  add("schedule_one_time_job", "(job_id: str, run_at: str, command: str) -> str", linux_one_time,
      "Schedule a one-time shell command via `at`.\n"
      "  - run_at: ISO datetime in local ET (e.g. \"2025-07-30T14:30:00\")\n"
      "  - command: the shell command to run\n"
      "\n"
      "Converts run_at from ET to UTC for the `at` scheduler.");
  add("schedule_recurring_job",
      "(job_id: str, minute: Optional[int] = None, hour: Optional[int] = None, "
      "day_of_month: Optional[str] = '*', month: Optional[str] = '*', day_of_week: Optional[str] = '*', "
      "command: str = '') -> str",
      linux_recurring,
      "Schedule a recurring cron job.\n"
      "  - minute, hour: integers 0\u201359 / 0\u201323 in local ET (required)\n"
      "  - day_of_month, month, day_of_week: cron fields (default '*')\n"
      "  - command: shell command to run\n"
      "\n"
      "Converts local ET schedule to UTC when writing to crontab.");
  add("list_scheduled_jobs", "() -> str", linux_list,
      "List all one-time (at) and recurring (cron) jobs created by quillmere.");
  add("delete_scheduled_job", "(job_id: str) -> str", linux_delete,
      "Delete both one-time and recurring jobs matching the given job_id.");
}


// ===========================================================================
// Windows variant: luigi tasks on daemon threads, a JSON job store for listing

py::object g_store_lock;  // one process-wide (re-entrant) lock across load, append and save

// Calls f.close(), keeping the error being unwound (if any) as the one that counts.
void close_quietly(py::handle f) {
  try {
    f.attr("close")();
  } catch (py::error_already_set&) {
  }
}

py::object win_load_store(Args&) {
  static qm::Lazy open_fn("builtins", "open");
  py::object f;
  try {
    f = open_fn(global("JOB_STORE_FILE"), "r");
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_FileNotFoundError)) return py::list();
    throw;
  }
  py::object text;
  try {
    text = f.attr("read")();
  } catch (...) {
    close_quietly(f);
    throw;
  }
  f.attr("close")();
  py::object jobs = qm::host::json_loads(text);
  if (!jobs.is_none() && !PyList_Check(jobs.ptr()))
    qm::raise(PyExc_TypeError, "Expected list, got " + qm::host::type_name(jobs));
  return jobs;
}

// The store is written to a temporary file in its own folder that then replaces
// it, so a failed write leaves the previous store whole.
py::object win_save_store(Args& a) {
  static qm::Lazy open_fn("builtins", "open"), replace("os", "replace"), remove("os", "remove"),
      getpid("os", "getpid");
  py::object jobs = a[0];
  with_lock(g_store_lock, [&] {
    py::object text = qm::host::json_dumps(jobs, py::dict("indent"_a = 2, "sort_keys"_a = true));
    py::object target = global("JOB_STORE_FILE");
    py::object tmp = target + py::str(".{}.tmp").format(getpid());
    py::object f = open_fn(tmp, "w");
    try {
      try {
        f.attr("write")(text);
      } catch (...) {
        close_quietly(f);
        throw;
      }
      f.attr("close")();
      replace(tmp, target);
    } catch (...) {
      try {
        remove(tmp);
      } catch (py::error_already_set&) {
      }
      throw;
    }
  });
  return py::none();
}

py::object win_record_job(Args& a) {
  py::object entry = a[0];
  with_lock(g_store_lock, [&] {
    py::object jobs = global("_load_job_store")();
    jobs.attr("append")(entry);
    global("_save_job_store")(jobs);
  });
  return py::none();
}

// OneTimeTask.run: wait (once) until run_at in local time, then run the command.
// The task runs on a daemon thread, which the interpreter may end while it waits:
// both blocking calls go through call_blocking, with no object of this frame held.
py::object one_time_run(Args& a) {
  static qm::Lazy datetime_t("datetime", "datetime");
  double wait = 0;
  py::tuple command_args;
  {
    py::object self = a[0];
    py::object target = datetime_t.get().attr("fromisoformat")(self.attr("run_at"));
    py::object now = datetime_t.get().attr("now")();
    if (target > now) wait = (target - now).attr("total_seconds")().cast<double>();
    command_args = py::make_tuple(self.attr("command"));
  }
  if (wait > 0) qm::host::call_blocking(qm::import_attr("time", "sleep"), py::make_tuple(wait));
  py::dict options("shell"_a = true, "check"_a = true);
  qm::host::call_blocking(qm::import_attr("subprocess", "run"), std::move(command_args), std::move(options));
  return py::none();
}

// RecurringBatchTask.requires: the occurrences in time order. luigi runs a
// wrapper's requirements in no fixed order of its own, so each occurrence gets a
// priority that falls with its time: one worker then runs them in that order.
py::object batch_requires(Args& a) {
  static qm::Lazy datetime_t("datetime", "datetime"), timedelta_t("datetime", "timedelta");
  py::object self = a[0];
  py::object parse = datetime_t.get().attr("fromisoformat");
  py::object current = parse(self.attr("start_time"));
  py::object interval = self.attr("interval"), end_time = self.attr("end_time");
  const long long count = py::int_(self.attr("count")).cast<long long>();
  py::list times;
  for (long long i = 0; i < count; ++i) {
    times.append(current);
    if (interval.equal(py::str("daily")))
      current = current + timedelta_t("days"_a = 1);
    else if (interval.equal(py::str("weekly")))
      current = current + timedelta_t("days"_a = 7);
    else
      raise_text(PyExc_ValueError, py::str("Unsupported interval: ") + py::str(interval));
    if (qm::truth(end_time) && current > parse(end_time)) break;
  }
  py::list tasks;
  py::object task_cls = global("OneTimeTask");
  // The scheduler raises a requirement's priority to its wrapper's (0), so the
  // priorities stay above 0: the first occurrence gets the highest.
  long long priority = static_cast<long long>(py::len(times));
  for (py::handle t : times) {
    py::object task = task_cls("job_id"_a = self.attr("job_id"), "run_at"_a = t.attr("isoformat")(),
                               "command"_a = self.attr("command"));
    task.attr("priority") = priority--;
    tasks.append(task);
  }
  return tasks;
}

// One identity value as one command-line word: a plain word unchanged, else in
// double quotes when nothing inside is special to cmd.exe or sh there; anything
// else is refused.
py::object identity_word(const char* key, py::handle value) {
  static qm::Lazy fullmatch("re", "fullmatch");
  py::str text = py::str(value);
  if (!fullmatch(R"([A-Za-z0-9_.@:\-]+)", text).is_none()) return std::move(text);
  py::str blank(" "), special("\"%$\\`!^");
  for (py::handle ch : text) {
    if (ch.equal(blank)) continue;
    if (special.contains(ch) || !qm::truth(ch.attr("isprintable")()))
      qm::raise(PyExc_ValueError, std::string("The run configuration's '") + key +
                                      "' cannot be passed safely on a command line: " + qm::host::repr(text));
  }
  return py::str("\"") + text + py::str("\"");
}

constexpr std::pair<const char*, const char*> kIdentityFlags[] = {
    {"user_id", " --user-id "}, {"org_id", " --org-id "}, {"security_level", " --security-level "},
    {"llm", " --llm-type "}};

[[noreturn]] void refuse_command(const std::string& why) {
  qm::raise(PyExc_ValueError, "A command that starts the orchestrator gets the caller's identity from the run "
                              "configuration; this one was refused: " + why);
}

// True when the command starts the orchestrator, however the name is written: the
// shells drop quotes (and cmd.exe carets) inside a word, and Windows file names
// ignore case.
bool starts_orchestrator(const py::object& command) {
  py::object plain = command;
  for (const char* ch : {"\"", "'", "^"}) plain = plain.attr("replace")(ch, "");
  return qm::truth(plain.attr("lower")().attr("__contains__")("run_orchestrator"));
}

// The identity flags appended to an orchestrator command must be the ones the
// orchestrator reads: the command is one plain command line whose words the shell
// (sh or cmd.exe) passes on as written. Refused: characters that end the command,
// start a comment, redirect, group or expand (# & | ; < > ( ) ` $ % ^ ! and line
// breaks), a backslash that escapes a blank, a quote or the end, unbalanced quotes,
// "--" (the flags after it would be no options), and any spelling of an identity
// option (an abbreviation, --opt=value) of its own.
void check_orchestrator_command(const py::object& command) {
  static qm::Lazy search("re", "search"), split("shlex", "split");
  py::object bad = search(R"([#&|;<>()`$%^!\r\n\x00])", command);
  if (!bad.is_none())
    refuse_command("it holds " + qm::host::repr(bad.attr("group")(0)) +
                   ", which a shell reads as a separator, comment, redirection or expansion");
  if (!search(R"(\\(?![A-Za-z0-9_.\-]))", command).is_none())
    refuse_command("a backslash there escapes a blank, a quote or the end of the command");
  py::list words;
  try {
    words = split(command);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    refuse_command("its quotes are unbalanced");
  }
  for (py::handle w : words) {
    const std::string word = py::str(w);
    if (word == "--") refuse_command("it holds \"--\"");
    if (word.size() < 3 || word.compare(0, 2, "--") != 0) continue;
    const std::string name = word.substr(0, word.find('='));
    for (const auto& f : kIdentityFlags) {
      const std::string flag = std::string(f.second).substr(1, std::string(f.second).size() - 2);
      if (name.size() >= 3 && flag.compare(0, name.size(), name) == 0)
        refuse_command("it sets " + flag + " itself (" + qm::host::repr(py::str(word)) + ")");
    }
  }
}

// Reads the caller's identity (always, first) and appends it as flags to a command
// that starts the orchestrator, after checking that the flags reach it.
py::object with_identity(const py::object& command, const py::object& config) {
  const auto& flags = kIdentityFlags;
  py::object lookup = global("get_config_param");
  std::vector<py::object> values;
  for (auto& f : flags) values.push_back(lookup(config, f.first));
  if (!starts_orchestrator(command)) return command;
  check_orchestrator_command(command);
  py::object result = command;
  for (size_t i = 0; i < 4; ++i) result = result + py::str(flags[i].second) + identity_word(flags[i].first, values[i]);
  return result;
}

// Starts a daemon thread that builds the job's task with luigi's local scheduler. The
// thread runs luigi's build itself (a partial of it over the task, made here): a daemon
// thread still building at interpreter exit is ended by unwinding its stack without the
// GIL, and that stack then holds no frame of this module.
void start_build(const char* task_class, py::dict task_kwargs) {
  static qm::Lazy thread_t("threading", "Thread"), partial_t("functools", "partial");
  py::list tasks;
  tasks.append(global(task_class)(**task_kwargs));
  py::object async_run = partial_t(qm::import_attr("luigi", "build"), tasks, "local_scheduler"_a = true);
  thread_t("target"_a = async_run, "daemon"_a = true).attr("start")();
}

py::object win_one_time(Args& a) {
  py::object job_id = a[0], run_at = a[1], command = with_identity(a[2], a[3]);
  start_build("OneTimeTask", py::dict("job_id"_a = job_id, "run_at"_a = run_at, "command"_a = command));
  global("_record_job")(
      py::dict("type"_a = "one-time", "job_id"_a = job_id, "run_at"_a = run_at, "command"_a = command));
  return py::str("Scheduled one-time job '") + job_id + py::str("' at ") + run_at;
}

py::object win_recurring(Args& a) {
  py::object job_id = a[0], start_time = a[1], interval = a[2], command = with_identity(a[3], a[4]);
  py::object count = a[5], end_time = a[6];
  start_build("RecurringBatchTask", py::dict("job_id"_a = job_id, "start_time"_a = start_time,
                                             "interval"_a = interval, "command"_a = command, "count"_a = count,
                                             "end_time"_a = end_time));
  global("_record_job")(py::dict("type"_a = "recurring", "job_id"_a = job_id, "start_time"_a = start_time,
                                 "interval"_a = interval, "count"_a = count, "end_time"_a = end_time,
                                 "command"_a = command));
  return py::str("Scheduled recurring job '{}' every {} starting at {} for {} occurrence(s)")
      .format(job_id, interval, start_time, count);
}

py::object win_list(Args&) {
  py::object jobs = global("_load_job_store")();
  if (!qm::truth(jobs)) return py::str("No jobs scheduled yet.");
  py::list lines;
  for (py::handle job : jobs) {
    if (py::object(job["type"]).equal(py::str("one-time"))) {
      lines.append(py::str("[one-time] '{}' at {} -> {}").format(job["job_id"], job["run_at"], job["command"]));
      continue;
    }
    py::object end = py::str("N/A");
    if (qm::truth(job.attr("__contains__")("end_time"))) {
      py::object e = job["end_time"];
      if (!e.is_none() && !e.equal(py::str(""))) end = e;
    }
    lines.append(py::str("[recurring] '{}' every {}, start {}, count {}, end {} -> {}")
                     .format(job["job_id"], job["interval"], job["start_time"], job["count"], end, job["command"]));
  }
  return py::str("\n").attr("join")(lines);
}

void define_windows_variant(py::module_& m, py::handle tool) {
  py::object luigi = py::module_::import("luigi");
  m.attr("luigi") = luigi;
  // luigi's worker installs a SIGUSR1 handler, which only the main thread may do;
  // every build here runs on a thread of its own.
  qm::import_attr("luigi.configuration", "get_config")().attr("set")("worker", "no_install_shutdown_handler",
                                                                        "true");
  m.attr("JOB_STORE_FILE") = "scheduled_jobs.json";
  static qm::Lazy rlock_t("threading", "RLock");
  g_store_lock = rlock_t();
  g_store_lock.inc_ref();

  m.attr("_load_job_store") = qm::make_function(m, "_load_job_store", "()", win_load_store,
                                                {.doc = "The job store's entries (an empty list without a file)."});
  m.attr("_save_job_store") = qm::make_function(m, "_save_job_store", "(jobs: list) -> None", win_save_store,
                                                {.doc = "Replace the job store with jobs."});
  m.attr("_record_job") = qm::make_function(m, "_record_job", "(entry: dict) -> None", win_record_job,
                                            {.doc = "Append entry to the job store."});

  py::object parameter = luigi.attr("Parameter");
  qm::ClassBuilder(m, "OneTimeTask", py::make_tuple(luigi.attr("Task")))
      .doc("Waits until run_at (local time) and runs command through the system shell.")
      .attr("job_id", parameter())
      .attr("run_at", parameter())
      .attr("command", parameter())
      .def("run", "(self)", one_time_run)
      .build();
  qm::ClassBuilder(m, "RecurringBatchTask", py::make_tuple(luigi.attr("WrapperTask")))
      .doc("One OneTimeTask per occurrence of a daily or weekly plan.")
      .attr("job_id", parameter())
      .attr("start_time", parameter())
      .attr("interval", parameter())
      .attr("command", parameter())
      .attr("count", luigi.attr("IntParameter")("default"_a = 1))
      .attr("end_time", parameter("default"_a = py::none()))
      .def("requires", "(self)", batch_requires)
      .build();

  auto add = [&](const char* name, const char* sig, qm::Impl impl, const char* doc) {
    m.attr(name) = tool(qm::make_function(m, name, sig, std::move(impl), {.doc = doc}));
  };
  add("schedule_one_time_job", "(job_id: str, run_at: str, command: str, config: RunnableConfig) -> str",
      win_one_time,
      "Schedule a one-time job to run a shell command at the specified ISO datetime. If the command is to "
      "schedule an\n"
      "AI agent action, then the command must contain 'python run_orchestrator --prompt \"TASK TO EXECUTE\"'\n"
      "The function expects following args:\n"
      "    job_id: str\n"
      "    run_at: str containing ISO datetime of execution\n"
      "    command: str command to run\n"
      "    config: RunnableConfig");
  add("schedule_recurring_job",
      "(job_id: str, start_time: str, interval: str, command: str, config: RunnableConfig, count: int = 1, "
      "end_time: Optional[str] = None) -> str",
      win_recurring,
      "Schedule a recurring job to run a shell command. If the command is to schedule an AI agent action, then "
      "the command\n"
      "must contain 'python run_orchestrator --prompt \"TASK TO EXECUTE\"'\n"
      "  - start_time: ISO datetime for first run\n"
      "  - interval: 'daily' or 'weekly'\n"
      "  - count: how many times to run\n"
      "  - end_time: optional ISO datetime to stop early");
  add("list_scheduled_jobs", "() -> str", win_list, "List all jobs that have been scheduled so far.");
}

}  // namespace

PYBIND11_MODULE(cronwright, m) {
  qm::init_module(m);
  g_module = m.inc_ref();
  m.doc() = kModuleDoc;
  // Shared imports of both variants.
  for (const char* name : {"sys", "time", "subprocess", "json", "threading"})
    m.attr(name) = py::module_::import(name);
  m.attr("datetime") = qm::import_attr("datetime", "datetime");
  m.attr("timedelta") = qm::import_attr("datetime", "timedelta");
  for (const char* name : {"Any", "Dict", "List", "Optional"}) m.attr(name) = qm::import_attr("typing", name);
  m.attr("RunnableConfig") = qm::import_attr("langchain_core.runnables", "RunnableConfig");
  py::object tool = qm::import_attr("langchain_core.tools", "tool");
  m.attr("tool") = tool;
  m.attr("get_config_param") = qm::import_attr("quillmere.agents.tools", "get_config_param");

  m.attr("os_platform") = qm::import_attr("sys", "platform");
  if (py::object(m.attr("os_platform")).equal(py::str("win32")))
    define_windows_variant(m, tool);
  else
    define_job_queue_variant(m, tool);
}
