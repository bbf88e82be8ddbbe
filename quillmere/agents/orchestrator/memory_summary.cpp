// The memory summary put in front of a task or a conversation, cached per caller.
#include "orchestrator.hpp"

namespace orchestrator_internal {

// ---------------------------------------------------------------------------
// Memory summary

// The caller's role level: "role_level" under "configurable"; absent, None or the
// empty text give 0, whole-number text its number, anything else is refused.
py::object role_level_of(py::handle configurable) {
  py::object v = configurable.attr("get")("role_level");
  if (v.is_none()) return py::int_(0);
  if (!is_str(v))
    qm::raise(PyExc_TypeError, "role_level must be text in the run configuration, got " + qm::host::type_name(v));
  if (!qm::truth(v)) return py::int_(0);
  return qm::host::to_int(v);
}

py::object build_memory_summary(Args& a) {
  py::object self = a[0];
  py::dict config = a[1];
  if (env_switch_on(env("QM_DISABLE_MEMORY_SUMMARY", "false"), false)) return py::str("");

  py::object configurable = config.contains("configurable") ? py::object(config["configurable"]) : py::object(py::dict());
  auto part = [&](const char* key) -> py::object {
    py::object v = configurable.attr("get")(key, "");
    return qm::truth(v) ? py::object(text_of(v)) : py::object(py::str(""));
  };
  py::object user = part("user_id"), thread = part("thread_id"), org = part("org_id");
  py::object role = role_level_of(configurable);
  py::object role_given = configurable.attr("get")("role_level");

  const double now = perf_counter();
  py::tuple key = py::make_tuple(user, thread, org, role);
  py::object cache = self.attr("_mem_cache");
  py::object entry = cache.attr("get")(key);
  if (!entry.is_none()) {
    py::object age = py::float_(now) - entry[py::int_(0)];
    if (age < self.attr("_mem_ttl")) return entry[py::int_(1)];
  }

  const double start = perf_counter();
  py::object summary = py::str("");
  qm::catch_ordinary(
      [&] {
        py::dict inner;
        inner["user_id"] = user;
        inner["thread_id"] = thread;
        inner["org_id"] = org;
        py::dict tool_cfg;
        tool_cfg["configurable"] = inner;
        py::dict tool_input;
        tool_input["level"] = "thread";
        tool_input["config"] = tool_cfg;
        // The tool reads the identity from its injected run configuration only.
        py::dict run_inner = inner.attr("copy")();
        if (!role_given.is_none()) run_inner["role_level"] = role_given;
        py::dict run_cfg;
        run_cfg["configurable"] = run_inner;
        py::object tool = global("mem_tools").attr("summarize_any_memory");
        py::object thread_summary = tool.attr("invoke")(tool_input, "config"_a = run_cfg);

        py::list parts;
        if (qm::truth(user)) parts.append(py::dict("user_id"_a = user));
        if (qm::truth(org)) parts.append(py::dict("org_id"_a = org));
        py::object filter;
        if (parts.size() == 2)
          filter = py::dict("$or"_a = parts);
        else if (parts.size() == 1)
          filter = parts[0];
        else
          filter = py::dict();
        py::object org_arg = qm::truth(org) ? org : py::object(py::none());
        py::object user_arg = qm::truth(user) ? user : py::object(py::str("0"));
        py::object scoped = global("summarize_memory")(filter, "org_id"_a = org_arg, "max_tokens"_a = 8000,
                                                      "user_id"_a = user_arg, "caller_role_level"_a = role);
        py::list keep;
        if (qm::truth(thread_summary)) keep.append(thread_summary);
        if (qm::truth(scoped)) keep.append(scoped);
        summary = py::str("\n").attr("join")(keep);
      },
      [&](py::object exc) {
        summary = py::str("");
        mlog(level::DEBUG, "%s", py::str("Memory summarization failed: ") + py::str(scrubbed(self, exc)));
      });
  const long long elapsed = static_cast<long long>((perf_counter() - start) * 1000.0);
  mlog(level::INFO, "%s",
       py::str("timing: memory_summary_ms=" + std::to_string(elapsed) + " uid=") + user + py::str(" tid=") + thread +
           py::str(" oid=") + org + py::str(" len=" + std::to_string(text_len(summary))));

  // Store, dropping entries that have gone stale, and keep the newest kMemCacheCap at
  // most. Entries are kept in the order of their times (a store moves its key to the
  // end), so the stale ones are at the front: each call pops only what has expired.
  if (cache.contains(key)) cache.attr("pop")(key);
  py::object ttl = self.attr("_mem_ttl");
  while (py::len(cache) > 0) {
    py::object oldest = py::iter(cache).attr("__next__")();
    py::object age = py::float_(now) - cache[oldest][py::int_(0)];
    if (age < ttl && py::len(cache) < static_cast<size_t>(kMemCacheCap)) break;
    cache.attr("pop")(oldest);
  }
  cache[key] = py::make_tuple(py::float_(now), summary);
  return summary;
}

}  // namespace orchestrator_internal
