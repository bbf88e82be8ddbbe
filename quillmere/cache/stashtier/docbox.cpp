// The document outbox of CachingVectorProvider: one record log per provider in CACHE_DIR/vs
// ("outbox-" and a digest of the provider's name, ".log"; qm/native/recordlog.hpp).
//
// Every write the wrapper acknowledges is a record there before add_documents or delete
// returns, synced with one fdatasync per call: adds with their text, metadata, keywords and
// the vector staging made (with the embedder that made it, so a replay by the same embedder
// embeds nothing again), deletes with their id and keywords. Each provider has a log of its
// own, whose header names it: a wrapper reads, replays and removes only its own provider's
// rows, so two wrappers sharing a cache folder never touch each other's writes. Rows are
// numbered by the wrapper's write sequence, so their order is the order of the calls. A row
// leaves (a "done" record, not synced: a row done again after a power loss is written again,
// which the flush allows) once the provider has the write (for a provider that saves its
// index to a folder, once the index holding it is saved), or once the write is given up by
// the bounded retries. A delete takes out the add rows of its ids (of its owner's writes
// only) before it returns, so no replay brings a deleted item back. Once no row is left the
// log is emptied; while rows wait, a log grown large with rows done is rewritten with only
// the waiting ones.
//
// An outbox.duckdb left there by an earlier version is moved into the logs when the
// wrapper of each provider opens it, and removed once no row is left in it.
//
// Lock order: the wrapper's _wlock (write bookkeeping), then an outbox's mutex, taken only
// with the GIL released.
#include "stashtier.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "qm/core/datafolder.hpp"
#include "qm/native/recordlog.hpp"

namespace stashtier_internal {

using qm::native::RecordLog;

namespace {

// A row still waiting: what a delete of its id and the rewrite of the log need of it.
struct LiveRow {
  char op = 'A';
  std::string doc_id, meta, kwargs;
  RecordLog::Place place;
};

// One provider's outbox: its log and the rows waiting in it, by row number.
struct Outbox {
  std::mutex mu;
  std::unique_ptr<RecordLog> log;
  std::map<long long, LiveRow> live;
  std::uint64_t live_bytes = 0;
  long long top = 0;  // the highest row number the log has held
};

// Record kinds.
constexpr char kAdd = 'A', kDelete = 'D', kDone = 'X';

// A log grown past this size is rewritten once fewer than half of its bytes still wait.
constexpr std::uint64_t kRewriteAt = 32ull << 20;

// Outboxes by log path, for the process's life (a wrapper made again over its provider
// takes its log back). Used with the GIL held.
std::map<std::string, std::shared_ptr<Outbox>>& outboxes() {
  static auto* all = new std::map<std::string, std::shared_ptr<Outbox>>();
  return *all;
}

// ---- record encoding: little-endian numbers, texts as a length and UTF-8 bytes

struct Out {
  std::string s;
  void u8(unsigned char v) { s.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  }
  void i64(long long v) {
    const auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(u >> (8 * i)));
  }
  void text(std::string_view t) {
    u32(static_cast<std::uint32_t>(t.size()));
    s.append(t);
  }
  void maybe_text(const std::optional<std::string_view>& t) {
    if (!t) return u32(0xFFFFFFFFu);
    text(*t);
  }
};

struct In {
  std::string_view s;
  size_t at = 0;
  void need(size_t n) {
    if (s.size() - at < n) throw std::runtime_error("a record ends early");
  }
  unsigned char u8() {
    need(1);
    return static_cast<unsigned char>(s[at++]);
  }
  std::uint32_t u32() {
    need(4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
    at += 4;
    return v;
  }
  long long i64() {
    need(8);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
    at += 8;
    return static_cast<long long>(v);
  }
  std::string_view text() {
    const std::uint32_t n = u32();
    need(n);
    std::string_view t = s.substr(at, n);
    at += n;
    return t;
  }
  std::optional<std::string_view> maybe_text() {
    need(4);
    if (static_cast<unsigned char>(s[at]) == 0xFF && s.substr(at, 4) == "\xFF\xFF\xFF\xFF") {
      at += 4;
      return std::nullopt;
    }
    return text();
  }
};

// A decoded row (views into the payload it was read from).
struct Row {
  char op = 0;
  long long seq = 0;
  std::string_view doc_id, text, meta, kwargs;
  std::optional<std::string_view> own_id, embedder;
  int allow = -1;  // -1: none
  std::string_view vector;  // float32 bytes; empty when none
};

// Add:    'A' seq id own? text meta kwargs allow(0/1/255) embedder? n float32[n]
// Delete: 'D' seq id kwargs
// Done:   'X' n seq[n]
Row decode(std::string_view payload) {
  In in{payload};
  Row r;
  r.op = static_cast<char>(in.u8());
  if (r.op == kDone) return r;
  r.seq = in.i64();
  r.doc_id = in.text();
  if (r.op == kDelete) {
    r.kwargs = in.text();
    return r;
  }
  if (r.op != kAdd) throw std::runtime_error("a record of unknown kind");
  r.own_id = in.maybe_text();
  r.text = in.text();
  r.meta = in.text();
  r.kwargs = in.text();
  const unsigned char allow = in.u8();
  r.allow = allow == 255 ? -1 : allow;
  r.embedder = in.maybe_text();
  const std::uint32_t n = in.u32();
  in.need(size_t(n) * 4);
  r.vector = payload.substr(in.at, size_t(n) * 4);
  return r;
}

std::vector<long long> done_seqs(std::string_view payload) {
  In in{payload};
  in.u8();
  const std::uint32_t n = in.u32();
  in.need(size_t(n) * 8);
  std::vector<long long> out;
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(in.i64());
  return out;
}

std::string done_record(const std::vector<long long>& seqs) {
  Out o;
  o.u8(kDone);
  o.u32(static_cast<std::uint32_t>(seqs.size()));
  for (long long s : seqs) o.i64(s);
  return std::move(o.s);
}

std::string_view text_view(py::handle t) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(t.ptr(), &n);
  if (!p) throw py::error_already_set();
  return std::string_view(p, static_cast<size_t>(n));
}

// Runs fn on the outbox under its mutex with the GIL released, in a scope the interpreter's
// exit waits for. A failing system call is raised as OSError once the GIL is back (a full
// disk: ENOSPC or EFBIG, with the log's name).
template <class F>
void locked(Outbox& ob, F&& fn) {
  int err = 0;
  {
    qm::host::FinishedAtExit at_exit;
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lk(ob.mu);
    try {
      fn();
    } catch (const std::system_error& e) {
      err = e.code().value();
    }
  }
  if (err) qm::raise_oserror(err, ob.log->path());
}

// After rows left: an empty outbox is emptied on disk too; a large one holding few waiting
// rows is rewritten with them alone. Called under the mutex.
void tidy(Outbox& ob) {
  if (ob.live.empty()) {
    ob.live_bytes = 0;
    ob.log->clear();
    return;
  }
  if (ob.log->size() < kRewriteAt || ob.live_bytes * 2 >= ob.log->size()) return;
  std::vector<RecordLog::Place> keep;
  keep.reserve(ob.live.size());
  for (const auto& [seq, row] : ob.live) keep.push_back(row.place);
  const auto places = ob.log->rewrite(keep);
  size_t i = 0;
  for (auto& [seq, row] : ob.live) row.place = places[i++];
}

void forget(Outbox& ob, const std::vector<long long>& seqs) {
  for (long long s : seqs) {
    auto it = ob.live.find(s);
    if (it == ob.live.end()) continue;
    ob.live_bytes -= it->second.place.size + 16;
    ob.live.erase(it);
  }
}

// Appends the rows' records (and, first, a done record for gone) with one sync, and counts
// the rows as waiting. Under the mutex.
void append_rows(Outbox& ob, std::vector<std::string>& payloads, std::vector<LiveRow>& rows,
                 const std::vector<long long>& seqs, const std::vector<long long>& gone) {
  std::vector<std::string_view> views;
  std::string done;
  if (!gone.empty()) {
    done = done_record(gone);
    views.push_back(done);
  }
  for (const auto& p : payloads) views.push_back(p);
  auto places = ob.log->append(views, true);
  forget(ob, gone);
  const size_t first = gone.empty() ? 0 : 1;
  for (size_t i = 0; i < rows.size(); ++i) {
    forget(ob, {seqs[i]});  // (a row number is never taken twice; were it, the newer row holds)
    rows[i].place = places[first + i];
    ob.live_bytes += rows[i].place.size + 16;
    ob.top = std::max(ob.top, seqs[i]);
    ob.live[seqs[i]] = std::move(rows[i]);
  }
}

}  // namespace

static Outbox* outbox_of(py::handle self) {
  py::object path = py::getattr(self, "_outbox_path", py::none());
  if (path.is_none()) return nullptr;
  auto it = outboxes().find(utf8(path));
  return it == outboxes().end() ? nullptr : it->second.get();
}

static py::object provider_of(py::handle self) { return self.attr(K("_outbox_provider")); }

// The provider the wrapper's rows name: its class and, where it saves an index to a
// folder, that folder (two providers of one class over two folders are two owners).
static py::str provider_tag(py::handle remote) {
  py::object type = py::type::of(remote);
  std::string tag = utf8(py::str(py::getattr(type, "__module__", py::str("")))) + "." +
                    utf8(py::str(py::getattr(type, "__qualname__", py::str(qm::host::type_name(remote)))));
  qm::catch_ordinary(
      [&] {
        py::object folder = qm::core::faiss_save_folder(remote);
        if (!folder.is_none() && qm::truth(folder)) tag += "|" + utf8(py::str(folder));
      },
      [](py::object) {});
  return py::str(tag);
}

static long long file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The provider names taken in this process, per cache folder, each bound to its provider
// object for the life of the process: a wrapper made again over the same provider takes its
// name (and its rows) back, and a second provider of one class and folder is told apart by
// its place in the order the providers were first wrapped.
static std::string unique_tag(py::handle remote, const std::string& folder, const std::string& tag) {
  // Never destroyed: it holds Python objects, and outlives the interpreter.
  static auto* taken = new std::map<std::pair<std::string, std::string>, py::object>();
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? tag : tag + "#" + std::to_string(n);
    auto it = taken->find({folder, name});
    if (it == taken->end()) {
      taken->emplace(std::make_pair(folder, name), py::reinterpret_borrow<py::object>(remote));
      return name;
    }
    if (it->second.is(remote)) return name;
  }
}

// Which embeddings client made a vector, as text: its class and the settings that choose
// the vectors it makes.
std::string embedder_tag(py::handle client) {
  std::string tag = qm::host::type_name(client);
  py::object type = py::type::of(client);
  tag = utf8(py::str(py::getattr(type, "__module__", py::str("")))) + "." + tag;
  for (const char* field : {"model", "model_name", "dimensions", "dim", "size", "deployment", "openai_api_base"}) {
    qm::catch_ordinary(
        [&] {
          py::object v = py::getattr(client, field, py::none());
          if (!v.is_none()) tag += std::string("|") + field + "=" + qm::host::repr(v);
        },
        [](py::object) {});
  }
  return tag;
}

// One add row's record.
static std::string add_record(long long seq, std::string_view id, std::optional<std::string_view> own,
                              std::string_view text, std::string_view meta, std::string_view kwargs, int allow,
                              std::optional<std::string_view> embedder, const float* vec, size_t n) {
  Out o;
  o.s.reserve(64 + id.size() + text.size() + meta.size() + kwargs.size() + n * 4);
  o.u8(kAdd);
  o.i64(seq);
  o.text(id);
  o.maybe_text(own);
  o.text(text);
  o.text(meta);
  o.text(kwargs);
  o.u8(allow < 0 ? 255 : static_cast<unsigned char>(allow));
  o.maybe_text(embedder);
  o.u32(static_cast<std::uint32_t>(n));
  o.s.append(reinterpret_cast<const char*>(vec), n * sizeof(float));
  return std::move(o.s);
}

static std::string delete_record(long long seq, std::string_view id, std::string_view kwargs) {
  Out o;
  o.u8(kDelete);
  o.i64(seq);
  o.text(id);
  o.text(kwargs);
  return std::move(o.s);
}

// Moves this provider's rows of an outbox.duckdb an earlier version left into the log (in
// their order, after the log's own), then takes them out of that database; the file goes
// once no row is left in it.
static void move_legacy_rows(py::handle self, Outbox& ob) {
  static qm::Lazy join("os.path", "join"), abspath("os.path", "abspath");
  const std::string path = utf8(py::str(abspath(join(self.attr(K("cache_dir")), "outbox.duckdb"))));
  if (file_size(path) < 0) return;
  const std::string wal = path + ".wal";
  const long long wal_bytes = file_size(wal);
  auto run = [](py::handle db, const char* sql, py::object params = py::list()) {
    return py::list(db.attr(K("execute"))(sql, params).attr(K("fetchall"))());
  };
  py::object db = qm::core::open_duckdb(py::str(path));
  auto close = [&] { qm::catch_ordinary([&] { db.attr(K("close"))(); }, [](py::object) {}); };
  try {
    if (wal_bytes > 0) {
      // DuckDB starts without a log it cannot read from its start, silently: the rows that
      // were only there would be gone. Refused instead, naming the file.
      py::list rows = run(db, "SELECT wal_size FROM pragma_database_size()");
      const std::string replayed = rows.size() ? utf8(py::str(py::tuple(rows[0])[0])) : std::string();
      if (replayed.rfind("0 ", 0) == 0 || replayed == "0")
        qm::raise(PyExc_RuntimeError,
                  "The write-ahead log of the caching layer's outbox, " + wal + " (" + std::to_string(wal_bytes) +
                      " bytes), cannot be read: the writes it holds would be lost. Move it and " + path +
                      " aside to start without them, or restore them from a copy.");
    }
    if (run(db, "SELECT count(*) FROM information_schema.tables WHERE table_name = 'outbox'")[0]
            .cast<py::tuple>()[0]
            .cast<long long>() == 0) {
      close();
      return;
    }
    run(db, "ALTER TABLE outbox ADD COLUMN IF NOT EXISTS provider TEXT");
    py::list rows = run(db,
                        "SELECT seq, op, doc_id, own_id, text, meta, kwargs, allow_update, vector, embedder "
                        "FROM outbox WHERE provider = ? ORDER BY seq",
                        py::make_tuple(provider_of(self)));
    if (rows.size()) {
      std::vector<std::string> payloads;
      std::vector<LiveRow> live;
      std::vector<long long> seqs;
      long long seq = ob.top;
      for (auto row_h : rows) {
        py::tuple r = py::reinterpret_borrow<py::tuple>(row_h);
        const std::string op = utf8(r[1]), id = utf8(r[2]);
        const std::string kwargs = r[6].is_none() ? "{}" : utf8(r[6]);
        seqs.push_back(++seq);
        if (op == "delete") {
          payloads.push_back(delete_record(seq, id, kwargs));
          live.push_back(LiveRow{kDelete, id, std::string(), kwargs, {}});
          continue;
        }
        const std::string meta = r[5].is_none() ? "{}" : utf8(r[5]);
        std::optional<std::string> own, emb;
        if (!r[3].is_none()) own = utf8(r[3]);
        if (!r[9].is_none()) emb = utf8(r[9]);
        std::string vec = r[8].is_none() ? std::string() : std::string(py::bytes(r[8]));
        if (vec.size() % sizeof(float)) vec.clear();
        payloads.push_back(add_record(seq, id, own ? std::optional<std::string_view>(*own) : std::nullopt,
                                      r[4].is_none() ? std::string() : utf8(r[4]), meta, kwargs,
                                      r[7].is_none() ? -1 : int(qm::truth(r[7])),
                                      emb ? std::optional<std::string_view>(*emb) : std::nullopt,
                                      reinterpret_cast<const float*>(vec.data()), vec.size() / sizeof(float)));
        live.push_back(LiveRow{kAdd, id, meta, kwargs, {}});
      }
      locked(ob, [&] { append_rows(ob, payloads, live, seqs, {}); });
      run(db, "DELETE FROM outbox WHERE provider = ?", py::make_tuple(provider_of(self)));
      run(db, "CHECKPOINT");
      g_log.info("CachingVectorProvider: moved %d outbox rows of %s into %s", py::int_(rows.size()), py::str(path),
                 py::str(ob.log->path()));
    }
    const long long left =
        run(db, "SELECT count(*) FROM outbox")[0].cast<py::tuple>()[0].cast<long long>();
    const long long orphans =
        run(db, "SELECT count(*) FROM outbox WHERE provider IS NULL")[0].cast<py::tuple>()[0].cast<long long>();
    close();
    if (orphans > 0)
      g_log.warning("CachingVectorProvider: %d outbox rows in %s name no provider; no wrapper replays them",
                    py::int_(orphans), py::str(path));
    if (left == 0) {
      ::unlink(wal.c_str());
      ::unlink(path.c_str());
    }
  } catch (...) {
    close();
    throw;
  }
}

void docbox_open(py::handle self) {
  static qm::Lazy join("os.path", "join"), abspath("os.path", "abspath");
  // Staged vectors are kept only for a provider that takes them instead of embedding (the
  // FAISS provider's store); any other embeds the texts itself.
  bool keep = false;
  qm::catch_ordinary(
      [&] {
        static qm::Lazy safe_cls("quillmere.vectorstores.safefaiss", "SafeFAISS");
        py::object store = self.attr(K("remote")).attr(K("get_store"))();
        keep = takes_vectors(self.attr(K("remote"))) && py::type::of(store).is(safe_cls.get());
      },
      [](py::object) {});
  self.attr(K("_keep_vectors")) = py::bool_(keep);
  const std::string folder = utf8(py::str(abspath(self.attr(K("cache_dir")))));
  const std::string name = unique_tag(self.attr(K("remote")), folder, utf8(provider_tag(self.attr(K("remote")))));
  self.attr(K("_outbox_provider")) = py::str(name);
  const std::string path =
      utf8(py::str(join(py::str(folder), py::str("outbox-" + qm::native::sha256_hex(name).substr(0, 16) + ".log"))));
  // One process owns a cache folder: its logs are written by no other.
  qm::core::hold_folder(folder, "outbox.lock");
  auto& all = outboxes();
  std::shared_ptr<Outbox> ob;
  if (auto it = all.find(path); it != all.end()) {
    ob = it->second;
  } else {
    ob = std::make_shared<Outbox>();
    std::string damage;
    int err = 0;
    {
      // With the GIL held: no other wrapper opens the same log meanwhile.
      try {
        ob->log = std::make_unique<RecordLog>(path, name, [&](std::string_view payload, RecordLog::Place where) {
          try {
            if (!payload.empty() && payload[0] == kDone) {
              forget(*ob, done_seqs(payload));
              return;
            }
            Row r = decode(payload);
            ob->top = std::max(ob->top, r.seq);
            forget(*ob, {r.seq});
            ob->live_bytes += where.size + 16;
            ob->live[r.seq] = LiveRow{r.op, std::string(r.doc_id), std::string(r.meta), std::string(r.kwargs), where};
          } catch (const std::runtime_error& e) {
            throw qm::native::LogDamaged(path, where.offset,
                                         "has a record at byte " + std::to_string(where.offset) +
                                             " that cannot be read (" + e.what() + ")");
          }
        });
      } catch (const qm::native::LogDamaged& e) {
        damage = e.what();
      } catch (const std::system_error& e) {
        err = e.code().value();
      }
    }
    if (err) qm::raise_oserror(err, path);
    if (!damage.empty())
      qm::raise(PyExc_RuntimeError, "The caching layer's outbox " + path + " " + damage +
                                        ": the writes it holds would be lost. Move it aside to start without "
                                        "them, or restore it from a copy.");
    all[path] = ob;
  }
  self.attr(K("_outbox_path")) = py::str(path);
  move_legacy_rows(self, *ob);
}

// The rows of one add_documents call's writes (numbered first_seq, first_seq + 1, ...).
// A write whose parts cannot be kept as data fails the call: nothing is acknowledged
// that a process dying first would lose.
void docbox_record_adds(py::handle self, const std::vector<QueuedWrite>& writes, long long first_seq,
                        py::handle kwargs, bool allow) {
  Outbox* ob = outbox_of(self);
  if (!ob || writes.empty()) return;
  const bool keep_vectors = qm::truth(self.attr(K("_keep_vectors")));
  const std::string kw_json = json_text(kwargs, true);
  std::vector<std::string> payloads;
  std::vector<LiveRow> rows;
  std::vector<long long> seqs;
  payloads.reserve(writes.size());
  rows.reserve(writes.size());
  long long seq = first_seq;
  // The rows of one call were mostly staged by one client: its tag is made once.
  py::object last_client;
  std::string last_tag;
  for (const auto& w : writes) {
    py::object text = w.doc.attr(K("page_content"));
    if (!PyUnicode_Check(text.ptr())) arg_type_error("page_content", "str", text);
    if (!PyUnicode_Check(w.id.ptr())) arg_type_error("ids", "str", w.id);
    py::object own = py::getattr(w.doc, "id", py::none());
    std::optional<std::string_view> own_view;
    if (PyUnicode_Check(own.ptr())) own_view = text_view(own);
    std::string meta = json_text(metadata_of(w.doc), false);
    py::array_t<float> vec;
    std::optional<std::string_view> tag;
    if (keep_vectors && PyTuple_Check(w.staged.ptr()) && PyTuple_GET_SIZE(w.staged.ptr()) == 3) {
      py::handle v = PyTuple_GET_ITEM(w.staged.ptr(), 1), client = PyTuple_GET_ITEM(w.staged.ptr(), 2);
      vec = py::isinstance<py::array_t<float, py::array::c_style>>(v) ? py::reinterpret_borrow<py::array_t<float>>(v)
                                                                       : to_f32(v);
      if (!last_client || !last_client.is(client)) {
        last_client = py::reinterpret_borrow<py::object>(client);
        last_tag = embedder_tag(client);
      }
      tag = last_tag;
    }
    const std::string_view id = text_view(w.id);
    payloads.push_back(add_record(seq, id, own_view, text_view(text), meta, kw_json, allow ? 1 : 0, tag,
                                  vec ? vec.data() : nullptr, vec ? static_cast<size_t>(vec.size()) : 0));
    rows.push_back(LiveRow{kAdd, std::string(id), std::move(meta), kw_json, {}});
    seqs.push_back(seq++);
  }
  locked(*ob, [&] { append_rows(*ob, payloads, rows, seqs, {}); });
}

// A delete of ids (text ids only: no other kind addresses a stored document): the add
// rows of its owner's writes of those ids go, and a delete row each is kept until the
// provider's saved state has the delete. The rows are numbered from seq on.
std::vector<std::pair<py::object, long long>> docbox_record_deletes(py::handle self, const py::list& ids,
                                                                    long long seq, py::handle kwargs) {
  std::vector<std::pair<py::object, long long>> out;
  Outbox* ob = outbox_of(self);
  if (!ob) return out;
  std::set<std::string> texts;
  py::list text_ids;
  for (auto id : ids)
    if (PyUnicode_Check(id.ptr()) && texts.insert(utf8(id)).second) text_ids.append(id);
  if (texts.empty()) return out;
  py::dict rest = dict_copy(kwargs);  // the ids are the rows' own
  rest.attr(K("pop"))("ids", py::none());
  const std::string kw_json = json_text(rest, true);
  const DeleteScope scope = delete_scope(kwargs);
  // The add rows of these ids (the caller holds _wlock: no add of them comes meanwhile).
  std::vector<std::tuple<long long, std::string, std::string>> found;
  locked(*ob, [&] {
    for (const auto& [s, row] : ob->live)
      if (row.op == kAdd && texts.count(row.doc_id)) found.emplace_back(s, row.meta, row.kwargs);
  });
  std::vector<long long> gone;
  static qm::Lazy loads("json", "loads");
  for (const auto& [s, meta, kw] : found) {
    bool covered = true;  // a row that cannot be read is taken out with the rest
    if (scope.scoped)
      qm::catch_ordinary([&] { covered = delete_covers(scope, loads(py::str(meta)), loads(py::str(kw))); },
                         [](py::object) {});
    if (covered) gone.push_back(s);
  }
  std::vector<std::string> payloads;
  std::vector<LiveRow> rows;
  std::vector<long long> seqs;
  for (auto id : text_ids) {
    const std::string id_s = utf8(id);
    out.emplace_back(py::reinterpret_borrow<py::object>(id), seq);
    payloads.push_back(delete_record(seq, id_s, kw_json));
    rows.push_back(LiveRow{kDelete, id_s, std::string(), kw_json, {}});
    seqs.push_back(seq++);
  }
  // The add rows' removal and the delete rows with one sync.
  locked(*ob, [&] { append_rows(*ob, payloads, rows, seqs, gone); });
  return out;
}

void docbox_remove(py::handle self, const std::vector<long long>& seqs) {
  Outbox* ob = outbox_of(self);
  if (!ob || seqs.empty()) return;
  const std::string done = done_record(seqs);
  locked(*ob, [&] {
    ob->log->append({done}, false);
    forget(*ob, seqs);
    tidy(*ob);
  });
}

long long docbox_count(py::handle self) {
  Outbox* ob = outbox_of(self);
  if (!ob) return 0;
  long long n = 0;
  locked(*ob, [&] { n = static_cast<long long>(ob->live.size()); });
  return n;
}

// The rows waiting, in their order, read back from the log: (seq, payload).
static std::vector<std::pair<long long, std::string>> waiting_rows(Outbox& ob) {
  std::vector<std::pair<long long, std::string>> out;
  locked(ob, [&] {
    out.reserve(ob.live.size());
    for (const auto& [seq, row] : ob.live) out.emplace_back(seq, ob.log->read(row.place));
  });
  return out;
}

py::list docbox_rows(py::handle self) {
  py::list out;
  Outbox* ob = outbox_of(self);
  if (!ob) return out;
  for (const auto& [seq, payload] : waiting_rows(*ob)) {
    Row r = decode(payload);
    out.append(py::make_tuple(py::int_(seq), py::str(r.op == kAdd ? "add" : "delete"),
                              py::str(r.doc_id.data(), r.doc_id.size()), py::bool_(!r.vector.empty())));
  }
  return out;
}

// The rows waiting in the outbox log at path, as (seq, op, doc_id, has_vector): for a look
// at a log no wrapper of this process has open (after its process ended).
py::list docbox_read_file(const std::string& path) {
  py::list out;
  std::string owner;
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) qm::raise(PyExc_FileNotFoundError, path);
    unsigned char head[12];
    if (std::fread(head, 1, 12, f) == 12) {
      const std::uint32_t n = head[8] | head[9] << 8 | head[10] << 16 | std::uint32_t(head[11]) << 24;
      owner.resize(std::min<std::uint32_t>(n, 1u << 20));
      owner.resize(std::fread(owner.data(), 1, owner.size(), f));
    }
    std::fclose(f);
  }
  std::map<long long, std::string> live;
  RecordLog log(path, owner, [&](std::string_view payload, RecordLog::Place) {
    if (!payload.empty() && payload[0] == kDone) {
      for (long long s : done_seqs(payload)) live.erase(s);
      return;
    }
    Row r = decode(payload);
    live[r.seq] = std::string(payload);
  });
  for (const auto& [seq, payload] : live) {
    Row r = decode(payload);
    out.append(py::make_tuple(py::int_(seq), py::str(r.op == kAdd ? "add" : "delete"),
                              py::str(r.doc_id.data(), r.doc_id.size()), py::bool_(!r.vector.empty())));
  }
  return out;
}

// The writes an earlier process left, as queue records in their order. Adds count as in
// flight for their ids and are staged into the shadow index at once, so searches find
// them while the replay writes them: a vector made by the embedder this wrapper uses is
// taken as it is (and handed on to the provider), the other texts are embedded here.
// Sets the write sequence past every row.
py::list docbox_replay(py::handle self) {
  py::list records;
  Outbox* ob = outbox_of(self);
  if (!ob) return records;
  static qm::Lazy loads("json", "loads"), document_t("langchain_core.documents", "Document"),
      frombuffer("numpy", "frombuffer");
  const auto rows = waiting_rows(*ob);
  long long top = 0;
  locked(*ob, [&] { top = ob->top; });
  py::object emb = self.attr(K("emb"));
  const std::string own_tag = emb.is_none() ? std::string() : embedder_tag(emb);
  py::dict inflight = self.attr(K("_inflight")), pending_deletes = self.attr(K("_pending_deletes"));
  py::dict doc_index = self.attr(K("_doc_index"));
  py::list local = self.attr(K("_local"));
  // Adds without a vector of this embedder: (id, document), embedded after the loop.
  std::vector<std::pair<py::object, py::object>> unembedded;
  for (const auto& [seq, payload] : rows) {
    py::object id = py::none();
    try {
      Row r = decode(payload);
      id = py::str(r.doc_id.data(), r.doc_id.size());
      py::dict kwargs = py::dict(loads(py::str(r.kwargs.data(), r.kwargs.size())));
      if (r.op == kDelete) {
        pending_deletes[id] = py::int_(seq);
        records.append(py::make_tuple("delete", py::none(), id, py::bool_(false), kwargs, py::int_(seq), py::none()));
        continue;
      }
      py::object meta = loads(py::str(r.meta.data(), r.meta.size()));
      py::str text(r.text.data(), r.text.size());
      py::object own = r.own_id ? py::object(py::str(r.own_id->data(), r.own_id->size())) : py::object(py::none());
      py::object doc = document_t("page_content"_a = text, "metadata"_a = meta, "id"_a = own);
      py::object staged = py::none();
      if (!r.vector.empty() && !emb.is_none() && r.embedder && *r.embedder == own_tag) {
        py::array_t<float> vec(static_cast<py::ssize_t>(r.vector.size() / sizeof(float)));
        std::memcpy(vec.mutable_data(), r.vector.data(), r.vector.size());
        staged = py::make_tuple(text, vec, emb);
        local.append(new_local_doc(id, vec, doc));
      } else if (!emb.is_none()) {
        unembedded.emplace_back(id, doc);
      }
      py::tuple scope = scope_key(meta);
      py::object level = mapping_get(meta, "role_level");
      auto role = level ? role_int(level) : std::optional<long long>(0);
      doc_index[id] = py::make_tuple(scope[0], scope[1], py::int_(role.value_or(0)));
      PyObject* cur = PyDict_GetItemWithError(inflight.ptr(), id.ptr());
      if (!cur && PyErr_Occurred()) throw py::error_already_set();
      inflight[id] = py::int_((cur ? py::handle(cur).cast<long long>() : 0) + 1);
      py::object allow = r.allow < 0 ? py::object(py::none()) : py::object(py::bool_(r.allow != 0));
      records.append(py::make_tuple("add", doc, id, allow, kwargs, py::int_(seq), staged));
    } catch (py::error_already_set& e) {
      if (!qm::is_ordinary(e)) throw;
      g_log.error("CachingVectorProvider: outbox row %d (doc_id=%r) cannot be read and is dropped: %s",
                  py::int_(seq), id, py::str(error_text(qm::exception_object(e))));
      docbox_remove(self, {seq});
    } catch (const std::runtime_error& e) {
      g_log.error("CachingVectorProvider: outbox row %d (doc_id=%r) cannot be read and is dropped: %s",
                  py::int_(seq), id, py::str(e.what()));
      docbox_remove(self, {seq});
    }
  }
  if (!unembedded.empty()) {
    // One request per few hundred texts; a text that cannot be embedded is found once written.
    constexpr size_t kChunk = 256;
    py::object many = py::getattr(emb, "embed_documents", py::none());
    for (size_t at = 0; at < unembedded.size(); at += kChunk) {
      const size_t end = std::min(unembedded.size(), at + kChunk);
      qm::catch_ordinary(
          [&] {
            py::list texts;
            for (size_t i = at; i < end; ++i) texts.append(unembedded[i].second.attr(K("page_content")));
            py::list vectors = many.is_none() ? py::list() : py::list(many(texts));
            for (size_t i = at; i < end; ++i) {
              py::object vec = many.is_none() || vectors.size() != texts.size()
                                   ? py::object(emb.attr(K("embed_query"))(texts[i - at]))
                                   : py::object(vectors[i - at]);
              local.append(new_local_doc(unembedded[i].first, to_f32(vec), unembedded[i].second));
            }
          },
          [&](py::object exc) {
            g_log.warning("CachingVectorProvider: %d replayed writes not staged for search until written: %s",
                          py::int_(end - at), py::str(error_text(exc)));
          });
    }
  }
  const long long cap = py::int_(self.attr(K("_local_cap"))).cast<long long>();
  const Py_ssize_t size = static_cast<Py_ssize_t>(local.size());
  if (cap < 1) {
    self.attr(K("_local")) = py::list();
  } else if (size > cap && PyList_SetSlice(local.ptr(), 0, size - static_cast<Py_ssize_t>(cap), nullptr) < 0) {
    throw py::error_already_set();
  }
  self.attr(K("_seq")) = py::int_(std::max(top, py::int_(self.attr(K("_seq"))).cast<long long>()));
  return records;
}

}  // namespace stashtier_internal
