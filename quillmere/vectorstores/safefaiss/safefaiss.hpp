// Internal to the safefaiss module: what its sources share.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qm/core/filters.hpp"

namespace py = qm::py;
namespace fs = std::filesystem;
using qm::Args;
using namespace pybind11::literals;

namespace safefaiss_detail {

extern qm::Logger g_log;

extern qm::Lazy k_FAISS;
extern qm::Lazy k_faiss;
extern qm::Lazy k_np;
extern qm::Lazy k_Document;
extern qm::Lazy k_InMemoryDocstore;
extern qm::Lazy k_DistanceStrategy;

constexpr const char* kFormat = "quillmere.faiss";
constexpr const char* kDocstoreFormat = "quillmere.faiss.docstore";
constexpr int kVersion = 1;
constexpr const char* kModule = "quillmere.vectorstores.safefaiss";
constexpr char kImageMagic[8] = {'Q', 'M', 'F', 'A', 'I', 'S', 'S', '1'};

extern PyObject* PickleFormatError;  // set at module init, lives for the process

// ---------------------------------------------------------------------------
// Per-store reader/writer lock. Searches and saves share it, writes (add,
// delete, merge) take it alone. Waiting always happens with the GIL released.

// Writers go first: a steady stream of overlapping searches must not starve a
// write (the searches release the GIL inside FAISS, so they do overlap).
class StoreLock {
 public:
  bool try_lock_shared() {
    std::lock_guard<std::mutex> l(m_);
    if (writer_ || waiting_writers_) return false;
    ++readers_;
    return true;
  }
  void lock_shared() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return !writer_ && waiting_writers_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    std::lock_guard<std::mutex> l(m_);
    if (--readers_ == 0) cv_.notify_all();
  }
  bool try_lock() {
    std::lock_guard<std::mutex> l(m_);
    if (writer_ || readers_) return false;
    writer_ = true;
    return true;
  }
  void lock() {
    std::unique_lock<std::mutex> l(m_);
    ++waiting_writers_;
    cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    writer_ = true;
  }
  void unlock() {
    std::lock_guard<std::mutex> l(m_);
    writer_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int readers_ = 0, waiting_writers_ = 0;
  bool writer_ = false;
};

py::object lock_holder(py::handle self);

template <bool Exclusive>
class Guard {
 public:
  explicit Guard(py::handle self) : holder_(lock_holder(self)), lock_(&holder_.cast<StoreLock&>()) {
    if (!(Exclusive ? lock_->try_lock() : lock_->try_lock_shared())) {
      py::gil_scoped_release nogil;
      Exclusive ? lock_->lock() : lock_->lock_shared();
    }
  }
  ~Guard() { Exclusive ? lock_->unlock() : lock_->unlock_shared(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  py::object holder_;
  StoreLock* lock_;
};
using ReadGuard = Guard<false>;   // searches and saves
using WriteGuard = Guard<true>;   // add, delete, merge

// A merge writes its own store and reads the target. Both locks are taken in one
// order (by lock address) whichever side merges, so a.merge_from(b) beside
// b.merge_from(a) cannot each hold one lock and wait for the other.
class MergeGuard {
 public:
  MergeGuard(py::handle self, py::handle target) {
    py::object mine = lock_holder(self), theirs = lock_holder(target);
    if (std::less<StoreLock*>()(&mine.cast<StoreLock&>(), &theirs.cast<StoreLock&>())) {
      write_.emplace(self);
      read_.emplace(target);
    } else {
      read_.emplace(target);
      write_.emplace(self);
    }
  }

 private:
  std::optional<WriteGuard> write_;
  std::optional<ReadGuard> read_;
};

struct Image {
  py::object index_bytes;  // numpy uint8 array (faiss.serialize_index)
  std::string docstore_json;
  long long documents = 0;
  long long dimension = 0;
};
struct RawStore {
  std::string folder, index_path, docstore_path;
  std::string index_bytes, docstore_text;
};
// Settings and parts of a store, from an image's docstore JSON.
struct Parts {
  py::object docstore, mapping, distance, normalize;
};
struct Hit {
  py::object doc;
  double score;
};
// The entry at an index position: its id through the map (nullopt when the position is
// not mapped) and what the docstore holds for it (null when nothing). doc_dict is the
// in-memory docstore's own dict, read directly, or null to ask the docstore.
struct Entry {
  py::object id, doc;
};
// The positions a search may return, as FAISS search parameters (over the list of those
// positions, or a bitmap of them), with their count: those the scope admits (when scoped)
// and, when the filter compiles to a plan the columns answer, that the filter passes
// (covers_filter).
struct Selection {
  py::object params;  // None: no selection (search the whole index)
  long long count = 0;
  bool covers_filter = false;
  long long dim = -1;  // the index's width, when known
};

// The cells of one metadata field that filters use, per position (built when a filter
// first names the field, then kept in step like the scope columns).
struct FieldColumn {
  std::vector<qm::core::Cell> cells;
  std::unordered_map<std::string, int32_t> codes;
  std::vector<std::string> texts;
  bool role = false;
  size_t complex = 0;  // cells a plan cannot answer: while any is held, filters take the Python path

  void push(py::handle metadata, py::handle key) {
    qm::core::Cell c;
    if (metadata) {
      PyObject* v = PyDict_GetItemWithError(metadata.ptr(), key.ptr());
      if (!v && PyErr_Occurred()) throw py::error_already_set();
      if (v) {
        std::string text;
        c = qm::core::cell_of(v, role, text);
        if (c.kind == qm::core::Cell::Kind::Text) {
          auto [it, fresh] = codes.emplace(std::move(text), static_cast<int32_t>(texts.size()));
          if (fresh) texts.push_back(it->first);
          c.text = it->second;
        }
      }
    }
    if (c.kind == qm::core::Cell::Kind::Complex) ++complex;
    cells.push_back(c);
  }
  int32_t lookup(const std::string& text) const {
    auto it = codes.find(text);
    return it == codes.end() ? -1 : it->second;
  }
};

class ScopeColumns {
 public:
  static constexpr int32_t kNone = -1, kUnreadable = -2, kUnknown = -3;

  std::shared_mutex mu;  // shared: computing a selection (no GIL); exclusive: changing them
  std::vector<int32_t> org, user;
  std::vector<int64_t> role;
  std::vector<uint8_t> role_refused, unmapped;
  std::unordered_map<std::string, int32_t> codes;
  std::unordered_map<std::string, FieldColumn> fields;
  // The mapped positions of each organisation code, and of each (organisation, user) pair
  // of codes, ascending: a scoped selection reads its organisation's positions, never the
  // whole store.
  std::unordered_map<int32_t, std::vector<int64_t>> of_org;
  std::unordered_map<uint64_t, std::vector<int64_t>> of_org_user;
  py::object index, mapping, docstore;
  long long writes = -1;
  long long dim = -1;  // the width of `index`
  bool by_positions = false;  // FAISS ranks a list of positions itself (flat L2 and inner product)
  bool usable = false;  // false: the store holds something the columns cannot describe

  // Selections made (FAISS search parameters over the admitted positions), by scope and
  // filter, for searches that ask again while nothing changed: every organisation seen
  // keeps its own, the least recently used going first once they hold more memory than a
  // budget in proportion to the store. Dropped with any change (`changes` counts them).
  // Touched with the GIL only.
  struct Made {
    py::object params;
    long long count = 0;
    size_t bytes = 0;
    std::list<std::string>::iterator age;
  };
  std::unordered_map<std::string, Made> made;
  std::list<std::string> ages;  // most recently used first
  size_t made_bytes = 0;
  unsigned long long changes = 0;

  static uint64_t pair_key(int32_t o, int32_t u) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(o)) << 32) | static_cast<uint32_t>(u);
  }
  void forget() {
    ++changes;
    if (made.empty()) return;
    made.clear();
    ages.clear();
    made_bytes = 0;
  }
  // The memory selections may hold by default: four positions' worth per position of the
  // store, and 4 MiB besides.
  size_t default_budget() const { return size() * 4 * sizeof(int64_t) + (size_t(4) << 20); }
  const Made* recall(const std::string& key) {
    auto it = made.find(key);
    if (it == made.end()) return nullptr;
    ages.splice(ages.begin(), ages, it->second.age);
    return &it->second;
  }
  void remember(std::string key, py::object params, long long count, size_t bytes, size_t budget) {
    bytes += key.size() + 1024;  // the key and the Python and FAISS objects around the positions
    if (made.count(key) || bytes > budget) return;
    while (!ages.empty() && made_bytes + bytes > budget) {
      auto old = made.find(ages.back());
      made_bytes -= old->second.bytes;
      made.erase(old);
      ages.pop_back();
    }
    ages.push_front(key);
    made_bytes += bytes;
    made.emplace(std::move(key), Made{std::move(params), count, bytes, ages.begin()});
  }

  int32_t code_of(qm::core::ScopeFields::Id id, const std::string& text) {
    if (id == qm::core::ScopeFields::Id::None) return kNone;
    if (id == qm::core::ScopeFields::Id::Unreadable) return kUnreadable;
    auto [it, fresh] = codes.emplace(text, static_cast<int32_t>(codes.size()));
    return it->second;
  }
  int32_t lookup(const std::string& text) const {
    auto it = codes.find(text);
    return it == codes.end() ? kUnknown : it->second;
  }
  // One more position: its scope fields and its metadata (null when the position is not mapped).
  void push(const qm::core::ScopeFields& f, py::handle metadata) {
    forget();
    const int64_t pos = static_cast<int64_t>(org.size());
    const int32_t o = code_of(f.org, f.org_text), u = code_of(f.user, f.user_text);
    org.push_back(o);
    user.push_back(u);
    role.push_back(f.role);
    role_refused.push_back(f.role_refused ? 1 : 0);
    unmapped.push_back(metadata ? 0 : 1);
    if (metadata) {
      of_org[o].push_back(pos);
      of_org_user[pair_key(o, u)].push_back(pos);
    }
    for (auto& [key, col] : fields) col.push(metadata, py::str(key));
  }
  size_t size() const { return org.size(); }
  void clear() {
    forget();
    org.clear(), user.clear(), role.clear(), role_refused.clear(), unmapped.clear();
    of_org.clear(), of_org_user.clear();
    codes.clear();
    fields.clear();
    usable = false;
  }
  // Drops the rows at the given positions (ascending), as FAISS compacts a flat index.
  void erase(const std::vector<long long>& gone) {
    forget();
    // Where each position moves (-1: dropped).
    std::vector<int64_t> moved(org.size());
    for (size_t i = 0, g = 0; i < moved.size(); ++i) {
      if (g < gone.size() && static_cast<long long>(i) == gone[g]) {
        moved[i] = -1;
        ++g;
      } else {
        moved[i] = static_cast<int64_t>(i - g);
      }
    }
    auto keep = [&](auto& v) {
      size_t out = 0;
      for (size_t i = 0; i < v.size(); ++i)
        if (moved[i] >= 0) v[out++] = v[i];
      v.resize(out);
    };
    keep(org), keep(user), keep(role), keep(role_refused), keep(unmapped);
    for (auto& [key, col] : fields) {
      keep(col.cells);
      col.complex = 0;
      for (const auto& c : col.cells) col.complex += c.kind == qm::core::Cell::Kind::Complex;
    }
    auto renumber = [&](auto& lists) {
      for (auto it = lists.begin(); it != lists.end();) {
        auto& v = it->second;
        size_t out = 0;
        for (int64_t p : v)
          if (moved[static_cast<size_t>(p)] >= 0) v[out++] = moved[static_cast<size_t>(p)];
        v.resize(out);
        it = v.empty() ? lists.erase(it) : std::next(it);
      }
    };
    renumber(of_org), renumber(of_org_user);
  }
  // Appends the positions the scope (when given) and the plan (when given) admit to `out`,
  // ascending. The plan's fields must be held, its text operands resolved. A scoped
  // selection reads only the positions of the scope's organisation (and user).
  void select(const qm::core::Scope* scope, const qm::core::FilterPlan* plan,
              const std::vector<const FieldColumn*>& cols, size_t rows, std::vector<int64_t>& out) const {
    const bool by_role = scope && scope->role_level.has_value();
    const int64_t level = by_role ? *scope->role_level : 0;
    const size_t n = std::min(org.size(), rows);
    size_t i = 0;
    auto cell = [&](int field) -> const qm::core::Cell& { return cols[static_cast<size_t>(field)]->cells[i]; };
    auto text = [&](int field, int32_t code) -> const std::string& {
      return cols[static_cast<size_t>(field)]->texts[static_cast<size_t>(code)];
    };
    // What remains to check once organisation and user are known to pass.
    auto rest = [&](size_t pos) {
      if (pos >= n) return false;
      if (by_role && (role_refused[pos] || role[pos] > level)) return false;
      i = pos;
      return !plan || plan->admits(cell, text);
    };
    if (!scope) {
      for (size_t pos = 0; pos < n; ++pos)
        if (!unmapped[pos] && rest(pos)) out.push_back(static_cast<int64_t>(pos));
      return;
    }
    static const std::vector<int64_t> none;
    auto list = [](const auto& lists, auto key) -> const std::vector<int64_t>& {
      auto it = lists.find(key);
      return it == lists.end() ? none : it->second;
    };
    const int32_t want_org = scope->org_given ? lookup(scope->org_id) : kNone;
    if (want_org == kUnknown) return;
    if (!scope->user_id) {
      const std::vector<int64_t>& own = list(of_org, want_org);
      out.reserve(own.size());
      for (int64_t pos : own)
        if (rest(static_cast<size_t>(pos))) out.push_back(pos);
      return;
    }
    // The user's own positions and the organisation's shared ones, merged in order.
    const int32_t want_user = lookup(*scope->user_id);
    const std::vector<int64_t>& shared = list(of_org_user, pair_key(want_org, kNone));
    const std::vector<int64_t>& own = want_user == kUnknown ? none : list(of_org_user, pair_key(want_org, want_user));
    size_t a = 0, b = 0;
    while (a < shared.size() || b < own.size()) {
      const int64_t pos = b == own.size() || (a < shared.size() && shared[a] < own[b]) ? shared[a++] : own[b++];
      if (rest(static_cast<size_t>(pos))) out.push_back(pos);
    }
  }
};

// format.cpp
std::string fspath(py::handle p);
void check_index_name(const std::string& name);
std::string quote(const std::string& s);
std::string join(const std::string& folder, const std::string& file);
std::string manifest_name(const std::string& name);
bool exists(const std::string& path);
py::object checked_metadatas(py::handle metadatas, py::handle ids);
std::string distance_text(py::handle distance);
Image make_image(py::handle index, py::handle docstore, py::handle mapping, py::handle distance, bool normalize);
Image image_of_store(py::handle self);
void save_image(const std::string& folder, const std::string& name, const Image& img);
RawStore read_store(const std::string& folder, const std::string& name);
Parts parse_docstore(const std::string& text, const std::string& where, long long ntotal);
py::object index_from_bytes(const char* data, size_t size);
py::object build_store(py::handle cls, py::handle embeddings, py::object index, const Parts& parts,
                       py::dict kwargs);
py::list move_aside(const std::string& folder, const std::string& name);

// selection.cpp
long long write_count(py::handle self);
ScopeColumns* existing_columns(py::handle self);
bool in_step(const ScopeColumns& c, py::handle self, long long ntotal);
std::optional<Entry> entry_at(py::handle mapping, py::handle docstore, py::handle doc_dict, long long pos);
bool is_document(py::handle doc);
// A document's metadata (is_document(doc) holds).
py::object metadata_of(py::handle doc);
py::object own_doc_dict(py::handle docstore);
void mark_in_step(ScopeColumns& c, py::handle self);
void columns_after_append(py::handle self, long long before, long long after, long long writes_before);
Selection selection_of(py::handle self, py::handle index, long long ntotal, const qm::core::Scope* scope,
                       const qm::core::Filter& filter);

// search.cpp
py::object query_vector(py::handle self, py::handle embedding);
std::vector<Hit> search(py::handle self, py::handle embedding, long long k, py::handle filter, long long fetch_k,
                        py::dict kwargs, py::list* vectors = nullptr);
py::list as_docs(const std::vector<Hit>& hits);
py::list as_pairs(const std::vector<Hit>& hits);
py::object embed_query(py::handle self, py::handle query);

// store.cpp
void count_write(py::handle self);
py::object define_class(py::module_& m);

// cli.cpp
int cli();

// Keeps the columns in step with a delete: the positions of the ids are noted before
// (LangChain's delete removes them from the index, which closes the gaps, and numbers the
// map again in position order) and their rows dropped after.
class ColumnsDelete {
 public:
  ColumnsDelete(py::handle self, py::handle ids) : self_(self) {
    c_ = existing_columns(self);
    if (!c_) return;
    const long long ntotal = py::int_(self.attr("index").attr("ntotal")).cast<long long>();
    if (!in_step(*c_, self, ntotal) || ids.is_none()) {
      c_->usable = false;
      c_ = nullptr;
      return;
    }
    writes_ = c_->writes;
    py::set wanted;
    for (auto id : py::reinterpret_borrow<py::object>(ids)) wanted.add(id);
    py::dict mapping = py::dict(self.attr("index_to_docstore_id"));
    if (static_cast<long long>(mapping.size()) != ntotal) {  // renumbering would not follow the index
      c_->usable = false;
      c_ = nullptr;
      return;
    }
    for (auto item : mapping)
      if (wanted.contains(item.second)) gone_.push_back(py::cast<long long>(item.first));
    std::sort(gone_.begin(), gone_.end());
    expected_ = ntotal - static_cast<long long>(gone_.size());
  }
  void done() {
    if (!c_) return;
    std::unique_lock<std::shared_mutex> l(c_->mu);
    const long long ntotal = py::int_(self_.attr("index").attr("ntotal")).cast<long long>();
    if (c_->writes != writes_ || ntotal != expected_ || !c_->index.is(self_.attr("index"))) {
      c_->usable = false;
      return;
    }
    c_->erase(gone_);
    mark_in_step(*c_, self_);
  }
  ~ColumnsDelete() {
    // A delete that raised may have changed part of the store: rebuild on the next search.
    if (c_ && c_->writes == writes_) c_->usable = false;
  }

 private:
  py::handle self_;
  ScopeColumns* c_ = nullptr;
  long long writes_ = -1, expected_ = 0;
  std::vector<long long> gone_;
};

}  // namespace safefaiss_detail
