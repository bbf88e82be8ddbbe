// MilvusVectorStoreProvider: one LangChain Milvus store per organisation on one
// Milvus server (or a Milvus Lite database file), searched with the shared
// search-filter language.
//
// How this provider keeps tenants apart and stays safe:
//   - search: the store is asked for a plain vector search, four times k
//     candidates first, and every candidate passes the tenant scope rule
//     (org_id, user_id, caller_role_level) and the caller's filters through the
//     one evaluator of qm::core before the k cut. When too few pass and the
//     store had more, the window widens (up to Milvus's own limit on k);
//   - filters only narrow what the scope admits: they compare values by their
//     text forms (5 equals "5"; qm/core/filters.hpp), extra keywords become
//     further top-level terms (one naming an entry of the caller's filter
//     replaces it), a filter that is not a mapping is refused, and an operator
//     nobody knows matches nothing;
//   - collection names are valid Milvus names, one per organisation: a name
//     that the server would refuse, or that sanitising could share between two
//     organisations, gets a short hash of the organisation id;
//   - secrets (password, token, *KEY*/*SECRET* entries, URI userinfo) are shown
//     as "***" in every log line; the client still gets the real values.
//
// Writes, deletes and the refusal of existing ids are the base's (VectorStore).
// The store libraries are imported when a store is first opened; only the Milvus
// client (pymilvus, which both backends drive) must be installed for this module to
// load and register: without it the import names the "milvus" extra.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qm/core/extras.hpp"
#include "qm/core/filters.hpp"
#include "qm/core/hostlock.hpp"
#include "qm/interop.hpp"
#include "qm/native/secrets.hpp"

namespace py = qm::py;
using namespace pybind11::literals;

namespace {

qm::Logger g_log("quillmere.vectorstores.providers.vaultmill");

PyObject* g_module = nullptr;  // this module (Config is looked up on it at construction)
PyObject* g_cls = nullptr;     // MilvusVectorStoreProvider, for super()

constexpr long long kMilvusMaxTopK = 16384;  // the server refuses a larger limit
constexpr size_t kMaxNameLength = 255;
constexpr size_t kNameHashLength = 16;

// ---------------------------------------------------------------------------
// Small text helpers

std::string text_of(py::handle v) { return py::str(v).cast<std::string>(); }

// A false value gives the default; anything else its text form, stripped.
std::string text_rule(py::handle value, const std::string& fallback) {
  if (!qm::truth(value)) return fallback;
  return text_of(py::str(value).attr("strip")());
}

bool ascii_word(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Every character (code point) outside [A-Za-z0-9_] (and "-" when kept) becomes one "_".
std::string replace_each(const std::string& s, bool keep_hyphen) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: its character is already replaced
    out += (ascii_word(c) || (keep_hyphen && c == '-')) ? static_cast<char>(c) : '_';
  }
  return out;
}

// Every run of characters outside [A-Za-z0-9_] becomes a single "_".
std::string collapse_runs(const std::string& s) {
  std::string out;
  bool in_run = false;
  for (unsigned char c : s) {
    if (ascii_word(c)) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  return out;
}

std::string sha256_hex(const std::string& data) {
  static qm::Lazy sha256("hashlib", "sha256");
  return text_of(sha256(py::bytes(data)).attr("hexdigest")());
}

py::object masked_url(py::handle url) {
  if (!PyUnicode_Check(url.ptr())) return py::reinterpret_borrow<py::object>(url);
  return py::str(qm::native::mask_url(text_of(url)));
}

// Secret texts of a connection dictionary: values of secret-like keys (password,
// token, ...) and the user information of its URI.
std::vector<std::pair<std::string, std::string>> secret_texts(py::handle conn_obj) {
  std::vector<std::pair<std::string, std::string>> out;  // (text, replacement)
  if (!PyDict_Check(conn_obj.ptr())) return out;
  const std::string mask(qm::native::kMask);
  for (auto item : py::reinterpret_borrow<py::dict>(conn_obj)) {
    if (!PyUnicode_Check(item.first.ptr()) || !PyUnicode_Check(item.second.ptr())) continue;
    const std::string key = text_of(item.first), value = text_of(item.second);
    if (value.empty()) continue;
    if (key == "uri") {
      const std::string shown = qm::native::mask_url(value);
      if (shown != value) out.insert(out.begin(), {value, shown});
      const auto scheme = value.find("://");
      if (scheme == std::string::npos) continue;
      const std::string rest = value.substr(scheme + 3);
      const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
      const auto at = authority.rfind('@');
      if (at != std::string::npos && at > 0) out.push_back({authority.substr(0, at), mask});
    } else if (qm::native::is_secret_key(key)) {
      out.push_back({value, mask});
    }
  }
  return out;
}

std::string scrub(std::string text, const std::vector<std::pair<std::string, std::string>>& secrets) {
  for (const auto& [secret, shown] : secrets)
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + shown.size()))
      text.replace(at, secret.size(), shown);
  return text;
}

// Logs a caught exception with its traceback. When the message or the traceback holds a
// secret of the connection (a client error quoting the URI, say), the traceback is put
// into the line with the secrets masked instead of being attached.
void log_exception(int level, py::handle self, py::handle exc, const std::string& message) {
  if (!g_log.enabled(level)) return;
  const auto secrets = secret_texts(py::getattr(self, "_connection_args", py::none()));
  static qm::Lazy format_exception("traceback", "format_exception");
  const std::string trace = text_of(py::str("").attr("join")(format_exception(exc)));
  if (scrub(message, secrets) == message && scrub(trace, secrets) == trace) {
    g_log.log_exc(level, exc, "%s", message);
    return;
  }
  g_log.log(level, "%s\n%s", scrub(message, secrets), scrub(trace, secrets));
}

// `from module import name`: a missing name is an ImportError, as the statement raises it.
py::object from_import(const char* module, const char* name) {
  py::object mod = qm::import(module);
  try {
    return mod.attr(name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    qm::raise_from(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'", e);
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// Setting coercions (static methods)

py::object truthy(qm::Args& a) {
  py::object v = a[0];
  if (PyBool_Check(v.ptr())) return v;
  if (v.is_none()) return py::bool_(false);
  const std::string t = text_of(py::str(v).attr("strip")().attr("lower")());
  return py::bool_(t == "1" || t == "true" || t == "yes" || t == "on");
}

py::object safe_int(qm::Args& a) {
  py::object v = a[0];
  py::object fallback = a[1];
  if (v.is_none()) return fallback;
  try {
    return qm::host::to_int(py::str(v).attr("strip")());
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return fallback;
    throw;
  }
}

bool equals(py::handle a, const char* text) {
  const int r = PyObject_RichCompareBool(a.ptr(), py::str(text).ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object safe_float(qm::Args& a) {
  py::object v = a[0];
  if (v.is_none() || equals(v, "") || equals(v, "None")) return py::none();
  try {
    return qm::host::to_float(v);
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return py::none();
    throw;
  }
}

py::object coerce_list(qm::Args& a) {
  py::object v = a[0];
  if (v.is_none() || equals(v, "")) return py::none();
  py::list out;
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyAnySet_Check(v.ptr())) {
    for (auto item : v) out.append(py::str(item));
    return out;
  }
  py::str text = py::str(v);
  if (py::len(text) == 0) return py::none();
  for (auto piece : text.attr("split")(",")) {
    py::object stripped = piece.attr("strip")();
    if (py::len(stripped)) out.append(stripped);
  }
  return out;
}

py::object coerce_json(qm::Args& a) {
  py::object v = a[0];
  if (!qm::truth(v)) return py::none();
  if (PyDict_Check(v.ptr())) return v;  // a dict subclass is refused by the declared result
  try {
    py::object parsed = qm::host::json_loads(py::str(v));
    if (parsed.is_none() || PyDict_CheckExact(parsed.ptr())) return parsed;
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
  }
  g_log.warning("Milvus provider: failed to parse JSON config value: %r", v);
  return py::none();
}

// ---------------------------------------------------------------------------
// Hash embeddings

py::object hash_init(qm::Args& a) {
  a[0].attr("dim") = py::int_(a.i64(1));
  return py::none();
}

py::object hash_vec(qm::Args& a) {
  static qm::Lazy sha256("hashlib", "sha256");
  const long long dim = PyLong_AsLongLong(qm::host::to_int(a[0].attr("dim")).ptr());
  if (dim == -1 && PyErr_Occurred()) throw py::error_already_set();
  PyObject* raw = PyUnicode_AsUTF8String(a[1].ptr());  // strict: a lone surrogate raises
  if (!raw) throw py::error_already_set();
  py::bytes digest = sha256(py::reinterpret_steal<py::bytes>(raw)).attr("digest")();
  if (dim < 0) qm::raise(PyExc_ValueError, "dim must not be negative, got " + std::to_string(dim));
  const std::string bytes = digest;
  py::list out(dim);
  for (long long i = 0; i < dim; ++i) {
    const unsigned char b = bytes[i % bytes.size()];
    PyList_SET_ITEM(out.ptr(), i, PyFloat_FromDouble(static_cast<double>(b) / 255.0 - 0.5));
  }
  return out;
}

py::object hash_embed_query(qm::Args& a) { return a[0].attr("_vec")(a[1]); }

py::object hash_embed_documents(qm::Args& a) {
  py::object self = a[0];
  py::list out;
  for (auto text : py::iter(a[1])) out.append(self.attr("_vec")(text));
  return out;
}

// ---------------------------------------------------------------------------
// Construction

py::object provider_new(qm::Args& a) {
  py::object cls = a[0];
  if (cls.attr("_instance").is_none()) cls.attr("_instance") = qm::super(g_cls, cls).attr("__new__")(cls);
  return cls.attr("_instance");
}

py::object sanitise_connection_args(qm::Args& a) {
  py::dict conn = a[0];
  py::dict out;
  for (auto item : conn) {
    py::object key = py::reinterpret_borrow<py::object>(item.first);
    py::object value = py::reinterpret_borrow<py::object>(item.second);
    if (PyUnicode_Check(key.ptr())) {
      const std::string name = text_of(key);
      if (qm::native::is_secret_key(name) && qm::truth(value))
        value = py::str(qm::native::kMask.data(), qm::native::kMask.size());
      else if (name == "uri")
        value = masked_url(value);
    }
    out[key] = value;
  }
  return out;
}

py::object masked(py::handle conn) { return py::handle(g_cls).attr("_sanitise_connection_args")(conn); }

py::object build_connection_args(qm::Args& a) {
  py::object self = a[0], cfg = a[1];
  const std::string url = text_rule(cfg.attr("get")("MILVUS.URI", ""), "");
  if (!url.empty()) {
    g_log.info("connection info: %s", qm::native::mask_url(url));
    py::dict conn;
    conn["uri"] = url;
    return conn;
  }
  py::dict conn;
  conn["host"] = text_rule(cfg.attr("get")("MILVUS.HOST", "127.0.0.1"), "127.0.0.1");
  conn["port"] = self.attr("_safe_int")(cfg.attr("get")("MILVUS.PORT", 19530), "default"_a = 19530);
  if (qm::truth(self.attr("_truthy")(cfg.attr("get")("MILVUS.SECURE", false)))) conn["secure"] = true;
  const std::string user = text_rule(cfg.attr("get")("MILVUS.USER", ""), "");
  const std::string password = text_rule(cfg.attr("get")("MILVUS.PASSWORD", ""), "");
  if (!user.empty()) {
    conn["user"] = user;
    conn["password"] = password;
  }
  const std::string token = text_rule(cfg.attr("get")("MILVUS.TOKEN", ""), "");
  if (!token.empty()) conn["token"] = token;
  g_log.info("connection info: %s", masked(conn));
  return conn;
}

py::object resolve_collection_prefix(qm::Args& a) {
  py::object cfg = a[1];
  const std::string raw = text_rule(cfg.attr("get")("MILVUS.COLLECTION_PREFIX", ""), "");
  if (!raw.empty()) return py::str(replace_each(raw, true));
  py::object org = py::str("");
  try {
    org = cfg.attr("get")("ORG_ID", "");
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    org = py::str("");
  }
  std::string base = text_rule(org, "quillmere");
  if (base.empty()) base = "quillmere";
  return py::str(replace_each(base, true));
}

py::object normalise_tag(qm::Args& a) {
  std::string tag = a.is_none(0) ? std::string() : a.str(0);
  if (tag.empty()) tag = "hash";
  return py::str(collapse_runs(tag));
}

py::object create_embedding(qm::Args& a) {
  py::object self = a[0], cfg = a[1];
  py::object name_value = cfg.attr("get")("MILVUS.EMBEDDING_MODEL", "");
  if (!qm::truth(name_value)) name_value = cfg.attr("get")("EMBEDDING.MODEL_NAME", "");
  const std::string model = text_of(py::str(name_value).attr("strip")());
  py::object dim = self.attr("_safe_int")(cfg.attr("get")("MILVUS.FALLBACK_DIM", 1536), "default"_a = 1536);

  py::object hash_cls = py::handle(g_module).attr("_HashEmbeddings");
  qm::FnOptions fo;
  fo.doc = "Logs the fallback and returns hash embeddings of the fallback dimension.";
  py::object hash_fallback = qm::make_function(
      py::handle(g_module), "_hash_fallback", "(reason: str)",
      [dim, hash_cls](qm::Args& f) -> py::object {
        g_log.warning("MilvusVectorStoreProvider: using deterministic hash embeddings (dim=%s). Reason: %s", dim,
                      f[0]);
        return hash_cls("dim"_a = dim);
      },
      fo);
  auto reason = [](const char* prefix, const py::error_already_set& e) {
    return py::str(std::string(prefix) + text_of(py::str(qm::exception_object(e))));
  };

  const bool huggingface = !model.empty() && (model.find('/') != std::string::npos ||
                                              model.rfind("sentence-transformers", 0) == 0);
  if (huggingface) {
    try {
      return from_import("langchain_huggingface", "HuggingFaceEmbeddings")("model_name"_a = model);
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      if (!e.matches(PyExc_ImportError)) return hash_fallback(reason("HuggingFace embeddings failed: ", e));
    }
    try {
      py::object older = from_import("langchain_community.embeddings", "HuggingFaceEmbeddings");
      py::object warning_cls = from_import("langchain_core._api.deprecation", "LangChainDeprecationWarning");
      from_import("warnings", "filterwarnings")("ignore", "category"_a = warning_cls,
                                                    "message"_a = "The class `HuggingFaceEmbeddings` was deprecated");
      return older("model_name"_a = model);
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      return hash_fallback(reason("HuggingFace embeddings failed: ", e));
    }
  }
  try {
    py::object openai_cls = from_import("langchain_openai.embeddings", "OpenAIEmbeddings");
    return model.empty() ? openai_cls() : openai_cls("model"_a = model);
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    return hash_fallback(reason(model.empty() ? "OpenAI embeddings unavailable: " : "OpenAI embeddings failed: ", e));
  }
}

py::object provider_init(qm::Args& a) {
  py::object self = a[0];
  py::dict kwargs = a[1];
  if (qm::truth(py::getattr(self, "_initialized", py::bool_(false)))) return py::none();
  qm::super(g_cls, self).attr("__init__")(**kwargs);
  py::object cfg = py::handle(g_module).attr("Config")();

  self.attr("_connection_args") = self.attr("_build_connection_args")(cfg);
  self.attr("_collection_prefix") = self.attr("_resolve_collection_prefix")(cfg);
  self.attr("_search_params") = self.attr("_coerce_json")(cfg.attr("get")("MILVUS.SEARCH_PARAMS", py::dict()));
  self.attr("_index_params") = self.attr("_coerce_json")(cfg.attr("get")("MILVUS.INDEX_PARAMS", py::dict()));
  self.attr("_partition_names") = self.attr("_coerce_list")(cfg.attr("get")("MILVUS.PARTITIONS", py::list()));
  self.attr("_replica_number") = self.attr("_safe_int")(cfg.attr("get")("MILVUS.REPLICAS", 1), "default"_a = 1);
  self.attr("_timeout") = self.attr("_safe_float")(cfg.attr("get")("MILVUS.TIMEOUT", ""));
  self.attr("_auto_id") = self.attr("_truthy")(cfg.attr("get")("MILVUS.AUTO_ID", false));
  self.attr("_embedding") = self.attr("_create_embedding")(cfg);
  self.attr("_model_tag") = self.attr("_normalise_tag")(py::getattr(self.attr("_embedding"), "model", py::none()));
  self.attr("_milvus_stores") = py::dict();
  static qm::Lazy rlock("threading", "RLock");
  self.attr("_stores_lock") = rlock();
  self.attr("_collection_names") = py::dict();
  self.attr("_initialized") = true;

  py::dict conn = self.attr("_connection_args");
  g_log.info(
      "MilvusVectorStoreProvider initialized host=%s port=%s uri=%s prefix=%s model_tag=%s partitions=%s "
      "replicas=%s timeout=%s auto_id=%s",
      conn.attr("get")("host"), conn.attr("get")("port"), masked_url(conn.attr("get")("uri")),
      self.attr("_collection_prefix"), self.attr("_model_tag"), self.attr("_partition_names"),
      self.attr("_replica_number"), self.attr("_timeout"), self.attr("_auto_id"));
  g_log.debug("MilvusVectorStoreProvider connection args=%s", masked(conn));
  return py::none();
}

// ---------------------------------------------------------------------------
// Collections and stores

bool valid_milvus_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (name[0] >= '0' && name[0] <= '9') return false;
  for (unsigned char c : name)
    if (!ascii_word(c)) return false;
  return true;
}

// "..._" followed by kNameHashLength lowercase hex digits: the shape of a hashed name's
// organisation part, which a kept name must never take.
bool ends_like_hash(const std::string& s) {
  if (s.size() < kNameHashLength + 1) return false;
  const size_t start = s.size() - kNameHashLength;
  if (s[start - 1] != '_') return false;
  for (size_t i = start; i < s.size(); ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string collection_name(const std::string& prefix, const std::string& org_key, const std::string& tag) {
  const std::string safe = replace_each(org_key, true);
  const std::string plain = prefix + "_" + safe + "_" + tag;
  if (safe == org_key && valid_milvus_name(plain) && !ends_like_hash(org_key)) return plain;

  // Sanitised for Milvus, with a hash of the organisation id, so that two ids that
  // sanitise alike (or share a long head) keep separate collections.
  const std::string hash = sha256_hex(org_key).substr(0, kNameHashLength);
  std::string head = replace_each(prefix, false);
  if (!head.empty() && head[0] >= '0' && head[0] <= '9') head.insert(0, "_");
  const std::string tail = "_" + hash + "_" + replace_each(tag, false);
  std::string org_part = replace_each(org_key, false);
  const size_t fixed = head.size() + 1 + tail.size();
  if (fixed >= kMaxNameLength) {
    org_part.clear();
  } else if (fixed + org_part.size() > kMaxNameLength) {
    org_part.resize(kMaxNameLength - fixed);
  }
  std::string name = head + "_" + org_part + tail;
  if (name.size() > kMaxNameLength) name = name.substr(0, kMaxNameLength - kNameHashLength - 1) + "_" + hash;
  if (name[0] >= '0' && name[0] <= '9') name.insert(0, "_");
  return name;
}

py::object build_collection_name(qm::Args& a) {
  py::object self = a[0];
  const std::string org_key = a.str(1);
  const std::string prefix = text_of(self.attr("_collection_prefix"));
  const std::string tag = text_of(self.attr("_model_tag"));
  const std::string name = collection_name(prefix, org_key, tag);
  if (name != prefix + "_" + replace_each(org_key, true) + "_" + tag)
    g_log.debug("MilvusVectorStoreProvider collection name for org=%r is %s (sanitised, with a hash of the id)",
                a[1], name);
  return py::str(name);
}

// The connection as the newer store's client takes it: that client reads only a URI,
// so host and port become one (with the configured scheme).
py::dict client_connection(py::handle conn_obj) {
  py::dict conn = py::reinterpret_borrow<py::dict>(conn_obj);
  if (conn.contains("uri") || !conn.contains("host")) return py::dict(conn);
  const bool secure = conn.contains("secure") && qm::truth(conn["secure"]);
  std::string host = text_of(conn["host"]);
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  py::dict out;
  out["uri"] = std::string(secure ? "https://" : "http://") + host + ":" + text_of(conn.attr("get")("port", 19530));
  for (auto item : conn) {
    const std::string key = text_of(item.first);
    if (key != "host" && key != "port") out[item.first] = item.second;
  }
  return out;
}

py::object or_none(py::handle v) { return qm::truth(v) ? py::reinterpret_borrow<py::object>(v) : py::none(); }

// langchain-milvus builds a hit from the stored entity and drops its primary key, so
// a hit could not name the document it is: the store's entity parser is wrapped to
// put the key on the hit's id (deletes and callers that de-duplicate rely on it).
void keep_primary_key(py::handle store) {
  py::object parse;
  if (!qm::lookup_attr(store, "_parse_document", parse)) return;
  py::object field = py::getattr(store, "_primary_field", py::str("id"));
  store.attr("_parse_document") = qm::make_function(
      py::none(), "_parse_document", "(data)",
      [parse, field](qm::Args& a) -> py::object {
        py::object data = a[0];
        py::object pk = PyDict_Check(data.ptr()) ? data.attr("get")(field) : py::none();
        py::object doc = parse(data);
        if (!pk.is_none() && py::getattr(doc, "id", py::none()).is_none()) doc.attr("id") = py::str(pk);
        return doc;
      },
      {.doc = "The stored entity as a Document whose id is the entity's primary key."});
}

py::object create_store(qm::Args& a) {
  py::object self = a[0];
  const std::string collection = a.str(1);
  std::shared_ptr<py::error_already_set> last_error;       // the cause of "not installed"
  std::shared_ptr<py::error_already_set> backend_failure;  // the first failure of an installed backend

  // The newer backend: the class name it is documented under, then the one the package exports.
  for (const char* class_name : {"MilvusVectorStore", "Milvus"}) {
    try {
      py::object store_cls = from_import("langchain_milvus", class_name);
      g_log.debug("Milvus provider: using langchain-milvus backend");
      const auto start = std::chrono::steady_clock::now();
      py::object store = store_cls(
          "embedding_function"_a = self.attr("_embedding"),
          "connection_args"_a = client_connection(self.attr("_connection_args")), "collection_name"_a = collection,
          "text_field"_a = "text", "vector_field"_a = "vector", "primary_field"_a = "id",
          "metadata_field"_a = "metadata", "index_params"_a = or_none(self.attr("_index_params")),
          "search_params"_a = or_none(self.attr("_search_params")),
          "partition_names"_a = or_none(self.attr("_partition_names")),
          "replica_number"_a = self.attr("_replica_number"), "timeout"_a = self.attr("_timeout"),
          "auto_id"_a = self.attr("_auto_id"));
      g_log.info("Milvus provider initialized langchain-milvus backend collection=%s duration=%.2fs", collection,
                 seconds_since(start));
      keep_primary_key(store);
      return store;
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      last_error = std::make_shared<py::error_already_set>(e);
      if (e.matches(PyExc_ImportError)) continue;
      py::object exc = qm::exception_object(e);
      log_exception(qm::level::DEBUG, self, exc, "langchain-milvus backend unavailable: " + text_of(py::str(exc)));
      backend_failure = last_error;
      break;  // installed but failing: the exported name would fail alike
    }
  }

  // The older, deprecated backend of langchain-community.
  try {
    py::object store_cls;
    try {
      store_cls = from_import("langchain_community.vectorstores", "Milvus");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      // Recent releases no longer export it from the package; its module may still be there.
      store_cls = from_import("langchain_community.vectorstores.milvus", "Milvus");
    }
    py::object warning_cls = from_import("langchain_core._api.deprecation", "LangChainDeprecationWarning");
    from_import("warnings", "filterwarnings")("ignore", "category"_a = warning_cls,
                                                  "message"_a = "The class `Milvus` was deprecated");
    const auto start = std::chrono::steady_clock::now();
    py::object store = store_cls(
        "embedding_function"_a = self.attr("_embedding"), "connection_args"_a = self.attr("_connection_args"),
        "collection_name"_a = collection, "text_field"_a = "text", "vector_field"_a = "vector",
        "primary_field"_a = "id", "metadata_field"_a = "metadata", "index_params"_a = self.attr("_index_params"),
        "search_params"_a = self.attr("_search_params"), "partition_names"_a = self.attr("_partition_names"),
        "replica_number"_a = self.attr("_replica_number"), "timeout"_a = self.attr("_timeout"),
        "auto_id"_a = self.attr("_auto_id"));
    g_log.info("Milvus provider initialized langchain-community backend collection=%s duration=%.2fs", collection,
               seconds_since(start));
    return store;
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    if (!e.matches(PyExc_ImportError)) {
      // Its own failure reaches the caller, with the newer backend's attached as context.
      py::object exc = qm::exception_object(e);
      if (backend_failure && py::getattr(exc, "__context__", py::none()).is_none())
        exc.attr("__context__") = qm::exception_object(*backend_failure);
      throw;
    }
    last_error = std::make_shared<py::error_already_set>(e);
  }
  // No older backend: an installed backend that failed says why; "not installed" would not.
  if (backend_failure) throw *backend_failure;
  const std::string message =
      "MilvusVectorStoreProvider requires `langchain-milvus` or `langchain-community` with pymilvus installed.";
  if (last_error) qm::raise_from(PyExc_RuntimeError, message, *last_error);
  qm::raise(PyExc_RuntimeError, message);
}

std::string scope_key(py::handle org_id) {
  if (org_id.is_none()) return "global";
  std::string key = text_of(org_id);
  return key.empty() ? "global" : key;
}

py::object known_name(py::handle self, const std::string& key) {
  return self.attr("_collection_names").attr("get")(key, "<unknown>");
}

py::object get_store(qm::Args& a) {
  py::object self = a[0];
  const std::string key = scope_key(a[1]);
  // One store object per collection: two threads opening it at once would otherwise
  // each make one, and the one kept may have read the collection before its index
  // existed (its search then fails for good).
  py::object lock = py::getattr(self, "_stores_lock", py::none());
  std::optional<qm::core::HeldLock> held;
  if (!lock.is_none()) held.emplace(lock);
  py::dict stores = self.attr("_milvus_stores");
  py::object cached = stores.attr("get")(key);
  if (!cached.is_none()) {
    g_log.debug("MilvusVectorStoreProvider reusing store org=%s collection=%s", key, known_name(self, key));
    return cached;
  }
  py::object name = self.attr("_build_collection_name")(key);
  py::dict conn = self.attr("_connection_args");
  py::object host = conn.attr("get")("host");
  if (host.is_none()) host = masked_url(conn.attr("get")("uri", ""));
  g_log.info("MilvusVectorStoreProvider: connecting collection=%s host=%s", name, host);
  py::object store = self.attr("_create_store")(name);
  stores[py::str(key)] = store;
  py::dict names = self.attr("_collection_names");
  names[py::str(key)] = name;
  return store;
}

// ---------------------------------------------------------------------------
// Search and filters

py::object merge_filters(qm::Args& a) {
  py::object primary = a[1];
  py::dict extras = a[2];
  qm::core::check_filter(primary);  // None or a mapping; anything else is refused
  py::dict merged;
  if (!primary.is_none() && qm::truth(primary)) {
    py::object base = PyDict_Check(primary.ptr()) ? primary : py::dict(primary);
    merged = qm::host::json_loads(qm::host::json_dumps(base));
  }
  // A further keyword is a top-level term; one naming an entry of the filter replaces it.
  for (auto item : extras) merged[item.first] = item.second;
  if (py::len(merged) == 0) return py::none();
  return merged;
}

// This provider's filters compare values by their text forms (5 equals "5", a missing
// key shows as "None"); see qm/core/filters.hpp.
constexpr auto kEquality = qm::core::Equality::TextForms;

py::object filter_matches(qm::Args& a) { return py::bool_(qm::core::matches_filter(a[1], a[2], kEquality)); }

py::object match_operator(qm::Args& a) {
  py::dict metadata, filter;
  metadata["value"] = a[0];
  filter["value"] = a[1];
  return py::bool_(qm::core::matches_filter(metadata, filter, kEquality));
}

py::object similarity_search(qm::Args& a) {
  py::object self = a[0];
  py::object query = a[1];
  const long long k = a.i64(2);
  py::dict kwargs = a[3];

  py::object org_id = kwargs.attr("pop")("org_id", py::none());
  // `where` stands in for an absent or empty `filter` only.
  py::object primary = qm::core::search_filter(kwargs.attr("pop")("filter", py::none()),
                                               kwargs.attr("pop")("where", py::none()));
  py::object user_id = kwargs.attr("pop")("user_id", py::none());
  py::object role = kwargs.attr("pop")("caller_role_level", py::none());
  py::dict extra_filters;
  for (auto item : py::list(kwargs.attr("keys")())) extra_filters[item] = kwargs.attr("pop")(item);
  py::object filter_dict = self.attr("_merge_filters")(primary, extra_filters);

  const qm::core::Filter filter = qm::core::Filter::compile(filter_dict, kEquality);

  py::object store = org_id.is_none() ? self.attr("get_store")() : self.attr("get_store")("org_id"_a = org_id);
  const qm::core::Scope scope = qm::core::make_scope(org_id, user_id, role);
  const std::string key = scope_key(qm::truth(org_id) ? py::handle(org_id) : py::handle(Py_None));
  py::object org_shown = qm::truth(org_id) ? org_id : py::str("global");

  py::list kept;
  if (k <= 0) return kept;
  if (filter.matches_nothing()) return kept;  // the evaluator has logged why

  bool failed = false;
  qm::catch_ordinary(
      [&] {
        long long fetch_k = k >= kMilvusMaxTopK / 4 ? kMilvusMaxTopK : k * 4;
        while (true) {
          const auto start = std::chrono::steady_clock::now();
          py::object results = store.attr("similarity_search")(query, "k"_a = fetch_k);
          const double duration = seconds_since(start);
          const long long raw = static_cast<long long>(py::len(results));
          g_log.debug(
              "Milvus similarity_search org=%s collection=%s query_len=%s k=%s fetch_k=%s raw_results=%s "
              "duration=%.2fs filter=%s",
              org_shown, known_name(self, key), py::len(query), k, fetch_k, raw, duration, filter_dict);
          kept = py::list();
          for (auto doc : results) {
            py::object metadata = doc.attr("metadata");
            if (!qm::truth(metadata)) metadata = py::dict();
            if (qm::core::scope_admits(metadata, scope) && filter.matches(metadata)) kept.append(doc);
            if (static_cast<long long>(kept.size()) >= k) break;
          }
          if (static_cast<long long>(kept.size()) >= k || raw < fetch_k) return;
          if (fetch_k >= kMilvusMaxTopK) {
            g_log.warning("Milvus provider: search stopped at %s candidates with %s of %s results (org=%s)",
                          fetch_k, py::len(kept), k, org_shown);
            return;
          }
          fetch_k = std::min(fetch_k * 4, kMilvusMaxTopK);  // other documents ranked first: look further
        }
      },
      [&](py::object exc) {
        log_exception(qm::level::WARNING, self, exc, "Milvus provider: similarity search failed");
        failed = true;
      });
  if (failed) return py::list();
  return kept;
}

py::object purge_expired(qm::Args& a) {
  (void)a.i64(1);
  g_log.info("Milvus provider: purge_expired not implemented (no-op)");
  return py::none();
}

// ---------------------------------------------------------------------------
// Self-test command line

py::object smoke_main(qm::Args&) {
  py::object document_cls;
  try {
    document_cls = from_import("langchain_core.documents", "Document");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    qm::raise_from(PyExc_RuntimeError, "langchain-core is required for Milvus smoketest", e);
  }
  static qm::Lazy parser_cls("argparse", "ArgumentParser");
  py::object parser = parser_cls("description"_a = "Milvus provider smoketest \u2013 inserts and queries a document.");
  parser.attr("add_argument")("--org", "default"_a = "smoke_org", "help"_a = "Org identifier to scope collection");
  parser.attr("add_argument")("--text", "default"_a = "hello Milvus", "help"_a = "Text to insert and query");
  parser.attr("add_argument")("--query", "default"_a = "hello", "help"_a = "Query string to perform");
  parser.attr("add_argument")("--verbose", "action"_a = "store_true", "help"_a = "Enable debug logging");
  py::object args = parser.attr("parse_args")();
  py::object org = args.attr("org"), text = args.attr("text"), query = args.attr("query");

  static qm::Lazy logging("logging");
  logging.get().attr("basicConfig")(
      "level"_a = qm::truth(args.attr("verbose")) ? logging.get().attr("DEBUG") : logging.get().attr("INFO"));

  qm::host::print("=== Milvus Provider Smoketest ===");
  py::object provider = py::handle(g_cls)();
  py::object store = provider.attr("get_store")("org_id"_a = org);
  qm::host::print("Collection ready: " + text_of(provider.attr("_build_collection_name")(org)));
  py::object doc_id = provider.attr("deterministic_id")(text, "user_id"_a = "smoke_user", "org_id"_a = org);
  py::dict metadata;
  metadata["org_id"] = org;
  metadata["user_id"] = "smoke_user";
  metadata["id"] = doc_id;
  py::object document = document_cls("page_content"_a = text, "metadata"_a = metadata);
  qm::host::print("Adding document id=" + text_of(doc_id));
  py::list docs, ids;
  docs.append(document);
  ids.append(doc_id);
  store.attr("add_documents")(docs, "ids"_a = ids);
  qm::host::print("Querying Milvus for '" + text_of(query) + "' ...");
  py::object results = store.attr("similarity_search")(query, "k"_a = 3);
  if (!qm::truth(results)) {
    qm::host::print("No results returned.");
  } else {
    py::list entries;
    long long n = 0;
    for (auto result : results) {
      py::object content = py::str(result.attr("page_content"));
      py::object id = result.attr("metadata").attr("get")("id");
      entries.append(py::str("Result " + std::to_string(++n) + ": id=" + text_of(id) + " score=N/A\n" +
                             text_of(content[py::slice(0, 200, 1)])));
    }
    static qm::Lazy dedent("textwrap", "dedent");
    qm::host::print(text_of(dedent(py::str("\n").attr("join")(entries))));
  }
  qm::host::print("Done. Consider cleaning up the test document manually if needed.");
  return py::int_(0);
}

}  // namespace

PYBIND11_MODULE(vaultmill, m) {
  qm::init_module(m);
  qm::core::require_extra("quillmere.vectorstores.providers.vaultmill", "milvus", {"pymilvus"});
  g_module = m.ptr();
  m.attr("Config") = qm::import_attr("quillmere.utils.config", "Config");
  py::object base = qm::import_attr("quillmere.vectorstores.base", "VectorStore");
  py::object factory = qm::import_attr("quillmere.vectorstores.factory", "VectorStoreFactory");

  // A LangChain Embeddings, so the stores' async paths (aembed_documents, aembed_query)
  // come from the base class.
  qm::ClassBuilder(m, "_HashEmbeddings", py::make_tuple(qm::import_attr("langchain_core.embeddings", "Embeddings")))
      .doc("Deterministic fallback embeddings when API-based models are unavailable.")
      .def("__init__", "(self, *, dim: int = 1536)", hash_init)
      .def("_vec", "(self, text: str) -> List[float]", hash_vec)
      .def("embed_query", "(self, text: str) -> List[float]", hash_embed_query)
      .def("embed_documents", "(self, texts: Iterable[str]) -> List[List[float]]", hash_embed_documents)
      .build();

  py::object cls =
      qm::ClassBuilder(m, "MilvusVectorStoreProvider", py::make_tuple(base))
          .doc("Wrap a Milvus collection so it can be used interchangeably with other providers.")
          .attr("_instance", py::none())
          .def("__new__", "(cls, *args, **kwargs)", provider_new)
          .def("__init__", "(self, **kwargs)", provider_init)
          .def_static("_truthy", "(value) -> bool", truthy)
          .def_static("_safe_int", "(value, *, default: int) -> int", safe_int)
          .def_static("_safe_float", "(value) -> Optional[float]", safe_float)
          .def_static("_coerce_list", "(value) -> Optional[List[str]]", coerce_list)
          .def_static("_coerce_json", "(value) -> Optional[Dict[str, Any]]", coerce_json)
          .def("_create_embedding", "(self, cfg)", create_embedding)
          .def_static("_normalise_tag", "(tag: Optional[str]) -> str", normalise_tag)
          .def("_build_connection_args", "(self, cfg) -> Dict[str, Any]", build_connection_args)
          .def("_resolve_collection_prefix", "(self, cfg) -> str", resolve_collection_prefix)
          .def("get_store", "(self, org_id: Optional[str] = None, **_)", get_store,
               {.doc = "The LangChain Milvus store of the organisation (None and \"\" mean \"global\")."})
          .def("_create_store", "(self, collection: str)", create_store)
          .def("similarity_search", "(self, query: str, k: int = 4, **kwargs) -> List[Any]", similarity_search,
               {.doc = "Documents nearest to query that the caller may see (org_id, user_id, caller_role_level) "
                       "and that match filter (alias where) and every further keyword, best first, at most k."})
          .def("_merge_filters", "(self, primary, extras: Dict[str, Any]) -> Optional[Dict[str, Any]]",
               merge_filters)
          .def("_filter_matches", "(self, metadata: Dict[str, Any], filt: Dict[str, Any]) -> bool", filter_matches)
          .def_static("_match_operator", "(actual, condition: Dict[str, Any]) -> bool", match_operator)
          .def("_build_collection_name", "(self, org_key: str) -> str", build_collection_name)
          .def("purge_expired", "(self, retention_days: int = 0) -> None", purge_expired)
          .def_static("_sanitise_connection_args", "(conn: dict) -> dict", sanitise_connection_args)
          .build();
  g_cls = cls.inc_ref().ptr();

  // Registration: only when the name is free; a failing lookup counts as free.
  py::object existing = py::none();
  try {
    existing = factory.attr("get_provider_cls")("milvus");
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    existing = py::none();
  }
  if (existing.is_none()) factory.attr("register_provider")("milvus")(cls);

  m.attr("__qm_main__") = qm::make_function(m, "__qm_main__", "()", smoke_main,
                                            {.doc = "Milvus provider smoketest: inserts and queries a document."});
}
