// Token counting for memory texts: the cl100k_base encoding when tiktoken is
// installed, else a character estimate, behind one process-wide LRU of counts.
//
// The cache holds the text objects themselves as keys (their hash is the str's
// own, computed once per object) and touches no Python code while its lock is
// held, so the lock is never contended across a GIL switch; tokenising happens
// outside it, and a count that raises stores nothing.
#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "qm/interop.hpp"

namespace py = qm::py;
using qm::Args;

namespace {

constexpr size_t kCapacity = 2048;

// A text key by reference: equal when the code points are equal. Canonical str
// objects of equal content share length and kind, so the bytes decide.
struct TextKey {
  PyObject* text;
  Py_hash_t hash;
  bool operator==(const TextKey& o) const {
    if (text == o.text) return true;
    if (hash != o.hash) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n != PyUnicode_GET_LENGTH(o.text) || PyUnicode_KIND(text) != PyUnicode_KIND(o.text)) return false;
    return std::memcmp(PyUnicode_DATA(text), PyUnicode_DATA(o.text),
                       static_cast<size_t>(n) * PyUnicode_KIND(text)) == 0;
  }
};
struct TextKeyHash {
  size_t operator()(const TextKey& k) const { return static_cast<size_t>(k.hash); }
};

struct Entry {
  PyObject* text;  // owned
  Py_hash_t hash;
  Py_ssize_t count;
};

class CountCache {
 public:
  // True and the count when the text is cached (and marks it most recently used).
  bool get(const TextKey& key, Py_ssize_t& count) {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) {
      ++misses_;
      return false;
    }
    order_.splice(order_.begin(), order_, it->second);
    count = it->second->count;
    ++hits_;
    return true;
  }

  void put(const TextKey& key, Py_ssize_t count) {
    PyObject* evicted = nullptr;
    {
      std::lock_guard<std::mutex> guard(mu_);
      auto it = index_.find(key);
      if (it != index_.end()) {  // another thread counted it meanwhile: same value
        order_.splice(order_.begin(), order_, it->second);
        return;
      }
      Py_INCREF(key.text);
      order_.push_front(Entry{key.text, key.hash, count});
      index_.emplace(TextKey{key.text, key.hash}, order_.begin());
      if (order_.size() > kCapacity) {
        Entry& last = order_.back();
        index_.erase(TextKey{last.text, last.hash});
        evicted = last.text;
        order_.pop_back();
      }
    }
    Py_XDECREF(evicted);
  }

  void clear() {
    std::list<Entry> old;
    {
      std::lock_guard<std::mutex> guard(mu_);
      index_.clear();
      old.swap(order_);
      hits_ = misses_ = 0;
    }
    for (Entry& e : old) Py_DECREF(e.text);
  }

  py::tuple info() {
    std::lock_guard<std::mutex> guard(mu_);
    return py::make_tuple(hits_, misses_, kCapacity, order_.size());
  }

 private:
  std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<TextKey, std::list<Entry>::iterator, TextKeyHash> index_;
  unsigned long long hits_ = 0, misses_ = 0;
};

CountCache* g_cache = nullptr;       // lives for the process
PyObject* g_enc = nullptr;           // the encoding, or null without tiktoken
PyObject* g_encode_name = nullptr;   // "encode_ordinary", interned
PyObject* g_core_name = nullptr;     // "_core_bpe", interned

// Tokens of text by the encoding's encode_ordinary. The encoding's tokenizer core
// is called directly (what encode_ordinary does first); the method itself runs
// when the core refuses the text (lone surrogates, which it repairs) or when the
// encoding has no such core.
PyObject* encode_ordinary(PyObject* text) {
  PyObject* core = PyObject_GetAttr(g_enc, g_core_name);
  if (core) {
    PyObject* tokens = PyObject_CallMethodOneArg(core, g_encode_name, text);
    Py_DECREF(core);
    if (tokens || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return tokens;
  }
  if (!core && !PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  PyErr_Clear();
  return PyObject_CallMethodOneArg(g_enc, g_encode_name, text);
}

py::object count_tokens(Args& a) {
  PyObject* text = a[0].ptr();
  const Py_hash_t hash = PyObject_Hash(text);
  if (hash == -1) throw py::error_already_set();
  const TextKey key{text, hash};
  Py_ssize_t count = 0;
  if (g_cache->get(key, count)) return py::reinterpret_steal<py::object>(PyLong_FromSsize_t(count));
  if (g_enc) {
    // encode_ordinary counts special-token markers as the text they are; encode()
    // would refuse them, and one stored memory holding a marker would fail every count.
    PyObject* tokens = encode_ordinary(text);
    if (!tokens) throw py::error_already_set();
    count = PyObject_Size(tokens);
    Py_DECREF(tokens);
    if (count < 0) throw py::error_already_set();
  } else {
    count = std::max<Py_ssize_t>(1, PyUnicode_GET_LENGTH(text) / 4);
  }
  g_cache->put(key, count);
  return py::reinterpret_steal<py::object>(PyLong_FromSsize_t(count));
}

// The cl100k_base encoding, or None when tiktoken (or a module it needs) is not
// installed; every other failure propagates and fails the load.
py::object load_encoding() {
  try {
    return qm::import("tiktoken").attr("get_encoding")("cl100k_base");
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ModuleNotFoundError)) return py::none();
    throw;
  }
}

}  // namespace

PYBIND11_MODULE(countkit, m) {
  qm::init_module(m);  // points TIKTOKEN_CACHE_DIR at the vendored ranks first
  m.doc() = "Token counting with the cl100k_base encoding (or a character estimate).";
  py::object enc = load_encoding();
  m.attr("enc") = enc;
  if (!enc.is_none()) g_enc = enc.inc_ref().ptr();
  if (!g_encode_name) g_encode_name = PyUnicode_InternFromString("encode_ordinary");
  if (!g_core_name) g_core_name = PyUnicode_InternFromString("_core_bpe");
  if (!g_cache) g_cache = new CountCache();

  py::object fn = qm::make_function(
      m, "count_tokens", "(text: str) -> int", count_tokens,
      {.doc = "Number of cl100k_base tokens of text (len(text) // 4, at least 1, without tiktoken)."});
  py::object cache_info_t = qm::import_attr("collections", "namedtuple")(
      "CacheInfo", py::make_tuple("hits", "misses", "maxsize", "currsize"));
  cache_info_t.attr("__module__") = m.attr("__name__");
  fn.attr("cache_info") = qm::make_function(
      m, "cache_info", "()",
      [cache_info_t](Args&) -> py::object { return cache_info_t(*g_cache->info()); },
      {.doc = "Hits, misses, capacity and size of the count cache."});
  fn.attr("cache_clear") = qm::make_function(
      m, "cache_clear", "()", [](Args&) -> py::object {
        g_cache->clear();
        return py::none();
      },
      {.doc = "Empties the count cache."});
  m.attr("count_tokens") = fn;
}
