// The agent memory tools: for each of the thread, user, organisation and global
// layers one tool that saves a text, one that searches and one that deletes, and
// one tool that summarises any layer.
//
// Identity comes only from the run configuration the tool runtime injects as
// `config` (its "configurable" mapping: "user_id", "thread_id", "org_id",
// "role_level"); the model never sees that parameter. Saves are queued on a pool of
// four "memsave" threads and answered at once; searches, deletes and the summary
// run in the caller's thread through layer objects cached per identity.
//
// Acknowledged saves are not lost at exit: a drain registered with the host's
// thread-shutdown hooks (after the executor module's own, so it runs first) waits
// for every pending save while the interpreter's pools still take work; then the
// caching layers' exit hooks write what they hold.
#include <climits>
#include <string>

#include "qm/core/filters.hpp"
#include "qm/core/hostlock.hpp"
#include "qm/core/mask.hpp"
#include "qm/core/records.hpp"
#include "qm/core/reserved.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using qm::Args;
using qm::core::HeldLock;
using namespace pybind11::literals;

namespace {

qm::Logger g_log("quillmere.agents.tools.recallkit");

// This module: its tables and replaceable names are read at call time.
py::handle g_module;

py::object mod(const char* name) { return g_module.attr(name); }

constexpr const char* kUserOrgRefused = "UserMemory initialization requires org_id (either parameter or config ORG_ID)";
constexpr const char* kOrgRefused = "OrgMemory requires org_id";
constexpr Py_ssize_t kExcerpt = 80;

// ---------------------------------------------------------------------------
// Small helpers

bool present(py::handle v) { return !v.is_none() && py::len(v) > 0; }

py::str excerpt(py::handle text) {
  PyObject* s = PyUnicode_Substring(text.ptr(), 0, kExcerpt);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::str text_form(py::handle v) { return py::str(v); }

// A Python int as a machine integer; a value beyond the range is clamped, which
// keeps its meaning for counts and role levels.
long long clamped(py::handle n) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (overflow > 0) return LLONG_MAX;
  if (overflow < 0) return LLONG_MIN;
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

long long count_arg(Args& a, size_t i) { return clamped(a[i]); }

py::str deleted_reply(size_t n) { return py::str("deleted " + std::to_string(n) + " docs"); }

// Organisations the scope rule reads as none: the user and organisation layers refuse them.
bool org_reads_as_none(const std::string& org) { return org.empty() || org == "global" || org == "None"; }

// ---------------------------------------------------------------------------
// The run configuration

py::object cfg_get(py::handle cfg, const char* key) {
  static qm::Lazy mapping("collections.abc", "Mapping");
  if (cfg.is_none() || !qm::truth(cfg)) return py::none();
  if (!py::isinstance(cfg, mapping.get()))
    qm::raise(PyExc_TypeError, "the run configuration must be a mapping, got " + qm::host::type_name(cfg));
  py::object configurable = cfg.attr("get")("configurable");
  if (configurable.is_none()) return py::none();
  if (!py::isinstance(configurable, mapping.get()))
    qm::raise(PyExc_TypeError,
              "the run configuration's \"configurable\" entry must be a mapping, got " +
                  qm::host::type_name(configurable));
  py::object value = configurable.attr("get")(key);
  if (!value.is_none() && !PyUnicode_Check(value.ptr()))
    qm::raise(PyExc_TypeError, std::string("configurable[") + qm::host::repr(py::str(key)) +
                                   "] must be text or None, got " + qm::host::type_name(value));
  if (std::string(key) == "user_id" && !value.is_none()) qm::core::refuse_reserved_user(value, "memory tools");
  return value;
}

py::object get_fn(Args& a) { return cfg_get(a[0], py::str(a[1]).cast<std::string>().c_str()); }

// The value under key, or `deflt` when it is missing or empty.
py::str cfg_text(py::handle cfg, const char* key, const char* deflt) {
  py::object v = cfg_get(cfg, key);
  return present(v) ? py::str(v) : py::str(deflt);
}

// "org_id", else the configured ORG_ID (a fresh Config for the call), in text form.
py::str org_or_configured(py::handle cfg) {
  py::object v = cfg_get(cfg, "org_id");
  if (present(v)) return py::str(v);
  return text_form(mod("Config")().attr("get")("ORG_ID", ""));
}

// "role_level" as an integer: missing or empty 0; text that int() refuses raises its
// ValueError.
long long role_level(py::handle cfg) {
  py::object v = cfg_get(cfg, "role_level");
  if (!present(v)) return 0;
  return clamped(qm::host::to_int(v));
}

// Layer objects are built one at a time, under the lock the cached accessors build
// under: the first construction sets up process-wide singletons (the vector-store
// provider and its client, the graph) that are not safe to create from several
// threads at once. The write itself runs outside the lock.
py::object built(const std::function<py::object()>& build) {
  HeldLock held(mod("_CACHE_LOCK"));
  return build();
}

py::object global_mem() {
  return built([] { return mod("GlobalMemory")(); });
}

// ---------------------------------------------------------------------------
// Layer caches: one object per identity, built under the cache lock.

py::object cached(const char* table, py::object key, const std::function<py::object()>& build) {
  py::object cache = mod(table);
  py::object obj = cache.attr("get")(key);
  if (!obj.is_none()) return obj;
  HeldLock held(mod("_CACHE_LOCK"));
  obj = cache.attr("get")(key);
  if (!obj.is_none()) return obj;
  obj = build();
  cache[key] = obj;
  return obj;
}

// The thread tools' identity: user id (else empty), thread id (else "default"),
// organisation id (else the configured ORG_ID).
struct ThreadIdentity {
  py::str uid, tid, oid;
};

ThreadIdentity thread_identity(py::handle cfg) {
  return {cfg_text(cfg, "user_id", ""), cfg_text(cfg, "thread_id", "default"), org_or_configured(cfg)};
}

py::object thread_mem(py::handle cfg) {
  const ThreadIdentity id = thread_identity(cfg);
  return cached("_THREAD_MEM_CACHE", py::make_tuple(id.uid, id.tid, id.oid), [&] {
    return mod("ThreadMemory")("user_id"_a = id.uid, "thread_id"_a = id.tid, "org_id"_a = id.oid);
  });
}

py::object user_mem(py::handle cfg) {
  py::str uid = cfg_text(cfg, "user_id", "");
  py::str oid = org_or_configured(cfg);
  return cached("_USER_MEM_CACHE", py::make_tuple(uid, oid),
                [&] { return mod("UserMemory")(uid, "org_id"_a = oid); });
}

py::object org_mem(py::handle cfg) {
  py::str oid = org_or_configured(cfg);
  return cached("_ORG_MEM_CACHE", oid, [&] { return mod("OrgMemory")(oid); });
}

// ---------------------------------------------------------------------------
// Background save pool

py::object ensure_executor(Args&) {
  py::object ex = mod("_EXECUTOR");
  if (!ex.is_none()) return ex;
  HeldLock held(mod("_EXECUTOR_LOCK"));
  ex = mod("_EXECUTOR");
  if (ex.is_none()) {
    ex = qm::host::thread_pool(4, "memsave");
    g_module.attr("_EXECUTOR") = ex;
  }
  return ex;
}

py::object run_bg(Args& a) {
  py::object target = a[1];
  py::tuple args = a[2];
  py::dict kwargs = a[3];
  py::object ex = mod("_ensure_executor")();
  py::object fut = ex.attr("submit")(target, *args, **kwargs);
  mod("_PENDING").attr("add")(fut);
  // A finished save leaves the set at once (at once as well when it finished already).
  fut.attr("add_done_callback")(mod("_forget_save"));
  return py::none();
}

py::object forget_save(Args& a) {
  mod("_PENDING").attr("discard")(a[0]);
  return py::none();
}

py::object flush_memory_saves(Args& a) {
  static qm::Lazy wait("concurrent.futures", "wait"), first_exception("concurrent.futures", "FIRST_EXCEPTION");
  py::object pending = mod("_PENDING");
  if (py::len(pending) == 0) return py::none();
  py::list snapshot(pending);
  wait(snapshot, "timeout"_a = a[0], "return_when"_a = first_exception.get());
  for (auto fut : snapshot)
    if (qm::truth(fut.attr("done")())) pending.attr("discard")(fut);
  return py::none();
}

// Runs among the host's thread-shutdown hooks, before the executors stop taking work.
py::object drain_saves(Args&) {
  py::object flush = mod("flush_memory_saves");
  while (py::len(mod("_PENDING")) > 0) flush();
  return py::none();
}

py::object shutdown_executor(Args&) {
  auto stop_pool = [] {
    py::object ex = mod("_EXECUTOR");
    if (!ex.is_none()) ex.attr("shutdown")("wait"_a = true);
  };
  try {
    mod("flush_memory_saves")();
  } catch (py::error_already_set&) {
    stop_pool();
    throw;
  }
  stop_pool();
  return py::none();
}


// ---------------------------------------------------------------------------
// Saves: each builds its own layer object. The pool's workers log a failure as one
// warning line; the save tools wait for theirs and answer with the error.

using SaveArgs = std::vector<py::object>;

void save_thread(const SaveArgs& a) {
  built([&] { return mod("ThreadMemory")("user_id"_a = a[1], "thread_id"_a = a[2], "org_id"_a = a[3]); })
      .attr("add")(a[0]);
}

void save_user(const SaveArgs& a) {
  built([&] { return mod("UserMemory")(a[1], "org_id"_a = a[2]); }).attr("add_semantic_item")(a[0], "role_level"_a = a[3]);
}

void save_org(const SaveArgs& a) { built([&] { return mod("OrgMemory")(a[1]); }).attr("add_semantic_item")(a[0]); }

void save_global(const SaveArgs& a) { global_mem().attr("add_document")(a[0]); }

std::string failure_text(py::handle exc) { return qm::core::scrub_text(qm::host::str(exc)); }

void guarded_save(const char* tool, const std::function<void()>& body) {
  qm::catch_ordinary(body, [&](py::object exc) {
    g_log.warning("Background %s failed: %s", py::str(tool), py::str(failure_text(exc)));
  });
}

py::object bg_save_thread(Args& a) {
  guarded_save("save_chatledger", [&] { save_thread({a[0], a[1], a[2], a[3]}); });
  return py::none();
}

py::object bg_save_user(Args& a) {
  guarded_save("save_patronledger", [&] { save_user({a[0], a[1], a[2], a[3]}); });
  return py::none();
}

py::object bg_save_org(Args& a) {
  guarded_save("save_guildledger", [&] { save_org({a[0], a[1]}); });
  return py::none();
}

py::object bg_save_global(Args& a) {
  guarded_save("save_commonledger", [&] { save_global({a[0]}); });
  return py::none();
}

// A save tool's save, in the caller's thread: "<layer> memory saved" once the layer has
// acknowledged it (kept on disk), else the error, so that nothing is reported saved that
// was not (a data folder held by another process, a full disk, a refused store).
py::str save_answered(const char* tool, const char* layer, void (*save)(const SaveArgs&), const SaveArgs& args) {
  py::str answer(std::string(layer) + " memory saved");
  qm::catch_ordinary([&] { save(args); },
                     [&](py::object exc) {
                       const std::string text = failure_text(exc);
                       g_log.warning("%s failed: %s", py::str(tool), py::str(text));
                       answer = py::str("Error: the " + std::string(layer) + " memory was not saved: " +
                                        qm::host::type_name(exc) + ": " + text);
                     });
  return answer;
}

// ---------------------------------------------------------------------------
// Save tools

py::object save_chatledger(Args& a) {
  py::object text = a[0], cfg = a[1];
  const ThreadIdentity id = thread_identity(cfg);
  const py::str &uid = id.uid, &tid = id.tid, &oid = id.oid;
  if (py::len(oid) == 0) return py::str("org_id missing in config");
  g_log.info("Queue thread memory save for user %s, thread %s, org %s: %s...", uid, tid, oid, excerpt(text));
  return save_answered("save_chatledger", "thread", save_thread, {text, uid, tid, oid});
}

py::object save_patronledger(Args& a) {
  py::object text = a[0], cfg = a[1];
  py::object uid = cfg_get(cfg, "user_id");
  if (!present(uid)) return py::str("user_id missing in config");
  py::str oid = org_or_configured(cfg);
  const long long role = role_level(cfg);
  if (py::len(oid) == 0) return py::str("org_id missing in config");
  if (org_reads_as_none(oid)) qm::raise(PyExc_ValueError, kUserOrgRefused);
  g_log.info("Queue user memory save for user %s, org %s: %s...", uid, oid, excerpt(text));
  return save_answered("save_patronledger", "user", save_user, {text, uid, oid, py::int_(role)});
}

py::object save_guildledger(Args& a) {
  py::object text = a[0], cfg = a[1];
  py::object oid = cfg_get(cfg, "org_id");
  if (!present(oid)) return py::str("org_id missing in config");
  if (org_reads_as_none(py::str(oid))) qm::raise(PyExc_ValueError, kOrgRefused);
  g_log.info("Queue org memory save for org %s: %s...", oid, excerpt(text));
  return save_answered("save_guildledger", "org", save_org, {text, py::str(oid)});
}

py::object save_commonledger(Args& a) {
  py::object text = a[0];
  g_log.info("Queue global memory save: %s...", excerpt(text));
  return save_answered("save_commonledger", "global", save_global, {text});
}

// ---------------------------------------------------------------------------
// Search tools

py::list first(py::handle items, long long k) {
  py::list out;
  for (auto item : items) {
    if (static_cast<long long>(out.size()) >= k) break;
    out.append(item);
  }
  return out;
}

py::object search_chatledger(Args& a) {
  py::object query = a[0], cfg = a[1];
  const long long k = count_arg(a, 2);
  const ThreadIdentity id = thread_identity(cfg);
  const py::str &uid = id.uid, &tid = id.tid, &oid = id.oid;
  g_log.info("Searching thread memory for user %s, thread %s, org %s: %s...", uid, tid, oid, excerpt(query));
  if (k < 1) return py::list();
  return thread_mem(cfg).attr("similarity_search")(query, py::int_(k));
}

py::object search_patronledger(Args& a) {
  py::object query = a[0], cfg = a[1];
  const long long k = count_arg(a, 2);
  py::object uid = cfg_get(cfg, "user_id");
  if (!present(uid)) {
    g_log.error("No user_id found in config: %s", py::str(qm::core::mask_secrets(cfg)));
    return py::list();
  }
  py::str oid = org_or_configured(cfg);
  const long long role = role_level(cfg);
  if (k < 1) return py::list();
  py::list hits;
  qm::catch_ordinary(
      [&] {
        hits = py::list(user_mem(cfg).attr("semantic_search")(query, "caller_role_level"_a = py::int_(role),
                                                               "k"_a = py::int_(k)));
      },
      [&](py::object exc) {
        g_log.warning("user semantic_search error: %s", py::str(qm::core::scrub_text(qm::host::str(exc))));
        hits = py::list();
      });
  g_log.info("Searching user memory for user %s, org %s: %s... -> %s local hits", uid, oid, excerpt(query),
             py::int_(hits.size()));
  if (static_cast<long long>(hits.size()) >= k) return first(hits, k);
  const long long shortfall = k - static_cast<long long>(hits.size());
  py::list global(global_mem().attr("search")(query, py::int_(shortfall)));
  g_log.info("Found %s global hits", py::int_(global.size()));
  for (auto t : global) hits.append(t);
  return first(hits, k);
}

py::object search_guildledger(Args& a) {
  py::object query = a[0], cfg = a[1];
  const long long k = count_arg(a, 2);
  py::object oid = cfg_get(cfg, "org_id");
  if (!present(oid)) return py::list();
  const long long role = role_level(cfg);
  if (k < 1) return py::list();
  py::list hits(org_mem(cfg).attr("semantic_search")(query, py::int_(k), "caller_role_level"_a = py::int_(role)));
  g_log.info("Found %s organisation hits", py::int_(hits.size()));
  py::list global(global_mem().attr("search")(query, py::int_(k)));
  g_log.info("Found %s global hits", py::int_(global.size()));
  for (auto t : global) hits.append(t);
  return first(hits, k);
}

py::object search_commonledger(Args& a) {
  py::object query = a[0];
  const long long k = count_arg(a, 1);
  g_log.info("Searching global memory for global %s...", excerpt(query));
  if (k < 1) return py::list();
  return global_mem().attr("search")(query, py::int_(k));
}

// ---------------------------------------------------------------------------
// Summary tool

py::dict leaf(const char* key, py::object value) {
  py::dict d;
  d[key] = value;
  return d;
}

py::dict all_of(std::initializer_list<py::object> clauses) {
  py::list l;
  for (const auto& c : clauses) l.append(c);
  py::dict d;
  d["$and"] = l;
  return d;
}

// Role level not above the caller's; a document without one counts as level 0 (a
// plain "$lte" would leave out every item that carries no role level).
py::dict role_bound(long long role) {
  py::dict gt;
  gt["$gt"] = py::int_(role);
  py::dict neg;
  neg["$not"] = leaf("role_level", gt);
  return neg;
}

py::object summarize_any_memory(Args& a) {
  py::object level = a[0], cfg = a[1], max_tokens = a[2];
  py::str lvl = level.attr("lower")();
  py::str oid = cfg_text(cfg, "org_id", "");
  const long long role = role_level(cfg);
  const std::string name = lvl;
  py::dict filter;
  if (name == "user") {
    filter = all_of({leaf("user_id", cfg_text(cfg, "user_id", "")), role_bound(role)});
  } else if (name == "org") {
    filter = all_of({leaf("org_id", oid), leaf("user_id", py::str("0")), role_bound(role)});
  } else if (name == "thread") {
    filter = all_of({leaf("thread_id", cfg_text(cfg, "thread_id", "")), leaf("user_id", cfg_text(cfg, "user_id", "")),
                     role_bound(role)});
  } else {
    py::list either;
    either.append(leaf("scope", py::str("global")));
    either.append(leaf("user_id", py::str("0")));
    py::dict any;
    any["$or"] = either;
    filter = all_of({any, role_bound(role)});
  }
  g_log.info("Summarizing %s memory...", lvl);
  py::object org_arg = py::len(oid) > 0 ? py::object(oid) : py::object(py::none());
  py::object summary = mod("summarize_memory")(filter, "org_id"_a = org_arg, "max_tokens"_a = max_tokens,
                                               "caller_role_level"_a = py::int_(role));
  g_log.info("Summarized %s memory: %s...", lvl, excerpt(summary));
  return summary;
}

// ---------------------------------------------------------------------------
// Delete tools

// The id a hit is stored under: its own id, else the "__doc_id__" its provider
// names; None when it carries neither. A metadata "id" is the caller's own key and
// may name another document: it is never used.
py::object hit_id(py::handle doc) {
  py::object id;
  if (qm::lookup_attr(doc, "id", id) && !id.is_none() && qm::truth(id)) return id;
  py::object md;
  if (qm::lookup_attr(doc, "metadata", md) && PyDict_Check(md.ptr())) {
    py::object v = md.attr("get")("__doc_id__");
    if (!v.is_none() && qm::truth(v)) return v;
  }
  return py::none();
}

py::object metadata_of(py::handle doc) {
  py::object md;
  if (qm::lookup_attr(doc, "metadata", md) && !md.is_none()) return md;
  return py::dict();
}

// The ids of the admitted hits, each once, at most k of them. With none, the deletes
// do not call the store (Chroma refuses an empty id list).
py::list collect_ids(py::handle hits, long long k, const std::function<bool(py::handle md)>& admit) {
  py::list ids;
  py::set seen;
  for (auto doc : hits) {
    if (static_cast<long long>(ids.size()) >= k) break;
    if (!admit(metadata_of(doc))) continue;
    py::object id = hit_id(doc);
    if (id.is_none() || seen.contains(id)) continue;
    seen.add(id);
    ids.append(id);
  }
  return ids;
}

qm::core::Scope scope_of(py::handle org, py::handle user, long long role) {
  qm::core::Scope s = qm::core::make_scope(org, user, py::none());
  s.role_level = role;
  return s;
}

py::object delete_chatledger(Args& a) {
  py::object query = a[0], cfg = a[1];
  const long long k = count_arg(a, 2);
  const ThreadIdentity id = thread_identity(cfg);
  const py::str &uid = id.uid, &tid = id.tid, &oid = id.oid;
  g_log.info("Deleting thread memory for user %s, thread %s, org %s: %s...", uid, tid, oid, excerpt(query));
  if (k < 1) return deleted_reply(0);
  py::object layer = thread_mem(cfg);
  // The instances of a thread share its lock and index: holding the lock, the index
  // is the current one and no save of the thread runs meanwhile.
  HeldLock held(layer.attr("lock"));
  py::object index = layer.attr("index");
  if (index.is_none()) return deleted_reply(0);
  py::dict filter;
  filter["user_id"] = uid;
  filter["thread_id"] = tid;
  py::object hits = index.attr("similarity_search")(query, "k"_a = py::int_(k), "filter"_a = filter);
  py::list ids = collect_ids(hits, k, [](py::handle) { return true; });
  if (ids.size() == 0) return deleted_reply(0);
  {
    // The rows go too, so saving the same text again stores it again.
    static qm::Lazy registry("quillmere.utils.poolkeeper", "DuckDBConnectionFactory");
    py::object cm = registry.get().attr("locked")(py::str(layer.attr("_db_path")));
    py::object conn = cm.attr("__enter__")();
    try {
      for (auto id : ids) {
        py::list params;
        params.append(id);
        conn.attr("execute")("DELETE FROM turns WHERE id = ?", params);
      }
    } catch (...) {
      cm.attr("__exit__")(py::none(), py::none(), py::none());
      throw;
    }
    cm.attr("__exit__")(py::none(), py::none(), py::none());
  }
  index.attr("delete")(ids);
  layer.attr("persist_index")();
  return deleted_reply(ids.size());
}

py::object delete_patronledger(Args& a) {
  py::object query = a[0], cfg = a[1];
  const long long k = count_arg(a, 2);
  py::object uid = cfg_get(cfg, "user_id");
  if (!present(uid)) return py::str("user_id missing");
  py::str oid = org_or_configured(cfg);
  const long long role = role_level(cfg);
  if (k < 1) return deleted_reply(0);
  py::object vs = user_mem(cfg).attr("vs_provider");
  py::object hits = vs.attr("similarity_search")(query, "k"_a = py::int_(k), "where"_a = leaf("user_id", uid),
                                                 "org_id"_a = oid, "caller_role_level"_a = py::int_(role));
  const qm::core::Scope scope = scope_of(oid, py::none(), role);
  py::dict own = leaf("user_id", uid);
  py::list ids = collect_ids(hits, k, [&](py::handle md) {
    return qm::core::scope_admits(md, scope) && qm::core::matches_filter(md, own);
  });
  g_log.info("Found %s documents", py::int_(ids.size()));
  if (ids.size() > 0) vs.attr("delete")("ids"_a = ids, "org_id"_a = oid, "user_id"_a = uid);
  g_log.info("Deleted %s documents", py::int_(ids.size()));
  return deleted_reply(ids.size());
}

py::object delete_guildledger(Args& a) {
  py::object query = a[0], cfg = a[1];
  const long long k = count_arg(a, 2);
  py::object oid = cfg_get(cfg, "org_id");
  if (!present(oid)) return py::str("org_id missing");
  const long long role = role_level(cfg);
  if (k < 1) return deleted_reply(0);
  py::object vs = org_mem(cfg).attr("vs_provider");
  py::str system_user("0");
  py::object hits = vs.attr("similarity_search")(query, "k"_a = py::int_(k), "org_id"_a = py::str(oid),
                                                 "user_id"_a = system_user, "caller_role_level"_a = py::int_(role));
  // The organisation's shared items only (system user or none), never a user's own.
  const qm::core::Scope scope = scope_of(oid, system_user, role);
  py::list ids = collect_ids(hits, k, [&](py::handle md) { return qm::core::scope_admits(md, scope); });
  g_log.info("Found %s documents to delete", py::int_(ids.size()));
  if (ids.size() > 0) vs.attr("delete")("ids"_a = ids, "org_id"_a = py::str(oid), "user_id"_a = system_user);
  g_log.info("Deleted %s documents to delete", py::int_(ids.size()));
  return deleted_reply(ids.size());
}

py::object delete_commonledger(Args& a) {
  py::object query = a[0];
  const long long k = count_arg(a, 1);
  if (k < 1) return deleted_reply(0);
  py::object vs = global_mem().attr("vs_provider");
  py::object hits = vs.attr("similarity_search")(query, "k"_a = py::int_(k));
  // Global items carry no organisation; anything else is some tenant's.
  const qm::core::Scope scope = qm::core::make_scope(py::none(), py::none(), py::none());
  py::list ids = collect_ids(hits, k, [&](py::handle md) { return qm::core::scope_admits(md, scope); });
  g_log.info("Found %s documents to delete", py::int_(ids.size()));
  if (ids.size() > 0) vs.attr("delete")("ids"_a = ids);
  g_log.info("Deleted %s documents", py::int_(ids.size()));
  return deleted_reply(ids.size());
}

// ---------------------------------------------------------------------------
// Declarations

struct ToolDecl {
  const char* name;
  const char* signature;
  qm::Impl impl;
  const char* doc;
};

const char* kSearchGuildDoc =
    "Search organisation + global memories for *query*.\n\n    Returns up to *k* snippets sorted by relevance.";
const char* kSummarizeDoc =
    "Return a summarised view of the requested memory *level*.\n\n"
    "    level can be one of ``thread``, ``user``, ``org`` or ``global``.\n"
    "    The helper merges org/global data when appropriate and truncates to\n"
    "    *max_tokens* tokens.\n    ";

void declare_tool(py::module_& m, py::handle tool, const ToolDecl& d) {
  m.attr(d.name) = tool(qm::make_function(m, d.name, d.signature, d.impl, {.doc = d.doc}));
}

}  // namespace

PYBIND11_MODULE(recallkit, m) {
  qm::init_module(m);
  g_module = m.inc_ref();
  m.doc() = "Agent tools over the thread, user, organisation and global memory layers.";

  // 1. Platform and memory layers.
  m.attr("RunnableConfig") = qm::import_attr("langchain_core.runnables", "RunnableConfig");
  py::object tool = qm::import_attr("langchain_core.tools", "tool");
  m.attr("tool") = tool;
  m.attr("GlobalMemory") = qm::import_attr("quillmere.agents.memory.commonledger", "GlobalMemory");
  m.attr("OrgMemory") = qm::import_attr("quillmere.agents.memory.guildledger", "OrgMemory");
  m.attr("ThreadMemory") = qm::import_attr("quillmere.agents.memory.chatledger", "ThreadMemory");
  m.attr("UserMemory") = qm::import_attr("quillmere.agents.memory.patronledger", "UserMemory");
  m.attr("Config") = qm::import_attr("quillmere.utils.config", "Config");

  // 2. Logger, the run-configuration shape, the pool's state.
  m.attr("logger") = qm::import("logging").attr("getLogger")("quillmere.agents.tools.recallkit");
  py::object dict_t = qm::import_attr("typing", "Dict");
  py::object str_t = qm::import_attr("builtins", "str");
  py::dict cfg_fields;
  cfg_fields["configurable"] = dict_t[py::make_tuple(str_t, str_t)];
  qm::core::declare_record(m, "_Cfg", cfg_fields,
                           "The part of the run configuration the memory tools read: \"configurable\" holds\n"
                           "\"user_id\", \"thread_id\", \"org_id\" and \"role_level\" as text.",
                           false);
  m.attr("_EXECUTOR") = py::none();
  m.attr("_EXECUTOR_LOCK") = qm::import_attr("threading", "Lock")();
  m.attr("_PENDING") = py::set();

  m.attr("_ensure_executor") = qm::make_function(m, "_ensure_executor", "()", ensure_executor,
                                                 {.doc = "The save pool, created on first use."});
  m.attr("_forget_save") = qm::make_function(m, "_forget_save", "(future) -> None", forget_save,
                                             {.doc = "Drop a finished save's handle from _PENDING."});
  m.attr("_run_bg") = qm::make_function(m, "_run_bg", "(name: str, target, /, *args, **kwargs) -> None", run_bg,
                                        {.doc = "Submit target(*args, **kwargs) to the save pool."});
  m.attr("flush_memory_saves") = qm::make_function(
      m, "flush_memory_saves", "(timeout: Optional[float] = None) -> None", flush_memory_saves,
      {.doc = "Wait until the pending memory saves have finished, at most timeout seconds\n"
              "(no limit for None). Nothing is cancelled: saves still queued run later."});
  m.attr("_drain_saves") = qm::make_function(m, "_drain_saves", "() -> None", drain_saves,
                                             {.doc = "Wait for every pending save (run at interpreter shutdown)."});
  m.attr("_shutdown_executor") = qm::make_function(
      m, "_shutdown_executor", "() -> None", shutdown_executor,
      {.doc = "Exit hook: wait for the pending saves, then shut the pool down."});

  // 3. Exit hooks. The drain joins the host's thread-shutdown hooks after the
  // executor module's own, so it runs before the pools stop taking work.
  qm::host::atexit_register(m.attr("_shutdown_executor"));
  qm::import("concurrent.futures.thread");
  qm::catch_ordinary([&] { qm::import_attr("threading", "_register_atexit")(m.attr("_drain_saves")); },
                     [](py::object) {});  // only refused while the interpreter already shuts down

  // 4. Layer caches.
  m.attr("_USER_MEM_CACHE") = py::dict();
  m.attr("_THREAD_MEM_CACHE") = py::dict();
  m.attr("_ORG_MEM_CACHE") = py::dict();
  m.attr("_CACHE_LOCK") = qm::import_attr("threading", "RLock")();

  m.attr("_get") = qm::make_function(m, "_get", "(cfg, key: str) -> Optional[str]", get_fn,
                                     {.doc = "The text under key in cfg's \"configurable\" mapping, or None."});
  m.attr("_thread_mem") = qm::make_function(
      m, "_thread_mem", "(cfg)", [](Args& a) { return thread_mem(a[0]); },
      {.doc = "The cached ThreadMemory of the run configuration's user, thread and organisation."});
  m.attr("_user_mem") = qm::make_function(
      m, "_user_mem", "(cfg)", [](Args& a) { return user_mem(a[0]); },
      {.doc = "The cached UserMemory of the run configuration's user and organisation."});
  m.attr("_org_mem") = qm::make_function(m, "_org_mem", "(cfg)", [](Args& a) { return org_mem(a[0]); },
                                         {.doc = "The cached OrgMemory of the run configuration's organisation."});

  m.attr("_bg_save_thread") = qm::make_function(m, "_bg_save_thread", "(text: str, uid: str, tid: str, oid: str)",
                                                bg_save_thread, {.doc = "Store text in the thread's memory."});
  m.attr("_bg_save_user") = qm::make_function(m, "_bg_save_user", "(text: str, uid: str, oid: str, role_level: int)",
                                              bg_save_user, {.doc = "Store text in the user's memory."});
  m.attr("_bg_save_org") = qm::make_function(m, "_bg_save_org", "(text: str, oid: str)", bg_save_org,
                                             {.doc = "Store text in the organisation's memory."});
  m.attr("_bg_save_global") = qm::make_function(m, "_bg_save_global", "(text: str)", bg_save_global,
                                                {.doc = "Store text in the global memory."});

  // 5. The twelve layer tools.
  const ToolDecl tools[] = {
      {"save_chatledger", "(text: str, config: RunnableConfig) -> str", save_chatledger,
       "Save text in the current thread\u2019s short-term memory."},
      {"search_chatledger", "(query: str, config: RunnableConfig, k: int = 5) -> list", search_chatledger,
       "Search within the current thread\u2019s memory (returns text snippets)."},
      {"delete_chatledger", "(query: str, config: RunnableConfig, k: int = 5) -> str", delete_chatledger,
       "Delete up to *k* matching snippets from the current thread memory."},
      {"save_patronledger", "(text: str, config: RunnableConfig) -> str", save_patronledger,
       "Save *text* into the caller\u2019s user-level long-term memory."},
      {"search_patronledger", "(query: str, config: RunnableConfig, k: int = 10) -> list", search_patronledger,
       "Search user memory and global memory, returning up to *k* snippets."},
      {"delete_patronledger", "(query: str, config: RunnableConfig, k: int = 5) -> str", delete_patronledger,
       "Delete up to *k* user-level memory snippets matching *query*."},
      {"save_guildledger", "(text: str, config: RunnableConfig) -> str", save_guildledger,
       "Persist *text* in the organisation\u2019s shared long-term memory."},
      {"search_guildledger", "(query: str, config: RunnableConfig, k: int = 8) -> list", search_guildledger,
       kSearchGuildDoc},
      {"delete_guildledger", "(query: str, config: RunnableConfig, k: int = 5) -> str", delete_guildledger,
       "Delete up to *k* organisation-level memory snippets."},
      {"save_commonledger", "(text: str) -> str", save_commonledger,
       "Add *text* to the system-wide global memory store."},
      {"search_commonledger", "(query: str, k: int = 5) -> list", search_commonledger,
       "Search global memory for *query* (up to *k* results)."},
      {"delete_commonledger", "(query: str, k: int = 5) -> str", delete_commonledger,
       "Delete up to *k* global memory snippets matching *query*."},
  };
  for (const auto& d : tools) declare_tool(m, tool, d);

  // 6. The summary.
  m.attr("summarize_memory") = qm::import_attr("quillmere.agents.memory.gistworks", "summarize_memory");
  declare_tool(m, tool,
               {"summarize_any_memory", "(level: str, config: RunnableConfig, max_tokens: int = 32000) -> str",
                summarize_any_memory, kSummarizeDoc});
}
