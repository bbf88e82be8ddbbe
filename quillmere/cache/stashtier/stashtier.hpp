// Internal to the caching layer module: what its sources share.
#pragma once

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
#include "qm/exitgate.hpp"
#include "qm/interop.hpp"
#include "qm/native/cosine.hpp"
#include "qm/native/sha256.hpp"

namespace py = qm::py;
using qm::Args;
using namespace pybind11::literals;

namespace stashtier_internal {

extern qm::Logger g_log;

bool debug_on();

template <class... A>
void debug(const char* fmt, A&&... args) {
  if (debug_on()) g_log.emit(qm::level::DEBUG, fmt, py::make_tuple(std::forward<A>(args)...), py::none());
}

constexpr const char* kDocIdKey = "__doc_id__";
// How many candidates of the shadow index a search keeps at most.
constexpr long long kLocalTop = 10;

// An attribute or method name as an interned text, made once per place of use.
#define K(name) QM_NAME(name)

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

// How a failed write is treated: a duplicate id, a record that can never be
// written (the store refuses its content), or a passing failure worth a retry.
enum class Failure { Duplicate, Permanent, Transient };

extern PyObject* g_lru_cls;
extern PyObject* g_flush_cls;
extern PyObject* g_localdoc_cls;
extern PyObject* g_cvp_cls;


// helpers.cpp
py::list list_copy(py::handle v);
py::dict dict_copy(py::handle v);
py::object new_lock();
[[noreturn]] void arg_type_error(const std::string& name, const char* expected, py::handle got);
py::str text_form(py::handle v);
std::string utf8(py::handle text);
py::object mapping_get(py::handle mapping, const char* key);
std::optional<long long> role_int(py::handle v);
py::str sha256_hex(const std::string& data);
std::string json_text(py::handle value, bool sort);
py::object wall_clock(py::handle owner);
double clock_seconds(py::handle owner);
void sleep_nogil(double seconds);
std::string error_text(py::handle exc);
Failure classify(py::handle exc, bool duplicates);
std::optional<qm::core::Scope> scope_of_texts(py::handle org, py::handle user, py::handle role);
py::tuple check_scope_tuple(py::handle scope);
py::object metadata_of(py::handle doc);
bool in_scope(py::handle meta, const std::optional<qm::core::Scope>& scope);
py::tuple scope_from_kwargs(py::handle kwargs);
py::tuple scope_key(py::handle meta);
py::str det_id(py::handle text, py::handle meta);
py::object merge_key(py::handle doc);
// The owner a delete names (its org_id and user_id keywords); unscoped, it covers every write.
struct DeleteScope {
  bool scoped = false;
  py::object org = py::none(), user = py::none();
};
DeleteScope delete_scope(py::handle kwargs);
bool delete_covers(const DeleteScope& scope, py::handle meta, py::handle write_kwargs);

// settings.cpp
py::str env_text(const char* name, const char* deflt);
long long parse_int_setting(const char* name, py::handle text);
double parse_float_setting(const char* name, py::handle text);
py::object make_cache_dir(py::handle cache_dir, const char* sub);

// querycache.cpp
py::object lru_get(py::handle self, py::handle key);
bool lru_set(py::handle self, py::handle key, py::handle value, std::optional<long long> epoch);
long long lru_epoch(py::handle self);
long long lru_invalidate(py::handle self, const std::function<bool(py::handle, py::handle)>& pred);
void define_lru(py::module_& m);

// flush.cpp
void enqueue_items(py::handle flusher, py::list items);
// True once the exit wait of the flush thread (set by its close) has passed: a flush
// function stops between its items then, leaving the rest to the outbox.
bool past_deadline(py::handle flusher);
void define_flush_thread(py::module_& m);

// shadow.cpp
py::array_t<float> to_f32(py::handle v);
py::object new_local_doc(py::handle id, py::handle emb, py::handle doc);
py::list local_search(py::handle self, py::handle query, long long k, py::handle scope_arg, py::handle filter,
                      py::handle where);
py::object cvp_add_documents(Args& a);

// vector_wrapper.cpp
py::object registry_new(py::handle cls, py::handle wrapped);
// Whether a save holds what was written: the provider keeps no index of its own to save
// (NotNeeded), the index was saved (Saved), or saving it failed (Failed).
enum class Persisted { NotNeeded, Saved, Failed };
bool saves_index(py::handle self);
Persisted persist(py::handle self, const char* prefix);
long long invalidate_for_new_doc(py::handle self, py::handle scope_arg, long long doc_role);
// One write of an add_documents call: the document, its id and, when staging embedded it in
// the call's one request, (text, vector, client): the text the vector was made from and the
// client that made it, so the flush can hand the vector down instead of embedding again.
struct QueuedWrite {
  py::object doc, id, staged;
};
void queue_writes(py::handle self, std::vector<QueuedWrite>& writes, py::dict kwargs, bool allow);
void define_vector_provider(py::module_& m);

// records.cpp
py::object cvp_flush_docs(Args& a);
// What of a metadata value a store can never hold (JSON data only: text keys, no NaN, sets,
// dates or objects; nested mappings too where flat), or nullopt.
std::optional<std::string> not_json_data(py::handle v, int depth, bool flat = false);
bool takes_vectors(py::handle remote);

// docbox.cpp: the document outbox (a record log per provider in CACHE_DIR/vs)
void docbox_open(py::handle self);
std::string embedder_tag(py::handle client);
void docbox_record_adds(py::handle self, const std::vector<QueuedWrite>& writes, long long first_seq,
                        py::handle kwargs, bool allow);
// The delete rows of one delete call: (id, row number) each.
std::vector<std::pair<py::object, long long>> docbox_record_deletes(py::handle self, const py::list& ids,
                                                                    long long seq, py::handle kwargs);
void docbox_remove(py::handle self, const std::vector<long long>& seqs);
long long docbox_count(py::handle self);
// The rows waiting, as (seq, op, doc_id, has_vector), in their order.
py::list docbox_rows(py::handle self);
py::list docbox_read_file(const std::string& path);
py::list docbox_replay(py::handle self);

// kgraph_wrapper.cpp
void define_kgraph(py::module_& m);

// Staging into the shadow index, with what it needs from the wrapper looked up once (a
// write stages many documents). The documents of one write are embedded in one request
// when the client can (embed_documents); a client without it, or a batch request that
// fails, embeds them one at a time.
struct Stager {
  py::handle self;
  py::object client;      // the embeddings client; null without one
  py::object embed;       // the client's embed_query; null without a client
  py::object embed_many;  // the client's embed_documents, when it has one
  py::object lock;
  long long cap = 0;
  bool dbg = false;
  py::list texts;  // prepare()'s texts, in order
  py::list batch;  // their vectors, in order; empty without them
  size_t next = 0;
  std::vector<py::object> added;  // the shadow entries stage() made, for unstage()

  explicit Stager(py::handle wrapper) : self(wrapper) {
    py::object emb = self.attr(K("emb"));
    if (!emb.is_none()) {
      client = emb;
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
    texts = py::list();
    next = 0;
    if (!embed || !embed_many || documents.size() == 0) return;
    try {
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

  // Stages the document; returns (text, vector, client) when its vector came from the
  // call's one embed_documents request (a vector asked for alone, by embed_query, is not
  // handed on: a client may embed queries differently), else None.
  py::object stage(py::handle doc_id, py::handle doc) {
    if (!PyUnicode_Check(doc_id.ptr())) arg_type_error("doc_id", "str", doc_id);
    py::object staged = py::none();
    if (!embed) {
      if (dbg) debug("_stage_local: embeddings unavailable; skipping local shadow index");
      return staged;
    }
    py::object vec;
    if (next < batch.size()) {
      const size_t at = next++;
      try {
        vec = to_f32(batch[at]);
        staged = py::make_tuple(texts[at], vec, client);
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
        return staged;
      }
    }
    py::object entry = new_local_doc(doc_id, vec, doc);
    added.push_back(entry);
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
    return staged;
  }

  // Takes out what stage() put in (a write that failed before it was acknowledged).
  void unstage() {
    if (added.empty()) return;
    Held held(lock);
    py::list local = self.attr(K("_local"));
    py::list kept;
    for (auto entry : local) {
      bool mine = false;
      for (const auto& a : added)
        if (a.is(entry)) {
          mine = true;
          break;
        }
      if (!mine) kept.append(entry);
    }
    self.attr(K("_local")) = kept;
    added.clear();
  }
};

}  // namespace stashtier_internal
