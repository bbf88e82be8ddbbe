// ChromaDBClient: the process-wide connection to a Chroma database, either a
// persistent store in a local directory or a Chroma server over HTTP. It names
// and opens the memory collections (one per organisation key plus a default
// one), hands each out as a LangChain Chroma store, gives items deterministic ids
// and drops items past their retention.
//
// Retention works on a numeric creation time (seconds since the epoch, a float,
// under CREATED_TS_KEY) that the Chroma provider writes beside "created_at":
// Chroma compares only numbers with "$lt", so the ISO text itself cannot select
// expired items. Records without the numeric time (older data, stores written
// around the provider) are kept, and each collection's purge says how many.
//
// Run as the program (quillmere run quillmere.vectorstores.providers.huewire) the
// module runs a smoke test of a Chroma server configured by CHROMA_HOST,
// CHROMA_PORT, CHROMA_SSL and CHROMA_TEST_COLLECTION.
#include <optional>
#include <string>

#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;

namespace {

// Keeps one shared ChromaDBClient per class: __new__ stores the instance on the class, and
// __init__ returns early once _initialized is set. The first construction therefore picks the
// client and later constructions reuse it: a server client when CHROMA.URL is set, else a local
// persistent one. as_vectorstore turns an explicit collection, an organisation id or neither into
// a collection name, makes sure it exists and wraps it for LangChain behind an lru_cache.
// purge_expired applies one numeric where filter to every collection of that client. __qm_main__
// builds its own server client from the environment and does not touch the class.
qm::Logger g_log("quillmere.vectorstores.providers.huewire");

// Python truthiness of any object; PyObject_IsTrue returns -1 when __bool__ or __len__ raises, and
// that pending error is rethrown rather than read as true.
bool truthy(py::handle v) {
  const int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

constexpr const char* kModelName = "sentence-transformers/all-MiniLM-L6-v2";
constexpr const char* kOrgSeparator = "_memory__";
constexpr const char* kBaseSeparator = "__";
constexpr const char* kGlobalKey = "global";
constexpr const char* kCreatedTsKey = "created_at_ts";
constexpr int kMemoSize = 128;
// Ids fetched per request when a purge counts the records it kept.
constexpr long long kCountPage = 5000;

// The model name with '/' and ' ' turned into '_', so it can sit inside a collection name; for
// example "a/b c" becomes "a_b_c".
std::string model_tag() {
  std::string tag = kModelName;
  for (char& c : tag)
    if (c == '/' || c == ' ') c = '_';
  return tag;
}

// ---------------------------------------------------------------------------
// Collection names of organisations

constexpr size_t kMaxChromaName = 512;
constexpr size_t kNameHashLength = 16;

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool ipv4_like(const std::string& s) {
  int parts = 0;
  size_t digits = 0;
  for (char c : s) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  return digits > 0 && parts == 3;
}

// Chroma's rule: 3 to 512 characters of letters, digits, '.', '_' and '-', a letter or
// digit first and last, no "..", and not an IP address.
bool valid_chroma_name(const std::string& name) {
  // The length check comes first so that front() and back() below are never called on an empty
  // name.
  if (name.size() < 3 || name.size() > kMaxChromaName) return false;
  if (!ascii_alnum(name.front()) || !ascii_alnum(name.back())) return false;
  for (unsigned char c : name)
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return name.find("..") == std::string::npos && !ipv4_like(name);
}

// "..._" and 16 lowercase hex digits: the shape of a hashed name's organisation part,
// which a name kept as it stands must never take.
bool ends_like_hash(const std::string& s) {
  // The check at s.size() - 17 needs at least 17 characters, which the first test guarantees; for
  // "x_0123456789abcdef" it finds the '_' and then accepts the 16 hex digits.
  if (s.size() < kNameHashLength + 1 || s[s.size() - kNameHashLength - 1] != '_') return false;
  for (size_t i = s.size() - kNameHashLength; i < s.size(); ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return true;
}

// <org>_memory__<tag> when that is a valid name as it stands (existing collections keep
// their names); otherwise the sanitised id followed by a short hash of the id, so that
// two organisations never share a collection.
std::string org_collection_name(const std::string& org, const std::string& tag) {
  const std::string plain = org + kOrgSeparator + tag;
  // A plain name is refused when the org already looks hashed. Otherwise org "x_0123456789abcdef"
  // kept as it stands could collide with the hashed name of a different org whose sanitised part
  // is "x".
  if (valid_chroma_name(plain) && !ends_like_hash(org)) return plain;
  static qm::Lazy sha256("hashlib", "sha256");
  // Only the first 16 hex digits of the SHA-256 of the raw org bytes are kept, which is what
  // ends_like_hash recognises.
  const std::string hash =
      py::str(sha256(py::bytes(org)).attr("hexdigest")()).cast<std::string>().substr(0, kNameHashLength);
  std::string part;
  // Every byte outside letters, digits, '-' and '_' becomes '_'; for example "a b" becomes "a_b",
  // and a multi-byte UTF-8 character becomes one '_' per byte.
  for (unsigned char c : org) part += (ascii_alnum(c) || c == '-' || c == '_') ? static_cast<char>(c) : '_';
  // Names must start with a letter or digit, so an empty or '_'/'-'-led part gets an "o" prefix;
  // org "" yields "o_<hash>_memory__<tag>".
  if (part.empty() || !ascii_alnum(part.front())) part.insert(0, "o");
  const std::string tail = "_" + hash + kOrgSeparator + tag;
  // Only the organisation part is cut, so the hash and the tag always survive and the total stays
  // within 512 characters.
  if (part.size() + tail.size() > kMaxChromaName) part.resize(kMaxChromaName - tail.size());
  g_log.debug("Chroma: organisation %s gets the collection %s (sanitised, with a hash of the id)",
              qm::host::repr(py::str(org)), part + tail);
  return part + tail;
}

// Client settings: telemetry off (nothing leaves the machine but the database traffic).
py::object client_settings() {
  static qm::Lazy settings_t("chromadb.config", "Settings");
  return settings_t("anonymized_telemetry"_a = false);
}

py::object environ_get(const char* name) {
  static qm::Lazy environ("os", "environ");
  // Reads os.environ at call time, so changes to the environment after import are seen; a missing
  // variable gives None.
  return environ.get().attr("get")(name);
}

// A configured value as text: None and other false values give "".
std::string text_of(py::handle value) {
  // Numbers and other values are stringified only when truthy, so a configured 0 counts as unset
  // just like None or "".
  if (value.is_none() || !truthy(value)) return "";
  return py::str(value);
}

std::string strip(const std::string& s) { return py::str(py::str(s).attr("strip")()); }

// ---------------------------------------------------------------------------
// Collection names

// base + "__" + tag for CHROMA_COLLECTION_NAME when set (not trimmed), else the
// collection of the organisation key "global".
std::string default_store_name(const std::string& tag) {
  // Only the environment is read here, and nothing is trimmed. A base set only through the
  // CHROMA.COLLECTION_NAME config key therefore leads to the "global" collection here, although
  // construction_collection uses that key.
  std::string env = text_of(environ_get("CHROMA_COLLECTION_NAME"));
  if (!env.empty()) return env + kBaseSeparator + tag;
  return std::string(kGlobalKey) + kOrgSeparator + tag;
}

// The collection created at construction: the first non-empty of CHROMA.COLLECTION_NAME
// and CHROMA_COLLECTION_NAME, trimmed, + "__" + tag; else the "global" collection.
std::string construction_collection(py::handle cfg, const std::string& tag) {
  // The config key wins over the environment variable; either one is trimmed, and for example "
  // team " gives "team__<tag>".
  std::string base = text_of(cfg.attr("get")("CHROMA.COLLECTION_NAME", ""));
  if (base.empty()) base = text_of(environ_get("CHROMA_COLLECTION_NAME"));
  if (base.empty()) return std::string(kGlobalKey) + kOrgSeparator + tag;
  return strip(base) + kBaseSeparator + tag;
}

// ---------------------------------------------------------------------------
// Construction

py::object client_new(qm::Args& a) {
  py::object cls = a[0];
  static qm::Lazy object_t("builtins", "object");
  // The instance is created once and kept on the class, so every ChromaDBClient(...) call returns
  // the same object and __init__ runs again on it each time.
  if (cls.attr("_instance").is_none()) cls.attr("_instance") = object_t.get().attr("__new__")(cls);
  return cls.attr("_instance");
}

py::object remote_client(py::handle cfg, std::string url) {
  static qm::Lazy urlsplit("urllib.parse", "urlsplit"), http_client("chromadb", "HttpClient");
  if (url.find("://") == std::string::npos) url = "https://" + url;
  py::object parts = urlsplit(url);
  py::object hostname = parts.attr("hostname");
  const std::string host = hostname.is_none() || !py::bool_(hostname) ? "localhost" : std::string(py::str(hostname));
  const std::string scheme = py::str(parts.attr("scheme"));
  long long port = 0;
  try {
    // urlsplit's port property raises ValueError for a non-numeric or out-of-range port, which is
    // why it is read inside the try.
    py::object p = parts.attr("port");
    if (!p.is_none()) port = p.cast<long long>();
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    // The message names the port only (the URL may carry credentials).
    qm::raise_from(PyExc_ValueError, "CHROMA.URL has an invalid port: " + qm::host::str(qm::exception_object(e)), e);
  }
  if (port == 0) port = scheme == "https" ? 443 : 80;
  const bool ssl = scheme == "https";
  g_log.info("Chroma: remote %s:%s ssl=%s", host, port, ssl);

  py::dict headers;
  headers["User-Agent"] = "curl/8.5.0";
  try {
    py::object configured = cfg.attr("get")("CHROMA.HEADERS", py::dict());
    static qm::Lazy mapping_t("collections.abc", "Mapping");
    // Configured headers are merged only when they form a non-empty mapping. Keys and values are
    // stringified, and a configured "User-Agent" replaces the default one.
    if (!configured.is_none() && py::bool_(configured) && py::isinstance(configured, mapping_t.get())) {
      py::dict merged = headers.attr("copy")();
      for (auto item : configured.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        merged[py::str(kv[0])] = py::str(kv[1]);
      }
      headers = merged;
    }
  } catch (py::error_already_set& e) {
    // Only ordinary exceptions are swallowed here. A header config that cannot be read leaves the
    // default headers in place and is logged at debug level.
    if (!qm::is_ordinary(e)) throw;
    g_log.log_exc(qm::level::DEBUG, qm::exception_object(e), "Chroma: failed to read configured headers");
  }
  return http_client("host"_a = host, "port"_a = port, "ssl"_a = ssl, "headers"_a = headers,
                     "settings"_a = client_settings());
}

py::object local_client(py::handle cfg, py::handle persist_directory) {
  static qm::Lazy makedirs("os", "makedirs"), persistent_client("chromadb", "PersistentClient");
  py::object chosen = py::reinterpret_borrow<py::object>(persist_directory);
  // An explicit persist_directory wins when it is truthy; otherwise the CHROMADB_PERSIST_DIR
  // config value is used.
  if (chosen.is_none() || !py::bool_(chosen)) chosen = cfg.attr("get")("CHROMADB_PERSIST_DIR");
  const std::string directory = strip(text_of(chosen));
  if (directory.empty())
    qm::raise(PyExc_ValueError,
              "ChromaDBClient: no local store directory: set CHROMADB_PERSIST_DIR (or CHROMA.URL for a "
              "Chroma server), or pass persist_directory");
  // The directory is created, with any missing parents, before the persistent client opens it;
  // exist_ok keeps an existing directory from raising.
  makedirs(directory, "exist_ok"_a = true);
  g_log.info("Chroma: local persistent path=%s", directory);
  return persistent_client("path"_a = directory, "settings"_a = client_settings());
}

py::object client_init(qm::Args& a) {
  py::object self = a[0];
  // Guards the shared instance: once initialised, later constructor calls return at once, so their
  // persist_directory is ignored and no second client is opened.
  if (py::bool_(py::getattr(self, "_initialized", py::bool_(false)))) return py::none();
  static qm::Lazy config_cls("quillmere.utils.config", "Config");
  py::object cfg = config_cls();

  const std::string url = strip(text_of(cfg.attr("get")("CHROMA.URL", "")));
  // A non-empty CHROMA.URL selects the server client. local_client, which raises when no directory
  // is known, runs only when the URL is empty.
  self.attr("client") = url.empty() ? local_client(cfg, a[1]) : remote_client(cfg, url);
  self.attr("_server_embedding_function") = py::none();
  const std::string tag = model_tag();
  self.attr("model_tag") = tag;
  g_log.info("Chroma embeddings (server): SentenceTransformer model: %s", kModelName);

  const std::string name = construction_collection(cfg, tag);
  try {
    // A failure here is logged and not raised, so construction still completes and _initialized is
    // set even when the collection could not be made.
    self.attr("client").attr("get_or_create_collection")(name);
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    g_log.error("ChromaDBClient: get_or_create_collection failed: %s", qm::exception_object(e));
  }
  self.attr("_initialized") = true;
  return py::none();
}

// ---------------------------------------------------------------------------
// Operations

py::object get_deterministic_id(qm::Args& a) {
  static qm::Lazy sha256("hashlib", "sha256");
  py::object digest = sha256();
  for (size_t i = 0; i < 3; ++i)
    if (!a.is_none(i)) digest.attr("update")(a[i].attr("encode")("utf-8"));
  return digest.attr("hexdigest")();
}

py::object as_vectorstore(qm::Args& a) {
  py::object self = a[0];
  py::object org_id = a[1], collection = a[2];
  // The tag stored at construction, so names built here match the name built when the instance was
  // constructed.
  const std::string tag = py::str(self.attr("model_tag"));
  std::string name;
  // An explicit collection wins even when it is an empty string. An empty or None org_id falls
  // through to the default name.
  if (!collection.is_none())
    name = py::str(collection);
  else if (py::bool_(org_id))
    name = org_collection_name(py::str(org_id), tag);
  else
    name = default_store_name(tag);

  py::object embedding = py::getattr(self, "_server_embedding_function", py::none());
  py::object client = self.attr("client");
  try {
    // This call makes sure the collection exists before the wrapper is built, since the wrapper is
    // told not to create it. A failure is only logged at debug level, and any error then surfaces
    // from the wrapper or later use.
    if (embedding.is_none())
      client.attr("get_or_create_collection")(name);
    else
      client.attr("get_or_create_collection")(name, "embedding_function"_a = embedding);
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    g_log.debug("Chroma: get_or_create_collection(%s) failed: %s", name, qm::exception_object(e));
  }
  static qm::Lazy chroma_t("langchain_chroma", "Chroma");
  return chroma_t("client"_a = client, "collection_name"_a = name, "create_collection_if_not_exists"_a = false);
}

// Records of the collection whose numeric creation time is at or after cutoff.
long long count_timed_since(py::handle collection, double cutoff) {
  // Only records whose numeric time is at or after the cutoff match; records without the key never
  // satisfy "$gte".
  py::dict where;
  where[kCreatedTsKey] = py::dict("$gte"_a = cutoff);
  long long total = 0;
  for (long long offset = 0;; offset += kCountPage) {
    // An empty include list fetches ids only, which is all that counting needs.
    py::object got = collection.attr("get")("where"_a = where, "include"_a = py::list(), "limit"_a = kCountPage,
                                            "offset"_a = offset);
    const long long n = static_cast<long long>(py::len(got["ids"]));
    total += n;
    // A short page ends the count. For example, 12000 matches give pages of 5000, 5000 and 2000,
    // for a total of 12000; exactly 10000 matches need a third, empty request.
    if (n < kCountPage) return total;
  }
}

py::object purge_expired(qm::Args& a) {
  py::object self = a[0];
  const long long days = a.i64(1);
  static qm::Lazy datetime_t("datetime", "datetime"), timezone_t("datetime", "timezone"),
      timedelta_t("datetime", "timedelta");
  py::object cutoff_time =
      datetime_t.get().attr("now")(timezone_t.get().attr("utc")) - timedelta_t("days"_a = days);
  // The cutoff is seconds since the epoch as a float, the same unit as the stored numeric time.
  // With retention_days 90, it is the current UTC time minus 90 days.
  const double cutoff = cutoff_time.attr("timestamp")().cast<double>();
  // The ISO form is used only in the log message, because the filter compares numbers.
  py::object cutoff_text = cutoff_time.attr("isoformat")();

  py::dict where;
  where[kCreatedTsKey] = py::dict("$lt"_a = cutoff);
  py::list failed;
  std::optional<py::error_already_set> first_error;
  long long lost_total = 0;
  py::list collections = py::list(self.attr("client").attr("list_collections")());
  for (auto collection : collections) {
    // Some client versions list names rather than collection objects; the name attribute is
    // preferred and str() is the fallback for logging.
    py::object name = py::getattr(collection, "name", py::str(collection));
    try {
      const long long before = collection.attr("count")().cast<long long>();
      py::object result = collection.attr("delete")("where"_a = where);
      const long long after = collection.attr("count")().cast<long long>();
      // The loss defaults to the count difference, which also reflects concurrent writes. An
      // integer "deleted" in a dict result replaces that figure.
      long long lost = before - after;
      if (PyDict_Check(result.ptr()) && result.contains("deleted") && PyLong_Check(result["deleted"].ptr()))
        lost = result["deleted"].cast<long long>();
      // After the delete, every remaining timed record is at or after the cutoff, so subtracting
      // their count from the total leaves the records that carry no numeric time.
      const long long untimed = after - count_timed_since(collection, cutoff);
      lost_total += lost;
      g_log.info(
          "Chroma purge: collection %s lost %d records created before %s; kept %d records without a numeric "
          "creation time",
          name, lost, cutoff_text, untimed);
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      py::object exc = qm::exception_object(e);
      g_log.warning("Chroma purge: collection %s could not be purged: %s", name, exc);
      failed.append(name);
      // Only the first error is kept for chaining; later failures still add their collection's
      // name and the loop goes on with the next collection.
      if (!first_error) first_error = e;
    }
  }
  if (failed.size()) {
    // Every collection was tried; the caller must not take the purge as done.
    std::string msg = "purge_expired: " + std::to_string(failed.size()) + " of " +
                      std::to_string(py::len(collections)) + " collections could not be purged: " +
                      qm::host::repr(failed) + " (first error: " +
                      qm::host::str(qm::exception_object(*first_error)) + ")";
    // The RuntimeError is chained to the first failure, and its message gives the failed names and
    // the number of collections tried.
    qm::raise_from(PyExc_RuntimeError, msg, *first_error);
  }
  g_log.debug("Chroma purge: %d records removed in %d collections", lost_total, py::len(collections));
  return py::none();
}

// ---------------------------------------------------------------------------
// Smoke test of a Chroma server (the module's command line)

std::string env_text(const char* name, const char* fallback) {
  py::object v = environ_get(name);
  // An unset variable gives the fallback, while a set but empty one comes back as "". The callers
  // below therefore also test for empty.
  return v.is_none() ? std::string(fallback) : std::string(py::str(v));
}

void say(const std::string& line) { qm::host::print(line); }

long long unix_seconds() {
  static qm::Lazy time_fn("time", "time");
  return py::int_(time_fn()).cast<long long>();
}

py::object smoke_test(qm::Args&) {
  std::string host = strip(env_text("CHROMA_HOST", ""));
  if (host.empty()) host = "localhost";
  std::string port_text = env_text("CHROMA_PORT", "443");
  if (port_text.empty()) port_text = "443";
  long long port = 0;
  try {
    // The port text is converted by the host's integer conversion, so non-numeric text raises, is
    // reported and ends the test with status 1.
    port = qm::host::to_int(py::str(port_text)).cast<long long>();
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    say("ERROR: CHROMA_PORT must be a whole number, got " + qm::host::repr(py::str(port_text)));
    return py::int_(1);
  }
  std::string ssl_text = env_text("CHROMA_SSL", "true");
  if (ssl_text.empty()) ssl_text = "true";
  ssl_text = py::str(py::str(ssl_text).attr("strip")().attr("lower")());
  // Only "1", "true", "yes" and "on", compared case-insensitively after trimming, mean ssl; any
  // other text, such as "false" or "2", turns it off.
  const bool ssl = ssl_text == "1" || ssl_text == "true" || ssl_text == "yes" || ssl_text == "on";
  std::string base = strip(env_text("CHROMA_TEST_COLLECTION", ""));
  if (base.empty()) base = "qm_smoketest";
  // The current Unix seconds are appended, so test runs in different seconds use different
  // collections, for example "qm_smoketest_<seconds>".
  const std::string name = base + "_" + std::to_string(unix_seconds());

  say("Connecting to Chroma at " + host + ":" + std::to_string(port) + " ssl=" + (ssl ? "True" : "False") +
      " ...");
  static qm::Lazy http_client("chromadb", "HttpClient");
  auto failure_text = [](const py::error_already_set& e) { return qm::host::str(qm::exception_object(e)); };
  py::object client;
  try {
    // The client contacts the server as it is made: a server out of reach fails the listing step.
    client = http_client("host"_a = host, "port"_a = port, "ssl"_a = ssl, "settings"_a = client_settings());
    py::list names;
    for (auto c : client.attr("list_collections")()) names.append(py::getattr(c, "name", py::str(c)));
    say("List collections OK (" + std::to_string(names.size()) + "): " + qm::host::repr(names));
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    say("ERROR: listing collections failed: " + failure_text(e));
    // Each step returns its own status as soon as it fails, so later steps never run against a
    // missing client or collection.
    return py::int_(2);
  }

  py::object collection;
  try {
    collection = client.attr("get_or_create_collection")(name);
    say("Created test collection: " + name);
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    say("ERROR: creating collection '" + name + "' failed: " + failure_text(e));
    return py::int_(3);
  }

  // The document id is derived from the current time as well, so it can differ from the suffix of
  // the collection name when a second has passed between the two.
  const std::string doc_id = "doc_" + std::to_string(unix_seconds());
  try {
    static qm::Lazy datetime_t("datetime", "datetime"), timezone_t("datetime", "timezone");
    py::dict metadata;
    metadata["source"] = "main_guard";
    // The metadata holds only the ISO "created_at", not the numeric time that purge_expired
    // filters on.
    metadata["created_at"] = datetime_t.get().attr("now")(timezone_t.get().attr("utc")).attr("isoformat")();
    py::list ids, documents, metadatas;
    ids.append(py::str(doc_id));
    documents.append(py::str("hello from ChromaDBClient __main__ smoke test"));
    metadatas.append(metadata);
    // No embeddings: the collection's own embedder has to embed the text.
    collection.attr("add")("ids"_a = ids, "documents"_a = documents, "metadatas"_a = metadatas);
    say("Added document id=" + doc_id);
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    say("ERROR: add failed and server-side embedding not available on the collection. Ensure the Chroma "
        "server has a SentenceTransformers embedder configured for this collection.");
    say("Original error: " + failure_text(e));
    return py::int_(4);
  }

  try {
    py::list queries;
    queries.append(py::str("hello"));
    // Chroma returns one result list per query text, so hits counts the ids for the single query
    // "hello", at most 3.
    py::object result = collection.attr("query")("query_texts"_a = queries, "n_results"_a = 3);
    long long hits = 0;
    if (py::bool_(result)) {
      py::object ids = result["ids"];
      if (py::bool_(ids)) hits = static_cast<long long>(py::len(ids[py::int_(0)]));
    }
    py::list keys;
    static qm::Lazy mapping_t("collections.abc", "Mapping");
    // The keys are listed only when the result is a mapping, so the printout stays readable with
    // any result type.
    if (py::isinstance(result, mapping_t.get()))
      for (auto key : result) keys.append(key);
    say("Query OK; hits=" + std::to_string(hits) + "; keys=" + qm::host::repr(keys));
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    say("ERROR: query failed: " + failure_text(e));
    return py::int_(6);
  }
  say("Smoke test complete: success.");
  return py::int_(0);
}

}  // namespace

PYBIND11_MODULE(huewire, m) {
  // The imports that follow run at load time so that a missing dependency fails the import at
  // once, not at first use.
  qm::init_module(m);
  // The platform this module stands on; a missing one fails the load.
  qm::import_attr("chromadb", "HttpClient");
  qm::import_attr("chromadb", "PersistentClient");
  qm::import_attr("langchain_chroma", "Chroma");
  qm::import_attr("quillmere.utils.config", "Config");

  // Exported so that code writing records can put the numeric creation time under the same key
  // that the purge filters on.
  m.attr("CREATED_TS_KEY") = kCreatedTsKey;

  static qm::Lazy lru_cache("functools", "lru_cache");
  // The plain function is created first so that lru_cache can wrap it below. The cache key is
  // self, org_id and collection, which must be hashable, and repeat calls return the same store
  // without calling get_or_create_collection again.
  py::object memo_impl = qm::make_function(
      m, "as_vectorstore", "(self, *, org_id: Optional[str] = None, collection: Optional[str] = None)",
      as_vectorstore,
      {.doc = "The LangChain Chroma store over the collection named by collection, else by org_id "
              "(org_id + \"_memory__\" + model tag; an org_id that makes no valid collection name is "
              "sanitised and followed by a short hash of it), else the default collection; the collection is "
              "created when missing. Memoised per argument set (128 entries).",
       .qualname = "ChromaDBClient.as_vectorstore"});

  // The class combines the singleton __new__, the guarded __init__, the static id helper, the
  // cached as_vectorstore and purge_expired.
  qm::ClassBuilder(m, "ChromaDBClient")
      .doc("Minimal Chroma client over the official client library.\n\n"
           "Design rules:\n"
           "- Local persistence: chromadb.PersistentClient(path=CHROMADB_PERSIST_DIR)\n"
           "- Remote (optional): chromadb.HttpClient when CHROMA.URL is set\n"
           "- Embeddings: Always server-side SentenceTransformers (never local, never OpenAI)\n\n"
           "The underlying Chroma collection is created with the chosen embedding function, so the "
           "LangChain wrapper needs no embedding model of its own.")
      .attr("_instance", py::none())
      .def("__new__", "(cls, *args, **kwargs)", client_new)
      .def("__init__", "(self, *, persist_directory: Optional[str] = None)", client_init)
      .def_static("get_deterministic_id", "(text: str, user_id: Optional[str], org_id: Optional[str]) -> str",
                  get_deterministic_id,
                  {.doc = "SHA-256 (lowercase hex) of text, user_id and org_id joined (None as nothing)."})
      .attr("as_vectorstore", lru_cache("maxsize"_a = kMemoSize)(memo_impl))
      .def("purge_expired", "(self, retention_days: int = 90) -> None", purge_expired,
           {.doc = "Deletes, in every collection of the database, the records whose numeric creation time "
                   "is older than retention_days days."})
      .build();

  // The module's command line runs this function, and its integer result becomes the exit status;
  // status 1 for a non-numeric CHROMA_PORT comes before any network call.
  m.attr("__qm_main__") = qm::make_function(
      m, "__qm_main__", "()", smoke_test,
      {.doc = "Smoke test of a Chroma server (CHROMA_HOST, CHROMA_PORT, CHROMA_SSL, CHROMA_TEST_COLLECTION); "
              "returns the exit status: 0 success, 2 listing, 3 creating, 4 adding, 6 querying failed."});
}
