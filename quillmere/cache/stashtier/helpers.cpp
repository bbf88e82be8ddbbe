#include "stashtier.hpp"

namespace stashtier_internal {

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


// The module's classes, kept for the life of the process.
PyObject* g_lru_cls = nullptr;
PyObject* g_flush_cls = nullptr;
PyObject* g_localdoc_cls = nullptr;
PyObject* g_cvp_cls = nullptr;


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
    if (!k) k = qm::intern_text(key);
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
static bool json_fast(PyObject* v, std::string& out, bool sort, int depth) {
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


Failure classify(py::handle exc, bool duplicates) {
  if (PyObject_IsInstance(exc.ptr(), PyExc_ValueError) == 1) {
    if (duplicates && qm::host::str(exc).find("already exist") != std::string::npos) return Failure::Duplicate;
    return Failure::Permanent;
  }
  if (PyObject_IsInstance(exc.ptr(), PyExc_TypeError) == 1) return Failure::Permanent;
  return Failure::Transient;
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
static py::tuple scope_triple(py::handle mapping, const char* org, const char* user, const char* role) {
  static PyObject* empty = qm::intern_text("");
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
// Deletes scoped to an owner

// The owner a delete's keywords name, as the provider scopes its deletes (org_id and
// user_id; the system user "0" or "" stands for the organisation's shared items).
DeleteScope delete_scope(py::handle kwargs) {
  DeleteScope s;
  py::object org = mapping_get(kwargs, "org_id"), user = mapping_get(kwargs, "user_id");
  const bool user_given = user && !user.is_none();
  s.scoped = static_cast<bool>(org) || user_given;
  s.org = org && !org.is_none() ? org : py::object(py::none());
  s.user = user_given ? user : py::object(py::none());
  return s;
}

// True when a delete of this scope removes a write with this metadata and these keywords
// (the organisation the write's keywords name is the one it is stored under).
bool delete_covers(const DeleteScope& scope, py::handle meta, py::handle write_kwargs) {
  if (!scope.scoped) return true;
  py::dict md = PyDict_Check(meta.ptr()) ? dict_copy(meta) : py::dict();
  py::object org = mapping_get(write_kwargs, "org_id");
  if (org && !org.is_none()) md["org_id"] = org;
  const qm::core::Scope want = qm::core::make_scope(scope.org, scope.user, py::none());
  const qm::core::ScopeFields f = qm::core::scope_fields(md);
  using Id = qm::core::ScopeFields::Id;
  if (!scope.org.is_none() && !(want.org_given ? f.org == Id::Text && f.org_text == want.org_id : f.org == Id::None))
    return false;
  if (want.user_id) {
    const bool shared = want.user_id->empty() || *want.user_id == "0";
    if (shared ? f.user != Id::None : !(f.user == Id::Text && f.user_text == *want.user_id)) return false;
  }
  return true;
}

}  // namespace stashtier_internal
