// The document reader: a web page, a PDF or text file, or an uploaded file's
// content, turned into one line of clean ASCII text; and the agent tool over it.
#include "qm/core/mask.hpp"
#include "qm/core/netguard.hpp"
#include "qm/core/pysource.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

constexpr double kWebTimeoutSeconds = 30.0;

py::handle g_module;  // this module, kept for the process

py::object compiled(const char* pattern) {
  static qm::Lazy compile_re("re", "compile");
  return compile_re(pattern);
}

py::object clean_text(Args& a) {
  static qm::Lazy normalize("unicodedata", "normalize");
  static PyObject* hex_escape = compiled(R"(\\x[0-9A-Fa-f]{2})").release().ptr();
  static PyObject* blanks = compiled(R"(\s+)").release().ptr();
  // Everything outside ASCII goes first and outright: an accented letter is dropped, not
  // reduced to its base letter, and a no-break space joins the words around it. The NFKD
  // step that follows therefore meets only ASCII.
  py::object text = a[0].attr("encode")("ascii", "ignore").attr("decode")("ascii");
  text = py::handle(hex_escape).attr("sub")("", text);
  text = normalize("NFKD", text);
  text = py::handle(blanks).attr("sub")(" ", text);
  return text.attr("strip")();
}

// The text of every page, each followed by one line break.
py::object pdf_text(py::handle stream_or_path) {
  static qm::Lazy pdf_reader("PyPDF2", "PdfReader");
  py::object reader = pdf_reader(stream_or_path);
  py::list parts;
  for (py::handle page : reader.attr("pages")) {
    py::object page_text = page.attr("extract_text")();
    if (!qm::truth(page_text)) page_text = py::str("");
    parts.append(page_text);
    parts.append(py::str("\n"));
  }
  return py::str("").attr("join")(parts);
}

bool ends_with_pdf(py::handle name) { return qm::truth(name.attr("lower")().attr("endswith")(".pdf")); }

// "http://" or "https://" in any letter case.
bool is_web_address(py::handle text) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  auto matches = [&](const char* prefix) {
    const Py_ssize_t len = static_cast<Py_ssize_t>(std::char_traits<char>::length(prefix));
    if (n < len) return false;
    for (Py_ssize_t i = 0; i < len; ++i) {
      Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      if (c != static_cast<Py_UCS4>(prefix[i])) return false;
    }
    return true;
  };
  return matches("http://") || matches("https://");
}

py::object file_like_text(py::handle source) {
  static qm::Lazy bytes_io("io", "BytesIO");
  py::object filename = py::str("");
  py::object given;
  if (qm::lookup_attr(source, "filename", given) && qm::truth(given)) filename = given;
  py::object content = source.attr("read")();
  if (ends_with_pdf(filename)) return pdf_text(bytes_io(content));
  py::object text;
  qm::catch_ordinary([&] { text = content.attr("decode")("utf-8"); },
                     [&](py::object) { text = py::str(content); });
  return text;
}

py::object ingest_document(Args& a) {
  py::object source = a[0];
  py::object text;
  py::object unused;
  if (qm::lookup_attr(source, "read", unused)) {
    text = file_like_text(source);
  } else if (PyUnicode_Check(source.ptr()) && is_web_address(source)) {
    // The address is model-chosen: only public destinations (or configured networks) are fetched.
    py::object response =
        qm::core::guarded_request(py::str("GET"), source, py::dict("timeout"_a = kWebTimeoutSeconds));
    response.attr("raise_for_status")();
    text = response.attr("text");
  } else if (PyUnicode_Check(source.ptr()) && ends_with_pdf(source)) {
    text = pdf_text(source);
  } else if (PyUnicode_Check(source.ptr())) {
    text = qm::core::read_utf8_file(source);
  } else {
    text = source;  // refused by clean_text
  }
  return g_module.attr("clean_text")(text);
}

}  // namespace

PYBIND11_MODULE(textharvest, m) {
  qm::init_module(m);
  qm::core::install_log_masking();
  g_module = m.inc_ref();
  m.doc() = "Reads a web page, a PDF or text file, or an uploaded file's content as one line of clean text.";
  m.attr("clean_text") = qm::make_function(
      m, "clean_text", "(text: str) -> str", clean_text,
      {.doc = "Reduce text to one line of ASCII: every non-ASCII character (accented letters included)\n"
              "and \\xNN escapes removed, every run of whitespace made one space, ends trimmed."});
  m.attr("ingest_document") = qm::make_function(
      m, "ingest_document", "(source) -> str", ingest_document,
      {.doc = "Return the cleaned text of a document: a file-like object (read once; a filename\n"
              "ending in .pdf is read as PDF), an http(s) address, a .pdf path or a UTF-8 text file."});
  py::object tool_t = qm::import_attr("langchain_core.tools", "Tool");
  m.attr("Tool") = tool_t;
  m.attr("python_textharvest") = tool_t(
      "name"_a = "textharvest", "func"_a = m.attr("ingest_document"),
      "description"_a = "This tool takes in a string path to a file or URL, and will try to open the file or "
                        "source and return the contents within it after doing some cleaning. This function "
                        "supports PDFs and plain text files as well.");
}
