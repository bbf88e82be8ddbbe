// SafeFAISS: LangChain's FAISS store, saved as data (a FAISS index file plus a
// JSON docstore, never pickle), searched under the shared filter evaluator and
// scope rule, and safe to save and read from several threads and processes.
//
// On-disk layout of a store named <name> (default "index") in a folder:
//   <name>.manifest.json          {"format": "quillmere.faiss", "version": 1,
//                                  "generation": G, "index": "<name>.G.faiss",
//                                  "docstore": "<name>.G.docstore.json", ...}
//   <name>.G.faiss                the FAISS index (faiss.write_index format)
//   <name>.G.docstore.json        documents (id, page_content, metadata), the
//                                  index-to-docstore-id map and the store settings
//   .<name>.lock                  taken (flock) by savers only
// A save writes a new generation G under temporary names, renames the files into
// place, replaces the manifest last and then removes older generations, all under
// the folder's lock; a reader reads the manifest and then the files it names, and
// reads again when a newer save removed them in between.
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

namespace {

// Logger for notes on manifests read again, pickle files moved aside and adds that could not be
// taken back out.
qm::Logger g_log("quillmere.vectorstores.safefaiss");

// Each qm::Lazy names a module attribute fetched on first use; k_FAISS is first fetched in
// define_class, inside a warnings filter.
qm::Lazy k_FAISS("langchain_community.vectorstores.faiss", "FAISS");
qm::Lazy k_faiss("faiss");
qm::Lazy k_np("numpy");
qm::Lazy k_Document("langchain_core.documents", "Document");
qm::Lazy k_InMemoryDocstore("langchain_community.docstore.in_memory", "InMemoryDocstore");
qm::Lazy k_DistanceStrategy("langchain_community.vectorstores.utils", "DistanceStrategy");

// read_store refuses a manifest whose "format" differs from kFormat, and parse_docstore refuses a
// docstore whose "format" differs from kDocstoreFormat; kVersion must equal the manifest's
// "version" exactly.
constexpr const char* kFormat = "quillmere.faiss";
constexpr const char* kDocstoreFormat = "quillmere.faiss.docstore";
constexpr int kVersion = 1;
constexpr const char* kModule = "quillmere.vectorstores.safefaiss";
// Eight bytes that open every serialize_to_bytes image; deserialize_from_bytes compares them
// before reading anything else, so any other bytes, pickled images included, are refused.
constexpr char kImageMagic[8] = {'Q', 'M', 'F', 'A', 'I', 'S', 'S', '1'};

PyObject* PickleFormatError = nullptr;  // set at module init, lives for the process

// ---------------------------------------------------------------------------
// Per-store reader/writer lock. Searches and saves share it, writes (add,
// delete, merge) take it alone. Waiting always happens with the GIL released.

// Writers go first: a steady stream of overlapping searches must not starve a
// write (the searches release the GIL inside FAISS, so they do overlap).
class StoreLock {
 public:
  // Fails rather than waits, so Guard can try first while holding the GIL; a queued writer also
  // makes it fail, so new readers line up behind that writer.
  bool try_lock_shared() {
    std::lock_guard<std::mutex> l(m_);
    if (writer_ || waiting_writers_) return false;
    ++readers_;
    return true;
  }
  // A reader arriving while a writer is queued waits until that writer has both got and released
  // the lock.
  void lock_shared() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return !writer_ && waiting_writers_ == 0; });
    ++readers_;
  }
  // Only writers wait for readers_ to reach zero, so only the last reader out needs to wake
  // anyone.
  void unlock_shared() {
    std::lock_guard<std::mutex> l(m_);
    if (--readers_ == 0) cv_.notify_all();
  }
  // Succeeds only when the lock is wholly free; a failed try is not counted as waiting, so it does
  // not hold back readers.
  bool try_lock() {
    std::lock_guard<std::mutex> l(m_);
    if (writer_ || readers_) return false;
    writer_ = true;
    return true;
  }
  // Counting itself as waiting before the wait blocks new readers at once, so the readers already
  // inside drain and the writer gets in even under a steady stream of searches.
  void lock() {
    std::unique_lock<std::mutex> l(m_);
    ++waiting_writers_;
    cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    writer_ = true;
  }
  // Wakes readers and writers alike; a queued writer still goes first because readers keep waiting
  // while waiting_writers_ is non-zero.
  void unlock() {
    std::lock_guard<std::mutex> l(m_);
    writer_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // readers_ counts shared holders, waiting_writers_ writers blocked in lock(), writer_ whether
  // one writer holds it; all three are read and changed only under m_.
  int readers_ = 0, waiting_writers_ = 0;
  bool writer_ = false;
};

// Returns the Python wrapper owning this store's StoreLock, kept in the instance __dict__ under
// _qm_lock and made on first use. When two threads race here, PyDict_SetDefault hands both the one
// stored lock and the loser's fresh wrapper is dropped with its StoreLock.
py::object lock_holder(py::handle self) {
  static py::handle key = py::str("_qm_lock").release();
  py::object d = py::getattr(self, "__dict__", py::none());
  if (!PyDict_Check(d.ptr())) qm::raise(PyExc_TypeError, "SafeFAISS instance without a __dict__");
  PyObject* existing = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (!existing) {
    if (PyErr_Occurred()) throw py::error_already_set();
    // take_ownership gives the new StoreLock to its wrapper, so the lock lives as long as the
    // __dict__ entry or any Guard still holding the wrapper.
    py::object fresh = py::cast(new StoreLock(), py::return_value_policy::take_ownership);
    existing = PyDict_SetDefault(d.ptr(), key.ptr(), fresh.ptr());  // atomic under the GIL
    if (!existing) throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(existing);
}

template <bool Exclusive>
class Guard {
 public:
  // holder_ keeps the wrapper alive, so lock_ stays valid for the guard's whole life even if the
  // __dict__ entry is replaced meanwhile.
  explicit Guard(py::handle self) : holder_(lock_holder(self)), lock_(&holder_.cast<StoreLock&>()) {
    // The uncontended case takes the lock without giving up the GIL; only a real wait releases it,
    // since the holder may need the GIL to finish and unlock.
    if (!(Exclusive ? lock_->try_lock() : lock_->try_lock_shared())) {
      py::gil_scoped_release nogil;
      Exclusive ? lock_->lock() : lock_->lock_shared();
    }
  }
  // Releases the side it took; holder_ is destroyed after this body runs, so the StoreLock still
  // exists here.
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
  // Both wrappers are fetched first so the two StoreLock addresses can be compared; the lower one
  // is locked first, the write side always on self and the read side on target.
  MergeGuard(py::handle self, py::handle target) {
    py::object mine = lock_holder(self), theirs = lock_holder(target);
    // std::less gives a total order over any pointers, which the built-in < does not promise for
    // unrelated objects.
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

// ---------------------------------------------------------------------------
// Small helpers

std::string fspath(py::handle p) {
  // Accepts str, bytes or a path-like: os.fspath returns str or bytes, and bytes are turned into
  // text with os.fsdecode so every later join works on one string type.
  static qm::Lazy os_fspath("os", "fspath");
  py::object s = os_fspath(p);
  if (!PyUnicode_Check(s.ptr())) {
    static qm::Lazy fsdecode("os", "fsdecode");
    s = fsdecode(s);
  }
  return py::str(s);
}

// Keeps index_name one file name inside the folder: empty, ".", "..", any '/' and NUL are refused
// with ValueError, as they would point elsewhere or cut the C path short.
void check_index_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    qm::raise(PyExc_ValueError, "index_name must be a plain file name, got " + qm::host::repr(py::str(name)));
}

// Python repr of the text, used to quote paths and names inside messages.
std::string quote(const std::string& s) { return qm::host::repr(py::str(s)); }

std::string join(const std::string& folder, const std::string& file) { return (fs::path(folder) / file).string(); }

std::string manifest_name(const std::string& name) { return name + ".manifest.json"; }

// True when stat succeeds, whatever the entry is; a failing stat for any reason counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Names a generation: nanoseconds since the epoch as 16 hex digits, the process id in decimal,
// then 32 random bits as 8 hex digits, e.g. pid 4321 gives "<16 hex>-4321-<8 hex>". The random
// part tells apart two saves of one process in the same nanosecond; the generator is seeded once,
// with the pid in the high half.
std::string new_generation() {
  static std::random_device rd;
  static std::mt19937_64 rng(rd() ^ (static_cast<uint64_t>(::getpid()) << 32));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%016llx-%d-%08x", static_cast<unsigned long long>(ns), static_cast<int>(::getpid()),
                static_cast<unsigned>(rng() & 0xffffffffu));
  return buf;
}

// Only lower-case hex, the form %llx and %x print; an empty view is refused.
bool is_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return !s.empty();
}

// The minimum length 27 is 16 + 1 + 1 + 1 + 8, a one-digit pid. Example: with pid 4321 the name
// has 30 characters, '-' at 16 and 21, and 30 - 21 - 1 = 8 after the last '-'. A pid of more than
// 10 digits is refused.
bool valid_generation(std::string_view g) {
  // 16 hex digits, '-', process id, '-', 8 hex digits
  if (g.size() < 27 || g[16] != '-') return false;
  if (!is_hex(g.substr(0, 16))) return false;
  const auto last = g.rfind('-');
  // last == 16 means there is a single '-', which leaves no pid part.
  if (last == 16 || g.size() - last - 1 != 8 || !is_hex(g.substr(last + 1))) return false;
  std::string_view pid = g.substr(17, last - 17);
  if (pid.empty() || pid.size() > 10) return false;
  for (char c : pid)
    if (c < '0' || c > '9') return false;
  return true;
}

// "<name>.<G>.<suffix>" -> G
std::optional<std::string> generation_of(std::string_view file, std::string_view name, std::string_view suffix) {
  // Needs at least one character of generation between the dots: for name "index" and suffix
  // "faiss" the file must be longer than 12 characters, and "index.G.faiss" yields G from offset 6
  // with length size - 5 - 5 - 2. As G must pass valid_generation, "index.b.G.faiss" is not taken
  // for store "index" (its middle part "b.G" is not a generation).
  if (file.size() <= name.size() + suffix.size() + 2) return std::nullopt;
  if (file.substr(0, name.size()) != name || file[name.size()] != '.') return std::nullopt;
  if (file.substr(file.size() - suffix.size()) != suffix || file[file.size() - suffix.size() - 1] != '.')
    return std::nullopt;
  std::string_view g = file.substr(name.size() + 1, file.size() - name.size() - suffix.size() - 2);
  if (!valid_generation(g)) return std::nullopt;
  return std::string(g);
}

// ---------------------------------------------------------------------------
// File I/O without the GIL. Functions return 0 or an errno and the failing path.

struct IoError {
  // errno of the failed call, 0 on success; path is the file it concerned, for the OSError raised
  // later.
  int err = 0;
  std::string path;
  explicit operator bool() const { return err != 0; }
};

// write may take less than asked: the loop advances by what was written until all is out, retrying
// EINTR.
IoError write_all(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, path};
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Writes data to a temporary name, flushes it to disk and renames it into place.
IoError write_file(const std::string& folder, const std::string& final_name, const std::string& tmp_name,
                   const char* data, size_t size) {
  // O_EXCL refuses an existing temporary name rather than writing into it; the names carry the
  // save's own generation, and leftovers of interrupted saves are removed by remove_stale.
  const std::string tmp = join(folder, tmp_name), dest = join(folder, final_name);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return {errno, tmp};
  IoError e = write_all(fd, data, size, tmp);
  // fsync before the rename, so the final name never points at data not yet on disk; the first
  // error is kept and later ones do not overwrite it.
  if (!e && ::fsync(fd) != 0) e = {errno, tmp};
  if (::close(fd) != 0 && !e) e = {errno, tmp};
  // rename replaces dest in one step, so a reader opens either the old file or the complete new
  // one.
  if (!e && ::rename(tmp.c_str(), dest.c_str()) != 0) e = {errno, dest};
  // On any failure the temporary file is removed; after a failed rename it would otherwise stay
  // behind.
  if (e) ::unlink(tmp.c_str());
  return e;
}

// Syncs the folder itself so the renames reach the disk; EINVAL, which fsync returns for a
// descriptor that cannot be synced, is not an error here.
IoError sync_dir(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {errno, folder};
  IoError e;
  if (::fsync(fd) != 0 && errno != EINVAL) e = {errno, folder};
  ::close(fd);
  return e;
}

// The file size only reserves room; reading runs to end of file in 64 KiB chunks, so the whole
// file is read whatever its size when reading starts. EINTR is retried.
IoError read_fd(int fd, std::string& out, const std::string& path) {
  out.clear();
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, path};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return {};
}

// The descriptor is closed before returning, whatever read_fd returned.
IoError read_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, path};
  IoError e = read_fd(fd, out, path);
  ::close(fd);
  return e;
}

// Removes older generations and leftovers of interrupted saves (the caller holds the lock).
void remove_stale(const std::string& folder, const std::string& name, const std::string& current) {
  // kSuffixes[2] serves only temporary names: the live manifest has no generation in its name and
  // is never matched. A directory error ends the scan without failing the save, which is already
  // published.
  static const char* kSuffixes[] = {"faiss", "docstore.json", "manifest.json"};
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    bool stale = false;
    // A temporary name is "." + inner + ".tmp", e.g. ".index.G.faiss.tmp" gives inner
    // "index.G.faiss"; any of this store's, whatever its generation, is a leftover, since the
    // folder lock keeps other savers out.
    if (file.size() > 5 && file[0] == '.' && file.compare(file.size() - 4, 4, ".tmp") == 0) {
      std::string_view inner = std::string_view(file).substr(1, file.size() - 5);
      for (const char* s : kSuffixes)
        if (generation_of(inner, name, s)) stale = true;
    } else {
      // Only index and docstore files of a generation other than current go; files of stores with
      // other names and the lock file stay.
      for (int i = 0; i < 2; ++i)
        if (auto g = generation_of(file, name, kSuffixes[i]); g && *g != current) stale = true;
    }
    // A reader that has already opened an older generation keeps reading it after unlink; one that
    // has not yet opened it gets ENOENT and reads the manifest again.
    if (stale) ::unlink(it->path().c_str());
  }
}

// Exclusive flock on ".<name>.lock" in the folder, held from acquire until the object is
// destroyed; only savers take it, so readers never wait on it. The lock file is created when
// absent and never removed.
class FolderLock {
 public:
  IoError acquire(const std::string& folder, const std::string& name) {
    const std::string path = join(folder, "." + name + ".lock");
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return {errno, path};
    // A signal interrupting the wait is retried; any other error is returned with the lock file's
    // path.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return {errno, path};
    }
    return {};
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the flock
  }

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// The saved image of a store: index bytes plus the JSON docstore.

struct Image {
  py::object index_bytes;  // numpy uint8 array (faiss.serialize_index)
  std::string docstore_json;
  // documents counts distinct docstore ids, not positions: several positions naming one id count
  // once. dimension is the index's d.
  long long documents = 0;
  long long dimension = 0;
};

// Describes the part of a metadata value that JSON cannot hold, or nullopt.
std::optional<std::string> unstorable(py::handle v, int depth) {
  // Accepts what JSON holds when written with allow_nan=false: None, bool, int, text, finite
  // floats, lists and tuples (written as lists) and dicts with text keys, recursively. Otherwise
  // it describes the first bad part found, such as "a value of type set".
  PyObject* p = v.ptr();
  // The limit also stops a list that contains itself, which is refused at depth 65 instead of
  // recursing without end.
  if (depth > 64) return std::string("values nested deeper than 64 levels");
  if (p == Py_None || PyBool_Check(p) || PyLong_Check(p) || PyUnicode_Check(p)) return std::nullopt;
  if (PyFloat_Check(p)) {
    const double d = PyFloat_AsDouble(p);
    if (std::isfinite(d)) return std::nullopt;
    return "the number " + qm::host::repr(v);
  }
  if (PyList_Check(p) || PyTuple_Check(p)) {
    for (auto item : py::reinterpret_borrow<py::sequence>(v))
      if (auto r = unstorable(item, depth + 1)) return r;
    return std::nullopt;
  }
  if (PyDict_Check(p)) {
    PyObject *k, *val;
    Py_ssize_t pos = 0;
    while (PyDict_Next(p, &pos, &k, &val)) {
      if (!PyUnicode_Check(k)) return "a mapping key that is not text (" + qm::host::repr(k) + ")";
      if (auto r = unstorable(val, depth + 1)) return r;
    }
    return std::nullopt;
  }
  return "a value of type " + qm::host::type_name(v);
}

// Top-level metadata must be a dict with text keys; each value goes through unstorable, and the
// first failure raises ValueError naming the document and the key.
void check_metadata(py::handle metadata, const std::string& doc_id) {
  if (!PyDict_Check(metadata.ptr()))
    qm::raise(PyExc_ValueError, "cannot save document " + quote(doc_id) + ": its metadata is a " +
                                    qm::host::type_name(metadata) + ", not a dict");
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(metadata.ptr(), &pos, &k, &v)) {
    if (!PyUnicode_Check(k))
      qm::raise(PyExc_ValueError, "cannot save document " + quote(doc_id) + ": metadata key " + qm::host::repr(k) +
                                      " is not text (JSON keys are text)");
    if (auto what = unstorable(v, 0))
      qm::raise(PyExc_ValueError, "cannot save document " + quote(doc_id) + ": metadata key " +
                                      quote(py::str(k)) + " holds " + *what +
                                      ", which JSON cannot store (tuples are saved as lists; store other values "
                                      "as text, numbers, booleans, lists or dicts)");
  }
}

// Refuses, before anything is written, metadata that a later save could not store:
// a store that accepted it would refuse every save after it. Returns the metadatas
// as a list (None stays None) so an iterator is read once.
py::object checked_metadatas(py::handle metadatas, py::handle ids) {
  // Documents are named by their given id, or by "#i" when none is given there, e.g. the third
  // document without an id is "#2". Lengths are not compared here; the caller does that
  // afterwards.
  if (metadatas.is_none()) return py::none();
  py::list ms = py::list(py::reinterpret_borrow<py::object>(metadatas));
  py::list idl = ids.is_none() ? py::list() : py::list(py::reinterpret_borrow<py::object>(ids));
  for (size_t i = 0; i < ms.size(); ++i)
    check_metadata(ms[i], i < idl.size() && !idl[i].is_none() ? std::string(py::str(idl[i])) : "#" + std::to_string(i));
  return ms;
}

// Asks the docstore by id and refuses anything that is not a Document, quoting what came back, so
// a map naming a missing id fails with that id.
py::object document_of(py::handle docstore, py::handle id) {
  py::object doc = docstore.attr("search")(id);
  if (!py::isinstance(doc, k_Document.get()))
    qm::raise(PyExc_ValueError, "could not find the document for id " + qm::host::repr(id) + ", got " +
                                    qm::host::repr(doc));
  return doc;
}

// An enum member gives its .value, anything else itself, as text; this text is what the docstore
// JSON stores and higher_is_better compares.
std::string distance_text(py::handle distance) {
  return py::str(py::getattr(distance, "value", py::reinterpret_borrow<py::object>(distance)));
}

// Builds the image of (index, docstore, map). The caller keeps writers out.
Image make_image(py::handle index, py::handle docstore, py::handle mapping, py::handle distance, bool normalize) {
  // Serializes the index, then one pair per map entry and one document per distinct id. Every
  // refusal raises here, before save_image touches the disk, so a refused store leaves the folder
  // as it was.
  Image img;
  img.index_bytes = k_faiss.get().attr("serialize_index")(index);
  img.dimension = py::int_(index.attr("d")).cast<long long>();
  py::list docs, pairs;
  std::unordered_set<std::string> seen;
  py::object items = py::reinterpret_borrow<py::object>(mapping).attr("items")();
  for (auto item : py::iter(items)) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    // Positions go through qm::host::to_int and ids must be text; each pair is kept even when its
    // id repeats, while the document for that id is stored once (seen).
    py::object pos = qm::host::to_int(kv[0]);
    py::object id = kv[1];
    if (!PyUnicode_Check(id.ptr()))
      qm::raise(PyExc_ValueError, "cannot save docstore id " + qm::host::repr(id) + ": ids must be text");
    pairs.append(py::make_tuple(pos, id));
    const std::string sid = py::str(id);
    if (!seen.insert(sid).second) continue;
    py::object doc = document_of(docstore, id);
    py::object content = doc.attr("page_content");
    if (!PyUnicode_Check(content.ptr()))
      qm::raise(PyExc_ValueError, "cannot save document " + quote(sid) + ": page_content is not text");
    py::object metadata = doc.attr("metadata");
    check_metadata(metadata, sid);
    py::dict d;
    d["id"] = id;
    d["page_content"] = content;
    d["metadata"] = metadata;
    docs.append(d);
  }
  img.documents = static_cast<long long>(docs.size());
  py::dict payload;
  payload["format"] = kDocstoreFormat;
  payload["version"] = kVersion;
  payload["distance_strategy"] = distance_text(distance);
  payload["normalize_L2"] = py::bool_(normalize);
  payload["documents"] = docs;
  payload["index_to_docstore_id"] = pairs;
  // allow_nan=false makes a non-finite float fail instead of writing NaN or Infinity, which JSON
  // does not allow; ensure_ascii=false keeps text as UTF-8 and the separators drop spaces.
  py::object text = qm::host::json_dumps(
      payload, py::dict("ensure_ascii"_a = false, "allow_nan"_a = false, "separators"_a = py::make_tuple(",", ":")));
  img.docstore_json = text.cast<std::string>();
  return img;
}

// Built under the read guard so no write changes index, map or docstore halfway; the guard ends on
// return, so save_image writes the disk without holding the store.
Image image_of_store(py::handle self) {
  ReadGuard guard(self);
  return make_image(self.attr("index"), self.attr("docstore"), self.attr("index_to_docstore_id"),
                    self.attr("distance_strategy"), py::bool_(py::getattr(self, "_normalize_L2", py::bool_(false))));
}

// Steps: make the folder, take the folder lock, write index and docstore under their final names,
// then replace the manifest. A reader of the new manifest therefore finds both files already in
// place.
void save_image(const std::string& folder, const std::string& name, const Image& img) {
  const std::string gen = new_generation();
  const std::string index_file = name + "." + gen + ".faiss", docstore_file = name + "." + gen + ".docstore.json";
  py::dict manifest;
  manifest["format"] = kFormat;
  manifest["version"] = kVersion;
  manifest["generation"] = gen;
  manifest["index"] = index_file;
  manifest["docstore"] = docstore_file;
  manifest["documents"] = img.documents;
  manifest["dimension"] = img.dimension;
  const std::string manifest_text =
      qm::host::json_dumps(manifest, py::dict("ensure_ascii"_a = false, "indent"_a = 1)).cast<std::string>() + "\n";
  // The buffer is taken with the GIL; img.index_bytes keeps the array alive while its pointer is
  // used without the GIL below.
  py::buffer_info buf = py::reinterpret_borrow<py::buffer>(img.index_bytes).request();
  const char* index_data = static_cast<const char*>(buf.ptr);
  // size counts items; itemsize turns it into bytes, 1 per item for uint8.
  const size_t index_size = static_cast<size_t>(buf.size * buf.itemsize);

  IoError e;
  {
    py::gil_scoped_release nogil;
    std::error_code ec;
    // An existing folder is fine; only a failure sets e.
    fs::create_directories(folder, ec);
    if (ec) e = {ec.value(), folder};
    FolderLock lock;
    if (!e) e = lock.acquire(folder, name);
    if (!e) e = write_file(folder, index_file, "." + index_file + ".tmp", index_data, index_size);
    if (!e)
      e = write_file(folder, docstore_file, "." + docstore_file + ".tmp", img.docstore_json.data(),
                     img.docstore_json.size());
    if (!e)
      e = write_file(folder, manifest_name(name), "." + name + "." + gen + ".manifest.json.tmp", manifest_text.data(),
                     manifest_text.size());
    if (e) {
      // The manifest still names the previous generation; drop this one's files.
      ::unlink(join(folder, index_file).c_str());
      ::unlink(join(folder, docstore_file).c_str());
    } else {
      // Published: the new generation stays whatever happens next.
      e = sync_dir(folder);
      // Runs after the new manifest is renamed into place, so no manifest still names the
      // generations it removes; it runs even when syncing the folder failed, and that error is
      // still raised below.
      remove_stale(folder, name, gen);
    }
  }
  // Raised with the GIL held again; the folder lock was released when lock left the block above.
  if (e) qm::raise_oserror(e.err, e.path);
}

// ---------------------------------------------------------------------------
// Reading

struct RawStore {
  // Paths of the two files read and their contents; folder is kept for messages.
  std::string folder, index_path, docstore_path;
  std::string index_bytes, docstore_text;
};

// Called when the manifest is missing. A "<name>.pkl" beside it gets PickleFormatError with a
// convert command whose arguments are shell-quoted (with --index-name only for a name other than
// "index"); otherwise FileNotFoundError names the missing manifest.
[[noreturn]] void raise_missing(const std::string& folder, const std::string& name) {
  if (exists(join(folder, name + ".pkl"))) {
    static qm::Lazy shlex_quote("shlex", "quote");
    const std::string q = py::str(shlex_quote(folder));
    std::string cmd = "quillmere run " + std::string(kModule) + " convert " + q;
    if (name != "index") cmd += " --index-name " + std::string(py::str(shlex_quote(name)));
    PyErr_SetString(PickleFormatError,
                    (quote(folder) + " holds a FAISS store in LangChain's pickle format (" + name +
                     ".pkl), which is never loaded because unpickling can run code. If you trust the files, "
                     "convert them once with: " + cmd +
                     " (or move them aside with SafeFAISS.move_aside_pickle and build a new store)")
                        .c_str());
    throw py::error_already_set();
  }
  qm::raise(PyExc_FileNotFoundError, "no FAISS store named " + quote(name) + " is saved in " + quote(folder) +
                                         " (missing " + manifest_name(name) + ")");
}

// The entry must be text "<name>.<generation>.<suffix>", so it can only name one of this store's
// files directly in the folder: name holds no '/', and a generation holds only hex digits, decimal
// digits and '-'.
std::string manifest_file_entry(py::dict manifest, const char* key, const std::string& name,
                                const std::string& path) {
  py::object v = manifest.contains(key) ? py::object(manifest[key]) : py::object(py::none());
  if (!PyUnicode_Check(v.ptr())) qm::raise(PyExc_ValueError, quote(path) + " names no " + key + " file");
  const std::string file = py::str(v);
  // "index" entries must end in ".faiss", "docstore" entries in ".docstore.json".
  const char* suffix = std::string_view(key) == "index" ? "faiss" : "docstore.json";
  if (!generation_of(file, name, suffix))
    qm::raise(PyExc_ValueError, quote(path) + " names an unexpected " + key + " file " + quote(file));
  return file;
}

// Parses JSON text that must hold an object; ValueError(what) otherwise.
py::dict json_object(const std::string& text, const std::string& what) {
  // Errors that qm::is_ordinary accepts become ValueError(what) raised from the JSON error; any
  // other is rethrown unchanged.
  py::object parsed;
  try {
    parsed = qm::host::json_loads(py::bytes(text));
  } catch (py::error_already_set& err) {
    if (!qm::is_ordinary(err)) throw;
    qm::raise_from(PyExc_ValueError, what, err);
  }
  if (!PyDict_Check(parsed.ptr())) qm::raise(PyExc_ValueError, what + " (not a JSON object)");
  return parsed;
}

// Reads the manifest, checks format and version, then opens the two files it names. ENOENT on them
// means a newer save removed that generation in between, so the manifest is read again, up to 5
// attempts, before RuntimeError.
RawStore read_store(const std::string& folder, const std::string& name) {
  RawStore raw;
  raw.folder = folder;
  const std::string mpath = join(folder, manifest_name(name));
  std::string previous;  // the manifest text of the attempt before
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string mtext;
    IoError e;
    {
      py::gil_scoped_release nogil;
      e = read_file(mpath, mtext);
    }
    // ENOTDIR too: a folder path running through a file is reported as a missing store, not an I/O
    // error.
    if (e.err == ENOENT || e.err == ENOTDIR) raise_missing(folder, name);
    if (e) qm::raise_oserror(e.err, e.path);
    py::dict manifest = json_object(mtext, quote(mpath) + " is not a valid store manifest");
    if (!manifest.contains("format") || py::str(manifest["format"]).cast<std::string>() != kFormat)
      qm::raise(PyExc_ValueError, quote(mpath) + " is not a quillmere FAISS manifest");
    if (!manifest.contains("version") || !PyLong_Check(manifest["version"].ptr()) ||
        py::int_(manifest["version"]).cast<long long>() != kVersion)
      qm::raise(PyExc_ValueError, quote(mpath) + " has a format version this build cannot read");
    raw.index_path = join(folder, manifest_file_entry(manifest, "index", name, mpath));
    raw.docstore_path = join(folder, manifest_file_entry(manifest, "docstore", name, mpath));
    bool vanished = false;
    {
      py::gil_scoped_release nogil;
      // Open both before reading: once open, a later save cannot take them away.
      const int fi = ::open(raw.index_path.c_str(), O_RDONLY | O_CLOEXEC);
      // The docstore is opened only after the index opened, so errno read just below belongs to
      // the open that failed.
      const int fd = fi < 0 ? -1 : ::open(raw.docstore_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fi < 0 || fd < 0) {
        const int err = errno;
        if (err == ENOENT) vanished = true;
        else e = {err, fi < 0 ? raw.index_path : raw.docstore_path};
      } else {
        e = read_fd(fi, raw.index_bytes, raw.index_path);
        if (!e) e = read_fd(fd, raw.docstore_text, raw.docstore_path);
      }
      if (fi >= 0) ::close(fi);
      if (fd >= 0) ::close(fd);
    }
    if (e) qm::raise_oserror(e.err, e.path);
    if (!vanished) return raw;
    // A newer save replaced the generation between our reads: read again. The
    // same manifest naming missing files is a damaged folder, not a race.
    if (mtext == previous)
      qm::raise(PyExc_FileNotFoundError, quote(mpath) + " names files that are missing (" +
                                             fs::path(raw.index_path).filename().string() + ", " +
                                             fs::path(raw.docstore_path).filename().string() + ")");
    // Kept so the next attempt can tell a changed manifest from the same one naming missing files.
    previous = std::move(mtext);
    g_log.debug("generation named by %s was replaced while reading; reading again", mpath);
  }
  // Reached after five manifests in a row each named files removed before they were opened.
  qm::raise(PyExc_RuntimeError, "the FAISS store in " + quote(folder) + " kept changing while it was read");
}

// Settings and parts of a store, from an image's docstore JSON.
struct Parts {
  py::object docstore, mapping, distance, normalize;
};

// Checks structure before building: each document an object with text id and text page_content and
// dict metadata (absent metadata becomes {}), each map entry a [position, id] pair with an int,
// not bool, position naming a loaded document. A document id listed twice keeps the last.
Parts parse_docstore(const std::string& text, const std::string& where, long long ntotal) {
  auto bad = [&](const std::string& why) { qm::raise(PyExc_ValueError, quote(where) + " is not a valid docstore: " + why); };
  py::dict p = json_object(text, quote(where) + " is not a valid docstore");
  if (!p.contains("format") || py::str(p["format"]).cast<std::string>() != kDocstoreFormat) bad("unknown format");
  if (!p.contains("documents") || !PyList_Check(p["documents"].ptr())) bad("no document list");
  if (!p.contains("index_to_docstore_id") || !PyList_Check(p["index_to_docstore_id"].ptr())) bad("no index map");
  py::dict by_id;
  py::object Document = py::reinterpret_borrow<py::object>(k_Document.get());
  for (auto item : py::list(p["documents"])) {
    if (!PyDict_Check(item.ptr())) bad("a document is not an object");
    py::dict d = py::reinterpret_borrow<py::dict>(item);
    if (!d.contains("id") || !PyUnicode_Check(py::object(d["id"]).ptr())) bad("a document has no text id");
    if (!d.contains("page_content") || !PyUnicode_Check(py::object(d["page_content"]).ptr()))
      bad("a document has no text");
    py::object md = d.contains("metadata") ? py::object(d["metadata"]) : py::object(py::dict());
    if (!PyDict_Check(md.ptr())) bad("a document's metadata is not an object");
    by_id[d["id"]] = Document("id"_a = d["id"], "page_content"_a = d["page_content"], "metadata"_a = md);
  }
  py::dict mapping;
  for (auto item : py::list(p["index_to_docstore_id"])) {
    if (!PyList_Check(item.ptr()) || py::len(item) != 2) bad("an index map entry is not a pair");
    py::list pair = py::reinterpret_borrow<py::list>(item);
    if (!PyLong_Check(py::object(pair[0]).ptr()) || PyBool_Check(py::object(pair[0]).ptr()) ||
        !PyUnicode_Check(py::object(pair[1]).ptr()))
      bad("an index map entry is not [position, id]");
    if (!by_id.contains(pair[1])) bad("the index map names a missing document " + qm::host::repr(pair[1]));
    mapping[pair[0]] = pair[1];
  }
  // mapping counts distinct positions, so a repeated position counts once: an index of 3 vectors
  // with a map naming 0, 1, 1 is refused, 2 against 3.
  if (static_cast<long long>(mapping.size()) != ntotal)
    bad("the index holds " + std::to_string(ntotal) + " vectors but the map names " +
        std::to_string(mapping.size()));
  Parts parts;
  parts.docstore = k_InMemoryDocstore(by_id);
  parts.mapping = mapping;
  // An absent setting means Euclidean distance; a present but unknown one raises ValueError
  // through bad.
  parts.distance = k_DistanceStrategy.get().attr("EUCLIDEAN_DISTANCE");
  if (p.contains("distance_strategy")) {
    try {
      parts.distance = k_DistanceStrategy(p["distance_strategy"]);
    } catch (py::error_already_set& err) {
      if (!qm::is_ordinary(err)) throw;
      bad("unknown distance strategy " + qm::host::repr(p["distance_strategy"]));
    }
  }
  // An absent key gives false; otherwise the value's truth decides.
  parts.normalize = py::bool_(p.contains("normalize_L2") && PyObject_IsTrue(py::object(p["normalize_L2"]).ptr()) == 1);
  return parts;
}

// The data is copied into a Python bytes object and viewed as uint8 through numpy, the form
// faiss.deserialize_index takes.
py::object index_from_bytes(const char* data, size_t size) {
  py::bytes b(data, size);
  py::object arr = k_np.get().attr("frombuffer")(b, "dtype"_a = k_np.get().attr("uint8"));
  return k_faiss.get().attr("deserialize_index")(arr);
}

// cls(embeddings, index, docstore, map, distance_strategy=..., normalize_L2=..., **kwargs);
// keywords the caller gives win over the saved settings.
py::object build_store(py::handle cls, py::handle embeddings, py::object index, const Parts& parts,
                       py::dict kwargs) {
  // Saved settings go in first, then each caller keyword overwrites one of the same name.
  py::dict kw;
  kw["distance_strategy"] = parts.distance;
  kw["normalize_L2"] = parts.normalize;
  for (auto item : kwargs) kw[item.first] = item.second;
  return cls(embeddings, index, parts.docstore, parts.mapping, **kw);
}

// ---------------------------------------------------------------------------
// Pickle-format folders

py::list move_aside(const std::string& folder, const std::string& name) {
  py::list moved;
  const std::string pkl = join(folder, name + ".pkl");
  if (!exists(pkl)) return moved;
  static qm::Lazy strftime("time", "strftime"), gmtime("time", "gmtime");
  const std::string stamp = py::str(strftime("%Y%m%dT%H%M%SZ", gmtime()));
  for (const std::string file : {name + ".pkl", name + ".faiss"}) {
    const std::string from = join(folder, file);
    if (!exists(from)) continue;
    std::string to = from + ".pickle-aside-" + stamp;
    for (int i = 1; exists(to); ++i) to = from + ".pickle-aside-" + stamp + "-" + std::to_string(i);
    if (::rename(from.c_str(), to.c_str()) != 0) qm::raise_oserror(errno, from);
    g_log.info("moved the pickle-format file %s aside to %s (it was not read)", from, to);
    moved.append(py::str(to));
  }
  return moved;
}

// ---------------------------------------------------------------------------
// Search

struct Hit {
  py::object doc;
  // The distance or similarity FAISS returned, not converted.
  double score;
};

// Under these strategies a larger score is better, so score_threshold keeps scores at or above it;
// under any other, at or below.
bool higher_is_better(py::handle distance) {
  const std::string d = distance_text(distance);
  return d == "MAX_INNER_PRODUCT" || d == "JACCARD";
}

// A one-row float32 array; when the store normalises, the query is normalised in place as the
// stored vectors were, so distances compare like with like.
py::object query_vector(py::handle self, py::handle embedding) {
  py::object np = py::reinterpret_borrow<py::object>(k_np.get());
  py::object vec = np.attr("array")(py::make_tuple(embedding), "dtype"_a = np.attr("float32"));
  if (PyObject_IsTrue(py::getattr(self, "_normalize_L2", py::bool_(false)).ptr()) == 1)
    k_faiss.get().attr("normalize_L2")(vec);
  return vec;
}

// ---------------------------------------------------------------------------
// Scope columns: per index position, the fields the scope rule reads (organisation,
// user, role level), kept natively so a scoped search finds the admitted positions
// without a Python object per document and hands them to FAISS as a selector. They
// describe one (index, map, docstore) and one count of the store's writes: each write
// keeps them in step, anything else (a part replaced, a write made around the store)
// makes them stale and the next scoped search rebuilds them from the docstore.

// The cells of one metadata field that filters use, per position (built when a filter
// first names the field, then kept in step like the scope columns).
struct FieldColumn {
  // cells holds one cell per position in position order; each distinct text gets a code, its index
  // in texts; role is passed to cell_of for every value read.
  std::vector<qm::core::Cell> cells;
  std::unordered_map<std::string, int32_t> codes;
  std::vector<std::string> texts;
  bool role = false;
  size_t complex = 0;  // cells a plan cannot answer: while any is held, filters take the Python path

  // A null metadata (an unmapped position) or an absent key leaves the default cell. Texts are
  // interned: the first "red" gets code 0, a later "red" reuses 0, then "blue" gets 1.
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
  // -1 when no cell holds the text.
  int32_t lookup(const std::string& text) const {
    auto it = codes.find(text);
    return it == codes.end() ? -1 : it->second;
  }
};

class ScopeColumns {
 public:
  // code_of never hands out negative codes: kNone marks an absent field, kUnreadable one
  // scope_fields could not read, and kUnknown comes only from lookup, so a wanted text never seen
  // matches no row.
  static constexpr int32_t kNone = -1, kUnreadable = -2, kUnknown = -3;

  std::shared_mutex mu;  // shared: computing a selection (no GIL); exclusive: changing them
  // One entry per index position in each of org, user, role, role_refused and unmapped; org and
  // user codes come from the one shared codes table.
  std::vector<int32_t> org, user;
  std::vector<int64_t> role;
  std::vector<uint8_t> role_refused, unmapped;
  std::unordered_map<std::string, int32_t> codes;
  std::unordered_map<std::string, FieldColumn> fields;
  // index, mapping, docstore and writes record what the columns were built from; in_step compares
  // them by identity and by count.
  py::object index, mapping, docstore;
  long long writes = -1;
  bool usable = false;  // false: the store holds something the columns cannot describe
  // The last selections made (FAISS search parameters over a bitmap), for a scope and
  // filter asked again while nothing changed; dropped with any change. Touched with the GIL only.
  struct Cached {
    std::string key;
    py::object params;
    long long count = 0;
  };
  std::vector<Cached> recent;

  // Equal texts get equal codes: the first org "acme" gets 0, a user "bob" next gets 1, and "acme"
  // again reuses 0.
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
    // Cached selections are dropped, as their bitmaps describe the old rows; each field column
    // grows by the same row so every column keeps one row per position.
    recent.clear();
    org.push_back(code_of(f.org, f.org_text));
    user.push_back(code_of(f.user, f.user_text));
    role.push_back(f.role);
    role_refused.push_back(f.role_refused ? 1 : 0);
    unmapped.push_back(metadata ? 0 : 1);
    for (auto& [key, col] : fields) col.push(metadata, py::str(key));
  }
  size_t size() const { return org.size(); }
  // Also marks the columns unusable, so in_step fails until they are rebuilt.
  void clear() {
    recent.clear();
    org.clear(), user.clear(), role.clear(), role_refused.clear(), unmapped.clear();
    codes.clear();
    fields.clear();
    usable = false;
  }
  // Drops the rows at the given positions (ascending), as FAISS compacts a flat index.
  void erase(const std::vector<long long>& gone) {
    // Compacts each vector in place with a read and a write index, skipping listed positions: 5
    // rows with gone {1, 3} keep rows 0, 2, 4 as 0, 1, 2. gone must be ascending with each
    // position once. Each field's count of complex cells is recounted from what is left.
    recent.clear();
    auto keep = [&](auto& v) {
      size_t out = 0, g = 0;
      for (size_t i = 0; i < v.size(); ++i) {
        if (g < gone.size() && static_cast<long long>(i) == gone[g]) {
          ++g;
          continue;
        }
        v[out++] = v[i];
      }
      v.resize(out);
    };
    keep(org), keep(user), keep(role), keep(role_refused), keep(unmapped);
    for (auto& [key, col] : fields) {
      keep(col.cells);
      col.complex = 0;
      for (const auto& c : col.cells) col.complex += c.kind == qm::core::Cell::Kind::Complex;
    }
  }
  // Marks the positions the scope (when given) and the plan (when given) admit in bitmap
  // (bit i of byte i / 8); returns how many. The plan's fields must be held, its text
  // operands resolved.
  long long select(const qm::core::Scope* scope, const qm::core::FilterPlan* plan,
                   const std::vector<const FieldColumn*>& cols, uint8_t* bitmap, size_t rows) const {
    // With a scope but no org given, want_org is kNone, so only rows without an org pass. An org
    // or user never seen looks up kUnknown, which no row holds.
    const int32_t want_org = scope && scope->org_given ? lookup(scope->org_id) : kNone;
    const bool by_user = scope && scope->user_id.has_value();
    const int32_t want_user = by_user ? lookup(*scope->user_id) : kUnknown;
    const bool by_role = scope && scope->role_level.has_value();
    const int64_t level = by_role ? *scope->role_level : 0;
    long long count = 0;
    // rows bounds the writes to the bitmap's size.
    const size_t n = std::min(org.size(), rows);
    size_t i = 0;
    // The plan reads the cells and texts of the current row i through these two.
    auto cell = [&](int field) -> const qm::core::Cell& { return cols[static_cast<size_t>(field)]->cells[i]; };
    auto text = [&](int field, int32_t code) -> const std::string& {
      return cols[static_cast<size_t>(field)]->texts[static_cast<size_t>(code)];
    };
    for (; i < n; ++i) {
      bool ok = !unmapped[i];
      if (scope) ok = ok && org[i] == want_org;
      // A row without a user passes any user; a row with one passes only that user.
      if (by_user) ok = ok && (user[i] == kNone || user[i] == want_user);
      // A refused role never passes; otherwise the row's level must not exceed the caller's, so
      // level 3 admits rows at 0 through 3.
      if (by_role) ok = ok && !role_refused[i] && role[i] <= level;
      if (ok && plan) ok = plan->admits(cell, text);
      if (ok) {
        // Position 10 sets bit 2 (mask 4) of byte 1.
        bitmap[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
        ++count;
      }
    }
    return count;
  }
};

// 0 when there is no __dict__ or nothing was written yet.
long long write_count(py::handle self) {
  static py::handle key = py::str("_qm_write_count").release();
  py::object d = py::getattr(self, "__dict__", py::none());
  if (!PyDict_Check(d.ptr())) return 0;
  PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (!v) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return 0;
  }
  return py::cast<long long>(v);
}

// The store's columns (made empty and stale the first time).
ScopeColumns& columns_of(py::handle self) {
  // Made as lock_holder makes the lock, once per store under the GIL. A fresh ScopeColumns has
  // usable false, so in_step fails and the first scoped search builds it.
  static py::handle key = py::str("_qm_scope_columns").release();
  py::object d = py::getattr(self, "__dict__", py::none());
  if (!PyDict_Check(d.ptr())) qm::raise(PyExc_TypeError, "SafeFAISS instance without a __dict__");
  PyObject* existing = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (!existing) {
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object fresh = py::cast(new ScopeColumns(), py::return_value_policy::take_ownership);
    existing = PyDict_SetDefault(d.ptr(), key.ptr(), fresh.ptr());
    if (!existing) throw py::error_already_set();
  }
  return py::handle(existing).cast<ScopeColumns&>();
}

// The columns when the store already has them (writes keep existing columns in step and
// leave a store that never had a scoped search without any).
ScopeColumns* existing_columns(py::handle self) {
  // Never creates: a store whose columns were never built does no column work on writes.
  static py::handle key = py::str("_qm_scope_columns").release();
  py::object d = py::getattr(self, "__dict__", py::none());
  if (!PyDict_Check(d.ptr())) return nullptr;
  PyObject* existing = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (!existing) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return nullptr;
  }
  return &py::handle(existing).cast<ScopeColumns&>();
}

// Stale when anything differs: not usable, a row count other than ntotal, a write counted since,
// or index, map or docstore replaced by another object.
bool in_step(const ScopeColumns& c, py::handle self, long long ntotal) {
  return c.usable && static_cast<long long>(c.size()) == ntotal && c.writes == write_count(self) &&
         c.index.is(self.attr("index")) && c.mapping.is(self.attr("index_to_docstore_id")) &&
         c.docstore.is(self.attr("docstore"));
}

// The entry at an index position: its id through the map (nullopt when the position is
// not mapped) and what the docstore holds for it (null when nothing). doc_dict is the
// in-memory docstore's own dict, read directly, or null to ask the docstore.
struct Entry {
  py::object id, doc;
};
// A real dict map is read directly; any other mapping is asked with contains and []. With doc_dict
// the document is read from that dict, else through search(), whose result the caller checks.
std::optional<Entry> entry_at(py::handle mapping, py::handle docstore, py::handle doc_dict, long long pos) {
  py::object key = py::int_(pos);
  Entry e;
  if (PyDict_Check(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return std::nullopt;
    }
    e.id = py::reinterpret_borrow<py::object>(v);
  } else {
    if (!py::reinterpret_borrow<py::object>(mapping).contains(key)) return std::nullopt;
    e.id = mapping[key];
  }
  if (doc_dict) {
    PyObject* d = PyDict_GetItemWithError(doc_dict.ptr(), e.id.ptr());
    if (!d && PyErr_Occurred()) throw py::error_already_set();
    if (d) e.doc = py::reinterpret_borrow<py::object>(d);
  } else {
    e.doc = py::reinterpret_borrow<py::object>(docstore).attr("search")(e.id);
  }
  return e;
}

// A null handle gives false; subclasses of Document are accepted.
bool is_document(py::handle doc) {
  return doc && PyObject_TypeCheck(doc.ptr(), reinterpret_cast<PyTypeObject*>(k_Document.get().ptr()));
}

// Only the exact InMemoryDocstore type has its _dict read directly; a subclass or another docstore
// goes through its search().
py::object own_doc_dict(py::handle docstore) {
  if (Py_TYPE(docstore.ptr()) == reinterpret_cast<PyTypeObject*>(k_InMemoryDocstore.get().ptr())) {
    py::object d = py::getattr(docstore, "_dict", py::none());
    if (PyDict_Check(d.ptr())) return d;
  }
  return py::object();
}

// Appends the rows of positions [from, to) read from the store's map and docstore;
// false when one cannot be described (no document, metadata that is not a mapping).
bool append_rows(ScopeColumns& c, py::handle self, long long from, long long to) {
  // A position without a map entry still gets a row, marked unmapped, so rows stay aligned with
  // positions. No Document, metadata that is not a dict, or an ordinary error from scope_fields
  // returns false with the columns partly built; callers clear them.
  py::object mapping = self.attr("index_to_docstore_id"), docstore = self.attr("docstore");
  py::object doc_dict = own_doc_dict(docstore);
  for (long long pos = from; pos < to; ++pos) {
    std::optional<Entry> e = entry_at(mapping, docstore, doc_dict, pos);
    if (!e) {
      c.push(qm::core::ScopeFields{}, py::handle());
      continue;
    }
    if (!is_document(e->doc)) return false;  // the search reports it
    try {
      py::object md = e->doc.attr("metadata");
      if (!PyDict_Check(md.ptr())) return false;
      c.push(qm::core::scope_fields(md), md);
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      return false;
    }
  }
  return true;
}

// Records the objects and write count the columns now describe, and drops cached selections.
void mark_in_step(ScopeColumns& c, py::handle self) {
  c.recent.clear();
  c.index = self.attr("index");
  c.mapping = self.attr("index_to_docstore_id");
  c.docstore = self.attr("docstore");
  c.writes = write_count(self);
}

// The columns to change, taken from a search (other searches may be computing
// selections without the GIL: wait for them without it).
std::unique_lock<std::shared_mutex> exclusive(ScopeColumns& c) {
  // The uncontended case keeps the GIL; the lock is moved out, so the caller holds it until its
  // scope ends.
  std::unique_lock<std::shared_mutex> l(c.mu, std::try_to_lock);
  if (!l.owns_lock()) {
    py::gil_scoped_release nogil;
    l.lock();
  }
  return l;
}

// Columns of the whole store, rebuilt when stale; nullptr when they cannot describe it.
// Called under the store's read guard, with the GIL.
ScopeColumns* current_columns(py::handle self, long long ntotal) {
  // The shared try is the fast path: when no change is under way and nothing changed, the columns
  // are used as they are.
  ScopeColumns& c = columns_of(self);
  {
    std::shared_lock<std::shared_mutex> l(c.mu, std::try_to_lock);
    if (l.owns_lock() && in_step(c, self, ntotal)) return &c;
  }
  std::unique_lock<std::shared_mutex> l = exclusive(c);
  // Checked again under the exclusive lock, as another search may have rebuilt them while this one
  // waited.
  if (in_step(c, self, ntotal)) return &c;
  c.clear();
  c.org.reserve(static_cast<size_t>(ntotal));
  // A position that cannot be described leaves the columns cleared and unusable, so searches check
  // each candidate instead.
  if (!append_rows(c, self, 0, ntotal)) {
    c.clear();
    return nullptr;
  }
  c.usable = true;
  mark_in_step(c, self);
  return &c;
}

// After a write that appended positions [before, after) (an add or a merge): columns in
// step before it are extended, others left stale. Under the write guard, after count_write.
void columns_after_append(py::handle self, long long before, long long after, long long writes_before) {
  // Appending works only onto columns that described the store right before this write: same row
  // count, same write count, same index and docstore; otherwise they are marked stale for the next
  // search. Example: columns of 10 rows and an add of 3 get rows 10, 11 and 12.
  ScopeColumns* c = existing_columns(self);
  if (!c) return;
  // Taken while holding the GIL: the caller's write guard keeps out every search, the only other
  // users of this mutex.
  std::unique_lock<std::shared_mutex> l(c->mu);
  if (!c->usable || static_cast<long long>(c->size()) != before || c->writes != writes_before ||
      !c->index.is(self.attr("index")) || !c->docstore.is(self.attr("docstore"))) {
    c->usable = false;
    return;
  }
  if (!append_rows(*c, self, before, after)) {
    c->clear();
    return;
  }
  mark_in_step(*c, self);
}

// Keeps the columns in step with a delete: the positions of the ids are noted before
// (LangChain's delete removes them from the index, which closes the gaps, and numbers the
// map again in position order) and their rows dropped after.
class ColumnsDelete {
 public:
  // Runs under the write guard before LangChain's delete: it notes the sorted positions mapped to
  // the ids and the ntotal expected after. ids None, stale columns or a map whose size differs
  // from ntotal mark the columns stale instead.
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
  // Runs after the delete and count_write. The columns' own write count must still equal writes_,
  // and the index must be the same object shrunk by exactly the noted positions; then the rows are
  // dropped and mark_in_step takes the new count.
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
  // After a successful done(), mark_in_step moved c_->writes past writes_, so this leaves the
  // columns usable; any earlier exit leaves the counts equal and marks them stale.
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

// A flat index answers a search over a selection exactly as it ranks the whole index;
// other kinds (graphs, inverted lists) search a selection differently, so they keep the
// widening search.
bool exact_index(py::handle index) {
  // Compared by the index object's Python class name, so any class with another name, subclasses
  // included, keeps the widening search.
  const std::string t = py::str(py::type::of(index).attr("__name__"));
  return t == "IndexFlatL2" || t == "IndexFlatIP" || t == "IndexFlat";
}

// The columns of the fields a plan names, built from the docstore for those not held yet;
// false when one cannot be built. Called with the GIL, the columns in step.
bool ensure_fields(ScopeColumns& c, py::handle self, const qm::core::FilterPlan& plan) {
  // Returns at once when every named field has a column. Otherwise columns are built under the
  // exclusive lock with the GIL, one cell per row in position order; a row that cannot be read
  // returns false, and fields built before it stay.
  bool missing = false;
  for (const auto& f : plan.fields) missing = missing || !c.fields.count(f);
  if (!missing) return true;
  std::unique_lock<std::shared_mutex> l = exclusive(c);
  // The columns may have been cleared while this search waited for the lock.
  if (!c.usable) return false;
  py::object mapping = self.attr("index_to_docstore_id"), docstore = self.attr("docstore");
  py::object doc_dict = own_doc_dict(docstore);
  for (size_t f = 0; f < plan.fields.size(); ++f) {
    if (c.fields.count(plan.fields[f])) continue;
    FieldColumn col;
    col.role = plan.role[f];
    py::str key(plan.fields[f]);
    col.cells.reserve(c.size());
    for (long long pos = 0; pos < static_cast<long long>(c.size()); ++pos) {
      std::optional<Entry> e = entry_at(mapping, docstore, doc_dict, pos);
      if (!e) {
        col.push(py::handle(), key);
        continue;
      }
      if (!is_document(e->doc)) return false;
      py::object md = e->doc.attr("metadata");
      if (!PyDict_Check(md.ptr())) return false;
      col.push(md, key);
    }
    c.fields.emplace(plan.fields[f], std::move(col));
  }
  return true;
}

// The positions a search may return, as FAISS search parameters over a bitmap, with their
// count: those the scope admits (when scoped) and, when the filter compiles to a plan the
// columns answer, that the filter passes (covers_filter).
struct Selection {
  py::object params;  // None: no selection (search the whole index)
  long long count = 0;
  bool covers_filter = false;
};

Selection selection_of(py::handle self, py::handle index, long long ntotal, const qm::core::Scope* scope,
                       const qm::core::Filter& filter) {
  Selection out;
  out.params = py::none();
  // No selection, so the whole index is searched and each hit checked, when scope_fields_apply
  // refuses the scope, the index is not flat, the store sets _native_selection false, or there is
  // neither scope nor plan.
  if ((scope && !qm::core::scope_fields_apply(*scope)) || !exact_index(index)) return out;
  if (!qm::truth(py::getattr(self, "_native_selection", py::bool_(true)))) return out;
  std::optional<qm::core::FilterPlan> plan = filter.plan();
  if (!scope && !plan) return out;
  ScopeColumns* c = current_columns(self, ntotal);
  if (!c) return out;
  std::vector<const FieldColumn*> cols;
  // The plan is kept only when every field it names has a column without complex cells; its text
  // operands are then turned into those columns' codes.
  if (plan && ensure_fields(*c, self, *plan)) {
    for (const auto& f : plan->fields) {
      const FieldColumn& col = c->fields.at(f);
      if (col.complex) break;
      cols.push_back(&col);
    }
    if (cols.size() == plan->fields.size())
      plan->resolve([&](int field, const std::string& text) { return cols[static_cast<size_t>(field)]->lookup(text); });
  }
  if (plan && cols.size() != plan->fields.size()) plan.reset();  // the filter is checked on each hit
  if (!scope && !plan) return out;
  // The cache key is the plan's key plus each scope part, length-prefixed or "-", so different
  // values cannot collide: org "ab" with no user and role 3 adds "o2:ab-r3".
  std::string key = plan ? plan->key() : std::string();
  if (scope) {
    key += scope->org_given ? "o" + std::to_string(scope->org_id.size()) + ":" + scope->org_id : "-";
    key += scope->user_id ? "u" + std::to_string(scope->user_id->size()) + ":" + *scope->user_id : "-";
    key += scope->role_level ? "r" + std::to_string(*scope->role_level) : "-";
  }
  // A cached selection was made from these same columns, as every change clears recent.
  for (const auto& r : c->recent)
    if (r.key == key) {
      out.params = r.params;
      out.count = r.count;
      out.covers_filter = plan.has_value();
      return out;
    }
  // One bit per position rounded up to whole bytes, so ntotal 10 needs 2 bytes; zeroed because
  // select only sets bits.
  py::array_t<uint8_t> bitmap(static_cast<py::ssize_t>((ntotal + 7) / 8));
  uint8_t* bits = bitmap.mutable_data();
  std::memset(bits, 0, static_cast<size_t>(bitmap.size()));
  {
    py::gil_scoped_release nogil;
    std::shared_lock<std::shared_mutex> l(c->mu);
    // Filled without the GIL under the shared side, so several searches can compute selections at
    // once while changes to the columns wait.
    out.count = c->select(scope, plan ? &*plan : nullptr, cols, bits, static_cast<size_t>(ntotal));
  }
  py::object faiss = py::reinterpret_borrow<py::object>(k_faiss.get());
  py::object sel = faiss.attr("IDSelectorBitmap")(bitmap);  // keeps the bitmap alive
  out.params = faiss.attr("SearchParameters")("sel"_a = sel);
  out.covers_filter = plan.has_value();
  // At most 8 selections are cached; the oldest is dropped first.
  if (c->recent.size() >= 8) c->recent.erase(c->recent.begin());
  c->recent.push_back({std::move(key), out.params, out.count});
  return out;
}

// The one search: scope and filter are applied before the k cut, widening the
// candidate set until k documents survive or the index is exhausted.
// With `vectors`, the stored vector of each hit is collected beside it (under the same lock).
std::vector<Hit> search(py::handle self, py::handle embedding, long long k, py::handle filter, long long fetch_k,
                        py::dict kwargs, py::list* vectors = nullptr) {
  // `where` stands in for a missing filter, as the providers accept it.
  py::object flt = py::reinterpret_borrow<py::object>(filter);
  if (flt.is_none() && kwargs.contains("where")) flt = kwargs["where"];
  const qm::core::Filter compiled = qm::core::Filter::compile(flt);
  // Any of the three keywords makes the search scoped, even when passed as None; make_scope gets
  // None for the absent ones.
  bool scoped = false;
  qm::core::Scope scope;
  {
    py::object org = py::none(), user = py::none(), role = py::none();
    if (kwargs.contains("org_id")) org = kwargs["org_id"], scoped = true;
    if (kwargs.contains("user_id")) user = kwargs["user_id"], scoped = true;
    if (kwargs.contains("caller_role_level")) role = kwargs["caller_role_level"], scoped = true;
    if (scoped) scope = qm::core::make_scope(org, user, role);
  }
  std::optional<double> threshold;
  if (kwargs.contains("score_threshold") && !py::object(kwargs["score_threshold"]).is_none())
    threshold = py::float_(kwargs["score_threshold"]).cast<double>();

  std::vector<Hit> hits;
  // Nothing can be returned, so the search ends before converting the query or taking the lock.
  if (k <= 0 || compiled.matches_nothing()) return hits;
  py::object vec = query_vector(self, embedding);

  // Held for the whole search, docstore reads included, so no write changes index, map and
  // docstore between ranking and lookup.
  ReadGuard guard(self);
  py::object index = self.attr("index");
  const long long ntotal = py::int_(index.attr("ntotal")).cast<long long>();
  if (ntotal <= 0) return hits;
  // With no filter, scope or threshold every hit is kept, so fetching k is enough.
  const bool narrowing = !compiled.matches_everything() || scoped || threshold.has_value();
  const bool higher_better = threshold && higher_is_better(self.attr("distance_strategy"));

  py::object mapping = self.attr("index_to_docstore_id");
  py::object docstore = self.attr("docstore");
  py::object doc_dict = own_doc_dict(docstore);  // the in-memory docstore's own dict, read directly
  static py::handle k_metadata = py::str("metadata").release();

  // A scope is answered before FAISS ranks anything where the columns can: the search
  // then ranks only the admitted positions (the scope is still checked on each hit).
  Selection selection;
  selection.params = py::none();
  if (scoped || !compiled.matches_everything())
    selection = selection_of(self, index, ntotal, scoped ? &scope : nullptr, compiled);
  const bool selected = !selection.params.is_none();
  // A selection admitting no position leaves nothing to return.
  if (selected && selection.count == 0) return hits;
  const long long limit = selected ? selection.count : ntotal;  // the most a search can return

  // A selection that answers the scope and the filter leaves nothing to skip: the first k
  // it ranks are the answer (FAISS breaks ties between distances by position either way).
  const bool answered = selected && (selection.covers_filter || compiled.matches_everything());
  // Example: k 4 and fetch_k 20 with a filter the selection does not answer start at 20; an
  // answered selection, or nothing narrowing, starts at k. Either is capped by limit.
  long long fetch = narrowing && !answered ? std::max(fetch_k, k) : k;
  fetch = std::min(fetch, limit);
  std::unordered_set<long long> examined;  // labels of earlier rounds, once the search widens
  bool first = true, stop = false;
  while (true) {
    // Each round searches again with a larger fetch; labels judged in an earlier round are skipped
    // through examined, so each document is judged once.
    py::tuple res = selected ? py::tuple(index.attr("search")(vec, fetch, "params"_a = selection.params))
                             : py::tuple(index.attr("search")(vec, fetch));
    auto D = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(res[0]);
    auto I = py::array_t<long long, py::array::c_style | py::array::forcecast>::ensure(res[1]);
    if (!D || !I) throw py::error_already_set();
    const float* dp = D.data();
    const long long* ip = I.data();
    const long long n = std::min<long long>(fetch, static_cast<long long>(I.size()));
    for (long long j = 0; j < n; ++j) {
      const long long label = ip[j];
      // FAISS fills the rest with -1 when fewer than fetch results exist.
      if (label < 0) continue;
      if (!first && examined.count(label)) continue;
      const double score = dp[j];
      // Written as a negated pass so a NaN score fails the threshold too.
      if (threshold && (higher_better ? !(score >= *threshold) : !(score <= *threshold))) {
        stop = true;  // results come best first: nothing later passes either
        break;
      }
      std::optional<Entry> entry = entry_at(mapping, docstore, doc_dict, label);
      if (!entry) continue;  // not mapped
      py::object doc = std::move(entry->doc);
      // A mapped position without a Document raises, rather than being skipped.
      if (!is_document(doc))
        qm::raise(PyExc_ValueError, "Could not find document for id " + qm::host::str(entry->id) + ", got " +
                                        (doc ? qm::host::str(doc) : std::string("nothing")));
      if (narrowing) {
        py::object md = py::reinterpret_steal<py::object>(PyObject_GetAttr(doc.ptr(), k_metadata.ptr()));
        if (!md) throw py::error_already_set();
        // The scope is checked on the metadata itself even after a selection.
        if (scoped && !qm::core::scope_admits(md, scope)) continue;
        if (!compiled.matches(md)) continue;
      }
      hits.push_back({std::move(doc), score});
      // reconstruct reads this position's stored vector under the same guard, so vectors line up
      // with hits one for one.
      if (vectors) vectors->append(index.attr("reconstruct")(py::int_(label)));
      if (static_cast<long long>(hits.size()) >= k) {
        stop = true;
        break;
      }
    }
    // Ends when k hits are found, the threshold is crossed, or fetch already covers every position
    // the search can return.
    if (stop || fetch >= limit) break;
    // Too few survived: look further down the ranking.
    for (long long j = 0; j < n; ++j)
      if (ip[j] >= 0) examined.insert(ip[j]);
    first = false;
    // Grow by the pass rate seen so far (with a margin), at least doubling, so a
    // selective filter costs a few index searches rather than many.
    long long next = fetch * 8;
    // Example: fetch 20 gave 1 hit of k 4, so grow = ceil(3 × 20 / 1 × 1.5) = 90 and next = 110,
    // above the doubling floor 40. With no hit yet next is 8 × fetch, 160. Both are capped by
    // limit.
    if (!hits.empty()) {
      const double need = static_cast<double>(k) - static_cast<double>(hits.size());
      const double grow = std::ceil(need * static_cast<double>(fetch) / static_cast<double>(hits.size()) * 1.5);
      next = grow >= static_cast<double>(limit) ? limit : fetch + static_cast<long long>(grow);
      next = std::max(next, fetch * 2);
    }
    fetch = std::min(limit, next);
  }
  return hits;
}

py::list as_docs(const std::vector<Hit>& hits) {
  py::list out(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) out[i] = hits[i].doc;
  return out;
}

py::list as_pairs(const std::vector<Hit>& hits) {
  py::list out(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) out[i] = py::make_tuple(hits[i].doc, hits[i].score);
  return out;
}

// Delegates to the store's own _embed_query.
py::object embed_query(py::handle self, py::handle query) { return self.attr("_embed_query")(query); }

// ---------------------------------------------------------------------------
// Writes

// Counts the writes made to a store (adds, deletes, merges), so an owner that saves
// it can tell whether it changed since its last save. Called under the write guard.
void count_write(py::handle self) {
  // Adds 1 as a Python int, starting at 1; a store without a __dict__ counts nothing. The scope
  // columns compare this count to tell whether a write happened since they were built.
  static py::handle key = py::str("_qm_write_count").release();
  py::object d = py::getattr(self, "__dict__", py::none());
  if (!PyDict_Check(d.ptr())) return;
  PyObject* current = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (!current && PyErr_Occurred()) throw py::error_already_set();
  py::object next = current ? py::reinterpret_borrow<py::object>(current) + py::int_(1) : py::int_(1);
  if (PyDict_SetItem(d.ptr(), key.ptr(), next.ptr()) != 0) throw py::error_already_set();
}

// Raises ValueError giving both lengths, e.g. "len(texts)=3 and len(ids)=2".
void check_lengths(size_t a, size_t b, const char* name_a, const char* name_b) {
  if (a != b)
    qm::raise(PyExc_ValueError, std::string(name_a) + " and " + name_b +
                                    " expected to be equal length but len(" + name_a + ")=" + std::to_string(a) +
                                    " and len(" + name_b + ")=" + std::to_string(b));
}

// The ids of an add: fresh UUID texts where none is given (all of them, or a
// None among them), text otherwise; anything else is refused.
py::list resolved_ids(py::handle ids, size_t n) {
  // Example: ["a", None] for two texts gives ["a", "<fresh uuid>"]; [] or None gives two fresh
  // ids; [1, 2] raises TypeError. The length check comes last, so ["a"] for two texts raises
  // ValueError.
  static qm::Lazy uuid4("uuid", "uuid4");
  py::list out;
  if (ids.is_none() || !qm::truth(ids)) {
    for (size_t i = 0; i < n; ++i) out.append(py::str(uuid4()));
    return out;
  }
  for (auto id : py::iter(ids)) {
    if (id.is_none()) {
      out.append(py::str(uuid4()));
    } else if (PyUnicode_Check(id.ptr())) {
      out.append(id);
    } else {
      qm::raise(PyExc_TypeError, "document ids must be text, got " + qm::host::type_name(id) + " (" +
                                     qm::host::repr(id) + ")");
    }
  }
  check_lengths(n, out.size(), "texts", "ids");
  return out;
}

// Adds texts with their vectors. Every check (ids held already or repeated, ids
// that are not text, lengths, vector sizes, metadata) is made before the index
// changes; should anything fail after the vectors went in, they are taken out
// again, so index, map and docstore always agree.
py::list add_entries(py::handle self, py::handle texts_in, py::handle vectors_in, py::handle metadatas_in,
                     py::handle ids_in) {
  // Inputs become lists so iterators are read once. Checks run in order: metadata, ids, lengths,
  // repeats within the call, then under the write guard ids already held and the vector shape; the
  // index changes only after all pass.
  py::list texts = py::list(py::reinterpret_borrow<py::object>(texts_in));
  py::list vectors = py::list(py::reinterpret_borrow<py::object>(vectors_in));
  const size_t n = texts.size();
  py::object given = ids_in.is_none() ? py::object(py::none()) : py::object(py::list(py::reinterpret_borrow<py::object>(ids_in)));
  py::object metadatas = checked_metadatas(metadatas_in, given);
  py::list ids = resolved_ids(given, n);
  if (!metadatas.is_none()) check_lengths(n, py::len(metadatas), "texts", "metadatas");
  check_lengths(n, vectors.size(), "documents", "embeddings");
  if (n == 0) return ids;
  {
    py::set seen;
    py::list dups;
    for (auto id : ids) {
      // Each repeated id is reported once, however often it repeats.
      if (seen.contains(id) && !dups.contains(id)) dups.append(id);
      seen.add(id);
    }
    if (dups.size()) qm::raise(PyExc_ValueError, "Duplicate ids found in the ids list: " + qm::host::repr(dups));
  }
  py::object np = py::reinterpret_borrow<py::object>(k_np.get());
  py::object vec = np.attr("array")(vectors, "dtype"_a = np.attr("float32"));

  // Taken after the float32 array is built, so the conversion does not hold up searches.
  WriteGuard guard(self);
  py::object index = self.attr("index");
  py::object docstore = self.attr("docstore");
  py::object mapping = self.attr("index_to_docstore_id");
  {
    // An id counts as held when the map names it or, for a docstore with a _dict, that dict holds
    // it.
    py::set held = py::set(mapping.attr("values")());
    py::object own = py::getattr(docstore, "_dict", py::none());
    py::set overlapping;
    for (auto id : ids)
      if (held.contains(id) || (PyDict_Check(own.ptr()) && py::reinterpret_borrow<py::dict>(own).contains(id)))
        overlapping.add(id);
    if (overlapping.size())
      qm::raise(PyExc_ValueError, "Tried to add ids that already exist: " + qm::host::repr(overlapping));
  }
  const long long dim = py::int_(index.attr("d")).cast<long long>();
  py::tuple shape = vec.attr("shape");
  if (shape.size() != 2 || py::int_(shape[0]).cast<long long>() != static_cast<long long>(n) ||
      py::int_(shape[1]).cast<long long>() != dim)
    qm::raise(PyExc_ValueError, "embeddings of shape " + qm::host::repr(shape) + " do not fit an index of dimension " +
                                    std::to_string(dim));
  if (PyObject_IsTrue(py::getattr(self, "_normalize_L2", py::bool_(false)).ptr()) == 1)
    k_faiss.get().attr("normalize_L2")(vec);

  const long long before = py::int_(index.attr("ntotal")).cast<long long>();
  // before and writes_before let columns_after_append extend columns that matched the store right
  // before this add.
  const long long writes_before = write_count(self);
  index.attr("add")(vec);
  py::dict docs;
  try {
    py::object Document = py::reinterpret_borrow<py::object>(k_Document.get());
    for (size_t i = 0; i < n; ++i) {
      py::object md = metadatas.is_none() ? py::object(py::dict()) : py::object(metadatas[py::int_(i)]);
      docs[ids[i]] = Document("id"_a = ids[i], "page_content"_a = texts[i], "metadata"_a = md);
    }
    docstore.attr("add")(docs);
    // New vectors take positions before to before + n - 1 in the given order, so ids[i] maps to
    // before + i: with 10 stored and 2 added, positions 10 and 11.
    for (size_t i = 0; i < n; ++i) mapping[py::int_(before + static_cast<long long>(i))] = ids[i];
    count_write(self);
  } catch (...) {
    // Take this add back out of the index, the docstore and the map; the original error is raised.
    try {
      // The vectors of this add sit at the end, so arange(before, after) removes only them; the
      // docstore entries and map keys popped are this add's own, as ids already held were refused
      // above.
      const long long after = py::int_(index.attr("ntotal")).cast<long long>();
      if (after > before) index.attr("remove_ids")(np.attr("arange")(before, after, "dtype"_a = np.attr("int64")));
      py::object own = py::getattr(docstore, "_dict", py::none());
      for (auto id : ids)
        if (PyDict_Check(own.ptr())) own.attr("pop")(id, py::none());
      for (size_t i = 0; i < n; ++i) mapping.attr("pop")(py::int_(before + static_cast<long long>(i)), py::none());
    } catch (py::error_already_set& undo) {
      if (!qm::is_ordinary(undo)) throw;
      // An ordinary failure while undoing is logged, not raised, so the caller still gets the
      // error that started it.
      g_log.error("could not take a failed add back out of the store: %s", py::str(qm::host::str(undo.value())));
    }
    throw;
  }
  // Runs after the write succeeded and was counted.
  columns_after_append(self, before, before + static_cast<long long>(n), writes_before);
  return ids;
}


// ---------------------------------------------------------------------------
// Command line

int cli() {
  // Two subcommands: convert unpickles a pickle-format folder once and saves it in this format,
  // create writes an empty flat L2 store. Returns the exit status.
  static qm::Lazy argparse("argparse", "ArgumentParser");
  py::object parser = argparse("prog"_a = "quillmere run " + std::string(kModule),
                               "description"_a = "Convert or create FAISS stores in quillmere's safe format.");
  py::object sub = parser.attr("add_subparsers")("dest"_a = "command", "required"_a = true);
  py::object conv = sub.attr("add_parser")(
      "convert", "help"_a = "convert a folder saved in LangChain's pickle format (unpickles it once: trusted files only)");
  conv.attr("add_argument")("folder");
  conv.attr("add_argument")("--index-name", "default"_a = "index");
  py::object create = sub.attr("add_parser")("create", "help"_a = "create an empty store");
  create.attr("add_argument")("folder");
  create.attr("add_argument")("--dim", "type"_a = py::module_::import("builtins").attr("int"), "required"_a = true);
  create.attr("add_argument")("--metric", "choices"_a = py::make_tuple("cosine", "l2"), "default"_a = "l2");
  create.attr("add_argument")("--index-name", "default"_a = "index");

  py::list argv = py::module_::import("sys").attr("argv");
  py::list rest;
  for (size_t i = 1; i < argv.size(); ++i) rest.append(argv[i]);
  py::object ns;
  try {
    ns = parser.attr("parse_args")(rest);
  } catch (py::error_already_set& e) {
    // argparse exits through SystemExit for --help and for bad arguments; its code becomes the
    // status: None is 0, an int is itself, anything else 2.
    if (!e.matches(PyExc_SystemExit)) throw;
    py::object code = py::getattr(e.value(), "code", py::none());
    return code.is_none() ? 0 : (PyLong_Check(code.ptr()) ? py::int_(code).cast<int>() : 2);
  }
  const std::string command = py::str(ns.attr("command"));
  const std::string folder = fspath(ns.attr("folder"));
  const std::string name = py::str(ns.attr("index_name"));
  int status = 0;
  qm::catch_ordinary(
      [&] {
        check_index_name(name);
        // Both commands refuse a folder already holding a store of this name, so neither replaces
        // one.
        if (exists(join(folder, manifest_name(name))))
          qm::raise(PyExc_FileExistsError, quote(folder) + " already holds a store named " + quote(name));
        if (command == "create") {
          const long long dim = py::int_(ns.attr("dim")).cast<long long>();
          if (dim <= 0) {
            parser.attr("error")("--dim must be a positive integer");  // exits with status 2
          }
          if (exists(join(folder, name + ".pkl")))
            qm::raise(PyExc_FileExistsError, quote(folder) + " holds a store in LangChain's pickle format; convert it "
                                                             "with the convert command instead");
          // cosine is stored as normalize_L2 on a flat L2 index with Euclidean distance: for unit
          // vectors the squared L2 distance is 2 - 2 × cosine, so the rankings agree.
          const bool cosine = py::str(ns.attr("metric")).cast<std::string>() == "cosine";
          py::object index = k_faiss.get().attr("IndexFlatL2")(dim);
          Image img = make_image(index, k_InMemoryDocstore(), py::dict(),
                                 k_DistanceStrategy.get().attr("EUCLIDEAN_DISTANCE"), cosine);
          save_image(folder, name, img);
          qm::host::print("created an empty FAISS store " + quote(name) + " in " + quote(folder) + " (dimension " +
                          std::to_string(dim) + ", metric " + (cosine ? "cosine" : "l2") + ")");
          return;
        }
        // convert needs both pickle-format files.
        const std::string pkl = join(folder, name + ".pkl"), idx = join(folder, name + ".faiss");
        if (!exists(pkl) || !exists(idx))
          qm::raise(PyExc_FileNotFoundError, quote(folder) + " holds no pickle-format store named " + quote(name) +
                                                 " (" + name + ".pkl and " + name + ".faiss)");
        qm::host::print("warning: converting " + quote(pkl) +
                            " unpickles it, which runs any code the file holds; convert only files you trust",
                        true);
        static qm::Lazy pickle_load("pickle", "load"), io_open("io", "open");
        // The file is closed on both paths; what it held must be a 2-tuple of docstore and map.
        py::object f = io_open(pkl, "rb");
        py::object loaded;
        try {
          loaded = pickle_load(f);
        } catch (...) {
          f.attr("close")();
          throw;
        }
        f.attr("close")();
        if (!PyTuple_Check(loaded.ptr()) || PyTuple_GET_SIZE(loaded.ptr()) != 2)
          qm::raise(PyExc_ValueError, quote(pkl) + " does not hold a (docstore, index_to_docstore_id) pair");
        py::tuple pair = py::reinterpret_borrow<py::tuple>(loaded);
        py::object index = k_faiss.get().attr("read_index")(idx);
        // The metric comes from the index: inner product maps to MAX_INNER_PRODUCT, any other
        // metric to Euclidean distance; normalize_L2 is saved as false.
        const bool ip = py::int_(index.attr("metric_type")).cast<long long>() ==
                        py::int_(k_faiss.get().attr("METRIC_INNER_PRODUCT")).cast<long long>();
        py::object distance = k_DistanceStrategy.get().attr(ip ? "MAX_INNER_PRODUCT" : "EUCLIDEAN_DISTANCE");
        Image img = make_image(index, pair[0], pair[1], distance, false);
        // The pickle files are moved aside only after the new generation is saved, so a failed
        // save leaves them where they were.
        save_image(folder, name, img);
        py::list moved = move_aside(folder, name);
        std::string aside;
        for (auto p : moved) aside += (aside.empty() ? "" : ", ") + quote(py::str(p));
        qm::host::print("converted " + quote(folder) + ": " + std::to_string(img.documents) + " documents saved as " +
                        manifest_name(name) + "; the pickle files were moved aside (" + aside + ")");
      },
      [&](py::object exc) {
        // The error is printed as one line, with the type name when the message is empty, and the
        // exit status becomes 1.
        std::string text = qm::host::str(exc);
        if (text.empty()) text = qm::host::type_name(exc);
        for (char& c : text)
          if (c == '\n' || c == '\r') c = ' ';
        qm::host::print("safefaiss: error: " + text, true);
        status = 1;
      });
  return status;
}

// ---------------------------------------------------------------------------
// The class

const char* kClassDoc =
    "LangChain's FAISS vector store, saved and searched safely.\n\n"
    "save_local writes the FAISS index file and a JSON docstore (never pickle) as a new\n"
    "generation and switches a small manifest to it last, so a reader never sees a half-written\n"
    "folder, even while other threads or processes save. load_local reads only that format and\n"
    "executes nothing; a folder in LangChain's pickle format is refused (PickleFormatError) with\n"
    "the command that converts it. Metadata must be JSON data: tuples come back as lists, other\n"
    "values are refused when added (and at save, if changed in place).\n\n"
    "Searches apply the shared filter evaluator in full (never LangChain's), and with any of the\n"
    "keywords org_id, user_id, caller_role_level also the tenant scope rule, before the k cut:\n"
    "the candidate set is widened until k documents survive or the index is exhausted. On a flat\n"
    "index the positions the scope (and a filter over plain values) admit are found first, from\n"
    "columns of those fields kept per position, and FAISS ranks only them; the answer is the same.";

py::object define_class(py::module_& m) {
  // langchain_community announces its own retirement on import; that notice is
  // for its direct users, not for ours.
  {
    static qm::Lazy catch_warnings("warnings", "catch_warnings"), filterwarnings("warnings", "filterwarnings");
    // The filter holds only inside catch_warnings; __exit__ runs on both paths so the previous
    // filters come back.
    py::object ctx = catch_warnings();
    ctx.attr("__enter__")();
    try {
      filterwarnings("ignore", "message"_a = ".*langchain-community.*", "category"_a = py::reinterpret_borrow<py::object>(PyExc_DeprecationWarning));
      k_FAISS.get();
    } catch (...) {
      ctx.attr("__exit__")(py::none(), py::none(), py::none());
      throw;
    }
    ctx.attr("__exit__")(py::none(), py::none(), py::none());
  }
  py::object FAISS = py::reinterpret_borrow<py::object>(k_FAISS.get());
  // SafeFAISS is a subclass of LangChain's FAISS, so any method not defined below is inherited
  // unchanged.
  qm::ClassBuilder cb(m, "SafeFAISS", py::make_tuple(FAISS));
  cb.doc(kClassDoc);

  // --- persistence
  cb.def("save_local", "(self, folder_path, index_name: str = 'index') -> None",
         [](Args& a) -> py::object {
           // Args are positional: a[0] is self, a[1] the folder, a[2] the index name.
           const std::string folder = fspath(a[1]), name = a.str(2);
           check_index_name(name);
           Image img = image_of_store(a[0]);
           save_image(folder, name, img);
           return py::none();
         },
         {.doc = "Save the index and a JSON docstore to folder_path as one new generation (see the class doc)."});
  cb.def_classmethod(
      "load_local",
      "(cls, folder_path, embeddings, index_name: str = 'index', *, allow_dangerous_deserialization: bool = False, "
      "io_flags: int = 0, **kwargs)",
      [](Args& a) -> py::object {
        // a[1] is the folder, a[2] the embeddings, a[3] the name and a[6] the extra keywords; a[4]
        // and a[5], the two accepted options, are not read.
        const std::string folder = fspath(a[1]), name = a.str(3);
        check_index_name(name);
        RawStore raw = read_store(folder, name);
        py::object index = index_from_bytes(raw.index_bytes.data(), raw.index_bytes.size());
        // The raw bytes are freed once deserialized, so only the FAISS index holds that data.
        raw.index_bytes.clear();
        raw.index_bytes.shrink_to_fit();
        // The map must name exactly as many positions as the loaded index holds vectors.
        Parts parts = parse_docstore(raw.docstore_text, raw.docstore_path,
                                     py::int_(index.attr("ntotal")).cast<long long>());
        return build_store(a[0], a[2], index, parts, a[6]);
      },
      {.doc = "Load a store saved by save_local. Reads only that format and executes nothing;\n"
              "allow_dangerous_deserialization and io_flags are accepted and ignored. Keyword\n"
              "arguments go to the constructor and win over the saved settings."});
  cb.def("serialize_to_bytes", "(self) -> bytes",
         [](Args& a) -> py::object {
           // Layout: 8 magic bytes, the JSON length as 8 bytes little-endian, the docstore JSON,
           // then the index bytes; a 300-byte JSON gives length bytes 2C 01 00 00 00 00 00 00 and
           // the index starts at offset 316.
           Image img = image_of_store(a[0]);
           py::buffer_info buf = py::reinterpret_borrow<py::buffer>(img.index_bytes).request();
           const size_t isize = static_cast<size_t>(buf.size * buf.itemsize);
           const uint64_t jsize = img.docstore_json.size();
           std::string out;
           out.reserve(16 + jsize + isize);
           out.append(kImageMagic, 8);
           for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((jsize >> (8 * i)) & 0xff));
           out.append(img.docstore_json);
           out.append(static_cast<const char*>(buf.ptr), isize);
           return py::bytes(out);
         },
         {.doc = "The store as bytes in the same data format as save_local (never pickle)."});
  cb.def_classmethod(
      "deserialize_from_bytes",
      "(cls, serialized: bytes, embeddings, *, allow_dangerous_deserialization: bool = False, **kwargs)",
      [](Args& a) -> py::object {
        char* data = nullptr;
        Py_ssize_t size = 0;
        // Only a bytes object is accepted; anything else raises.
        if (PyBytes_AsStringAndSize(a[1].ptr(), &data, &size) != 0) throw py::error_already_set();
        if (size < 16 || std::memcmp(data, kImageMagic, 8) != 0)
          qm::raise(PyExc_ValueError, "not a SafeFAISS byte image (pickled images are never loaded)");
        uint64_t jsize = 0;
        for (int i = 0; i < 8; ++i) jsize |= static_cast<uint64_t>(static_cast<unsigned char>(data[8 + i])) << (8 * i);
        // size is at least 16 here, so size - 16 cannot wrap; a length beyond the rest is refused,
        // and everything after the JSON is the index.
        if (jsize > static_cast<uint64_t>(size) - 16) qm::raise(PyExc_ValueError, "truncated SafeFAISS byte image");
        py::object index = index_from_bytes(data + 16 + jsize, static_cast<size_t>(size) - 16 - jsize);
        Parts parts = parse_docstore(std::string(data + 16, jsize), "<bytes>",
                                     py::int_(index.attr("ntotal")).cast<long long>());
        return build_store(a[0], a[2], index, parts, a[4]);
      },
      {.doc = "Rebuild a store from serialize_to_bytes output; executes nothing."});
  cb.def_static("move_aside_pickle", "(folder_path, index_name: str = 'index') -> list",
                [](Args& a) -> py::object {
                  const std::string folder = fspath(a[0]), name = a.str(1);
                  check_index_name(name);
                  return move_aside(folder, name);
                },
                {.doc = "Rename a pickle-format store's files (<name>.pkl and <name>.faiss) in folder_path\n"
                        "aside to <file>.pickle-aside-<UTC time>, without reading or deleting them, so a new\n"
                        "store can be created there. Returns the new paths; an empty list when the folder\n"
                        "holds no <name>.pkl."});

  // --- search
  const char* search_sig = "(self, query, k: int = 4, filter=None, fetch_k: int = 20, **kwargs)";
  const char* vector_sig = "(self, embedding, k: int = 4, filter=None, fetch_k: int = 20, **kwargs)";
  const char* search_doc =
      "Documents nearest the query that pass the filter and, when any of the keywords\n"
      "org_id, user_id or caller_role_level is passed (even as None), the tenant scope;\n"
      "both apply before the k cut, widening the candidates beyond fetch_k as needed.\n"
      "`where` (keyword) stands in for a missing filter; score_threshold keeps only scores\n"
      "at least as good. A filter that is not a mapping raises TypeError; an unknown\n"
      "operator matches nothing (logged).";
  cb.def("similarity_search", search_sig,
         [](Args& a) -> py::object {
           return as_docs(search(a[0], embed_query(a[0], a[1]), a.i64(2), a[3], a.i64(4), a[5]));
         },
         {.doc = search_doc});
  cb.def("similarity_search_with_score", search_sig,
         [](Args& a) -> py::object {
           return as_pairs(search(a[0], embed_query(a[0], a[1]), a.i64(2), a[3], a.i64(4), a[5]));
         },
         {.doc = search_doc});
  cb.def("similarity_search_by_vector", vector_sig,
         [](Args& a) -> py::object { return as_docs(search(a[0], a[1], a.i64(2), a[3], a.i64(4), a[5])); },
         {.doc = search_doc});
  cb.def("similarity_search_with_score_by_vector", vector_sig,
         [](Args& a) -> py::object { return as_pairs(search(a[0], a[1], a.i64(2), a[3], a.i64(4), a[5])); },
         {.doc = search_doc});
  cb.def("_select", "(self, filter=None, **kwargs)",
         [](Args& a) -> py::object {
           // Takes the read guard and selects as a search would, building or updating the columns;
           // the scope is made on every call but used only when one of its keywords is present.
           ReadGuard guard(a[0]);
           py::object index = a[0].attr("index");
           const long long ntotal = py::int_(index.attr("ntotal")).cast<long long>();
           py::dict kw = a[2];
           const bool scoped = kw.contains("org_id") || kw.contains("user_id") || kw.contains("caller_role_level");
           auto get = [&](const char* name) { return kw.contains(name) ? py::object(kw[name]) : py::object(py::none()); };
           const qm::core::Scope scope = qm::core::make_scope(get("org_id"), get("user_id"), get("caller_role_level"));
           const qm::core::Filter filter = qm::core::Filter::compile(a[1]);
           Selection sel = selection_of(a[0], index, ntotal, scoped ? &scope : nullptr, filter);
           if (sel.params.is_none()) return py::none();
           return py::make_tuple(sel.count, py::bool_(sel.covers_filter));
         },
         {.doc = "(count, filter_covered) of the positions a search with this filter and scope keywords\n"
                 "ranks through the native columns (built or brought up to date first), or None when\n"
                 "it checks each candidate instead (an index kind other than flat, a role level beyond\n"
                 "64 bits, no scope and a filter the columns cannot answer)."});
  cb.def_static("_create_filter_func", "(filter)",
                [m](Args& a) -> py::object {
                  // The compiled filter is shared with the returned function, which keeps it alive
                  // as long as the function exists.
                  auto compiled = std::make_shared<qm::core::Filter>(qm::core::Filter::compile(a[0]));
                  return qm::make_function(m, "filter_func", "(metadata) -> bool",
                                           [compiled](Args& b) -> py::object {
                                             return py::bool_(compiled->matches(b[0]));
                                           });
                },
                {.doc = "The shared filter evaluator as a predicate over metadata (used by MMR search)."});
  cb.def("max_marginal_relevance_search_with_score_by_vector",
         "(self, embedding, *, k: int = 4, fetch_k: int = 20, lambda_mult: float = 0.5, filter=None)",
         [](Args& a) -> py::object {
           // The fetch_k nearest that pass the filter, each with its own score and stored vector;
           // the query is normalised as the stored vectors are.
           const long long k = a.i64(2);
           // k is MMR's final count; the search itself is asked for fetch_k hits, starting at
           // fetch_k, with the filter but no scope keywords.
           py::list vectors;
           std::vector<Hit> hits = search(a[0], a[1], a.i64(3), a[5], a.i64(3), py::dict(), &vectors);
           py::list out;
           if (hits.empty() || k <= 0) return out;
           static qm::Lazy mmr("langchain_community.vectorstores.utils", "maximal_marginal_relevance");
           py::object np = py::reinterpret_borrow<py::object>(k_np.get());
           // mmr returns indices into the candidate rows: fetch_k 20 and k 4 choose 4 of up to 20,
           // each looked up in hits with its own score.
           py::object chosen = mmr(query_vector(a[0], a[1]), np.attr("array")(vectors, "dtype"_a = np.attr("float32")),
                                   "k"_a = k, "lambda_mult"_a = a[4]);
           for (auto i : chosen) {
             const Hit& h = hits.at(static_cast<size_t>(PyLong_AsSsize_t(i.ptr())));
             out.append(py::make_tuple(h.doc, h.score));
           }
           return out;
         },
         {.doc = "Maximal-marginal-relevance search over the fetch_k nearest documents that pass the shared\n"
                 "filter evaluator; each document comes with its own score."});

  // --- writes
  cb.def("add_texts", "(self, texts, metadatas=None, ids=None, **kwargs) -> list",
         [](Args& a) -> py::object {
           // An empty list returns before the embedder is called; ids and metadata are checked
           // before embedding, so bad input fails before embedding runs, and add_entries checks
           // them again.
           py::list texts = py::list(a[1]);
           if (texts.empty()) return py::list();
           py::object given = a[3].is_none() ? py::object(py::none()) : py::object(py::list(a[3]));
           py::list ids = resolved_ids(given, texts.size());
           py::object metadatas = checked_metadatas(a[2], given);
           py::object embeddings = a[0].attr("_embed_documents")(texts);
           return add_entries(a[0], texts, embeddings, metadatas, ids);
         },
         {.doc = "Embed the texts and add them (ids must be unique); returns their ids."});
  cb.def("add_embeddings", "(self, text_embeddings, metadatas=None, ids=None, **kwargs) -> list",
         [](Args& a) -> py::object {
           // Each item must unpack to exactly two; texts and vectors are split into parallel lists
           // for add_entries.
           py::list pairs = py::list(a[1]);
           if (pairs.empty()) return py::list();
           py::list texts, vectors;
           for (auto pair : pairs) {
             py::tuple tv = py::tuple(py::reinterpret_borrow<py::object>(pair));
             if (tv.size() != 2) qm::raise(PyExc_ValueError, "text_embeddings must hold (text, embedding) pairs");
             texts.append(tv[0]);
             vectors.append(tv[1]);
           }
           return add_entries(a[0], texts, vectors, a[2], a[3]);
         },
         {.doc = "Add (text, embedding) pairs; returns their ids."});
  cb.def("aadd_texts", "(self, texts, metadatas=None, ids=None, **kwargs) -> list",
         [](Args& a) -> py::object {
           py::object self = a[0];
           py::list texts = py::list(a[1]);
           py::object given = a[3].is_none() ? py::object(py::none()) : py::object(py::list(a[3]));
           py::object ids = texts.empty() ? py::object(py::none()) : py::object(resolved_ids(given, texts.size()));
           py::object metadatas = texts.empty() ? py::object(py::none()) : checked_metadatas(a[2], given);
           // The awaitable is stepped twice: the first step returns the _aembed_documents
           // awaitable, the second receives its result as sent and adds the entries. stage is
           // shared by every copy of the closure.
           auto stage = std::make_shared<int>(0);
           return qm::make_awaitable([self, metadatas, ids, texts, stage](py::object sent) -> qm::Step {
             if (texts.empty()) return {py::list(), true};
             if ((*stage)++ == 0) return {self.attr("_aembed_documents")(texts), false};
             return {add_entries(self, texts, sent, metadatas, ids), true};
           });
         },
         {.doc = "Embed the texts asynchronously and add them; returns their ids.", .is_async = true});
  cb.def("delete", "(self, ids=None, **kwargs)",
         [](Args& a) -> py::object {
           // The guard covers the column bookkeeping and the delete together; ColumnsDelete must
           // read the map before LangChain's delete renumbers it.
           WriteGuard guard(a[0]);
           ColumnsDelete columns(a[0], a[1]);
           py::object done = k_FAISS.get().attr("delete")(a[0], a[1], **py::dict(a[2]));
           count_write(a[0]);
           columns.done();
           return done;
         },
         {.doc = "Delete documents by id (all must exist); returns True."});
  cb.def("merge_from", "(self, target) -> None",
         [](Args& a) -> py::object {
           // Refused first because MergeGuard would take the write side and then the read side of
           // one StoreLock and wait on itself.
           if (a[0].is(a[1])) qm::raise(PyExc_ValueError, "Cannot merge a store into itself");
           MergeGuard guard(a[0], a[1]);
           // Refused before the index changes (LangChain's merge adds the vectors first).
           py::set held = py::set(a[0].attr("index_to_docstore_id").attr("values")());
           // Only ids in the target's map are compared, against this store's map.
           py::set overlapping;
           for (auto id : a[1].attr("index_to_docstore_id").attr("values")())
             if (held.contains(id)) overlapping.add(id);
           if (overlapping.size())
             qm::raise(PyExc_ValueError, "Tried to add ids that already exist: " + qm::host::repr(overlapping));
           const long long before = py::int_(a[0].attr("index").attr("ntotal")).cast<long long>();
           const long long writes_before = write_count(a[0]);
           // FAISS moves the vectors out of the index it merges from: it is given a copy,
           // so the target keeps its vectors in step with its id map and docstore.
           static qm::Lazy namespace_t("types", "SimpleNamespace");
           // The target's map and docstore are passed as they are; only its index is cloned.
           py::object copy = namespace_t(
               "index"_a = k_faiss.get().attr("clone_index")(a[1].attr("index")),
               "index_to_docstore_id"_a = a[1].attr("index_to_docstore_id"), "docstore"_a = a[1].attr("docstore"));
           py::object done = k_FAISS.get().attr("merge_from")(a[0], copy);
           count_write(a[0]);
           columns_after_append(a[0], before, py::int_(a[0].attr("index").attr("ntotal")).cast<long long>(),
                                writes_before);
           return done;
         },
         {.doc = "Add the documents of another FAISS store to this one."});
  // The name is Python's mangled form of FAISS's private __add, so LangChain paths calling it
  // reach add_entries.
  cb.def("_FAISS__add", "(self, texts, embeddings, metadatas=None, ids=None)",
         [](Args& a) -> py::object { return add_entries(a[0], a[1], a[2], a[3], a[4]); },
         {.doc = "The checked add behind every LangChain path that adds (from_texts and the like)."});
  return cb.build();
}

}  // namespace

PYBIND11_MODULE(safefaiss, m) {
  qm::init_module(m);
  m.doc() = "SafeFAISS: LangChain's FAISS store saved as data, searched under the shared filter and scope rule.";
  // Registered so py::cast can wrap the StoreLock and ScopeColumns objects kept in each store's
  // __dict__.
  py::class_<StoreLock>(m, "_StoreLock");
  py::class_<ScopeColumns>(m, "_ScopeColumns");
  py::object value_error = py::reinterpret_borrow<py::object>(PyExc_ValueError);
  // A ValueError subclass, so callers catching ValueError also catch it; the released reference
  // stays in the global for the process.
  PickleFormatError = qm::ClassBuilder(m, "PickleFormatError", py::make_tuple(value_error))
                          .doc("A folder holds a store in LangChain's pickle format, which is never loaded.")
                          .build()
                          .release()
                          .ptr();
  define_class(m);
  // The command-line entry point, returning cli's exit status as an int.
  m.attr("__qm_main__") = qm::make_function(m, "__qm_main__", "()", [](Args&) -> py::object {
    return py::int_(cli());
  }, {.doc = "quillmere run quillmere.vectorstores.safefaiss {convert,create} ..."});
}
