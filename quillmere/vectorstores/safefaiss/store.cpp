/*
 * Defines the Python class SafeFAISS, a subclass of LangChain's FAISS vector store, and the write
 * helpers behind it. Each instance keeps two entries in its own `__dict__`: a lock object created
 * on first use and a write counter. Adds go through `add_entries`, which checks ids, lengths,
 * vector widths and metadata, then changes index, docstore and position map together and undoes
 * all three on failure. `define_class` binds persistence (folder and byte image), searches,
 * selection probes and writes onto the class, including the name-mangled private add that
 * LangChain's own add paths call.
 */
#include "safefaiss.hpp"

namespace safefaiss_detail {

// Returns the instance's StoreLock, creating it on first call; raises TypeError when the instance
// has no `__dict__`.
py::object lock_holder(py::handle self) {
  // The key string is created once and released, so the static handle stays valid for the whole
  // process.
  static py::handle key = py::str("_qm_lock").release();
  py::object d = py::getattr(self, QM_NAME("__dict__"), py::none());
  if (!PyDict_Check(d.ptr())) qm::raise(PyExc_TypeError, "SafeFAISS instance without a __dict__");
  // A null result means either "absent" or "lookup raised"; the next check tells the two apart.
  PyObject* existing = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (!existing) {
    if (PyErr_Occurred()) throw py::error_already_set();
    // The Python wrapper owns the new StoreLock; if another caller stored one first, this wrapper
    // is dropped at scope end and frees its lock.
    py::object fresh = py::cast(new StoreLock(), py::return_value_policy::take_ownership);
    // PyDict_SetDefault stores `fresh` only when the key is still absent and otherwise returns the
    // value already there, so racing callers all get one lock.
    existing = PyDict_SetDefault(d.ptr(), key.ptr(), fresh.ptr());  // atomic under the GIL
    if (!existing) throw py::error_already_set();
  }
  // The dict entry is borrowed; taking a new reference keeps the lock alive for the caller even if
  // the entry is later replaced.
  return py::reinterpret_borrow<py::object>(existing);
}

// ---------------------------------------------------------------------------
// Writes

// Counts the writes made to a store (adds, deletes, merges), so an owner that saves
// it can tell whether it changed since its last save. Called under the write guard.
void count_write(py::handle self) {
  static py::handle key = py::str("_qm_write_count").release();
  py::object d = py::getattr(self, QM_NAME("__dict__"), py::none());
  // Unlike lock_holder, an instance without a `__dict__` is not an error here; nothing is counted.
  if (!PyDict_Check(d.ptr())) return;
  PyObject* current = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (!current && PyErr_Occurred()) throw py::error_already_set();
  // Python int addition, so the count cannot overflow: absent becomes 1, and a stored 3 becomes 4.
  py::object next = current ? py::reinterpret_borrow<py::object>(current) + py::int_(1) : py::int_(1);
  if (PyDict_SetItem(d.ptr(), key.ptr(), next.ptr()) != 0) throw py::error_already_set();
}

// Example: a=3, b=2 with names "texts" and "ids" raises "texts and ids expected to be equal length
// but len(texts)=3 and len(ids)=2".
static void check_lengths(size_t a, size_t b, const char* name_a, const char* name_b) {
  if (a != b)
    qm::raise(PyExc_ValueError, std::string(name_a) + " and " + name_b +
                                    " expected to be equal length but len(" + name_a + ")=" + std::to_string(a) +
                                    " and len(" + name_b + ")=" + std::to_string(b));
}

// The ids of an add: fresh UUID texts where none is given (all of them, or a
// None among them), text otherwise; anything else is refused.
static py::list resolved_ids(py::handle ids, size_t n) {
  // uuid.uuid4 is imported on first use.
  static qm::Lazy uuid4("uuid", "uuid4");
  py::list out;
  // None or any falsy ids (for example an empty list) yields n fresh ids, one per text.
  if (ids.is_none() || !qm::truth(ids)) {
    for (size_t i = 0; i < n; ++i) out.append(py::str(uuid4()));
    return out;
  }
  // Ids are taken one by one: None gets a fresh UUID in its place, text is kept as is, anything
  // else raises TypeError naming its type and repr.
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
  // Checked after resolving: 3 texts with ids ["a", None] give 2 ids and raise ValueError.
  check_lengths(n, out.size(), "texts", "ids");
  return out;
}

// Adds texts with their vectors. Every check (ids held already or repeated, ids
// that are not text, lengths, vector sizes, metadata) is made before the index
// changes; should anything fail after the vectors went in, they are taken out
// again, so index, map and docstore always agree.
static py::list add_entries(py::handle self, py::handle texts_in, py::handle vectors_in, py::handle metadatas_in,
                     py::handle ids_in) {
  // Both inputs are copied into lists so iterators are read once and can then be indexed by
  // position.
  py::list texts = py::list(py::reinterpret_borrow<py::object>(texts_in));
  py::list vectors = py::list(py::reinterpret_borrow<py::object>(vectors_in));
  const size_t n = texts.size();
  // The ids are copied into a list once, so checked_metadatas and resolved_ids see the same items
  // even when an iterator was passed.
  py::object given = ids_in.is_none() ? py::object(py::none()) : py::object(py::list(py::reinterpret_borrow<py::object>(ids_in)));
  py::object metadatas = checked_metadatas(metadatas_in, given);
  py::list ids = resolved_ids(given, n);
  // Metadata length is checked only when metadata was given.
  if (!metadatas.is_none()) check_lengths(n, py::len(metadatas), "texts", "metadatas");
  check_lengths(n, vectors.size(), "documents", "embeddings");
  // An empty add returns before the guard is taken, so nothing is counted as a write.
  if (n == 0) return ids;
  {
    py::set seen;
    py::list dups;
    for (auto id : ids) {
      // Each repeated id is reported once: ["a", "b", "a", "a"] reports ["a"].
      if (seen.contains(id) && !dups.contains(id)) dups.append(id);
      seen.add(id);
    }
    if (dups.size()) qm::raise(PyExc_ValueError, "Duplicate ids found in the ids list: " + qm::host::repr(dups));
  }
  {
    // Each vector as wide as the index, said per vector (numpy would only see rows of unequal length).
    const long long width = py::int_(self.attr("index").attr("d")).cast<long long>();
    for (size_t i = 0; i < n; ++i) {
      // A non-sequence makes PyObject_Length return -1 with an exception set.
      const Py_ssize_t len = PyObject_Length(py::object(vectors[i]).ptr());
      if (len < 0) {
        PyErr_Clear();  // not a sequence: the shape check below refuses it
        continue;
      }
      // Example: an index of dimension 4 and a 3-element vector raise, naming that vector's id.
      if (len != width)
        qm::raise(PyExc_ValueError, "the embedding of id " + qm::host::repr(ids[i]) + " has " + std::to_string(len) +
                                        " dimensions and does not fit an index of dimension " + std::to_string(width));
    }
  }
  py::object np = py::reinterpret_borrow<py::object>(k_np.get());
  // The float32 matrix is built before the write guard is taken.
  py::object vec = np.attr("array")(vectors, "dtype"_a = np.attr("float32"));

  // The check against ids already held is made after the guard is taken, together with the change,
  // rather than with the checks above.
  WriteGuard guard(self);
  py::object index = self.attr("index");
  py::object docstore = self.attr("docstore");
  py::object mapping = self.attr("index_to_docstore_id");
  {
    // An id counts as held if the position map has it or, when the docstore exposes a dict
    // `_dict`, that dict has it.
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
  // For n=2 and dimension 4 the matrix must have shape (2, 4); ragged input or non-sequence
  // vectors yield another shape and are refused here.
  py::tuple shape = vec.attr("shape");
  if (shape.size() != 2 || py::int_(shape[0]).cast<long long>() != static_cast<long long>(n) ||
      py::int_(shape[1]).cast<long long>() != dim)
    qm::raise(PyExc_ValueError, "embeddings of shape " + qm::host::repr(shape) + " do not fit an index of dimension " +
                                    std::to_string(dim));
  // faiss.normalize_L2 works in place on `vec`, so the vectors added below are the normalised
  // ones.
  if (PyObject_IsTrue(py::getattr(self, "_normalize_L2", py::bool_(false)).ptr()) == 1)
    k_faiss.get().attr("normalize_L2")(vec);

  // The new vectors take positions before .. before+n-1: with ntotal 10 and n=3 they are 10, 11
  // and 12, mapped to ids[0], ids[1], ids[2].
  const long long before = py::int_(index.attr("ntotal")).cast<long long>();
  // Read before this add counts itself, so columns_after_append below gets the count as it stood
  // before the write.
  const long long writes_before = write_count(self);
  index.attr("add")(vec);
  py::dict docs;
  try {
    py::object Document = py::reinterpret_borrow<py::object>(k_Document.get());
    for (size_t i = 0; i < n; ++i) {
      // A text without given metadata gets its own empty dict.
      py::object md = metadatas.is_none() ? py::object(py::dict()) : py::object(metadatas[py::int_(i)]);
      docs[ids[i]] = Document("id"_a = ids[i], "page_content"_a = texts[i], "metadata"_a = md);
    }
    docstore.attr("add")(docs);
    for (size_t i = 0; i < n; ++i) mapping[py::int_(before + static_cast<long long>(i))] = ids[i];
    // Counted only once index, docstore and map all hold the new entries.
    count_write(self);
  } catch (...) {
    // Take this add back out of the index, the docstore and the map; the original error is raised.
    try {
      // ntotal is read again so only what actually went in is removed: before 10 and after 13
      // remove positions 10, 11 and 12.
      const long long after = py::int_(index.attr("ntotal")).cast<long long>();
      if (after > before) index.attr("remove_ids")(np.attr("arange")(before, after, "dtype"_a = np.attr("int64")));
      py::object own = py::getattr(docstore, "_dict", py::none());
      for (auto id : ids)
        if (PyDict_Check(own.ptr())) own.attr("pop")(id, py::none());
      for (size_t i = 0; i < n; ++i) mapping.attr("pop")(py::int_(before + static_cast<long long>(i)), py::none());
    } catch (py::error_already_set& undo) {
      // An undo error that qm::is_ordinary rejects propagates in place of the original; an
      // accepted one is logged and the original error is rethrown.
      if (!qm::is_ordinary(undo)) throw;
      g_log.error("could not take a failed add back out of the store: %s", py::str(qm::host::str(undo.value())));
    }
    throw;
  }
  // Called after the guarded block, with the new position range and the write count from before
  // this add.
  columns_after_append(self, before, before + static_cast<long long>(n), writes_before);
  return ids;
}

// ---------------------------------------------------------------------------
// The class

static const char* kClassDoc =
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

// Builds and returns the SafeFAISS class object for module m.
py::object define_class(py::module_& m) {
  // langchain_community announces its own retirement on import; that notice is
  // for its direct users, not for ours.
  {
    static qm::Lazy catch_warnings("warnings", "catch_warnings"), filterwarnings("warnings", "filterwarnings");
    // The warnings context is entered and left by hand; the catch block calls `__exit__` too, so
    // the filter is removed even when the import fails.
    py::object ctx = catch_warnings();
    ctx.attr("__enter__")();
    try {
      filterwarnings("ignore", "message"_a = ".*langchain-community.*", "category"_a = py::reinterpret_borrow<py::object>(PyExc_DeprecationWarning));
      // The first get imports LangChain's FAISS, so its import-time deprecation notice falls under
      // the ignore filter.
      k_FAISS.get();
    } catch (...) {
      ctx.attr("__exit__")(py::none(), py::none(), py::none());
      throw;
    }
    ctx.attr("__exit__")(py::none(), py::none(), py::none());
  }
  py::object FAISS = py::reinterpret_borrow<py::object>(k_FAISS.get());
  // SafeFAISS subclasses FAISS, so every method not defined below is inherited from LangChain.
  qm::ClassBuilder cb(m, "SafeFAISS", py::make_tuple(FAISS));
  cb.doc(kClassDoc);

  // --- persistence
  cb.def("save_local", "(self, folder_path, index_name: str = 'index') -> None",
         [](Args& a) -> py::object {
           const std::string folder = fspath(a[1]), name = a.str(2);
           // The index name is checked before any file is touched.
           check_index_name(name);
           // The store is captured into an Image first, then written.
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
        // Arguments by position: a[0] cls, a[1] folder, a[2] embeddings, a[3] index_name, a[6] the
        // extra keyword arguments; a[4] and a[5] are unused.
        const std::string folder = fspath(a[1]), name = a.str(3);
        check_index_name(name);
        RawStore raw = read_store(folder, name);
        py::object index = index_from_bytes(raw.index_bytes.data(), raw.index_bytes.size());
        // clear alone keeps the capacity; shrink_to_fit also frees the buffer, so the raw index
        // bytes are released before the docstore is parsed.
        raw.index_bytes.clear();
        raw.index_bytes.shrink_to_fit();
        // The parse is given the index's vector count.
        Parts parts = parse_docstore(raw.docstore_text, raw.docstore_path,
                                     py::int_(index.attr("ntotal")).cast<long long>());
        return build_store(a[0], a[2], index, parts, a[6]);
      },
      {.doc = "Load a store saved by save_local. Reads only that format and executes nothing;\n"
              "allow_dangerous_deserialization and io_flags are accepted and ignored. Keyword\n"
              "arguments go to the constructor and win over the saved settings."});
  // Byte image layout: 8 magic bytes, the JSON length as 8 bytes little-endian, the JSON docstore,
  // then the index bytes.
  cb.def("serialize_to_bytes", "(self) -> bytes",
         [](Args& a) -> py::object {
           Image img = image_of_store(a[0]);
           py::buffer_info buf = py::reinterpret_borrow<py::buffer>(img.index_bytes).request();
           // Total bytes = element count times element size.
           const size_t isize = static_cast<size_t>(buf.size * buf.itemsize);
           const uint64_t jsize = img.docstore_json.size();
           std::string out;
           // Reserved to the exact final size: 16 header bytes plus both bodies.
           out.reserve(16 + jsize + isize);
           out.append(kImageMagic, 8);
           // Little-endian: a 300-byte JSON (0x12C) writes 0x2C, 0x01, then six zero bytes.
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
        // Fails for anything that is not a bytes object.
        if (PyBytes_AsStringAndSize(a[1].ptr(), &data, &size) != 0) throw py::error_already_set();
        // 16 bytes is the minimum: 8 magic plus 8 length bytes.
        if (size < 16 || std::memcmp(data, kImageMagic, 8) != 0)
          qm::raise(PyExc_ValueError, "not a SafeFAISS byte image (pickled images are never loaded)");
        uint64_t jsize = 0;
        // Decodes the length exactly as serialize_to_bytes encoded it, lowest byte first.
        for (int i = 0; i < 8; ++i) jsize |= static_cast<uint64_t>(static_cast<unsigned char>(data[8 + i])) << (8 * i);
        // Compared with size-16 (size is at least 16 here) so no sum can overflow: for size 100,
        // jsize up to 84 passes and 84 leaves no index bytes.
        if (jsize > static_cast<uint64_t>(size) - 16) qm::raise(PyExc_ValueError, "truncated SafeFAISS byte image");
        py::object index = index_from_bytes(data + 16 + jsize, static_cast<size_t>(size) - 16 - jsize);
        Parts parts = parse_docstore(std::string(data + 16, jsize), "<bytes>",
                                     py::int_(index.attr("ntotal")).cast<long long>());
        // a[4] carries the extra keyword arguments (a[3] is allow_dangerous_deserialization).
        return build_store(a[0], a[2], index, parts, a[4]);
      },
      {.doc = "Rebuild a store from serialize_to_bytes output; executes nothing."});
  cb.def_static("move_aside_pickle", "(folder_path, index_name: str = 'index') -> list",
                [](Args& a) -> py::object {
                  const std::string folder = fspath(a[0]), name = a.str(1);
                  // The name is checked before move_aside touches the folder.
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
           // The four search methods share one search routine; with_score variants return pairs
           // via as_pairs, and the text variants embed the query first.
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
           // Held for the whole probe, since selection_of reads the index and its columns.
           ReadGuard guard(a[0]);
           py::object index = a[0].attr("index");
           const long long ntotal = py::int_(index.attr("ntotal")).cast<long long>();
           py::dict kw = a[2];
           // Presence of the keyword decides scoping, so passing org_id=None still applies the
           // scope.
           const bool scoped = kw.contains("org_id") || kw.contains("user_id") || kw.contains("caller_role_level");
           auto get = [&](const char* name) { return kw.contains(name) ? py::object(kw[name]) : py::object(py::none()); };
           const qm::core::Scope scope = qm::core::make_scope(get("org_id"), get("user_id"), get("caller_role_level"));
           const qm::core::Filter filter = qm::core::Filter::compile(a[1]);
           // A null scope pointer means no tenant rule; only the filter applies.
           Selection sel = selection_of(a[0], index, ntotal, scoped ? &scope : nullptr, filter);
           // None params means this search would check each candidate rather than rank a
           // preselected set.
           if (sel.params.is_none()) return py::none();
           return py::make_tuple(sel.count, py::bool_(sel.covers_filter));
         },
         {.doc = "(count, filter_covered) of the positions a search with this filter and scope keywords\n"
                 "ranks through the native columns (built or brought up to date first), or None when\n"
                 "it checks each candidate instead (an index kind other than flat, a role level beyond\n"
                 "64 bits, no scope and a filter the columns cannot answer)."});
  cb.def_static("_create_filter_func", "(filter)",
                [m](Args& a) -> py::object {
                  // Compiled once; the shared_ptr captured by the predicate keeps it alive for as
                  // long as the returned function exists.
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
           py::list vectors;
           // fetch_k serves as both k and fetch_k, with no scope keywords; `vectors` is filled
           // with the stored vector of each hit, in hit order.
           std::vector<Hit> hits = search(a[0], a[1], a.i64(3), a[5], a.i64(3), py::dict(), &vectors);
           py::list out;
           // A non-positive k or no hits gives an empty list without calling MMR.
           if (hits.empty() || k <= 0) return out;
           static qm::Lazy mmr("langchain_community.vectorstores.utils", "maximal_marginal_relevance");
           py::object np = py::reinterpret_borrow<py::object>(k_np.get());
           py::object chosen = mmr(query_vector(a[0], a[1]), np.attr("array")(vectors, "dtype"_a = np.attr("float32")),
                                   "k"_a = k, "lambda_mult"_a = a[4]);
           for (auto i : chosen) {
             // MMR returns indices into `vectors`, which line up with `hits`; at() raises rather
             // than reading past the end.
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
           py::list texts = py::list(a[1]);
           // Returns before embedding, so an empty call never reaches the embedder.
           if (texts.empty()) return py::list();
           py::object given = a[3].is_none() ? py::object(py::none()) : py::object(py::list(a[3]));
           // Ids and metadata are checked before embedding, so bad input fails without an
           // embedding call.
           py::list ids = resolved_ids(given, texts.size());
           py::object metadatas = checked_metadatas(a[2], given);
           py::object embeddings = a[0].attr("_embed_documents")(texts);
           // These ids are all text by now, so add_entries resolves them again unchanged.
           return add_entries(a[0], texts, embeddings, metadatas, ids);
         },
         {.doc = "Embed the texts and add them (ids must be unique); returns their ids."});
  cb.def("add_embeddings", "(self, text_embeddings, metadatas=None, ids=None, **kwargs) -> list",
         [](Args& a) -> py::object {
           py::list pairs = py::list(a[1]);
           if (pairs.empty()) return py::list();
           py::list texts, vectors;
           for (auto pair : pairs) {
             // Each item must convert to a tuple of exactly two: text then vector.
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
           // Ids and metadata are checked at call time, before anything is awaited.
           py::object ids = texts.empty() ? py::object(py::none()) : py::object(resolved_ids(given, texts.size()));
           py::object metadatas = texts.empty() ? py::object(py::none()) : checked_metadatas(a[2], given);
           // Shared step counter: step 0 returns the embedding awaitable with done false; the next
           // step receives the embeddings as `sent` and adds them.
           auto stage = std::make_shared<int>(0);
           return qm::make_awaitable([self, metadatas, ids, texts, stage](py::object sent) -> qm::Step {
             // With no texts the first step finishes with an empty list and nothing is embedded.
             if (texts.empty()) return {py::list(), true};
             if ((*stage)++ == 0) return {self.attr("_aembed_documents")(texts), false};
             return {add_entries(self, texts, sent, metadatas, ids), true};
           });
         },
         {.doc = "Embed the texts asynchronously and add them; returns their ids.", .is_async = true});
  cb.def("delete", "(self, ids=None, **kwargs)",
         [](Args& a) -> py::object {
           WriteGuard guard(a[0]);
           // Built before LangChain's delete runs and marked done only after it and the write
           // count succeed.
           ColumnsDelete columns(a[0], a[1]);
           py::object done = k_FAISS.get().attr("delete")(a[0], a[1], **py::dict(a[2]));
           count_write(a[0]);
           columns.done();
           return done;
         },
         {.doc = "Delete documents by id (all must exist); returns True."});
  cb.def("merge_from", "(self, target) -> None",
         [](Args& a) -> py::object {
           // Refused before MergeGuard, which would otherwise be given the same store twice.
           if (a[0].is(a[1])) qm::raise(PyExc_ValueError, "Cannot merge a store into itself");
           MergeGuard guard(a[0], a[1]);
           // Refused before the index changes (LangChain's merge adds the vectors first).
           py::set held = py::set(a[0].attr("index_to_docstore_id").attr("values")());
           py::set overlapping;
           // The overlap is checked against the id map values only.
           for (auto id : a[1].attr("index_to_docstore_id").attr("values")())
             if (held.contains(id)) overlapping.add(id);
           if (overlapping.size())
             qm::raise(PyExc_ValueError, "Tried to add ids that already exist: " + qm::host::repr(overlapping));
           const long long before = py::int_(a[0].attr("index").attr("ntotal")).cast<long long>();
           const long long writes_before = write_count(a[0]);
           // FAISS moves the vectors out of the index it merges from: it is given a copy,
           // so the target keeps its vectors in step with its id map and docstore.
           static qm::Lazy namespace_t("types", "SimpleNamespace");
           // The namespace offers just the three attributes FAISS.merge_from reads, with a cloned
           // index so the target's own index keeps its vectors.
           py::object copy = namespace_t(
               "index"_a = k_faiss.get().attr("clone_index")(a[1].attr("index")),
               "index_to_docstore_id"_a = a[1].attr("index_to_docstore_id"), "docstore"_a = a[1].attr("docstore"));
           py::object done = k_FAISS.get().attr("merge_from")(a[0], copy);
           count_write(a[0]);
           // The appended positions run from `before` to the new ntotal.
           columns_after_append(a[0], before, py::int_(a[0].attr("index").attr("ntotal")).cast<long long>(),
                                writes_before);
           return done;
         },
         {.doc = "Add the documents of another FAISS store to this one."});
  // Python mangles `self.__add` inside class FAISS to `_FAISS__add`, so defining this name routes
  // LangChain's internal add calls through add_entries.
  cb.def("_FAISS__add", "(self, texts, embeddings, metadatas=None, ids=None)",
         [](Args& a) -> py::object { return add_entries(a[0], a[1], a[2], a[3], a[4]); },
         {.doc = "The checked add behind every LangChain path that adds (from_texts and the like)."});
  py::object cls = cb.build();
  // False on an instance: scoped and filtered searches check each candidate instead.
  cls.attr("_native_selection") = py::bool_(true);
  // The memory (bytes) the selections made for searches may hold, per store; None: in
  // proportion to the store (see ScopeColumns::default_budget).
  cls.attr("_selection_bytes") = py::none();
  // The class is returned for the caller to place on module m.
  return cls;
}

}  // namespace safefaiss_detail
