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
#include "safefaiss.hpp"

namespace safefaiss_detail {

// ---------------------------------------------------------------------------
// Small helpers

std::string fspath(py::handle p) {
  static qm::Lazy os_fspath("os", "fspath");
  py::object s = os_fspath(p);
  // os.fspath yields bytes for a bytes path or a PathLike that returns bytes; os.fsdecode turns
  // those into text with the filesystem encoding, so the conversion below always gets a str.
  if (!PyUnicode_Check(s.ptr())) {
    static qm::Lazy fsdecode("os", "fsdecode");
    s = fsdecode(s);
  }
  return py::str(s);
}

// The name is a prefix of every file of the store ("<name>.manifest.json", "<name>.<G>.faiss",
// ".<name>.lock"), so it must stay one component inside the folder: an empty name, ".", "..", a
// slash or a NUL is refused, while inner dots as in "a.b" are allowed.
void check_index_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    qm::raise(PyExc_ValueError, "index_name must be a plain file name, got " + qm::host::repr(py::str(name)));
}

std::string quote(const std::string& s) { return qm::host::repr(py::str(s)); }

std::string join(const std::string& folder, const std::string& file) { return (fs::path(folder) / file).string(); }

std::string manifest_name(const std::string& name) { return name + ".manifest.json"; }

// Any stat failure, a permission error included, counts as absent; stat follows symbolic links, so
// a dangling link counts as absent too.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Nanoseconds since the epoch as 16 lowercase hex digits, the process id in decimal, then 32
// random bits as 8 hex digits: ns 255, pid 4242 and random 0x1a give
// "00000000000000ff-4242-0000001a". The engine is seeded once per process; the pid and random part
// tell apart saves made in the same nanosecond.
static std::string new_generation() {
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

// Lowercase only, matching what %llx and %x print; an empty view is not hex.
static bool is_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return !s.empty();
}

// Accepts exactly the form new_generation prints: the shortest is 16 + 1 + 1 + 1 + 8 = 27
// characters (a one-digit pid), and the pid may have up to 10 digits; uppercase hex, a missing
// part or a dash inside the pid fails.
static bool valid_generation(std::string_view g) {
  // 16 hex digits, '-', process id, '-', 8 hex digits
  if (g.size() < 27 || g[16] != '-') return false;
  if (!is_hex(g.substr(0, 16))) return false;
  const auto last = g.rfind('-');
  if (last == 16 || g.size() - last - 1 != 8 || !is_hex(g.substr(last + 1))) return false;
  std::string_view pid = g.substr(17, last - 17);
  if (pid.empty() || pid.size() > 10) return false;
  for (char c : pid)
    if (c < '0' || c > '9') return false;
  return true;
}

// "<name>.<G>.<suffix>" -> G
static std::optional<std::string> generation_of(std::string_view file, std::string_view name, std::string_view suffix) {
  if (file.size() <= name.size() + suffix.size() + 2) return std::nullopt;
  if (file.substr(0, name.size()) != name || file[name.size()] != '.') return std::nullopt;
  if (file.substr(file.size() - suffix.size()) != suffix || file[file.size() - suffix.size() - 1] != '.')
    return std::nullopt;
  // For "index.G.faiss" with name "index" and suffix "faiss": G starts at offset 6 and has length
  // 13 - 5 - 5 - 2 = 1, so it is "G".
  std::string_view g = file.substr(name.size() + 1, file.size() - name.size() - suffix.size() - 2);
  // Because G must be well formed, a file of a store whose name only starts with this one, such as
  // "a.b.<G>.faiss" for name "a", yields "b.<G>" and is not matched.
  if (!valid_generation(g)) return std::nullopt;
  return std::string(g);
}

// ---------------------------------------------------------------------------
// File I/O without the GIL. Functions return 0 or an errno and the failing path.

struct IoError {
  // 0 means success; otherwise an errno value, with path naming the file or folder the failing
  // call was given.
  int err = 0;
  std::string path;
  explicit operator bool() const { return err != 0; }
};

// write may accept fewer bytes than asked, so the loop advances by what was written until nothing
// is left; EINTR retries, any other error stops with errno.
static IoError write_all(int fd, const char* data, size_t size, const std::string& path) {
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
static IoError write_file(const std::string& folder, const std::string& final_name, const std::string& tmp_name,
                   const char* data, size_t size) {
  const std::string tmp = join(folder, tmp_name), dest = join(folder, final_name);
  // O_EXCL makes the open fail with EEXIST rather than reuse a temporary file that is already
  // there; temporary names carry the generation, so each save has its own.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return {errno, tmp};
  IoError e = write_all(fd, data, size, tmp);
  // The data reaches the disk before the rename, and rename swaps the name in one step, so a
  // reader opening dest finds either the old file or the complete new one.
  if (!e && ::fsync(fd) != 0) e = {errno, tmp};
  // A close error is kept only when nothing failed before, so the first failure is the one
  // reported.
  if (::close(fd) != 0 && !e) e = {errno, tmp};
  if (!e && ::rename(tmp.c_str(), dest.c_str()) != 0) e = {errno, dest};
  if (e) ::unlink(tmp.c_str());
  return e;
}

// fsync on the folder makes the renames into it durable; EINVAL is ignored because some file
// systems do not support fsync on a directory.
static IoError sync_dir(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {errno, folder};
  IoError e;
  if (::fsync(fd) != 0 && errno != EINVAL) e = {errno, folder};
  ::close(fd);
  return e;
}

static IoError read_fd(int fd, std::string& out, const std::string& path) {
  out.clear();
  struct stat st;
  // The size only sizes the reservation: reading goes on to end of file in 64 KiB chunks, and out
  // is cleared first so a repeated read does not append to an older one.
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

static IoError read_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, path};
  IoError e = read_fd(fd, out, path);
  ::close(fd);
  return e;
}

// Removes older generations and leftovers of interrupted saves (the caller holds the lock).
static void remove_stale(const std::string& folder, const std::string& name, const std::string& current) {
  static const char* kSuffixes[] = {"faiss", "docstore.json", "manifest.json"};
  std::error_code ec;
  // A folder that cannot be read ends the scan without error and failed unlinks are ignored; a
  // later save tries again.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    bool stale = false;
    if (file.size() > 5 && file[0] == '.' && file.compare(file.size() - 4, 4, ".tmp") == 0) {
      std::string_view inner = std::string_view(file).substr(1, file.size() - 5);
      for (const char* s : kSuffixes)
        if (generation_of(inner, name, s)) stale = true;
    } else {
      // Finished files count only for the index and docstore suffixes and only when their
      // generation is not current; the manifest carries no generation in its name and is never
      // removed here.
      for (int i = 0; i < 2; ++i)
        if (auto g = generation_of(file, name, kSuffixes[i]); g && *g != current) stale = true;
    }
    if (stale) ::unlink(it->path().c_str());
  }
}

// Serialises savers of one store name in one folder across processes and threads: each acquire
// opens its own descriptor and flock locks belong to the open file, so two savers in one process
// also wait for each other. The lock file is left in place.
class FolderLock {
 public:
  IoError acquire(const std::string& folder, const std::string& name) {
    const std::string path = join(folder, "." + name + ".lock");
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return {errno, path};
    // flock blocks until the lock is free; a signal interrupting the wait retries it.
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


// Describes the part of a metadata value that JSON cannot hold, or nullopt.
static std::optional<std::string> unstorable(py::handle v, int depth) {
  PyObject* p = v.ptr();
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

// Raises ValueError naming the document and key at the first problem, so make_image refuses the
// store before any file is written.
static void check_metadata(py::handle metadata, const std::string& doc_id) {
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
  if (metadatas.is_none()) return py::none();
  // Metadatas are copied into a list so a generator is read only once. ids may be None, shorter
  // than the metadatas or hold None; those documents are named by their place instead, e.g. a
  // third metadata without an id is reported as "#2".
  py::list ms = py::list(py::reinterpret_borrow<py::object>(metadatas));
  py::list idl = ids.is_none() ? py::list() : py::list(py::reinterpret_borrow<py::object>(ids));
  for (size_t i = 0; i < ms.size(); ++i)
    check_metadata(ms[i], i < idl.size() && !idl[i].is_none() ? std::string(py::str(idl[i])) : "#" + std::to_string(i));
  return ms;
}

static py::object document_of(py::handle docstore, py::handle id) {
  // Anything the docstore's search returns that is not a Document counts as a missing document and
  // raises ValueError.
  py::object doc = docstore.attr("search")(id);
  if (!py::isinstance(doc, k_Document.get()))
    qm::raise(PyExc_ValueError, "could not find the document for id " + qm::host::repr(id) + ", got " +
                                    qm::host::repr(doc));
  return doc;
}

std::string distance_text(py::handle distance) {
  // An enum member is written as its value and other objects as their text; parse_docstore
  // rebuilds the enum by calling DistanceStrategy with this value.
  return py::str(py::getattr(distance, "value", py::reinterpret_borrow<py::object>(distance)));
}

// Builds the image of (index, docstore, map). The caller keeps writers out.
Image make_image(py::handle index, py::handle docstore, py::handle mapping, py::handle distance, bool normalize) {
  Image img;
  // faiss.serialize_index returns a uint8 numpy array; save_image reads it through the buffer
  // protocol.
  img.index_bytes = k_faiss.get().attr("serialize_index")(index);
  img.dimension = py::int_(index.attr("d")).cast<long long>();
  py::list docs, pairs;
  std::unordered_set<std::string> seen;
  py::object items = py::reinterpret_borrow<py::object>(mapping).attr("items")();
  // Every (position, id) pair is kept but each document once: map {0: "a", 1: "b", 2: "a"} gives
  // three pairs, two documents and documents = 2.
  for (auto item : py::iter(items)) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    // Positions pass through to_int so they are written as JSON integers, the only form
    // parse_docstore accepts.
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
  // Compact separators keep the file small, ensure_ascii false keeps non-ASCII text as it is, and
  // allow_nan false makes a non-finite float raise instead of being written as a non-standard
  // token.
  py::object text = qm::host::json_dumps(
      payload, py::dict("ensure_ascii"_a = false, "allow_nan"_a = false, "separators"_a = py::make_tuple(",", ":")));
  img.docstore_json = text.cast<std::string>();
  return img;
}

Image image_of_store(py::handle self) {
  // The shared guard keeps add, delete and merge out, so index, docstore and map are read from one
  // state while searches may still run.
  ReadGuard guard(self);
  return make_image(self.attr("index"), self.attr("docstore"), self.attr("index_to_docstore_id"),
                    self.attr("distance_strategy"), py::bool_(py::getattr(self, "_normalize_L2", py::bool_(false))));
}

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
  // buffer_info keeps the buffer view until the function returns, so index_data stays valid while
  // the GIL is released below.
  py::buffer_info buf = py::reinterpret_borrow<py::buffer>(img.index_bytes).request();
  const char* index_data = static_cast<const char*>(buf.ptr);
  const size_t index_size = static_cast<size_t>(buf.size * buf.itemsize);

  IoError e;
  {
    // Folder creation, the lock wait and all file I/O run without the GIL; only C++ data is used
    // inside the block, and errors become Python exceptions after it.
    py::gil_scoped_release nogil;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) e = {ec.value(), folder};
    // The lock lives to the end of the block: the writes, the manifest swap and the stale removal
    // happen under it, and it is released before anything is raised.
    FolderLock lock;
    if (!e) e = lock.acquire(folder, name);
    // Both generation files are in place before the manifest naming them is replaced; the manifest
    // rename is the moment readers start to see the new generation.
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
      // Stale files are removed even when the folder fsync failed; that error is raised
      // afterwards.
      remove_stale(folder, name, gen);
    }
  }
  if (e) qm::raise_oserror(e.err, e.path);
}

// ---------------------------------------------------------------------------
// Reading


[[noreturn]] static void raise_missing(const std::string& folder, const std::string& name) {
  // A "<name>.pkl" file marks a LangChain pickle save: the caller gets PickleFormatError with a
  // conversion command instead of FileNotFoundError.
  if (exists(join(folder, name + ".pkl"))) {
    static qm::Lazy shlex_quote("shlex", "quote");
    // shlex.quote lets the printed command be pasted even when the folder holds spaces or quotes;
    // --index-name is added only for names other than "index".
    const std::string q = py::str(shlex_quote(folder));
    std::string cmd = "quillmere run " + std::string(kModule) + " convert " + q;
    if (name != "index") cmd += " --index-name " + std::string(py::str(shlex_quote(name)));
    // The error is set on the Python side and error_already_set thrown, which pybind11 passes back
    // to Python as PickleFormatError.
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

static std::string manifest_file_entry(py::dict manifest, const char* key, const std::string& name,
                                const std::string& path) {
  py::object v = manifest.contains(key) ? py::object(manifest[key]) : py::object(py::none());
  if (!PyUnicode_Check(v.ptr())) qm::raise(PyExc_ValueError, quote(path) + " names no " + key + " file");
  const std::string file = py::str(v);
  const char* suffix = std::string_view(key) == "index" ? "faiss" : "docstore.json";
  // The entry must be "<name>.<G>.faiss" or "<name>.<G>.docstore.json" with a well-formed
  // generation, so a manifest can only name files of this store name directly in the folder.
  if (!generation_of(file, name, suffix))
    qm::raise(PyExc_ValueError, quote(path) + " names an unexpected " + key + " file " + quote(file));
  return file;
}

// Parses JSON text that must hold an object; ValueError(what) otherwise.
static py::dict json_object(const std::string& text, const std::string& what) {
  py::object parsed;
  try {
    // The text goes in as bytes, so json.loads detects its encoding.
    parsed = qm::host::json_loads(py::bytes(text));
  } catch (py::error_already_set& err) {
    // Errors qm::is_ordinary does not accept are rethrown unchanged; the others become
    // ValueError(what) chained to the parse error.
    if (!qm::is_ordinary(err)) throw;
    qm::raise_from(PyExc_ValueError, what, err);
  }
  if (!PyDict_Check(parsed.ptr())) qm::raise(PyExc_ValueError, what + " (not a JSON object)");
  return parsed;
}

RawStore read_store(const std::string& folder, const std::string& name) {
  RawStore raw;
  raw.folder = folder;
  const std::string mpath = join(folder, manifest_name(name));
  std::string previous;  // the manifest text of the attempt before
  // Each round reads the manifest, then the two files it names. If a newer save published and
  // removed them in between, the next round reads the new manifest: round 0 reads a manifest
  // naming G1, a save publishes G2 and removes G1, the opens fail with ENOENT, round 1 reads the
  // manifest naming G2 and returns.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string mtext;
    IoError e;
    {
      py::gil_scoped_release nogil;
      e = read_file(mpath, mtext);
    }
    // ENOTDIR covers a folder path that is a file; like ENOENT it means no store, and
    // raise_missing chooses between PickleFormatError and FileNotFoundError.
    if (e.err == ENOENT || e.err == ENOTDIR) raise_missing(folder, name);
    if (e) qm::raise_oserror(e.err, e.path);
    py::dict manifest = json_object(mtext, quote(mpath) + " is not a valid store manifest");
    if (!manifest.contains("format") || py::str(manifest["format"]).cast<std::string>() != kFormat)
      qm::raise(PyExc_ValueError, quote(mpath) + " is not a quillmere FAISS manifest");
    // The version must be an integer equal to kVersion; any other value, a higher one included, is
    // refused.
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
      const int fd = fi < 0 ? -1 : ::open(raw.docstore_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fi < 0 || fd < 0) {
        // Copied at once, before the close calls below can change errno; only ENOENT means the
        // files were replaced, any other error is raised.
        const int err = errno;
        if (err == ENOENT) vanished = true;
        else e = {err, fi < 0 ? raw.index_path : raw.docstore_path};
      } else {
        // read_fd clears its output first, so nothing from an earlier round remains.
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
    previous = std::move(mtext);
    g_log.debug("generation named by %s was replaced while reading; reading again", mpath);
  }
  // Five rounds in a row found the named files gone.
  qm::raise(PyExc_RuntimeError, "the FAISS store in " + quote(folder) + " kept changing while it was read");
}


// Checks the docstore JSON and rebuilds its parts: each document becomes a Document keyed by its
// id (a later entry with the same id replaces an earlier one), each map entry must be [integer,
// text] naming a known document, and the mapped positions must number ntotal, the vector count of
// the index read with it.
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
    // A document without metadata gets an empty dict; metadata that is present must be an object.
    py::object md = d.contains("metadata") ? py::object(d["metadata"]) : py::object(py::dict());
    if (!PyDict_Check(md.ptr())) bad("a document's metadata is not an object");
    by_id[d["id"]] = Document("id"_a = d["id"], "page_content"_a = d["page_content"], "metadata"_a = md);
  }
  py::dict mapping;
  for (auto item : py::list(p["index_to_docstore_id"])) {
    // json.loads returns JSON arrays as lists, so a pair saved from a tuple arrives as a two-item
    // list.
    if (!PyList_Check(item.ptr()) || py::len(item) != 2) bad("an index map entry is not a pair");
    py::list pair = py::reinterpret_borrow<py::list>(item);
    // Python bools are ints, so they are refused explicitly as positions.
    if (!PyLong_Check(py::object(pair[0]).ptr()) || PyBool_Check(py::object(pair[0]).ptr()) ||
        !PyUnicode_Check(py::object(pair[1]).ptr()))
      bad("an index map entry is not [position, id]");
    if (!by_id.contains(pair[1])) bad("the index map names a missing document " + qm::host::repr(pair[1]));
    // A position listed twice keeps its last id and counts once, which the size check below then
    // catches.
    mapping[pair[0]] = pair[1];
  }
  // An index with 3 vectors and a map naming positions 0 and 1 raises "the index holds 3 vectors
  // but the map names 2".
  if (static_cast<long long>(mapping.size()) != ntotal)
    bad("the index holds " + std::to_string(ntotal) + " vectors but the map names " +
        std::to_string(mapping.size()));
  Parts parts;
  parts.docstore = k_InMemoryDocstore(by_id);
  parts.mapping = mapping;
  // Without a saved strategy the store uses Euclidean distance; a value DistanceStrategy does not
  // accept raises ValueError.
  parts.distance = k_DistanceStrategy.get().attr("EUCLIDEAN_DISTANCE");
  if (p.contains("distance_strategy")) {
    try {
      parts.distance = k_DistanceStrategy(p["distance_strategy"]);
    } catch (py::error_already_set& err) {
      if (!qm::is_ordinary(err)) throw;
      bad("unknown distance strategy " + qm::host::repr(p["distance_strategy"]));
    }
  }
  parts.normalize = py::bool_(p.contains("normalize_L2") && PyObject_IsTrue(py::object(p["normalize_L2"]).ptr()) == 1);
  return parts;
}

py::object index_from_bytes(const char* data, size_t size) {
  // The bytes are copied into a Python bytes object, so the caller's buffer may go away
  // afterwards; numpy.frombuffer views them as uint8 without another copy.
  py::bytes b(data, size);
  py::object arr = k_np.get().attr("frombuffer")(b, "dtype"_a = k_np.get().attr("uint8"));
  return k_faiss.get().attr("deserialize_index")(arr);
}

// cls(embeddings, index, docstore, map, distance_strategy=..., normalize_L2=..., **kwargs);
// keywords the caller gives win over the saved settings.
py::object build_store(py::handle cls, py::handle embeddings, py::object index, const Parts& parts,
                       py::dict kwargs) {
  // Saved settings go in first and the caller's keywords overwrite them: a store saved with
  // normalize_L2 true and loaded with normalize_L2=False is built with False.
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
  // Without "<name>.pkl" nothing is moved, even when "<name>.faiss" exists, and the list is empty.
  if (!exists(pkl)) return moved;
  static qm::Lazy strftime("time", "strftime"), gmtime("time", "gmtime");
  const std::string stamp = py::str(strftime("%Y%m%dT%H%M%SZ", gmtime()));
  for (const std::string file : {name + ".pkl", name + ".faiss"}) {
    const std::string from = join(folder, file);
    if (!exists(from)) continue;
    std::string to = from + ".pickle-aside-" + stamp;
    // A taken name gets a counter: "index.pkl.pickle-aside-<stamp>", then "-1", "-2" and so on
    // until one is free.
    for (int i = 1; exists(to); ++i) to = from + ".pickle-aside-" + stamp + "-" + std::to_string(i);
    // A failed rename raises OSError; when it is the .faiss file, the .pkl has already been moved
    // and stays moved.
    if (::rename(from.c_str(), to.c_str()) != 0) qm::raise_oserror(errno, from);
    g_log.info("moved the pickle-format file %s aside to %s (it was not read)", from, to);
    moved.append(py::str(to));
  }
  return moved;
}

}  // namespace safefaiss_detail
