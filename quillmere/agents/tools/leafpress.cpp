// The Markdown-to-PDF tool: converts Markdown (and appended PNG/JPEG images) to a
// PDF file in the temporary directory and returns its path.
//
// Raw HTML in the Markdown is shown as text, never rendered, and the renderer runs
// without JavaScript: an embedded frame or script could otherwise copy local files
// into the PDF. The renderer is given nothing to fetch: an image of the Markdown is
// fetched here, under the public-address rule, and embedded as a data: URI, or left
// out with a warning (relative and local paths, other schemes, failed fetches, other
// formats than PNG, JPEG and GIF); the renderer itself may read no local file and
// reaches the network only through the guarded proxy; its print support is pointed
// at no print server.
#include "qm/core/mask.hpp"
#include "qm/core/netguard.hpp"
#include "qm/core/textmodel.hpp"
#include "qm/core/toolkit.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

const qm::Logger g_log("quillmere.agents.tools.leafpress");
py::handle g_module;  // this module: its `pdfkit` global is read at call time

const int kImageTimeoutSeconds = 10;
const long long kImageMaxBytes = 10LL * 1024 * 1024;
const char* kNoPrintServer = "/dev/null/quillmere-no-print-server";

py::object to_html(const py::object& md) {
  static qm::Lazy markdown_t("markdown", "Markdown");
  py::list extensions;
  extensions.append("tables");
  py::object converter = markdown_t("extensions"_a = extensions);
  converter.attr("preprocessors").attr("deregister")("html_block");
  converter.attr("inlinePatterns").attr("deregister")("html");
  return converter.attr("convert")(md);
}

py::str data_uri(const char* kind, const py::object& data) {
  static qm::Lazy b64encode("base64", "b64encode");
  py::object encoded = b64encode(data).attr("decode")("utf-8");
  return py::str("data:image/" + std::string(kind) + ";base64,") + encoded;
}

py::object image_fragment(const py::object& path) {
  static qm::Lazy splitext("os.path", "splitext"), open_fn("builtins", "open");
  py::object ext = py::tuple(splitext(path))[1].attr("lower")().attr("lstrip")(".");
  const std::string e = qm::host::str(ext);
  const char* kind = (e == "jpg" || e == "jpeg") ? "jpeg" : "png";
  py::object f = open_fn(path, "rb");
  py::object data;
  qm::core::close_after(f, [&] { data = f.attr("read")(); });
  return py::str("<p><img src=\"") + data_uri(kind, data) + py::str("\" /></p>");
}

// The image kind by its first bytes, or nullptr for anything else.
const char* sniff_image(const std::string& head) {
  if (head.rfind("\x89PNG\r\n\x1a\n", 0) == 0) return "png";
  if (head.rfind("\xff\xd8\xff", 0) == 0) return "jpeg";
  if (head.rfind("GIF87a", 0) == 0 || head.rfind("GIF89a", 0) == 0) return "gif";
  return nullptr;
}

// A data: URI for the image at a Markdown image's src, or "" with `why` set.
std::string embeddable(const py::object& src, std::string& why) {
  static qm::Lazy urlsplit("urllib.parse", "urlsplit");
  const std::string text = qm::host::str(src);
  const std::string scheme = qm::host::str(urlsplit(src).attr("scheme").attr("lower")());
  if (scheme == "data") {
    for (const char* kind : {"png", "jpeg", "gif"})
      if (text.rfind(std::string("data:image/") + kind + ";base64,", 0) == 0) return text;
    why = "not a PNG, JPEG or GIF data address";
    return "";
  }
  if (scheme != "http" && scheme != "https") {
    why = scheme.empty() ? "not a web address" : "scheme '" + scheme + "' is not fetched";
    return "";
  }
  std::string result;
  qm::catch_ordinary(
      [&] {
        py::dict kw("timeout"_a = kImageTimeoutSeconds, "stream"_a = true);
        py::object resp = qm::core::guarded_request(py::str("GET"), src, kw);
        qm::core::close_after(resp, [&] {
          resp.attr("raise_for_status")();
          std::string body;
          for (auto chunk : resp.attr("iter_content")("chunk_size"_a = 65536)) {
            body += std::string(py::bytes(py::reinterpret_borrow<py::object>(chunk)));
            if (static_cast<long long>(body.size()) > kImageMaxBytes) {
              why = "larger than " + std::to_string(kImageMaxBytes) + " bytes";
              return;
            }
          }
          const char* kind = sniff_image(body.substr(0, 8));
          if (!kind) {
            why = "not a PNG, JPEG or GIF image";
            return;
          }
          result = data_uri(kind, py::bytes(body));
        });
      },
      [&](py::object exc) { why = qm::host::str(exc); });
  return result;
}

// The HTML with every image of the Markdown embedded, or left out (its alt text kept).
py::object embed_images(const py::object& html) {
  static qm::Lazy soup_t("bs4", "BeautifulSoup");
  py::object soup = soup_t(html, "html.parser");
  py::list images = soup.attr("find_all")("img");
  if (py::len(images) == 0) return html;
  for (auto img : images) {
    py::object src = img.attr("get")("src", "");
    std::string why;
    const std::string uri = embeddable(py::str(src), why);
    if (!uri.empty()) {
      img["src"] = uri;
      continue;
    }
    g_log.warning("Image left out of the PDF: %s (%s)", qm::core::scrub_text(qm::host::str(src)),
                  qm::core::scrub_text(why, qm::core::url_secrets(src)));
    py::object alt = img.attr("get")("alt", "");
    img.attr("replace_with")(alt);
  }
  return py::str(soup);
}

// The renderer's environment: the host's, with its print support (the print
// server's client library asks for the printers at start-up, over IPP to
// 127.0.0.1:631 by default) pointed at a socket path that cannot exist, so it opens
// no connection of its own.
py::dict renderer_environment() {
  static qm::Lazy environ("os", "environ");
  py::dict env(environ.get().attr("copy")());
  env["CUPS_SERVER"] = kNoPrintServer;
  return env;
}

py::object pdf_generator(Args& a) {
  static qm::Lazy isfile("os.path", "isfile"), named_temp("tempfile", "NamedTemporaryFile");
  py::object md = a[0], image_paths = a[1];
  py::object result;
  qm::catch_ordinary(
      [&] {
        py::object html = embed_images(to_html(md));
        if (!image_paths.is_none())
          for (py::handle p : image_paths) {
            py::object path = py::reinterpret_borrow<py::object>(p);
            if (!qm::truth(isfile(path))) continue;
            html = html + image_fragment(path);
          }
        py::object f = named_temp("suffix"_a = ".pdf", "delete"_a = false);
        py::object pdf_path = f.attr("name");
        qm::core::GuardProxy proxy(g_log.name());
        py::dict options;
        options["disable-local-file-access"] = py::none();
        options["disable-javascript"] = py::none();
        options["proxy"] = proxy.address();
        options["proxy-hostname-lookup"] = py::none();
        py::object pdfkit = g_module.attr("pdfkit");
        py::object configuration = pdfkit.attr("configuration")("environ"_a = renderer_environment());
        qm::core::close_after(f, [&] {
          pdfkit.attr("from_string")(html, pdf_path, "options"_a = options, "configuration"_a = configuration);
        });
        result = pdf_path;
      },
      [&](py::object exc) { result = qm::core::error_text("Error generating PDF: ", exc); });
  return result;
}

}  // namespace

PYBIND11_MODULE(leafpress, m) {
  qm::init_module(m);
  qm::core::install_log_masking();
  g_module = m.inc_ref();
  m.doc() = "The Markdown-to-PDF tool.";
  m.attr("markdown") = py::module_::import("markdown");
  m.attr("pdfkit") = py::module_::import("pdfkit");
  py::object base_model = qm::import_attr("pydantic", "BaseModel");
  py::object builtins = py::module_::import("builtins");
  py::object optional = qm::import_attr("typing", "Optional");
  py::object list_t = qm::import_attr("typing", "List");
  m.attr("BaseModel") = base_model;
  m.attr("Field") = qm::import_attr("pydantic", "Field");
  m.attr("StructuredTool") = qm::import_attr("langchain_core.tools", "StructuredTool");
  qm::ClassBuilder schema(m, "CreatePDFInput", py::make_tuple(base_model));
  schema.doc("Input schema for the pdf_generator tool.");
  qm::core::declare_fields(
      schema, {{"md", builtins.attr("str"), py::object(), "The Markdown text to convert"},
               {"image_paths", optional[list_t[builtins.attr("str")]], py::none(),
                "The Optional list of file paths to PNG/JPEG images to embed"}});
  schema.build();

  m.attr("pdf_generator") =
      qm::make_function(m, "pdf_generator", "(md: str, image_paths: Optional[List[str]] = None) -> str",
                        pdf_generator, {.doc = "Convert Markdown (and images) to a PDF file; returns its path."});
  m.attr("leafpress_tool") = m.attr("StructuredTool")(
      "name"_a = "pdf_file_creator", "func"_a = m.attr("pdf_generator"),
      "description"_a = "Creates a PDF file from markdown text, optionally embedding PNG/JPEG plots. Usage: "
                        "pdf_generator(md, image_paths=[...]) returns the path to the generated PDF.",
      "args_schema"_a = m.attr("CreatePDFInput"));
}
