// The PDF collection loader: every PDF document of one folder stored in one
// Chroma collection as keyword-tagged text chunks, and the loader script.
//
// Each chunk is stored under a content id (SHA-256 of its source, number and
// text), so loading unchanged documents again adds nothing; a document with more
// chunks than the store takes in one request is stored in slices.
#include <algorithm>
#include <string>
#include <vector>

#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

// The module object, kept with its own reference. Every function looks up PdfReader,
// ChromaDBClient, Config, ChromaDBDataLoader and the logger name through it when called.
py::handle g_module;

// Joins the str() text of each part with nothing between them, so numbers and paths can sit in log
// messages: ("Found ", 3, " PDF files") gives "Found 3 PDF files".
py::str cat(std::initializer_list<py::object> parts) {
  py::list l;
  for (const auto& p : parts) l.append(py::str(p));
  return py::str("").attr("join")(l);
}

py::object text_form(py::handle value) {  // str(value), exactly str
  PyObject* s = PyObject_Str(value.ptr());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

py::object log(py::handle self) { return self.attr("logger"); }

// Now in UTC as ISO-8601 with its offset, then "Z" (a stored-data convention).
py::str utc_stamp() {
  static qm::Lazy datetime_t("datetime", "datetime"), timezone_t("datetime", "timezone");
  py::object now = datetime_t.get().attr("now")(timezone_t.get().attr("utc"));
  return py::str(now.attr("isoformat")()) + py::str("Z");
}

// ---------------------------------------------------------------------------
// Construction

py::object init(Args& a) {
  static qm::Lazy get_logger("logging", "getLogger");
  py::object self = a[0], data_directory = a[1], persist_directory = a[2], collection_name = a[3];
  py::object chunk_size = a[4];
  // Sizes below 2 are refused because _chunk_text's cutting loop only stops once pending, which
  // always ends in the two-character separator "\n\n", fits the size. With a size of 1 that bare
  // separator would be cut again and again.
  if (PyObject_RichCompareBool(chunk_size.ptr(), py::int_(2).ptr(), Py_LT) == 1)
    qm::raise(PyExc_ValueError, "chunk_size must be at least 2, got " + qm::host::str(chunk_size));
  py::object logger = get_logger(qm::dunder_name(g_module));
  self.attr("logger") = logger;
  self.attr("data_directory") = data_directory;
  self.attr("persist_directory") = persist_directory;
  self.attr("collection_name") = collection_name;
  self.attr("chunk_size") = chunk_size;
  // persist_directory is kept for the caller only: the process-wide client opens the
  // store its own configuration selects (CHROMA.URL or CHROMADB_PERSIST_DIR).
  self.attr("client") = g_module.attr("ChromaDBClient")();
  logger.attr("info")(cat({py::str("Initialized ChromaDBDataLoader with data_directory: "), data_directory,
                           py::str(", collection: "), collection_name}));
  return py::none();
}

// ---------------------------------------------------------------------------
// Keywords and chunks

py::object extract_keywords(Args& a) {
  static const char* const stop_words[] = {"the", "and", "to", "of", "in", "a", "is", "for", "with"};
  // Words are whitespace-separated lowercase tokens with punctuation kept, so "cargo," and "cargo"
  // are counted apart.
  py::list words = a[0].attr("lower")().attr("split")();
  py::dict counts;  // insertion order = first occurrence
  for (py::handle w : words) {
    // Length is counted in code points. Of the stop words only "with" gets past this test, so only
    // it needs the list lookup.
    if (PyUnicode_GET_LENGTH(w.ptr()) <= 3) continue;
    const std::string word = py::str(w);
    if (std::find(std::begin(stop_words), std::end(stop_words), word) != std::end(stop_words)) continue;
    py::object seen = counts.attr("get")(w, 0);
    counts[w] = py::int_(seen.cast<long long>() + 1);
  }
  std::vector<std::pair<py::object, long long>> order;
  for (auto item : counts) order.emplace_back(py::reinterpret_borrow<py::object>(item.first), item.second.cast<long long>());
  // The stable sort keeps first-occurrence order among equal counts: "ships cargo ship cargo"
  // gives cargo (2), then ships and ship (1 each).
  std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  py::list out;
  for (size_t i = 0; i < order.size() && i < 5; ++i) out.append(order[i].first);
  if (out.empty()) out.append("unknown");
  return out;
}

// Collects the chunk records of one document. base is the document's metadata common to all its
// chunks, and number counts from 1 in the order pieces are produced.
struct Chunker {
  py::object self;
  py::dict base;
  py::list chunks;
  long long number = 1;

  // Every piece makes a numbered chunk, also one that is blank after stripping (its
  // text is empty and its keywords are ["unknown"]).
  void produce(const py::object& piece) {
    py::object text = piece.attr("strip")();
    // Each chunk gets its own copy of the base metadata, so chunk numbers and keywords are not
    // shared between records.
    py::dict metadata = base.attr("copy")();
    metadata["chunk_number"] = py::int_(number);
    // Keywords come from the unstripped piece and are stored as JSON text, which load_pdfs decodes
    // again with json_loads.
    metadata["keywords"] = qm::host::json_dumps(self.attr("_extract_keywords")(piece));
    metadata["timestamp"] = utc_stamp();
    py::dict record;
    record["text"] = text;
    record["metadata"] = metadata;
    chunks.append(record);
    ++number;
  }
};

py::object chunk_text(Args& a) {
  py::object self = a[0], text = a[1], pdf_path = a[2];
  Chunker c{self, py::reinterpret_borrow<py::dict>(a[3]), py::list()};
  // A size beyond the machine range is clamped, which keeps its meaning.
  const Py_ssize_t size = PyNumber_AsSsize_t(self.attr("chunk_size").ptr(), nullptr);
  if (size == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (qm::truth(pdf_path)) log(self).attr("info")(py::str("Parsing PDF: ") + pdf_path);
  const py::str sep("\n\n");
  py::object pending = py::str("");
  // Paragraphs are gathered into pending while pending plus the next paragraph fit the size. The
  // test leaves out the separator appended after, so with size 10, "aaaa\n\n" plus "bbbb" fits,
  // and the stripped chunk "aaaa\n\nbbbb" is exactly 10.
  for (py::handle para_h : text.attr("split")(sep)) {
    py::object para = py::reinterpret_borrow<py::object>(para_h);
    // Blank paragraphs are dropped, so runs of empty lines never start or end a chunk.
    if (!qm::truth(para.attr("strip")())) continue;
    if (py::len(pending) + py::len(para) <= static_cast<size_t>(size)) {
      pending = pending + para + sep;
      continue;
    }
    // A paragraph that does not fit closes the gathered text as one chunk and starts a new pending
    // of its own.
    if (qm::truth(pending)) c.produce(pending);
    pending = para + sep;
    // Cuts an over-long paragraph at the last blank within size. With size 10, "hello world again"
    // gives "hello" and "world", and "again" stays pending for the next paragraph or the end.
    while (static_cast<Py_ssize_t>(py::len(pending)) > size) {
      py::object head = pending[py::slice(0, size, 1)];
      Py_ssize_t cut = head.attr("rfind")(" ").cast<Py_ssize_t>();
      // A head without a blank is cut hard at size, which splits a word.
      if (cut < 0) cut = size;
      c.produce(pending[py::slice(0, cut, 1)]);
      py::object rest = pending[py::slice(cut, static_cast<Py_ssize_t>(py::len(pending)), 1)];
      // Stripping drops the blank at the cut, so the next piece starts at a word. A paragraph with
      // a leading blank and no other blank in its head cuts at 0, which produces one empty chunk
      // before the strip moves on.
      pending = rest.attr("strip")() + sep;
    }
  }
  // The text still pending after the last paragraph becomes the final chunk unless it is blank.
  if (qm::truth(pending.attr("strip")())) c.produce(pending);
  return c.chunks;
}

// ---------------------------------------------------------------------------
// Reading one PDF

// A document-information entry read with the reader's resolving lookup, as plain text.
py::object info_entry(py::handle info, const char* key, py::object fallback) {
  // An absent key gives the fallback: "Unknown" for author and creation date, and the file's base
  // name for title.
  if (!info.attr("__contains__")(key).cast<bool>()) return fallback;
  py::object value = info.attr("__getitem__")(key);
  // Values that are not exactly str become their str() text, so the metadata holds only plain
  // strings.
  return PyUnicode_CheckExact(value.ptr()) ? value : text_form(value);
}

py::object parse_and_chunk_pdf(Args& a) {
  static qm::Lazy basename("os.path", "basename");
  py::object self = a[0], pdf_path = a[1];
  py::object logger = log(self);
  py::object result;
  qm::catch_ordinary(
      [&] {
        logger.attr("info")(py::str("Parsing PDF: ") + pdf_path);
        py::object reader = g_module.attr("PdfReader")(pdf_path);
        py::object pages = reader.attr("pages");
        const size_t n = py::len(pages);
        py::object info = reader.attr("metadata");
        if (info.is_none() || !qm::truth(info)) info = py::dict();
        py::object name = basename(pdf_path);
        py::object author = info_entry(info, "/Author", py::str("Unknown"));
        py::object title = info_entry(info, "/Title", name);
        py::object created = info_entry(info, "/CreationDate", py::str("Unknown"));
        py::list parts;
        for (size_t i = 0; i < n; ++i) {
          py::object page_text = pages[py::int_(i)].attr("extract_text")();
          // Pages whose extracted text is empty or None are left out. Each kept page is followed
          // by one "\n", which alone is not the paragraph break the chunker cuts at.
          if (qm::truth(page_text)) {
            parts.append(page_text);
            parts.append(py::str("\n"));
          }
        }
        py::object text = py::str("").attr("join")(parts);
        if (!qm::truth(text.attr("strip")())) {
          logger.attr("warning")(py::str("No text extracted from ") + pdf_path);
          result = py::list();
          // Leaves only the lambda; the function then returns this empty list.
          return;
        }
        py::dict base;
        base["source"] = name;
        base["author"] = author;
        base["title"] = title;
        base["creation_date"] = created;
        // Every chunk of every file gets the fixed document_type "PDF" and category
        // "Capabilities".
        base["document_type"] = "PDF";
        base["category"] = "Capabilities";
        py::list chunks = self.attr("_chunk_text")(text, pdf_path, base);
        logger.attr("info")(cat({py::str("Extracted "), py::int_(py::len(chunks)), py::str(" chunks from "), pdf_path}));
        result = chunks;
      },
      [&](py::object exc) {
        // An error that catch_ordinary hands here is logged and yields an empty list, so load_pdfs
        // skips that file and goes on with the next.
        logger.attr("error")(cat({py::str("Failed to parse PDF "), pdf_path, py::str(": "), exc}));
        result = py::list();
      });
  return result;
}

// ---------------------------------------------------------------------------
// Storing

py::str chunk_id(py::handle metadata, py::handle text) {
  static qm::Lazy sha256("hashlib", "sha256");
  py::list key;
  // The key is the list [source, chunk_number, text]; source is the file's base name, so
  // same-named files in different folders with equal chunks get the same id.
  key.append(metadata.attr("get")("source"));
  key.append(metadata.attr("get")("chunk_number"));
  key.append(text);
  // Compact separators fix the JSON text, so the same source, number and text always give the same
  // hex digest, and storing a chunk again reuses its id.
  py::object dumped = qm::host::json_dumps(key, py::dict("separators"_a = py::make_tuple(",", ":")));
  return sha256(dumped.attr("encode")("utf-8")).attr("hexdigest")();
}

void add_slice(py::handle store, const py::list& texts, const py::list& metadatas, const py::list& ids) {
  bool failed = false;
  // If add_texts fails with an error catch_ordinary handles, the same slice is sent again as
  // Document objects through add_documents with the same ids. An error from that second attempt
  // propagates to the caller.
  qm::catch_ordinary([&] { store.attr("add_texts")(texts, "metadatas"_a = metadatas, "ids"_a = ids); },
                     [&](py::object) { failed = true; });
  if (!failed) return;
  static qm::Lazy document_t("langchain_core.documents", "Document");
  py::list documents;
  for (size_t i = 0; i < texts.size(); ++i)
    documents.append(document_t("page_content"_a = texts[i], "metadata"_a = metadatas[i]));
  store.attr("add_documents")(documents, "ids"_a = ids);
}

py::object store_chunks(Args& a) {
  py::object self = a[0];
  py::list chunks = a[1];
  py::object pdf_file = a[2];
  py::object logger = log(self);
  if (chunks.empty()) {
    logger.attr("warning")(py::str("No chunks to store from ") + pdf_file);
    return py::none();
  }
  py::object client = self.attr("client");
  // The vector store is bound to collection_name, the collection load_pdfs has created or opened.
  py::object store = client.attr("as_vectorstore")("collection"_a = self.attr("collection_name"));
  py::list texts, metadatas, ids;
  for (py::handle chunk : chunks) {
    py::object text = chunk["text"], metadata = chunk["metadata"];
    texts.append(text);
    metadatas.append(metadata);
    ids.append(chunk_id(metadata, text));
  }
  const Py_ssize_t limit = PyNumber_AsSsize_t(client.attr("client").attr("get_max_batch_size")().ptr(), nullptr);
  if (limit == -1 && PyErr_Occurred()) throw py::error_already_set();
  // A limit below 1 becomes 1, so the loop always advances. With 2500 chunks and a limit of 1000
  // the slices are 0–1000, 1000–2000 and 2000–2500.
  const size_t batch = static_cast<size_t>(std::max<Py_ssize_t>(1, limit));
  const size_t n = texts.size();
  for (size_t start = 0; start < n; start += batch) {
    const py::slice part(static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(std::min(n, start + batch)), 1);
    add_slice(store, py::list(texts[part]), py::list(metadatas[part]), py::list(ids[part]));
  }
  logger.attr("info")(cat({py::str("Stored "), py::int_(n), py::str(" chunks from "), pdf_file}));
  return py::none();
}

// ---------------------------------------------------------------------------
// The load run

py::object load_pdfs(Args& a) {
  static qm::Lazy exists("os.path", "exists"), listdir("os", "listdir"), join("os.path", "join");
  py::object self = a[0];
  py::object logger = log(self);
  py::object directory = self.attr("data_directory");
  if (!qm::truth(exists(directory))) {
    py::str message = py::str("Data directory does not exist: ") + directory;
    logger.attr("error")(message);
    // The missing directory is both logged and raised, so nothing is created in the store.
    qm::raise(PyExc_FileNotFoundError, message);
  }
  py::list names;
  for (py::handle entry : listdir(directory))
    if (qm::truth(entry.attr("lower")().attr("endswith")(".pdf"))) names.append(entry);
  if (names.empty()) {
    logger.attr("warning")(py::str("No PDF files found in ") + directory);
    // With no PDF files, 0 is returned before the collection is created or changed.
    return py::int_(0);
  }
  logger.attr("info")(cat({py::str("Found "), py::int_(names.size()), py::str(" PDF files to process")}));

  py::list initial;
  initial.append("capabilities");
  py::dict metadata;
  // The description names the last "/"-separated segment of the path: "data/capabilities" gives
  // "Documents from capabilities directory", while a trailing slash leaves the name empty.
  metadata["description"] =
      cat({py::str("Documents from "), directory.attr("split")("/")[py::int_(-1)], py::str(" directory")});
  metadata["category"] = "Capabilities";
  metadata["source"] = directory;
  metadata["keywords"] = qm::host::json_dumps(initial);
  metadata["created_at"] = utc_stamp();
  py::object collection = self.attr("client").attr("client").attr("get_or_create_collection")(
      "name"_a = self.attr("collection_name"), "metadata"_a = metadata);

  py::set keywords;
  long long total = 0;
  for (py::handle name : names) {
    py::list chunks = self.attr("_parse_and_chunk_pdf")(join(directory, name));
    // Files that yield no chunks are neither stored nor counted.
    if (chunks.empty()) continue;
    self.attr("_store_chunks")(chunks, name);
    // total counts the chunks sent, including ones already stored under the same content ids.
    total += static_cast<long long>(chunks.size());
    for (py::handle chunk : chunks) {
      py::object text = chunk["metadata"].attr("get")("keywords", "[]");
      // Each chunk's keywords are JSON text; their union across all files is gathered here.
      for (py::handle k : qm::host::json_loads(text)) keywords.add(k);
    }
  }
  // The union replaces the initial ["capabilities"] list; its order follows the set and is not
  // fixed.
  metadata["keywords"] = qm::host::json_dumps(py::list(keywords));
  // The collection's metadata is only updated after every file has been processed, so an error in
  // a file leaves the metadata it was created with.
  collection.attr("modify")("metadata"_a = metadata);
  logger.attr("info")(cat({py::str("Processed "), py::int_(names.size()), py::str(" PDFs, stored "), py::int_(total),
                           py::str(" chunks, keywords: "), keywords}));
  return py::int_(total);
}

// ---------------------------------------------------------------------------
// The loader script

py::object script(Args&) {
  static qm::Lazy basic_config("logging", "basicConfig"), info_level("logging", "INFO"), environ("os", "environ"),
      join("os.path", "join");
  basic_config("level"_a = info_level.get());
  py::object config_t = g_module.attr("Config");
  auto setting = [&](const char* key) {
    // Each lookup builds a new Config instance.
    py::object value = config_t().attr("get")(key, py::none());
    // A missing or empty setting raises SystemExit naming the key, which ends the script before
    // anything is loaded.
    if (value.is_none() || !qm::truth(value)) {
      static qm::Lazy system_exit("builtins", "SystemExit");
      PyErr_SetObject(system_exit.get().ptr(),
                      py::str(std::string("huefeeder: the configuration key ") + key + " is not set").ptr());
      throw py::error_already_set();
    }
    return value;
  };
  py::object data_dir = setting("DATA_DIR");
  py::object persist_dir = setting("CHROMADB.PERSIST_DIR");
  py::object collection_name = setting("CHROMA.COLLECTION_NAME");
  py::object token = setting("HF_TOKEN");
  py::object documents = join(data_dir, "capabilities");
  // The token is exported as text into the process environment before the loader and its client
  // are made.
  environ.get()["HF_TOKEN"] = text_form(token);
  py::object loader = g_module.attr("ChromaDBDataLoader")("data_directory"_a = documents,
                                                          "persist_directory"_a = persist_dir,
                                                          "collection_name"_a = collection_name, "chunk_size"_a = 512);
  py::object total = loader.attr("load_pdfs")();
  qm::host::print("Total chunks stored: " + qm::host::str(total));
  py::object chroma = loader.attr("client").attr("client");
  py::object listed = chroma.attr("list_collections")();
  qm::host::print("\nAvailable collections:");
  for (py::handle entry : listed) {
    py::object name = py::getattr(entry, "name", py::none());
    // Names the collection in the same way as the entry naming in huecensus.
    if (name.is_none()) name = text_form(entry);
    py::object collection = chroma.attr("get_collection")(name);
    qm::host::print("\tName: " + qm::host::str(collection.attr("name")));
    qm::host::print("\tItem Count: " + qm::host::str(collection.attr("count")()));
    qm::host::print("\tMetadata: " + qm::host::str(collection.attr("metadata")));
  }
  return py::int_(0);
}

}  // namespace

PYBIND11_MODULE(huefeeder, m) {
  qm::init_module(m);
  g_module = m.inc_ref();
  m.doc() = "Loads the PDF documents of a folder into one Chroma collection as keyword-tagged chunks.";
  m.attr("__version__") = "1.0";
  m.attr("__status__") = "Production";
  // Resolved at import, so a missing PyPDF2 or client module makes the import of huefeeder itself
  // fail.
  m.attr("PdfReader") = qm::import_attr("PyPDF2", "PdfReader");
  m.attr("ChromaDBClient") = qm::import_attr("quillmere.vectorstores.providers.huewire", "ChromaDBClient");
  m.attr("Config") = qm::import_attr("quillmere.utils.config", "Config");

  qm::ClassBuilder(m, "ChromaDBDataLoader")
      .doc("Loads the PDF documents of data_directory into the Chroma collection collection_name as\n"
           "chunks of at most chunk_size characters, each tagged with its keywords.")
      .def("__init__",
           "(self, data_directory: str, persist_directory: str, collection_name: str, chunk_size: int = 512)", init,
           {.doc = "Keep the settings and obtain the process-wide Chroma client, which opens the store its\n"
                   "own configuration selects (persist_directory is only stored). chunk_size must be at least 2."})
      .def("load_pdfs", "(self) -> int", load_pdfs,
           {.doc = "Store the chunks of every .pdf file of data_directory (any letter case) and set the\n"
                   "collection's metadata; return the number of chunks stored."})
      .def("_parse_and_chunk_pdf", "(self, pdf_path: str) -> list", parse_and_chunk_pdf,
           {.doc = "The chunk records of one PDF file; an empty list when it has no text or cannot be read."})
      .def("_chunk_text", "(self, text: str, pdf_path: str, base_metadata: dict) -> list", chunk_text,
           {.doc = "Cut a document's text into chunk records at paragraph breaks, and within an over-long\n"
                   "paragraph at its last blank before the size limit."})
      .def_static("_extract_keywords", "(text: str) -> List[str]", extract_keywords,
                  {.doc = "Up to five most frequent words longer than three characters (no stop words),\n"
                          "ties by first occurrence; [\"unknown\"] when there is none."})
      .def("_store_chunks", "(self, chunks: list, pdf_file: str) -> None", store_chunks,
           {.doc = "Store one document's chunk records in the collection under their content ids."})
      .build();

  m.attr("__qm_main__") = qm::make_function(
      m, "__qm_main__", "()", script,
      {.doc = "Load <DATA_DIR>/capabilities into CHROMA.COLLECTION_NAME (in the store the Chroma client's\n"
              "configuration selects) and list the store's collections."});
}
