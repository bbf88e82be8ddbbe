// The caching layer: write-behind, read-through wrappers in front of a
// vector-store provider and a knowledge graph.
//
//   _LRU                   the query cache: capacity, time-to-live, recency order
//   _FlushThread           a daemon thread handing queued items in batches to a flush function
//   _LocalDoc              one entry of the local shadow index
//   CachingVectorProvider  stages writes in a local shadow index (read-your-writes), writes them to
//                          the provider in the background and merges local and remote hits
//   CachingKGraph          keeps fact writes in a persistent DuckDB outbox and hands them to the
//                          graph in the background; reads go straight to the graph
//
// Tenants stay apart: every local read applies the project's one scope rule and
// search-filter evaluator (qm::core) before the k cut, the query cache keys on
// the filter and every forwarded keyword, and a write drops every cached search
// that could now see it. Acknowledged writes are not lost: a flush sends each
// write to the store its writer named, retries what failed for a passing reason
// a bounded number of times (logging what it gives up, with its ids), a delete
// keeps a queued copy from coming back, the flush threads write what is queued at
// a normal exit, later writes go synchronously, and outbox rows left by a process
// that died are replayed by the next one.
//
// Locks are the host's (threading.Lock): waiting on one releases the GIL. The
// cosine scoring of the shadow index runs without the GIL (qm::native).
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qm/core/faissdir.hpp"
#include "qm/core/filters.hpp"
#include "qm/interop.hpp"
#include "qm/native/cosine.hpp"
#include "qm/native/sha256.hpp"

namespace py = qm::py;
using qm::Args;
using namespace pybind11::literals;

namespace {

qm::Logger g_log("quillmere.cache.stashtier");

// The logger object, looked up once: logging keeps one per name for the life of the process,
// and asking it is far cheaper than looking it up on every line of the write path.
bool debug_on() {
  static PyObject* logger = g_log.obj().release().ptr();
  PyObject* r = PyObject_CallMethod(logger, "isEnabledFor", "(i)", qm::level::DEBUG);
  if (!r) throw py::error_already_set();
  const bool on = r == Py_True;
  Py_DECREF(r);
  return on;
}

template <class... A>
void debug(const char* fmt, A&&... args) {
  if (debug_on()) g_log.emit(qm::level::DEBUG, fmt, py::make_tuple(std::forward<A>(args)...), py::none());
}

// The module's classes, kept for the life of the process.
PyObject* g_lru_cls = nullptr;
PyObject* g_flush_cls = nullptr;
PyObject* g_localdoc_cls = nullptr;
PyObject* g_cvp_cls = nullptr;

constexpr const char* kDocIdKey = "__doc_id__";
// How many candidates of the shadow index a search keeps at most.
constexpr long long kLocalTop = 10;

// ---------------------------------------------------------------------------
// Small helpers

// New containers with the items of v. (pybind11's py::list(x) and py::dict(x) hand back x
// itself when it already is a list or a dict.)
py::list list_copy(py::handle v) {
  PyObject* r = PySequence_List(v.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(r);
}

py::dict dict_copy(py::handle v) {
  if (PyDict_Check(v.ptr())) {
    PyObject* r = PyDict_Copy(v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(r);
  }
  static qm::Lazy dict_t("builtins", "dict");
  return dict_t(v);
}


// An interned text kept for the life of the process (names looked up on every write).
PyObject* key_text(const char* key) {
  PyObject* k = PyUnicode_InternFromString(key);
  if (!k) throw py::error_already_set();
  return k;
}

// An attribute or method name as an interned text, made once per place of use: looking a
// name up by a C string makes and hashes a new text object every time.
#define K(name)                                   \
  ([]() -> py::handle {                           \
    static PyObject* interned = key_text(name);   \
    return interned;                              \
  }())

// Holds a host lock (threading.Lock) for a scope; acquiring releases the GIL while it waits.
class Held {
 public:
  explicit Held(py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) {
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), K("acquire").ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
  }
  ~Held() {
    // A pending Python error lives in the C++ exception being unwound, not in the interpreter.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), K("release").ptr());
    if (r) Py_DECREF(r);
    else PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  py::object lock_;
};

py::object new_lock() {
  static qm::Lazy lock_t("threading", "Lock");
  return lock_t();
}

[[noreturn]] void arg_type_error(const std::string& name, const char* expected, py::handle got) {
  qm::raise(PyExc_TypeError, "Argument '" + name + "' has incorrect type (expected " + expected + ", got " +
                                 qm::host::type_name(got) + ")");
}

// The text form of a value: text as itself, anything else as str() gives it
// (integers in decimal, None as "None", True as "True", 2.0 as "2.0").
py::str text_form(py::handle v) {
  if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::str>(v);
  PyObject* s = PyObject_Str(v.ptr());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::string utf8(py::handle text) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!s) throw py::error_already_set();
  return std::string(s, static_cast<size_t>(n));
}


// Looks key up in a mapping; a null object when absent.
py::object mapping_get(py::handle mapping, const char* key) {
  if (mapping.is_none()) return py::object();
  if (PyDict_Check(mapping.ptr())) {
    static std::map<const char*, PyObject*> keys;  // the callers pass literals
    PyObject*& k = keys[key];
    if (!k) k = key_text(key);
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), k);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : py::object();
  }
  py::str k(key);
  const int has = PySequence_Contains(mapping.ptr(), k.ptr());
  if (has < 0) throw py::error_already_set();
  if (!has) return py::object();
  return py::reinterpret_borrow<py::object>(mapping)[k];
}

// A role level as an integer: integers as themselves, booleans as 1 and 0,
// numbers with a fraction cut toward zero, text holding a decimal integer.
std::optional<long long> role_int(py::handle v) {
  PyObject* p = v.ptr();
  if (PyBool_Check(p)) return p == Py_True ? 1 : 0;
  if (PyLong_Check(p)) {
    int overflow = 0;
    const long long r = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow) return std::nullopt;
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
  }
  if (PyFloat_Check(p)) return qm::host::truncate_to_i64(PyFloat_AsDouble(p));
  if (PyUnicode_Check(p)) return qm::core::parse_int_text(v);
  return std::nullopt;
}

py::str sha256_hex(const std::string& data) { return py::str(qm::native::sha256_hex(data)); }

// JSON text as the host's json.dumps writes it with its defaults (", " and ": ", ASCII only,
// NaN and Infinity as such), keys sorted when asked. Written here for the plain values the
// write path meets (exact text, numbers, booleans, None, lists, tuples and dicts with text
// keys); false for anything else, which the caller hands to json.dumps itself.
bool json_fast(PyObject* v, std::string& out, bool sort, int depth) {
  if (depth > 64) return false;
  if (v == Py_None) {
    out += "null";
  } else if (v == Py_True) {
    out += "true";
  } else if (v == Py_False) {
    out += "false";
  } else if (PyLong_CheckExact(v)) {
    PyObject* t = PyObject_Str(v);
    if (!t) throw py::error_already_set();
    out += utf8(t);
    Py_DECREF(t);
  } else if (PyFloat_CheckExact(v)) {
    const double d = PyFloat_AS_DOUBLE(v);
    if (std::isnan(d)) {
      out += "NaN";
    } else if (std::isinf(d)) {
      out += d > 0 ? "Infinity" : "-Infinity";
    } else {
      char* t = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
      if (!t) throw py::error_already_set();
      out += t;
      PyMem_Free(t);
    }
  } else if (PyUnicode_CheckExact(v)) {
    static const char hex[] = "0123456789abcdef";
    auto u4 = [&](unsigned c) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
    };
    const int kind = PyUnicode_KIND(v);
    const void* data = PyUnicode_DATA(v);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
    out += '"';
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_UCS4 c = PyUnicode_READ(kind, data, i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
          } else if (c > 0xFFFF) {
            const Py_UCS4 x = c - 0x10000;
            u4(0xD800 | (x >> 10));
            u4(0xDC00 | (x & 0x3FF));
          } else {
            u4(c);
          }
      }
    }
    out += '"';
  } else if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
    PyObject** items = PySequence_Fast_ITEMS(v);
    out += '[';
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i) out += ", ";
      if (!json_fast(items[i], out, sort, depth + 1)) return false;
    }
    out += ']';
  } else if (PyDict_CheckExact(v)) {
    std::vector<std::pair<std::string, PyObject*>> items;
    PyObject *k, *val;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &k, &val)) {
      if (!PyUnicode_CheckExact(k)) return false;
      Py_ssize_t len = 0;
      const char* t = PyUnicode_AsUTF8AndSize(k, &len);
      if (!t) {  // lone surrogates: json.dumps knows what to do with them
        PyErr_Clear();
        return false;
      }
      items.emplace_back(std::string(t, static_cast<size_t>(len)), k);
    }
    // UTF-8 byte order is code point order, the order json.dumps sorts text keys in.
    if (sort) std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (auto& [name, key] : items) {
      if (!first) out += ", ";
      first = false;
      if (!json_fast(key, out, sort, depth + 1)) return false;
      out += ": ";
      PyObject* item = PyDict_GetItemWithError(v, key);
      if (!item) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
      }
      if (!json_fast(item, out, sort, depth + 1)) return false;
    }
    out += '}';
  } else {
    return false;
  }
  return true;
}

std::string json_text(py::handle value, bool sort) {
  std::string out;
  if (json_fast(value.ptr(), out, sort, 0)) return out;
  py::dict kw;
  if (sort) kw["sort_keys"] = true;
  return utf8(qm::host::json_dumps(value, kw));
}

py::object wall_clock(py::handle owner) {
  py::object clock = py::getattr(owner, "_clock", py::none());
  if (clock.is_none()) {
    static qm::Lazy time_fn("time", "time");
    return time_fn();
  }
  return clock();
}

double clock_seconds(py::handle owner) { return py::float_(wall_clock(owner)).cast<double>(); }

void sleep_nogil(double seconds) {
  if (!(seconds > 0)) return;
  static qm::Lazy sleep_fn("time", "sleep");
  sleep_fn(seconds);
}

// "Kind: message" of an exception object.
std::string error_text(py::handle exc) { return qm::host::type_name(exc) + ": " + qm::host::str(exc); }

// How a failed write is treated: a duplicate id, a record that can never be
// written (the store refuses its content), or a passing failure worth a retry.
enum class Failure { Duplicate, Permanent, Transient };

Failure classify(py::handle exc, bool duplicates) {
  if (PyObject_IsInstance(exc.ptr(), PyExc_ValueError) == 1) {
    if (duplicates && qm::host::str(exc).find("already exist") != std::string::npos) return Failure::Duplicate;
    return Failure::Permanent;
  }
  if (PyObject_IsInstance(exc.ptr(), PyExc_TypeError) == 1) return Failure::Permanent;
  return Failure::Transient;
}

// ---------------------------------------------------------------------------
// Settings

py::str env_text(const char* name, const char* deflt) {
  static qm::Lazy environ("os", "environ");
  return py::str(environ.get().attr(K("get"))(name, deflt));
}

long long parse_int_setting(const char* name, py::handle text) {
  auto v = qm::core::parse_int_text(text);
  if (!v)
    qm::raise(PyExc_ValueError, std::string(name) + " must be a decimal integer, got " + qm::host::repr(text));
  return *v;
}

// A decimal number with optional sign, fraction and exponent, blanks around it allowed.
double parse_float_setting(const char* name, py::handle text) {
  std::string s = py::str(py::reinterpret_borrow<py::str>(text).attr(K("strip"))());
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t whole = digits(), frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac = digits();
  }
  bool ok = whole + frac > 0;
  if (ok && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    ok = digits() > 0;
  }
  if (!ok || i != s.size())
    qm::raise(PyExc_ValueError, std::string(name) + " must be a decimal number, got " + qm::host::repr(text));
  return py::float_(qm::host::to_float(py::str(s))).cast<double>();
}

// The cache root: the argument when it is non-empty text, else CACHE_DIR.
py::object cache_root(py::handle cache_dir) {
  if (!cache_dir.is_none() && qm::truth(cache_dir)) return py::reinterpret_borrow<py::object>(cache_dir);
  static qm::Lazy config_t("quillmere.utils.config", "Config");
  return config_t().attr(K("get"))("CACHE_DIR", "./data/cache");
}

py::object make_cache_dir(py::handle cache_dir, const char* sub) {
  static qm::Lazy join("os.path", "join");
  return join(cache_root(cache_dir), sub);
}

// ---------------------------------------------------------------------------
// Scope: the project's one rule (qm::core), over the caching layer's ScopeKey texts

// The scope a ScopeKey's three texts stand for. An organisation of "", "None" or
// "global" admits only documents without one; an empty user or role adds no
// restriction; a role text that is not an integer admits nothing (nullopt).
std::optional<qm::core::Scope> scope_of_texts(py::handle org, py::handle user, py::handle role) {
  qm::core::Scope s = qm::core::make_scope(text_form(org), py::none(), py::none());
  py::str u = text_form(user), r = text_form(role);
  if (PyUnicode_GET_LENGTH(u.ptr()) > 0) s.user_id = utf8(u);
  if (PyUnicode_GET_LENGTH(r.ptr()) > 0) {
    if (!qm::core::set_role_level(s, r)) return std::nullopt;
  }
  return s;
}

py::tuple check_scope_tuple(py::handle scope) {
  if (!PyTuple_Check(scope.ptr())) arg_type_error("scope", "tuple", scope);
  py::tuple t = py::reinterpret_borrow<py::tuple>(scope);
  if (t.size() != 3)
    qm::raise(PyExc_ValueError, "scope must hold three parts (organisation, user, role), got " +
                                    std::to_string(t.size()));
  return t;
}

py::object metadata_of(py::handle doc) {
  py::object md = py::getattr(doc, "metadata", py::none());
  if (md.is_none() || !qm::truth(md)) return py::dict();
  return md;
}

bool in_scope(py::handle meta, const std::optional<qm::core::Scope>& scope) {
  if (!scope) return false;
  return qm::core::scope_admits(meta.is_none() ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(meta),
                                *scope);
}

// The ScopeKey of a search (its keywords) or of a document (its metadata).
py::tuple scope_triple(py::handle mapping, const char* org, const char* user, const char* role) {
  static PyObject* empty = key_text("");
  py::tuple parts(3);
  size_t i = 0;
  for (const char* key : {org, user, role}) {
    py::object v = mapping_get(mapping, key);
    parts[i++] = v ? py::object(text_form(v)) : py::reinterpret_borrow<py::object>(empty);
  }
  return parts;
}

py::tuple scope_from_kwargs(py::handle kwargs) {
  return scope_triple(kwargs, "org_id", "user_id", "caller_role_level");
}
py::tuple scope_key(py::handle meta) { return scope_triple(meta, "org_id", "user_id", "role_level"); }

// ---------------------------------------------------------------------------
// Deterministic ids

py::str det_id(py::handle text, py::handle meta) {
  if (!PyUnicode_Check(text.ptr())) arg_type_error("text", "str", text);
  std::string data = utf8(text);
  if (!meta.is_none() && qm::truth(meta)) {
    std::string js;
    qm::catch_ordinary([&] { js = json_text(meta, true); }, [&](py::object) { js = qm::host::repr(meta); });
    data += js;
  }
  return sha256_hex(data);
}

// The key by which a merge recognises one document seen twice.
py::object merge_key(py::handle doc) {
  py::object id = py::getattr(doc, "id", py::none());
  if (!id.is_none() && qm::truth(id)) return id;
  py::object md = py::getattr(doc, "metadata", py::none());
  if (!md.is_none() && qm::truth(md)) {
    py::object tagged = mapping_get(md, kDocIdKey);
    if (tagged && qm::truth(tagged)) return tagged;
  }
  return det_id(doc.attr(K("page_content")), md.is_none() || !qm::truth(md) ? py::object(py::none()) : md);
}

// ---------------------------------------------------------------------------
// _LRU: the query cache

py::object lru_init(Args& a) {
  py::object self = a[0];
  static qm::Lazy time_fn("time", "time");
  self.attr(K("cap")) = a[1];
  self.attr(K("ttl")) = a[2];
  self.attr(K("_d")) = py::dict();
  self.attr(K("_order")) = py::list();
  self.attr(K("_lock")) = new_lock();
  self.attr(K("_clock")) = time_fn.get();  // the wall clock; tests put their own clock here
  // Counts invalidations: a search stores its result only when none came while it ran
  // (otherwise a write made meanwhile could be missing from it until the entry expires).
  self.attr(K("_epoch")) = py::int_(0);
  debug("_LRU initialized with cap=%d, ttl_s=%d", a[1], a[2]);
  return py::none();
}

void order_remove(py::list order, py::handle key) {
  PyObject* r = PyObject_CallMethod(order.ptr(), "remove", "(O)", key.ptr());
  if (r) {
    Py_DECREF(r);
    return;
  }
  if (PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();
    return;
  }
  throw py::error_already_set();
}

void lru_delete_locked(py::handle self, py::handle key) {
  py::dict d = self.attr(K("_d"));
  if (PyDict_DelItem(d.ptr(), key.ptr()) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
  }
  order_remove(self.attr(K("_order")), key);
}

// The stored value, or a null object on a miss.
py::object lru_get(py::handle self, py::handle key) {
  const double now = clock_seconds(self);
  const bool dbg = debug_on();
  Held held(self.attr(K("_lock")));
  py::dict d = self.attr(K("_d"));
  PyObject* entry = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (!entry) {
    if (PyErr_Occurred()) throw py::error_already_set();
    if (dbg) debug("_LRU.get: miss (key not present)");
    return py::object();
  }
  py::tuple e = py::reinterpret_borrow<py::tuple>(entry);
  const double stamp = py::float_(e[0]).cast<double>();
  const double ttl = py::float_(self.attr(K("ttl"))).cast<double>();
  if (now - stamp > ttl) {
    if (dbg) debug("_LRU.get: expired entry; deleting and returning miss");
    lru_delete_locked(self, key);
    return py::object();
  }
  py::object value = e[1];
  py::list order = self.attr(K("_order"));
  order_remove(order, key);
  order.append(key);
  if (dbg) debug("_LRU.get: hit (recency updated)");
  return value;
}

// Stores value under key; with an epoch, only when no invalidation has come since it was read.
bool lru_set(py::handle self, py::handle key, py::handle value, std::optional<long long> epoch = std::nullopt) {
  const bool dbg = debug_on();
  Held held(self.attr(K("_lock")));
  if (epoch && py::int_(self.attr(K("_epoch"))).cast<long long>() != *epoch) return false;
  py::dict d = self.attr(K("_d"));
  py::list order = self.attr(K("_order"));
  const long long cap = qm::host::to_i64_saturating(self.attr(K("cap")));
  const int present = PyDict_Contains(d.ptr(), key.ptr());
  if (present < 0) throw py::error_already_set();
  if (present) {
    order_remove(order, key);
  } else if (cap < 1) {
    // A cache without room keeps nothing.
    if (dbg) debug("_LRU.set: capacity %d keeps nothing", py::int_(cap));
    return true;
  } else if (static_cast<long long>(order.size()) >= cap) {
    py::object oldest = order.attr(K("pop"))(0);
    if (PyDict_DelItem(d.ptr(), oldest.ptr()) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
      PyErr_Clear();
    }
    if (dbg) debug("_LRU.set: capacity reached; evicted oldest key=%r", oldest);
  }
  d[key] = py::make_tuple(wall_clock(self), value);
  order.append(key);
  if (dbg) debug("_LRU.set: stored key; size=%d/%d", py::int_(order.size()), py::int_(cap));
  return true;
}

long long lru_epoch(py::handle self) { return py::int_(self.attr(K("_epoch"))).cast<long long>(); }

// Removes the entries for which pred(key, value) holds; an error of one key keeps
// that entry. Returns the number removed.
long long lru_invalidate(py::handle self, const std::function<bool(py::handle, py::handle)>& pred) {
  long long removed = 0;
  {
    Held held(self.attr(K("_lock")));
    self.attr(K("_epoch")) = py::int_(lru_epoch(self) + 1);
    py::dict d = self.attr(K("_d"));
    if (PyDict_GET_SIZE(d.ptr()) == 0) return 0;  // nothing cached
    py::list keys = py::list(d.attr(K("keys"))());
    for (auto key : keys) {
      try {
        PyObject* entry = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (!entry) {
          if (PyErr_Occurred()) throw py::error_already_set();
          continue;
        }
        py::object value = py::reinterpret_borrow<py::tuple>(entry)[1];
        if (pred(key, value)) {
          lru_delete_locked(self, key);
          ++removed;
        }
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        py::object exc = qm::exception_object(e);
        debug("_LRU.invalidate_if: predicate raised %s for key=%r", py::str(error_text(exc)), key);
      }
    }
  }
  if (removed > 0) debug("_LRU.invalidate_if: removed=%d entries", py::int_(removed));
  return removed;
}

py::object lru_invalidate_prefix(Args& a) {
  py::object self = a[0], prefix = a[1];
  if (!PyTuple_Check(prefix.ptr())) arg_type_error("prefix", "tuple", prefix);
  py::tuple p = prefix;
  Held held(self.attr(K("_lock")));
  py::dict d = self.attr(K("_d"));
  py::list matched;
  for (auto item : d) {
    py::handle key = item.first;
    if (!PyTuple_Check(key.ptr())) continue;
    py::tuple k = py::reinterpret_borrow<py::tuple>(key);
    if (k.size() < p.size()) continue;
    bool same = true;
    for (size_t i = 0; i < p.size() && same; ++i) {
      const int eq = PyObject_RichCompareBool(k[i].ptr(), p[i].ptr(), Py_EQ);
      if (eq < 0) throw py::error_already_set();
      same = eq == 1;
    }
    if (same) matched.append(key);
  }
  for (auto key : matched) lru_delete_locked(self, key);
  debug("_LRU.invalidate_prefix: removed=%d for prefix=%r", py::int_(matched.size()), prefix);
  return py::none();
}

void define_lru(py::module_& m) {
  py::object cls =
      qm::ClassBuilder(m, "_LRU")
          .doc("Query cache: at most cap entries, each living ttl seconds after its last store, the least "
               "recently used evicted first. Safe to share between threads.")
          .def("__init__", "(self, cap: int = 256, ttl_s: int = 30)", lru_init)
          .def("get", "(self, k)",
               [](Args& a) -> py::object {
                 py::object v = lru_get(a[0], a[1]);
                 return v ? v : py::none();
               },
               {.doc = "The value stored under k, or None when k is absent or expired."})
          .def("set", "(self, k, v) -> None",
               [](Args& a) -> py::object {
                 lru_set(a[0], a[1], a[2]);
                 return py::none();
               },
               {.doc = "Store v under k as the most recently used entry."})
          .def("invalidate_prefix", "(self, prefix) -> None", lru_invalidate_prefix,
               {.doc = "Remove every entry whose key is a tuple beginning with the elements of prefix."})
          .def("invalidate_if", "(self, predicate) -> int",
               [](Args& a) -> py::object {
                 py::object pred = a[1];
                 auto holds = [&](py::handle key, py::handle) { return qm::truth(pred(key)); };
                 return py::int_(lru_invalidate(a[0], holds));
               },
               {.doc = "Remove the entries whose key satisfies predicate; returns how many were removed."})
          .def("_delete", "(self, k) -> None",
               [](Args& a) -> py::object {
                 lru_delete_locked(a[0], a[1]);
                 return py::none();
               },
               {.doc = "Remove k's entry (the caller holds the lock)."})
          .build();
  g_lru_cls = cls.inc_ref().ptr();
}

// ---------------------------------------------------------------------------
// _FlushThread

// Pause after a failed flush. Once a stop is requested it lasts at most half a second more,
// so the last passes at exit come soon but a passing failure still gets a moment.
void flush_pause(py::handle self, double seconds) {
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

double fixed_pause(py::handle self) {
  const double interval = py::float_(self.attr(K("interval_s"))).cast<double>();
  return std::max(0.0, std::min(interval * 2.0, 30.0));
}

// The items a flush function handed back for another attempt (a non-empty list), else an empty list.
py::list retry_items(py::handle result) {
  if (PyList_Check(result.ptr()) && PyList_GET_SIZE(result.ptr()) > 0) return list_copy(result);
  return py::list();
}

py::object ft_init(Args& a) {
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
  // Serialises calls of fn: the thread's and, after a stop, the writers' own.
  self.attr(K("_flush_lock")) = new_lock();
  self.attr(K("_clock")) = time_fn.get();
  g_log.info("%s: initialized flusher with interval_s=%r, batch_size=%d", a[1], a[3], a[4]);
  return py::none();
}

// Calls fn on items in this thread until nothing is handed back (the owners bound their retries).
void write_now(py::handle self, py::list items) {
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
void enqueue_list(py::handle self, py::list items) {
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

py::object ft_enqueue(Args& a) {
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

py::object ft_stop(Args& a) {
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

py::object ft_run(Args& a) {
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
py::object ft_close(Args& a) {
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
               "A flush function may hand items back (a non-empty list) for another attempt after a pause. "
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

// ---------------------------------------------------------------------------
// The local shadow index

py::array_t<float> to_f32(py::handle v) {
  PyObject* p = v.ptr();
  if (PyList_Check(p) || PyTuple_Check(p)) {
    py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(p, "an embedding must be a sequence"));
    if (!fast) throw py::error_already_set();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    py::array_t<float> arr(n);
    float* out = arr.mutable_data();
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* x = items[i];
#if defined(__GNUC__)
      if (i + 16 < n) __builtin_prefetch(items[i + 16]);  // the numbers are objects all over the heap
#endif
      double d = PyFloat_CheckExact(x) ? PyFloat_AS_DOUBLE(x) : PyFloat_AsDouble(x);
      if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      out[i] = static_cast<float>(d);
    }
    return arr;
  }
  static qm::Lazy ascontiguous("numpy", "ascontiguousarray");
  py::object arr = ascontiguous(v, "dtype"_a = "float32").attr(K("reshape"))(-1);
  return py::reinterpret_borrow<py::array_t<float>>(arr);
}

// A staged vector as a contiguous float32 array (converted when someone put another kind there).
py::array_t<float> entry_vector(py::handle emb) {
  if (py::isinstance<py::array_t<float, py::array::c_style>>(emb)) {
    auto arr = py::reinterpret_borrow<py::array_t<float>>(emb);
    if (arr.ndim() == 1) return arr;
  }
  return to_f32(emb);
}

// A _LocalDoc made without running the record's Python __init__ (it only assigns the three
// slots, as done here).
py::object new_local_doc(py::handle id, py::handle emb, py::handle doc) {
  auto* type = reinterpret_cast<PyTypeObject*>(g_localdoc_cls);
  PyObject* raw = type->tp_alloc(type, 0);
  if (!raw) throw py::error_already_set();
  py::object entry = py::reinterpret_steal<py::object>(raw);
  if (PyObject_GenericSetAttr(raw, K("id").ptr(), id.ptr()) < 0 ||
      PyObject_GenericSetAttr(raw, K("emb").ptr(), emb.ptr()) < 0 ||
      PyObject_GenericSetAttr(raw, K("doc").ptr(), doc.ptr()) < 0)
    throw py::error_already_set();
  return entry;
}

// Staging into the shadow index, with what it needs from the wrapper looked up once (a
// write stages many documents). The documents of one write are embedded in one request
// when the client can (embed_documents); a client without it, or a batch request that
// fails, embeds them one at a time.
struct Stager {
  py::handle self;
  py::object embed;       // the client's embed_query; null without a client
  py::object embed_many;  // the client's embed_documents, when it has one
  py::object lock;
  long long cap = 0;
  bool dbg = false;
  py::list batch;  // the vectors of prepare()'s texts, in order; empty without them
  size_t next = 0;

  explicit Stager(py::handle wrapper) : self(wrapper) {
    py::object emb = self.attr(K("emb"));
    if (!emb.is_none()) {
      embed = emb.attr(K("embed_query"));
      embed_many = py::getattr(emb, "embed_documents", py::none());
      if (embed_many.is_none()) embed_many = py::object();
    }
    lock = self.attr(K("_lock"));
    cap = py::int_(self.attr(K("_local_cap"))).cast<long long>();
    dbg = debug_on();
  }

  // Embeds the texts of the documents that stage() will be given next, in this order.
  void prepare(const py::list& documents) {
    batch = py::list();
    next = 0;
    if (!embed || !embed_many || documents.size() == 0) return;
    try {
      py::list texts;
      for (auto doc : documents) texts.append(doc.attr(K("page_content")));
      py::list vectors = py::list(embed_many(texts));
      if (vectors.size() != texts.size())
        qm::raise(PyExc_ValueError, "embed_documents returned " + std::to_string(vectors.size()) + " vectors for " +
                                        std::to_string(texts.size()) + " texts");
      batch = vectors;
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      debug("_stage_local: one request for %d texts failed (%s); embedding them one by one",
            py::int_(documents.size()), qm::exception_object(e));
    }
  }

  void stage(py::handle doc_id, py::handle doc) {
    if (!PyUnicode_Check(doc_id.ptr())) arg_type_error("doc_id", "str", doc_id);
    if (!embed) {
      if (dbg) debug("_stage_local: embeddings unavailable; skipping local shadow index");
      return;
    }
    py::object vec;
    if (next < batch.size()) {
      try {
        vec = to_f32(batch[next++]);
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        vec = py::object();  // a vector of the batch that cannot be read: this one is asked for alone
      }
    }
    if (!vec) {
      try {
        vec = to_f32(embed(doc.attr(K("page_content"))));
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        g_log.log_exc(qm::level::WARNING, qm::exception_object(e),
                      "_stage_local: embedding failed; doc not staged locally");
        return;
      }
    }
    py::object entry = new_local_doc(doc_id, vec, doc);
    Py_ssize_t size = 0;
    {
      Held held(lock);
      py::list local = self.attr(K("_local"));
      local.append(entry);
      size = static_cast<Py_ssize_t>(local.size());
      if (cap < 1) {
        self.attr(K("_local")) = py::list();
        size = 0;
      } else if (size > cap) {
        if (PyList_SetSlice(local.ptr(), 0, size - static_cast<Py_ssize_t>(cap), nullptr) < 0)
          throw py::error_already_set();
        size = static_cast<Py_ssize_t>(cap);
      }
    }
    if (dbg) debug("_stage_local: staged doc_id=%r; local_size=%d/%d", doc_id, py::int_(size), py::int_(cap));
  }
};

// The filters of a search: `filter` and its alias `where`, each applied when not empty.
std::vector<qm::core::Filter> compile_filters(py::handle filter, py::handle where) {
  std::vector<qm::core::Filter> out;
  for (py::handle f : {filter, where}) {
    if (!f || f.is_none()) continue;
    qm::core::Filter c = qm::core::Filter::compile(f);
    if (!c.matches_everything()) out.push_back(std::move(c));
  }
  return out;
}

py::list local_search(py::handle self, py::handle query, long long k, py::handle scope_arg, py::handle filter,
                      py::handle where) {
  py::tuple scope = check_scope_tuple(scope_arg);
  py::list hits;
  py::object emb = self.attr(K("emb"));
  if (emb.is_none()) {
    debug("_local_search: embeddings unavailable; returning empty");
    return hits;
  }
  py::array_t<float> q;
  try {
    q = to_f32(emb.attr(K("embed_query"))(query));
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    py::object exc = qm::exception_object(e);
    g_log.log_exc(qm::level::WARNING, exc, "_local_search: query embedding failed: %s", exc);
    return hits;
  }
  py::list snapshot;
  {
    Held held(self.attr(K("_lock")));
    snapshot = list_copy(self.attr(K("_local")));
  }
  const size_t n = snapshot.size();
  if (n == 0) {
    debug("_local_search: no local docs available");
    return hits;
  }
  const auto rule = scope_of_texts(scope[0], scope[1], scope[2]);
  const auto filters = compile_filters(filter, where);
  bool admit_none = !rule;
  for (const auto& f : filters) admit_none = admit_none || f.matches_nothing();

  const size_t dim = static_cast<size_t>(q.size());
  std::vector<py::object> keep;  // the vectors stay alive while the GIL is released
  std::vector<const float*> rows;
  keep.reserve(n);
  rows.reserve(n);
  py::str emb_name("emb");
  for (size_t i = 0; i < n; ++i) {
    py::array_t<float> v = entry_vector(py::object(snapshot[i]).attr(emb_name));
    if (static_cast<size_t>(v.size()) != dim)
      qm::raise(PyExc_ValueError, "local shadow index: the vector of entry " + std::to_string(i) + " has " +
                                      std::to_string(v.size()) + " dimensions, the query " + std::to_string(dim));
    rows.push_back(v.data());
    keep.push_back(std::move(v));
  }
  const long long top = std::max(1LL, std::min(k, kLocalTop));
  std::vector<float> scores(n);
  std::vector<std::uint32_t> order;
  const float* qp = q.data();
  {
    py::gil_scoped_release nogil;
    qm::native::cosine_scores(rows.data(), n, qp, dim, scores.data());
    order = qm::native::rank_top(scores.data(), n, std::min<size_t>(n, std::max<size_t>(64, top * 8)));
  }
  // Scope and filter first, then the cut: another tenant's closer entries never
  // take the caller's places.
  size_t pos = 0, examined = 0;
  py::str doc_name("doc");
  while (!admit_none && static_cast<long long>(hits.size()) < top) {
    if (pos == order.size()) {
      if (order.size() >= n) break;
      py::gil_scoped_release nogil;
      order = qm::native::rank_top(scores.data(), n, n);
    }
    py::object doc = py::object(snapshot[order[pos++]]).attr(doc_name);
    ++examined;
    py::object md = metadata_of(doc);
    if (!in_scope(md, rule)) continue;
    bool ok = true;
    for (const auto& f : filters)
      if (!f.matches(md)) {
        ok = false;
        break;
      }
    if (ok) hits.append(doc);
  }
  debug("_local_search: evaluated=%d, candidate_idxs=%d, hits=%d for scope=%r", py::int_(n),
        py::int_(examined), py::int_(hits.size()), scope);
  return hits;
}

// ---------------------------------------------------------------------------
// CachingVectorProvider: construction

py::object registry_new(py::handle cls, py::handle wrapped) {
  static qm::Lazy object_t("builtins", "object");
  py::int_ key(reinterpret_cast<std::uintptr_t>(wrapped.ptr()));
  Held held(cls.attr(K("_LOCK")));
  py::dict instances = cls.attr(K("_INSTANCES"));
  if (instances.contains(key)) return instances[key];
  py::object inst = object_t.get().attr(K("__new__"))(cls);
  inst.attr(K("_initialized")) = false;
  inst.attr(K("_setup_lock")) = new_lock();  // one set-up at a time per wrapper
  instances[key] = inst;
  return inst;
}

// Saves the provider's store where it has save_local and a folder is known.
void persist(py::handle self, const char* prefix) {
  py::object remote = self.attr(K("remote"));
  py::object store, path;
  try {
    store = remote.attr(K("get_store"))();
    path = qm::core::faiss_save_folder(remote);
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    debug("%s: FAISS persist skipped (not available)", prefix);
    return;
  }
  if (path.is_none() || !qm::truth(path) || !py::hasattr(store, "save_local")) return;
  try {
    store.attr(K("save_local"))(path);
    debug("%s: persisted FAISS index to %s", prefix, path);
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    py::object exc = qm::exception_object(e);
    g_log.warning("%s: FAISS persist to %s failed: %s", prefix, path, py::str(error_text(exc)));
  }
}

py::object cvp_new(Args& a) { return registry_new(a[0], a[1]); }

py::object cvp_init(Args& a) {
  py::object self = a[0], remote = a[1], cache_dir = a[2];
  if (qm::truth(self.attr(K("_initialized")))) return py::none();
  Held setup(self.attr(K("_setup_lock")));
  if (qm::truth(self.attr(K("_initialized")))) return py::none();
  static qm::Lazy makedirs("os", "makedirs");
  py::handle base_cls(g_cvp_cls);

  self.attr(K("remote")) = remote;
  self.attr(K("cache_dir")) = make_cache_dir(cache_dir, "vs");
  makedirs(self.attr(K("cache_dir")), "exist_ok"_a = true);
  g_log.info("CachingVectorProvider init: cache_dir=%s, remote_provider=%s", self.attr(K("cache_dir")),
             py::type::of(remote).attr(K("__name__")));
  {
    Held emb_lock(base_cls.attr(K("_EMB_LOCK")));
    if (base_cls.attr(K("_emb")).is_none()) {
      // The client class must be there; a client that cannot be made leaves the wrapper without
      // a shadow index, writing synchronously.
      py::object emb_cls = qm::import_attr("langchain_openai", "OpenAIEmbeddings");
      try {
        base_cls.attr(K("_emb")) = emb_cls();
        debug("CachingVectorProvider: OpenAIEmbeddings loaded for local shadow index");
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        base_cls.attr(K("_emb")) = py::none();
        g_log.warning("CachingVectorProvider: local embeddings unavailable: %s",
                      py::str(qm::host::str(qm::exception_object(e))));
      }
    }
    self.attr(K("emb")) = base_cls.attr(K("_emb"));
  }
  self.attr(K("_local_cap")) =
      py::int_(parse_int_setting("QM_CACHE_VS_LOCAL_CAP", env_text("QM_CACHE_VS_LOCAL_CAP", "1000")));
  self.attr(K("_local")) = py::list();
  self.attr(K("_lock")) = new_lock();
  self.attr(K("_doc_index")) = py::dict();
  // Write bookkeeping: a sequence number per queued write, the queued writes per id,
  // and the ids deleted while a write of theirs was queued (id -> sequence at the delete).
  self.attr(K("_wlock")) = new_lock();
  self.attr(K("_seq")) = py::int_(0);
  self.attr(K("_inflight")) = py::dict();
  self.attr(K("_tombstones")) = py::dict();
  // Failed attempts of writes being retried, by sequence number (records from elsewhere are
  // numbered below zero when they first fail).
  self.attr(K("_attempts")) = py::dict();
  self.attr(K("_retry_seq")) = py::int_(0);
  py::str qcap = env_text("QM_CACHE_Q_CAP", "256"), qttl = env_text("QM_CACHE_Q_TTL", "30");
  debug("CachingVectorProvider config: local_cap=%s, qcache_cap=%s, qcache_ttl=%s", self.attr(K("_local_cap")),
        qcap, qttl);
  const long long cap = parse_int_setting("QM_CACHE_Q_CAP", qcap);
  const long long ttl = parse_int_setting("QM_CACHE_Q_TTL", qttl);
  self.attr(K("_qcache")) = py::handle(g_lru_cls)("cap"_a = cap, "ttl_s"_a = ttl);
  const double interval = parse_float_setting("QM_CACHE_FLUSH_S", env_text("QM_CACHE_FLUSH_S", "0.75"));
  const long long batch = parse_int_setting("QM_CACHE_BATCH", env_text("QM_CACHE_BATCH", "64"));
  py::object flusher = py::handle(g_flush_cls)("name"_a = "VSFlush", "fn_flush_batch"_a = self.attr(K("_flush_docs")),
                                               "interval_s"_a = interval, "batch_size"_a = batch);
  self.attr(K("_flusher")) = flusher;
  flusher.attr(K("start"))();
  qm::host::atexit_register(flusher.attr(K("close")));
  g_log.info("CachingVectorProvider: background flusher started for vector store");
  self.attr(K("_initialized")) = true;
  return py::none();
}

// ---------------------------------------------------------------------------
// CachingVectorProvider: writes

// Drops the cached searches that a document of this scope and role level could
// now belong to: those whose scope (the key's first three parts) admits it.
long long invalidate_for_new_doc(py::handle self, py::handle scope_arg, long long doc_role) {
  py::tuple scope = check_scope_tuple(scope_arg);
  py::object qcache = self.attr(K("_qcache"));
  // The document as the scope rule sees it (made when the first cached search is tested).
  py::dict doc;
  auto make_doc = [&] {
    py::str org = text_form(scope[0]), user = text_form(scope[1]);
    const std::string org_s = utf8(org), user_s = utf8(user);
    if (!org_s.empty() && org_s != "None" && org_s != "global") doc["org_id"] = org;
    if (!user_s.empty() && user_s != "None") doc["user_id"] = user;
    doc["role_level"] = py::int_(doc_role);
  };
  std::map<std::tuple<std::string, std::string, std::string>, bool> seen;
  const long long removed = lru_invalidate(qcache, [&](py::handle key, py::handle) {
    if (!PyTuple_Check(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) < 5) return false;
    if (doc.size() == 0) make_doc();
    py::tuple k = py::reinterpret_borrow<py::tuple>(key);
    py::str o = text_form(k[0]), u = text_form(k[1]), r = text_form(k[2]);
    auto id = std::make_tuple(utf8(o), utf8(u), utf8(r));
    auto it = seen.find(id);
    if (it != seen.end()) return it->second;
    const bool hit = in_scope(doc, scope_of_texts(o, u, r));
    seen.emplace(id, hit);
    return hit;
  });
  debug("cache invalidation: scope=%r, doc_role=%d, removed=%d", scope, py::int_(doc_role), py::int_(removed));
  return removed;
}

// Queues the writes of one add_documents call: each gets the next sequence number and
// counts as in flight for its id until _flush_docs is done with it.
void queue_writes(py::handle self, std::vector<std::pair<py::object, py::object>>& writes, py::dict kwargs,
                  bool allow) {
  py::list records;
  {
    Held held(self.attr(K("_wlock")));
    long long seq = py::int_(self.attr(K("_seq"))).cast<long long>();
    py::dict inflight = self.attr(K("_inflight"));
    for (auto& [doc, did] : writes) {
      PyObject* cur = PyDict_GetItemWithError(inflight.ptr(), did.ptr());
      if (!cur && PyErr_Occurred()) throw py::error_already_set();
      inflight[did] = py::int_((cur ? py::handle(cur).cast<long long>() : 0) + 1);
      records.append(py::make_tuple(py::str("add"), doc, did, py::bool_(allow), kwargs, py::int_(++seq)));
    }
    self.attr(K("_seq")) = py::int_(seq);
  }
  writes.clear();
  enqueue_items(self.attr(K("_flusher")), records);
}

py::object cvp_add_documents(Args& a) {
  py::object self = a[0];
  py::list documents = a[1];
  py::object ids = a[2];
  const bool allow = a.truth(3);
  py::dict kwargs = a[4];
  const bool ids_given = !ids.is_none() && py::len(ids) > 0;
  g_log.info("add_documents: count=%d, ids_provided=%s, allow_update=%s, extra_keys=%s", py::int_(documents.size()),
             py::bool_(ids_given), py::bool_(allow), py::list(kwargs));
  const bool local_only = qm::truth(kwargs.attr(K("pop"))("local_only", false));
  const bool dbg = debug_on();
  py::object emb = self.attr(K("emb"));
  py::object remote = self.attr(K("remote"));
  py::dict doc_index = self.attr(K("_doc_index"));
  py::list result;
  py::list id_list = ids_given ? py::list(ids) : py::list();
  py::str k_meta("metadata");
  // The writes of this call, queued together (one lock, one wake-up) when the loop ends, or
  // when a document fails, so those before it are queued all the same.
  std::vector<std::pair<py::object, py::object>> queued;
  py::dict shared_kwargs = dict_copy(kwargs);  // one copy for this call's records; nothing changes it
  Stager stager(self);
  stager.prepare(documents);
  auto each_document = [&] {
  for (size_t i = 0; i < documents.size(); ++i) {
    py::object doc = documents[i];
    py::object candidate = ids_given ? py::object(id_list[i]) : py::getattr(doc, "id", py::none());
    py::object md = py::getattr(doc, "metadata", py::none());
    py::object did = candidate;
    if (candidate.is_none() || !qm::truth(candidate))
      did = det_id(doc.attr(K("page_content")), md.is_none() || !qm::truth(md) ? py::object(py::none()) : md);
    py::dict fresh = (md.is_none() || !qm::truth(md)) ? py::dict() : dict_copy(md);
    doc.attr(k_meta) = fresh;
    if (!fresh.contains(kDocIdKey)) fresh[kDocIdKey] = did;
    result.append(did);
    stager.stage(did, doc);
    py::tuple scope = scope_key(fresh);
    py::object level = mapping_get(fresh, "role_level");
    auto role = level ? role_int(level) : std::optional<long long>(0);
    if (!role)
      qm::raise(PyExc_ValueError, "role_level of document " + qm::host::repr(did) + " is not an integer: " +
                                      qm::host::repr(level));
    const long long removed = invalidate_for_new_doc(self, scope, *role);
    doc_index[did] = py::make_tuple(scope[0], scope[1], py::int_(*role));

    if (emb.is_none()) {
      if (local_only) continue;
      try {
        py::list one, one_id;
        one.append(doc);
        one_id.append(did);
        remote.attr(K("add_documents"))(one, "ids"_a = one_id, "allow_update"_a = allow, **kwargs);
        persist(self, "add_documents");
        debug("add_documents: synchronously flushed doc_id=%r to remote", did);
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        g_log.log_exc(qm::level::ERROR, qm::exception_object(e), "add_documents: synchronous remote add failed");
      }
      continue;
    }
    if (local_only) continue;
    queued.emplace_back(doc, did);
    if (dbg)
      debug("add_documents: staged doc_id=%r, scope=%r, cache_invalidated=%d", did, scope, py::int_(removed));
  }
  };
  try {
    each_document();
  } catch (...) {
    if (!queued.empty()) queue_writes(self, queued, shared_kwargs, allow);
    throw;
  }
  if (!queued.empty()) queue_writes(self, queued, shared_kwargs, allow);
  g_log.info("add_documents: staged=%d docs; returning ids", py::int_(result.size()));
  return result;
}

// A metadata part that JSON data cannot hold (text keys; no NaN, sets, dates, objects), or nullopt.
std::optional<std::string> not_json_data(py::handle v, int depth) {
  PyObject* p = v.ptr();
  if (depth > 64) return std::string("values nested deeper than 64 levels");
  if (p == Py_None || PyBool_Check(p) || PyLong_Check(p) || PyUnicode_Check(p)) return std::nullopt;
  if (PyFloat_Check(p)) {
    if (std::isfinite(PyFloat_AsDouble(p))) return std::nullopt;
    return "the number " + qm::host::repr(v);
  }
  if (PyList_Check(p) || PyTuple_Check(p)) {
    for (auto item : py::reinterpret_borrow<py::sequence>(v))
      if (auto r = not_json_data(item, depth + 1)) return r;
    return std::nullopt;
  }
  if (PyDict_Check(p)) {
    PyObject *k, *val;
    Py_ssize_t pos = 0;
    while (PyDict_Next(p, &pos, &k, &val)) {
      if (!PyUnicode_Check(k)) return "the key " + qm::host::repr(k) + " (keys must be text)";
      if (auto r = not_json_data(val, depth + 1)) return r;
    }
    return std::nullopt;
  }
  return "a value of type " + qm::host::type_name(v);
}

// One queued write as _flush_docs handles it.
struct Write {
  py::object record;  // the queued tuple
  py::object doc, id;
  bool allow = false;
  py::dict kwargs;
  py::object kwkey;   // the keywords as a hashable key
  bool tracked = false;
  long long seq = 0;    // the write's sequence number (add_documents counts from 1)
  long long tries = 0;  // failed attempts so far (the wrapper's _attempts, by seq)

  bool alone() const { return tries > 0; }  // part of a batch that failed: sent by itself
  py::object as_record() const {
    return py::make_tuple(py::str("add"), doc, id, py::bool_(allow), kwargs, py::int_(seq));
  }
};

struct FlushRun {
  py::object self, remote;
  long long max_tries = 5;
  std::vector<Write> finished;  // done with: written, duplicate, dropped, lost
  std::vector<Write> written;
  py::list retry;
  bool remote_down = false;
  bool wrote = false;

  py::object call(const std::vector<Write>& ws) {
    py::list docs, ids;
    for (const auto& w : ws) {
      docs.append(w.doc);
      ids.append(w.id);
    }
    return remote.attr(K("add_documents"))(docs, "ids"_a = ids, "allow_update"_a = ws.front().allow,
                                           **ws.front().kwargs);
  }

  void done(const Write& w) { finished.push_back(w); }
  void wrote_ok(const std::vector<Write>& ws) {
    for (const auto& w : ws) {
      written.push_back(w);
      finished.push_back(w);
    }
    wrote = true;
  }

  // A failed attempt of a passing kind: kept for another attempt until the bound.
  void failed_attempt(Write w, py::handle exc) {
    const long long t = ++w.tries;
    if (w.seq == 0) {  // a record from elsewhere: numbered below zero to count its attempts
      const long long n = py::int_(self.attr(K("_retry_seq"))).cast<long long>() - 1;
      self.attr(K("_retry_seq")) = py::int_(n);
      w.seq = n;
    }
    py::dict attempts = self.attr(K("_attempts"));
    attempts[py::int_(w.seq)] = py::int_(t);
    if (t >= max_tries) {
      g_log.log_exc(qm::level::ERROR, exc, "_flush_docs: doc_id=%r lost after %d failed attempts: %s", w.id,
                    py::int_(t), py::str(error_text(exc)));
      done(w);
    } else {
      retry.append(w.as_record());
    }
  }

  void one_by_one(const std::vector<Write>& ws) {
    long long duplicates = 0;
    for (const auto& w : ws) {
      if (remote_down) {
        retry.append(w.as_record());
        continue;
      }
      try {
        call({w});
        wrote_ok({w});
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        py::object exc = qm::exception_object(e);
        switch (classify(exc, true)) {
          case Failure::Duplicate:
            ++duplicates;
            done(w);
            break;
          case Failure::Permanent:
            g_log.log_exc(qm::level::ERROR, exc, "_flush_docs: doc_id=%r can never be written (%s); dropped", w.id,
                          py::str(error_text(exc)));
            done(w);
            break;
          case Failure::Transient:
            failed_attempt(w, exc);
            remote_down = true;  // the rest waits for the next attempt
            break;
        }
      }
    }
    if (duplicates)
      g_log.info("_flush_docs: skipped %d duplicate ids during remote add (existing ids)", py::int_(duplicates));
  }

  // One provider call for writes of one keyword set; one by one where that fails
  // or where part of an earlier attempt may have landed.
  void write_group(const std::vector<Write>& group) {
    std::vector<Write> whole, alone;
    for (const auto& w : group) (w.alone() ? alone : whole).push_back(w);
    if (!whole.empty()) {
      if (remote_down) {
        for (const auto& w : whole) retry.append(w.as_record());
      } else {
        const Write& first = whole.front();
        if (first.kwargs.size() > 0)
          debug("_flush_docs: forwarding kwargs to remote: %r", first.kwargs);
        try {
          call(whole);
          g_log.info("_flush_docs: flushed %d docs to remote provider", py::int_(whole.size()));
          wrote_ok(whole);
        } catch (py::error_already_set& e) {
          if (!qm::is_ordinary(e)) throw;
          py::object exc = qm::exception_object(e);
          const Failure f = classify(exc, true);
          if (f == Failure::Transient) {
            g_log.log_exc(qm::level::ERROR, exc,
                          "_flush_docs: remote add_documents failed for %d docs (allow_update=%s, kwargs_keys=%s); "
                          "retrying them one by one later",
                          py::int_(whole.size()), py::bool_(first.allow), py::list(first.kwargs));
            for (const auto& w : whole) failed_attempt(w, exc);
            remote_down = true;
          } else {
            // An existing id, or a record the store refuses: find out which, one by one.
            g_log.info("_flush_docs: batch of %d docs refused (%s); writing them one by one",
                       py::int_(whole.size()), py::str(error_text(exc)));
            one_by_one(whole);
          }
        }
      }
    }
    if (!alone.empty()) one_by_one(alone);
  }
};

Write write_of(py::handle record, py::dict attempts) {
  Write w;
  w.record = py::reinterpret_borrow<py::object>(record);
  py::sequence r = py::reinterpret_borrow<py::sequence>(record);
  const size_t n = r.size();
  if (n < 5) qm::raise(PyExc_ValueError, "a write record holds five fields, got " + std::to_string(n));
  w.doc = r[1];
  w.id = r[2];
  w.allow = qm::truth(r[3]);
  py::object kw = r[4];
  w.kwargs = (kw.is_none() || !qm::truth(kw)) ? py::dict() : py::dict(kw);
  if (n > 5 && PyLong_Check(py::object(r[5]).ptr())) {
    w.seq = py::int_(r[5]).cast<long long>();
    w.tracked = w.seq > 0;  // queued by add_documents
    if (w.seq != 0) {
      PyObject* t = PyDict_GetItemWithError(attempts.ptr(), py::int_(w.seq).ptr());
      if (!t && PyErr_Occurred()) throw py::error_already_set();
      if (t) w.tries = py::handle(t).cast<long long>();
    }
  }
  return w;
}

// Ends the bookkeeping of finished writes: their attempt counts go, and an id without
// queued writes loses its tombstone.
void release_writes(py::handle self, const std::vector<Write>& ws) {
  py::dict attempts = self.attr(K("_attempts"));
  for (const auto& w : ws)
    if (w.tries > 0) attempts.attr(K("pop"))(py::int_(w.seq), py::none());
  Held held(self.attr(K("_wlock")));
  py::dict inflight = self.attr(K("_inflight")), tombs = self.attr(K("_tombstones"));
  for (const auto& w : ws) {
    if (!w.tracked) continue;
    PyObject* cur = PyDict_GetItemWithError(inflight.ptr(), w.id.ptr());
    if (!cur) {
      if (PyErr_Occurred()) throw py::error_already_set();
      continue;
    }
    const long long left = py::handle(cur).cast<long long>() - 1;
    if (left > 0) {
      inflight[w.id] = py::int_(left);
    } else {
      inflight.attr(K("pop"))(w.id, py::none());
      tombs.attr(K("pop"))(w.id, py::none());
    }
  }
}

// True when id was deleted after this write was queued.
bool deleted_since(py::dict tombs, const Write& w) {
  PyObject* t = PyDict_GetItemWithError(tombs.ptr(), w.id.ptr());
  if (!t) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  return py::handle(t).cast<long long>() >= w.seq;
}

// True when the wrapper's flush thread holds writes it has not taken yet (and is not
// stopping, when everything left is written at once).
bool queued_behind(py::handle self) {
  py::object flusher = py::getattr(self, "_flusher", py::none());
  if (flusher.is_none() || qm::truth(py::getattr(flusher, "_stop_requested", py::bool_(true)))) return false;
  py::object q = py::getattr(flusher, "_q", py::none());
  return PyList_Check(q.ptr()) && PyList_GET_SIZE(q.ptr()) > 0;
}

// Saves the index after a flush that changed the store (changed) or after an earlier one
// whose save was left to it. While more writes wait in the queue, the flush that takes them
// saves for both: saving the whole index after every batch of a long run of writes costs
// more than the writes.
void persist_after_flush(py::handle self, bool changed) {
  const bool unsaved = qm::truth(py::getattr(self, "_unsaved", py::bool_(false)));
  if (!changed && !unsaved) return;
  if (queued_behind(self)) {
    if (!unsaved) self.attr(K("_unsaved")) = true;
    debug("_flush_docs: more writes queued; the index is saved after them");
    return;
  }
  if (unsaved) self.attr(K("_unsaved")) = false;
  persist(self, "_flush_docs");
}

py::object cvp_flush_docs(Args& a) {
  py::object self = a[0];
  py::list batch = a[1];
  FlushRun run;
  run.self = self;
  run.remote = self.attr(K("remote"));
  run.max_tries = py::int_(self.attr(K("_MAX_TRIES"))).cast<long long>();

  std::vector<Write> live;
  py::dict attempts = self.attr(K("_attempts"));
  {
    std::vector<Write> adds;
    for (auto record : batch) {
      try {
        if (!qm::truth(record)) continue;
        py::object kind = py::reinterpret_borrow<py::sequence>(record)[0];
        if (!PyUnicode_Check(kind.ptr()) || utf8(kind) != "add") continue;
        Write w = write_of(record, attempts);
        if (PyObject_Hash(w.id.ptr()) == -1) throw py::error_already_set();
        adds.push_back(std::move(w));
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        py::object exc = qm::exception_object(e);
        g_log.error("_flush_docs: dropped a write record that cannot be read (%s): %s", py::str(error_text(exc)),
                    py::str(qm::host::repr(record).substr(0, 200)));
      }
    }
    if (adds.empty()) {
      debug("_flush_docs: nothing to flush");
      persist_after_flush(self, false);
      return py::none();
    }
    Held held(self.attr(K("_wlock")));
    py::dict tombs = self.attr(K("_tombstones"));
    for (auto& w : adds) {
      if (w.tracked && deleted_since(tombs, w)) {
        debug("_flush_docs: doc_id=%r was deleted before its write; skipped", w.id);
        run.done(w);
      } else {
        live.push_back(w);
      }
    }
  }

  // Records that can never be written are dropped (logged), not left to block the queue.
  static qm::Lazy sorted_fn("builtins", "sorted"), hash_fn("builtins", "hash");
  std::vector<Write> writable;
  std::map<PyObject*, py::object> kwkeys;  // the records of one add_documents call share their keywords
  for (auto& w : live) {
    try {
      auto known = kwkeys.find(w.kwargs.ptr());
      if (known != kwkeys.end()) {
        w.kwkey = known->second;
      } else {
        w.kwkey = py::tuple(sorted_fn(w.kwargs.attr(K("items"))()));
        hash_fn(w.kwkey);
        kwkeys.emplace(w.kwargs.ptr(), w.kwkey);
      }
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      py::object exc = qm::exception_object(e);
      g_log.error("_flush_docs: doc_id=%r dropped: its keywords %s cannot be compared (%s)", w.id,
                  py::list(w.kwargs), py::str(error_text(exc)));
      run.done(w);
      continue;
    }
    if (auto why = not_json_data(metadata_of(w.doc), 0)) {
      g_log.error("_flush_docs: doc_id=%r dropped: its metadata cannot be encoded: it holds %s", w.id,
                  py::str(*why));
      run.done(w);
      continue;
    }
    writable.push_back(w);
  }

  // Keyword sets by value: each record's key maps to the first equal key seen (records of
  // one add_documents call share theirs, so this compares once per call).
  std::vector<py::object> sets;
  std::map<PyObject*, size_t> set_of;
  auto set_index = [&](const py::object& key) {
    auto known = set_of.find(key.ptr());
    if (known != set_of.end()) return known->second;
    size_t at = 0;
    while (at < sets.size() && !sets[at].equal(key)) ++at;
    if (at == sets.size()) sets.push_back(key);
    set_of.emplace(key.ptr(), at);
    return at;
  };

  // One write per id and keyword set, as if the writes had reached the store one
  // after another: a later write replaces an earlier one only with allow_update.
  std::vector<py::dict> ids_of_set;  // per keyword set: id -> index into effective
  std::vector<Write> effective;
  std::vector<size_t> effective_set;
  long long superseded_dups = 0;
  for (auto& w : writable) {
    const size_t set = set_index(w.kwkey);
    if (set >= ids_of_set.size()) ids_of_set.resize(set + 1);
    py::dict& ids = ids_of_set[set];
    PyObject* seen = PyDict_GetItemWithError(ids.ptr(), w.id.ptr());
    if (!seen) {
      if (PyErr_Occurred()) throw py::error_already_set();
      ids[w.id] = py::int_(effective.size());
      effective.push_back(w);
      effective_set.push_back(set);
      continue;
    }
    const size_t at = py::handle(seen).cast<size_t>();
    if (w.allow) {
      run.done(effective[at]);  // replaced before it was written
      effective[at] = w;
    } else {
      ++superseded_dups;
      run.done(w);
    }
  }
  if (superseded_dups)
    g_log.info("_flush_docs: skipped %d duplicate ids during remote add (existing ids)", py::int_(superseded_dups));

  // One provider call per distinct keyword set, allow_update included, in queue order.
  std::vector<std::pair<std::pair<size_t, bool>, std::vector<Write>>> groups;
  for (size_t i = 0; i < effective.size(); ++i) {
    const auto key = std::make_pair(effective_set[i], effective[i].allow);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end())
      groups.emplace_back(key, std::vector<Write>{effective[i]});
    else
      it->second.push_back(effective[i]);
  }
  for (auto& g : groups) run.write_group(g.second);

  // A delete that came while the batch was being written: remove those ids again.
  bool removed_again = false;
  {
    std::vector<Write> undo;
    {
      Held held(self.attr(K("_wlock")));
      py::dict tombs = self.attr(K("_tombstones"));
      for (const auto& w : run.written)
        if (w.tracked && deleted_since(tombs, w)) undo.push_back(w);
    }
    std::vector<std::pair<py::object, py::list>> by_org;
    for (const auto& w : undo) {
      py::object org = w.kwargs.attr(K("get"))("org_id", py::none());
      auto it = std::find_if(by_org.begin(), by_org.end(), [&](const auto& p) { return p.first.equal(org); });
      if (it == by_org.end()) {
        by_org.emplace_back(org, py::list());
        it = by_org.end() - 1;
      }
      it->second.append(w.id);
    }
    for (auto& [org, ids] : by_org) {
      try {
        if (org.is_none())
          run.remote.attr(K("delete"))("ids"_a = ids);
        else
          run.remote.attr(K("delete"))("ids"_a = ids, "org_id"_a = org);
        removed_again = true;
        g_log.info("_flush_docs: removed %d ids deleted while their write was under way: %r", py::int_(ids.size()),
                   ids);
      } catch (py::error_already_set& e) {
        if (!qm::is_ordinary(e)) throw;
        g_log.log_exc(qm::level::ERROR, qm::exception_object(e),
                      "_flush_docs: ids %r were deleted while their write was under way and could not be removed "
                      "again",
                      ids);
      }
    }
  }
  persist_after_flush(self, run.wrote || removed_again);
  release_writes(self, run.finished);
  if (run.retry.size() > 0) return run.retry;
  return py::none();
}

// ---------------------------------------------------------------------------
// CachingVectorProvider: search

// The canonical text of the keywords that narrow a search beyond its scope.
py::str canonical_keywords(const py::dict& kwargs) {
  py::dict rest;
  for (auto item : kwargs) {
    const std::string name = py::str(item.first);
    if (name == "org_id" || name == "user_id" || name == "caller_role_level") continue;
    rest[item.first] = item.second;
  }
  if (rest.size() == 0) return py::str("");
  static qm::Lazy repr_fn("builtins", "repr");
  py::str out;
  qm::catch_ordinary(
      [&] {
        out = py::str(qm::host::json_dumps(rest, py::dict("sort_keys"_a = true, "default"_a = repr_fn.get())));
      },
      [&](py::object) { out = py::str(qm::host::repr(rest)); });
  return out;
}

py::str query_hash(py::handle query) {
  return py::str(sha256_hex(utf8(query))).attr(K("__getitem__"))(py::slice(0, 8, 1));
}

py::object cvp_similarity_search(Args& a) {
  py::object self = a[0], query = a[1];
  const long long k = a.i64(2);
  py::dict kwargs = a[3];
  debug("similarity_search: query_len=%d, k=%d, kwargs_keys=%s", py::int_(PyUnicode_GET_LENGTH(query.ptr())),
        py::int_(k), py::list(kwargs));
  qm::catch_ordinary(
      [&] {
        py::object filter = kwargs.attr(K("get"))("filter");
        py::object get = kwargs.attr(K("get"));
        py::object shown = (!filter.is_none() && qm::truth(filter)) ? filter : py::object(get("where"));
        g_log.info("similarity_search: scope org=%s user=%s role=%s provider=%s where=%s", get("org_id"),
                   get("user_id"), get("caller_role_level"),
                   py::type::of(self.attr(K("remote"))).attr(K("__name__")), shown);
      },
      [](py::object) {});
  py::object filter = kwargs.attr(K("get"))("filter"), where = kwargs.attr(K("get"))("where");
  // Refused here, before the cache: a refusal must not be cached as "local hits only".
  qm::core::check_filter(filter);
  qm::core::check_filter(where);

  py::tuple scope = scope_from_kwargs(kwargs);
  py::tuple key = py::make_tuple(scope[0], scope[1], scope[2], query, py::int_(k), canonical_keywords(kwargs));
  py::object qcache = self.attr(K("_qcache"));
  const long long epoch = lru_epoch(qcache);
  if (py::object cached = lru_get(qcache, key)) {
    debug("similarity_search: cache HIT for scope=%r query_hash=%s k=%d; returning %d docs", scope,
          query_hash(query), py::int_(k), py::int_(py::len(cached)));
    return cached;
  }
  py::list result;
  py::set seen;
  py::list local = local_search(self, query, k, scope, filter, where);
  debug("similarity_search: local_hits=%d", py::int_(local.size()));
  auto merge = [&](py::handle doc) {
    py::object mk = merge_key(doc);
    if (seen.contains(mk)) return;
    seen.add(mk);
    result.append(doc);
  };
  for (auto doc : local) merge(doc);
  py::list remote_hits;
  try {
    remote_hits = py::list(self.attr(K("remote")).attr(K("similarity_search"))(query, "k"_a = k, **kwargs));
    qm::catch_ordinary(
        [&] { g_log.info("similarity_search: remote provider returned %d docs", py::int_(remote_hits.size())); },
        [](py::object) {});
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    g_log.log_exc(qm::level::WARNING, qm::exception_object(e),
                  "similarity_search: remote provider failed; continuing with local hits");
    remote_hits = py::list();
  }
  for (auto doc : remote_hits) merge(doc);
  const Py_ssize_t size = static_cast<Py_ssize_t>(result.size());
  Py_ssize_t keep = k >= 0 ? std::min<Py_ssize_t>(size, static_cast<Py_ssize_t>(k))
                           : std::max<Py_ssize_t>(0, size + static_cast<Py_ssize_t>(k));
  if (keep < size && PyList_SetSlice(result.ptr(), keep, size, nullptr) < 0) throw py::error_already_set();
  if (lru_set(qcache, key, result, epoch))
    debug("similarity_search: merged_results=%d; cache SET for scope=%r query_hash=%s", py::int_(result.size()),
          scope, query_hash(query));
  else
    debug("similarity_search: merged_results=%d; not cached: a write or delete came during the search",
          py::int_(result.size()));
  return result;
}

// ---------------------------------------------------------------------------
// CachingVectorProvider: delete

// Drops the cached results that hold one of the ids, whoever wrote the document.
void drop_cached_hits(py::handle self, const py::set& ids) {
  const long long stale = lru_invalidate(self.attr(K("_qcache")), [&](py::handle, py::handle value) {
    if (!PyList_Check(value.ptr())) return false;
    for (auto doc : py::reinterpret_borrow<py::list>(value))
      if (ids.contains(merge_key(doc))) return true;
    return false;
  });
  if (stale) debug("delete: dropped %d cached searches holding deleted ids", py::int_(stale));
}

py::object cvp_delete(Args& a) {
  py::object self = a[0];
  py::tuple args = a[1];
  py::dict kwargs = a[2];
  g_log.info("delete: invoked; attempting local invalidation then delegating to remote");
  py::list ids;
  if (args.size() > 0 && PyList_Check(py::object(args[0]).ptr())) ids = args[0];
  if (ids.size() == 0) {
    py::object kw = kwargs.attr(K("get"))("ids");
    if (!kw.is_none() && qm::truth(kw)) ids = py::list(kw);
  }
  if (ids.size() == 0) {
    debug("delete: no ids provided for local invalidation");
  } else {
    py::set gone(ids);
    {
      Held held(self.attr(K("_lock")));
      py::list kept;
      for (auto entry : list_copy(self.attr(K("_local")))) {
        if (!gone.contains(entry.attr(K("id")))) kept.append(entry);
      }
      self.attr(K("_local")) = kept;
    }
    debug("delete: removed %d docs from local shadow index", py::int_(ids.size()));
    // A write of these ids that is still queued, pending or under way must not bring them back.
    {
      Held held(self.attr(K("_wlock")));
      py::dict inflight = self.attr(K("_inflight")), tombs = self.attr(K("_tombstones"));
      for (auto id : gone)
        if (inflight.contains(id)) tombs[id] = self.attr(K("_seq"));
    }
    py::dict doc_index = self.attr(K("_doc_index"));
    for (auto id : ids) {
      py::object entry = doc_index.attr(K("pop"))(id, py::none());
      if (entry.is_none() || !qm::truth(entry)) continue;
      py::tuple e = entry;
      const long long role = py::int_(e[2]).cast<long long>();
      const long long removed =
          invalidate_for_new_doc(self, py::make_tuple(e[0], e[1], text_form(e[2])), role);
      debug("delete: invalidated %d cache entries for doc_id=%r scope=%r", py::int_(removed), id, entry);
    }
    drop_cached_hits(self, gone);
  }
  py::object result = self.attr(K("remote")).attr(K("delete"))(*args, **py::dict(kwargs));
  if (ids.size() > 0) {
    // Again once the store has them no more: a search that read the store before the delete
    // reached it may have cached them meanwhile.
    drop_cached_hits(self, py::set(ids));
    persist(self, "delete");
  }
  return result;
}

void define_vector_provider(py::module_& m) {
  py::object cls =
      qm::ClassBuilder(m, "CachingVectorProvider")
          .doc("Write-behind wrapper around a VectorStore provider.\n"
               "\n"
               "    - add_documents: stages docs into a small local in-memory index (read-your-writes),\n"
               "      enqueues a background flush to the remote provider, and returns immediately.\n"
               "    - similarity_search: tries query cache, then searches local index, then\n"
               "      falls back to the remote provider, merging unique results.\n"
               "    ")
          .attr("_emb", py::none())
          .attr("_INSTANCES", py::dict())
          .attr("_LOCK", new_lock())
          .attr("_EMB_LOCK", new_lock())
          .attr("_MAX_TRIES", py::int_(5))
          .def("__new__", "(cls, remote_provider, *, cache_dir: Optional[str] = None)", cvp_new)
          .def("__init__", "(self, remote_provider, *, cache_dir: Optional[str] = None)", cvp_init)
          .def_static("_det_id", "(text, meta)",
                      [](Args& a) -> py::object { return det_id(a[0], a[1]); },
                      {.doc = "SHA-256 (64 lowercase hex) of the text and the canonical JSON of the metadata."})
          .def_static("_scope_from_kwargs", "(kwargs)",
                      [](Args& a) -> py::object { return scope_from_kwargs(a[0]); },
                      {.doc = "The ScopeKey (organisation, user, role texts) of a search's keywords."})
          .def_static("_scope_key", "(meta)", [](Args& a) -> py::object { return scope_key(a[0]); },
                      {.doc = "The ScopeKey (organisation, user, role texts) of a document's metadata."})
          .def_static("_in_scope", "(meta, scope) -> bool",
                      [](Args& a) -> py::object {
                        py::tuple s = check_scope_tuple(a[1]);
                        return py::bool_(in_scope(a[0], scope_of_texts(s[0], s[1], s[2])));
                      },
                      {.doc = "True when a document with this metadata is visible to a search of this scope."})
          .def("_stage_local", "(self, doc_id, doc) -> None",
               [](Args& a) -> py::object {
                 Stager(a[0]).stage(a[1], a[2]);
                 return py::none();
               },
               {.doc = "Embed the document and keep it in the local shadow index under doc_id."})
          .def("_local_search", "(self, query: str, k: int, scope, filter=None, where=None) -> list",
               [](Args& a) -> py::object { return local_search(a[0], a[1], a.i64(2), a[3], a[4], a[5]); },
               {.doc = "Staged documents nearest to query within the scope and the filters, best first."})
          .def("add_documents",
               "(self, documents: list, ids: Optional[list] = None, allow_update=True, **kwargs) -> list",
               cvp_add_documents,
               {.doc = "Stage the documents locally, queue their remote write and return their ids."})
          .def("_invalidate_for_new_doc", "(self, scope, doc_role: int) -> int",
               [](Args& a) -> py::object { return py::int_(invalidate_for_new_doc(a[0], a[1], a.i64(2))); },
               {.doc = "Drop the cached searches that a document of this scope and role level could belong to."})
          .def("_flush_docs", "(self, batch: list)", cvp_flush_docs,
               {.doc = "Write a batch of queued writes to the provider; returns the writes to try again, if any."})
          .def("similarity_search", "(self, query: str, k: int = 5, **kwargs) -> list", cvp_similarity_search,
               {.doc = "Cached, local and remote hits within the caller's scope and filter, at most k."})
          .def("delete", "(self, *args, **kwargs)", cvp_delete,
               {.doc = "Forget the ids locally, keep queued copies from being written, then delete remotely."})
          .build();
  g_cvp_cls = cls.inc_ref().ptr();
}

// ---------------------------------------------------------------------------
// CachingKGraph

constexpr const char* kOutboxSql =
    "CREATE TABLE IF NOT EXISTS outbox (\n"
    "    id BIGINT PRIMARY KEY,\n"
    "    subject TEXT,\n"
    "    predicate TEXT,\n"
    "    object TEXT,\n"
    "    meta TEXT,\n"
    "    tries INT DEFAULT 0,\n"
    "    created_at TIMESTAMP DEFAULT now()\n"
    ")";

// One statement on the outbox connection, its rows read, under the connection lock.
py::list db_rows(py::handle self, const std::string& sql, py::list params = py::list()) {
  Held held(self.attr(K("_db_lock")));
  return self.attr(K("_db")).attr(K("execute"))(sql, params).attr(K("fetchall"))();
}

void db_exec(py::handle self, const std::string& sql, py::list params = py::list()) {
  Held held(self.attr(K("_db_lock")));
  self.attr(K("_db")).attr(K("execute"))(sql, params);
}

py::object ckg_new(Args& a) { return registry_new(a[0], a[1]); }

py::object ckg_init(Args& a) {
  py::object self = a[0], remote = a[1], cache_dir = a[2];
  if (qm::truth(self.attr(K("_initialized")))) return py::none();
  Held setup(self.attr(K("_setup_lock")));
  if (qm::truth(self.attr(K("_initialized")))) return py::none();
  static qm::Lazy makedirs("os", "makedirs"), join("os.path", "join"), connect("duckdb", "connect"),
      time_fn("time", "time");
  self.attr(K("remote")) = remote;
  self.attr(K("cache_dir")) = make_cache_dir(cache_dir, "kg");
  makedirs(self.attr(K("cache_dir")), "exist_ok"_a = true);
  g_log.info("CachingKGraph init: cache_dir=%s, remote_provider=%s", self.attr(K("cache_dir")),
             py::type::of(remote).attr(K("__name__")));
  self.attr(K("_db_lock")) = new_lock();
  self.attr(K("_clock")) = time_fn.get();
  self.attr(K("_db")) = connect(join(self.attr(K("cache_dir")), "outbox.duckdb"));
  db_exec(self, kOutboxSql);
  const double interval = parse_float_setting("QM_CACHE_FLUSH_S", env_text("QM_CACHE_FLUSH_S", "0.75"));
  const long long batch = parse_int_setting("QM_CACHE_BATCH", env_text("QM_CACHE_BATCH", "128"));
  py::list last = db_rows(self, "SELECT coalesce(max(id), 0) FROM outbox");
  self.attr(K("_last_rid")) = py::int_(py::tuple(last[0])[0]);
  py::object flusher = py::handle(g_flush_cls)("name"_a = "KGFlush", "fn_flush_batch"_a = self.attr(K("_flush_ids")),
                                               "interval_s"_a = interval, "batch_size"_a = batch);
  self.attr(K("_flusher")) = flusher;
  // Rows an earlier process left behind (it ended before handing them over) go out first.
  py::list left = db_rows(self, "SELECT id FROM outbox WHERE tries < ? ORDER BY id",
                          py::list(py::make_tuple(self.attr(K("_MAX_TRIES")))));
  for (auto row : left) flusher.attr(K("enqueue"))(py::reinterpret_borrow<py::tuple>(row)[0]);
  if (left.size() > 0)
    g_log.info("CachingKGraph: replaying %d outbox rows left by an earlier process", py::int_(left.size()));
  flusher.attr(K("start"))();
  qm::host::atexit_register(flusher.attr(K("close")));
  g_log.info("CachingKGraph: background flusher started for KG outbox");
  self.attr(K("_initialized")) = true;
  return py::none();
}

py::object ckg_upsert_fact(Args& a) {
  py::object self = a[0], subject = a[1], predicate = a[2], obj = a[3], meta = a[4];
  // Both encodings first: metadata JSON cannot write stores and queues nothing.
  py::str meta_json(json_text(meta, false));
  const std::string sorted_json = json_text(meta, true);
  py::int_ rid;
  {
    Held held(self.attr(K("_db_lock")));
    // Microseconds of the wall clock, made unique: never at or below the last id handed
    // out. A clock reading that is no time (NaN, infinite, negative, or more than
    // 140,000 years after 1970) only counts on from the last id.
    constexpr long long kClockMaxUs = 1LL << 62;
    const auto now_us = qm::host::truncate_to_i64(clock_seconds(self) * 1000000.0);
    const long long last = qm::host::to_i64_saturating(self.attr(K("_last_rid")));
    if (last == std::numeric_limits<long long>::max()) qm::raise(PyExc_OverflowError, "outbox ids are exhausted");
    rid = py::int_(now_us && *now_us >= 0 && *now_us < kClockMaxUs ? std::max(*now_us, last + 1) : last + 1);
    self.attr(K("_last_rid")) = rid;
    self.attr(K("_db")).attr(K("execute"))(
        "INSERT INTO outbox (id, subject, predicate, object, meta) VALUES (?,?,?,?,?)",
        py::list(py::make_tuple(rid, subject, predicate, obj, meta_json)));
  }
  py::list one;
  one.append(rid);
  enqueue_items(self.attr(K("_flusher")), one);
  std::string text = utf8(subject) + "|" + utf8(predicate) + "|" + utf8(obj) + "|" + sorted_json;
  py::str fid = sha256_hex(text);
  if (debug_on()) {
    py::list keys;
    if (!meta.is_none() && qm::truth(meta)) keys = py::list(meta);
    debug("upsert_fact: rid=%d, subject=%r, predicate=%r, object_len=%d, meta_keys=%r, fact_id=%s", rid, subject,
          predicate, py::int_(PyUnicode_GET_LENGTH(obj.ptr())), keys,
          fid.attr(K("__getitem__"))(py::slice(0, 10, 1)));
  }
  return fid;
}

py::object ckg_flush_ids(Args& a) {
  py::object self = a[0];
  py::list ids = a[1];
  if (ids.size() == 0) {
    debug("_flush_ids: nothing to flush");
    return py::none();
  }
  static qm::Lazy sorted_fn("builtins", "sorted"), loads("json", "loads");
  py::list distinct = sorted_fn(py::set(ids));
  std::string sql = "SELECT id, subject, predicate, object, meta, tries FROM outbox WHERE id IN (";
  for (size_t i = 0; i < distinct.size(); ++i) sql += i ? ",?" : "?";
  sql += ") ORDER BY id";
  py::list rows = db_rows(self, sql, distinct);
  debug("_flush_ids: attempting to flush %d rows from outbox", py::int_(rows.size()));
  const long long max_tries = py::int_(self.attr(K("_MAX_TRIES"))).cast<long long>();
  py::object remote = self.attr(K("remote"));
  py::list retry;
  for (auto row_h : rows) {
    py::tuple row = py::reinterpret_borrow<py::tuple>(row_h);
    py::object rid = row[0];
    try {
      py::object meta = loads(row[4]);
      remote.attr(K("upsert_fact"))(row[1], row[2], row[3], meta);
      db_exec(self, "DELETE FROM outbox WHERE id=?", py::list(py::make_tuple(rid)));
      g_log.info("_flush_ids: flushed rid=%s", rid);
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      py::object exc = qm::exception_object(e);
      const bool permanent = classify(exc, false) == Failure::Permanent;
      const long long before = row[5].is_none() ? 0 : py::int_(row[5]).cast<long long>();
      const long long tries = permanent ? std::max(before + 1, max_tries) : before + 1;
      g_log.log_exc(qm::level::WARNING, exc, "_flush_ids: failure for rid=%s: %s", rid, py::str(qm::host::str(exc)));
      db_exec(self, "UPDATE outbox SET tries=? WHERE id=?", py::list(py::make_tuple(py::int_(tries), rid)));
      if (tries >= max_tries)
        g_log.error("_flush_ids: rid=%s (%r|%r|%r) lost after %d failed attempts; the row stays in the outbox", rid,
                    row[1], row[2], row[3], py::int_(tries));
      else
        retry.append(rid);
    }
  }
  if (retry.size() > 0) return retry;
  return py::none();
}

// A method that hands its arguments, exactly as given, to the wrapped graph's method of that name.
qm::Impl pass_through(const char* name) {
  return [name](Args& a) -> py::object {
    py::tuple args = a[1];
    py::dict kwargs = a[2];
    return a[0].attr(K("remote")).attr(name)(*args, **kwargs);
  };
}

void define_kgraph(py::module_& m) {
  qm::ClassBuilder(m, "CachingKGraph")
      .doc("Write-behind wrapper around a knowledge graph: upsert_fact stores the fact in a persistent "
           "outbox and returns at once; a background thread hands it to the graph. search, get_neighbours "
           "and purge_expired go straight to the graph.")
      .attr("_INSTANCES", py::dict())
      .attr("_LOCK", new_lock())
      .attr("_MAX_TRIES", py::int_(5))
      .def("__new__", "(cls, remote, *, cache_dir: Optional[str] = None)", ckg_new)
      .def("__init__", "(self, remote, *, cache_dir: Optional[str] = None)", ckg_init)
      .def("upsert_fact", "(self, subject: str, predicate: str, obj: str, meta) -> str", ckg_upsert_fact,
           {.doc = "Store the fact in the outbox, queue it for the graph and return the wrapper's fact id."})
      .def("search", "(self, q: str, *, user_id: str, org_id: str, k: int = 5)",
           [](Args& a) -> py::object {
             return a[0].attr(K("remote")).attr(K("search"))(a[1], "user_id"_a = a[2], "org_id"_a = a[3], "k"_a = a[4]);
           },
           {.doc = "The graph's search, unchanged."})
      .def("get_neighbours", "(self, *args, **kwargs)", pass_through("get_neighbours"),
           {.doc = "The graph's get_neighbours, unchanged."})
      .def("purge_expired", "(self, *args, **kwargs)", pass_through("purge_expired"),
           {.doc = "The graph's purge_expired, unchanged."})
      .def("_flush_ids", "(self, ids: list)", ckg_flush_ids,
           {.doc = "Hand the listed outbox rows to the graph; returns the row ids to try again, if any."})
      .build();
}

}  // namespace

PYBIND11_MODULE(stashtier, m) {
  qm::init_module(m);
  m.doc() = "The caching layer: query cache, flush threads, the caching vector provider with its local "
            "shadow index, and the caching knowledge graph with its persistent fact outbox.";
  // What the layer needs at load; no fallback for any of them.
  qm::import_attr("quillmere.utils.config", "Config");
  qm::import_attr("quillmere.agents.memory.types", "MemoryMetadata");
  qm::import_attr("quillmere.agents.memory.types", "SearchFilter");
  py::object document_t = qm::import_attr("langchain_core.documents", "Document");
  py::module_::import("duckdb");
  py::object ndarray_t = qm::import_attr("numpy", "ndarray");
  py::module_::import("numpy");

  m.attr(K("logger")) = g_log.obj();
  define_lru(m);
  define_flush_thread(m);
  static qm::Lazy make_dataclass("dataclasses", "make_dataclass");
  py::object str_t = py::module_::import("builtins").attr(K("str"));
  py::list fields;
  fields.append(py::make_tuple("id", str_t));
  fields.append(py::make_tuple("emb", ndarray_t));
  fields.append(py::make_tuple("doc", document_t));
  py::object local_doc = make_dataclass("_LocalDoc", fields, "slots"_a = true);
  local_doc.attr(K("__module__")) = m.attr(K("__name__"));
  local_doc.attr(K("__doc__")) =
      "One entry of the local shadow index: the staged id, its float32 vector and the document.";
  m.attr(K("_LocalDoc")) = local_doc;
  g_localdoc_cls = local_doc.inc_ref().ptr();
  define_vector_provider(m);
  define_kgraph(m);
}
