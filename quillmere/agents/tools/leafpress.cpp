// The Markdown-to-PDF tool: converts Markdown (and appended PNG/JPEG images) to a
// PDF file in the temporary directory and returns its path.
//
// Raw HTML in the Markdown is shown as text, never rendered, and the renderer runs
// without JavaScript: an embedded frame or script could otherwise copy local files
// into the PDF.
#include "qm/core/textmodel.hpp"
#include "qm/core/toolkit.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

py::handle g_module;  // this module: its `pdfkit` global is read at call time

py::object to_html(const py::object& md) {
  static qm::Lazy markdown_t("markdown", "Markdown");
  py::list extensions;
  extensions.append("tables");
  py::object converter = markdown_t("extensions"_a = extensions);
  converter.attr("preprocessors").attr("deregister")("html_block");
  converter.attr("inlinePatterns").attr("deregister")("html");
  return converter.attr("convert")(md);
}

py::object image_fragment(const py::object& path) {
  static qm::Lazy splitext("os.path", "splitext"), b64encode("base64", "b64encode"), open_fn("builtins", "open");
  py::object ext = py::tuple(splitext(path))[1].attr("lower")().attr("lstrip")(".");
  const std::string e = qm::host::str(ext);
  const char* kind = (e == "jpg" || e == "jpeg") ? "jpeg" : "png";
  py::object f = open_fn(path, "rb");
  py::object data;
  qm::core::close_after(f, [&] { data = f.attr("read")(); });
  py::object encoded = b64encode(data).attr("decode")("utf-8");
  return py::str("<p><img src=\"data:image/" + std::string(kind) + ";base64,") + encoded + py::str("\" /></p>");
}

py::object pdf_generator(Args& a) {
  static qm::Lazy isfile("os.path", "isfile"), named_temp("tempfile", "NamedTemporaryFile");
  py::object md = a[0], image_paths = a[1];
  py::object result;
  qm::catch_ordinary(
      [&] {
        py::object html = to_html(md);
        if (!image_paths.is_none())
          for (py::handle p : image_paths) {
            py::object path = py::reinterpret_borrow<py::object>(p);
            if (!qm::truth(isfile(path))) continue;
            html = html + image_fragment(path);
          }
        py::object f = named_temp("suffix"_a = ".pdf", "delete"_a = false);
        py::object pdf_path = f.attr("name");
        py::dict options;
        options["enable-local-file-access"] = py::none();
        options["disable-javascript"] = py::none();
        qm::core::close_after(
            f, [&] { g_module.attr("pdfkit").attr("from_string")(html, pdf_path, "options"_a = options); });
        result = pdf_path;
      },
      [&](py::object exc) { result = qm::core::error_text("Error generating PDF: ", exc); });
  return result;
}

}  // namespace

PYBIND11_MODULE(leafpress, m) {
  qm::init_module(m);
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
