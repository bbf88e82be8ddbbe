// The PDF redaction and highlighting tool: replaces every occurrence of search
// texts with new text written into the same box, and marks other texts with yellow
// highlights. Loads without the PDF library and then answers with a fixed message.
#include "qm/core/textmodel.hpp"
#include "qm/core/toolkit.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

// Holds this module for the life of the process, so redact reads its pymupdf global at call time
// and sees whatever load_binding stored there, a module or None.
py::handle g_module;

// redact returns this text instead of raising when neither binding could be imported, so the tool
// stays loadable without the library.
const char* kMissing =
    "PyMuPDF (fitz) is not installed. Install with 'pip install pymupdf' to enable PDF redaction/highlighting.";

const char* kDescription =
    "Redacts+replaces text and/or highlights text in a PDF. If using the highlighting feature, ensure that the "
    "highlighted text exists inside the PDF.Input must be a JSON string with keys:\n"
    " - input_path: source PDF path\n"
    " - output_path: destination PDF path\n"
    " - replacements: dict of original\u2192new text (optional)\n"
    " - highlight_texts: list of strings to highlight in yellow (optional)\n"
    "\n"
    "Returns a dict with counts for 'replaced' and 'highlighted'.";

// fitz, else pymupdf, else None; the binding's deprecation warning on import stays quiet.
py::object load_binding() {
  // Each name is tried in order and the first import that succeeds wins, so fitz is preferred to
  // pymupdf; a failed import is swallowed by the empty handler and the next name is tried, and
  // None comes back only when both fail.
  static qm::Lazy catch_warnings("warnings", "catch_warnings"), simplefilter("warnings", "simplefilter"),
      future_warning("builtins", "FutureWarning");
  for (const char* name : {"fitz", "pymupdf"}) {
    py::object found;
    qm::catch_ordinary(
        [&] {
          // The warnings context is entered and left by hand: the catch-all calls __exit__ before
          // rethrowing, so a failed import does not leave FutureWarning ignored for the rest of
          // the process.
          py::object guard = catch_warnings();
          guard.attr("__enter__")();
          try {
            simplefilter("ignore", future_warning.get());
            found = py::module_::import(name);
          } catch (...) {
            guard.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
          }
          guard.attr("__exit__")(py::none(), py::none(), py::none());
        },
        [](py::object) {});
    if (found) return found;
  }
  return py::none();
}

// The library answers None, not an empty list, for an empty search text.
py::list search(const py::object& page, const py::object& text) {
  py::object found = page.attr("search_for")(text);
  return found.is_none() ? py::list() : py::list(found);
}

void add_count(py::dict& counts, const py::object& key) {
  // Counts add up across pages: a text found twice on page 1 and once on page 3 ends at 3.
  counts[key] = counts.contains(key) ? py::object(py::object(counts[key]) + py::int_(1)) : py::object(py::int_(1));
}

py::object redact(Args& a) {
  py::object lib = g_module.attr("pymupdf");
  if (lib.is_none()) return py::str(kMissing);
  py::object input_path = a[0], output_path = a[1];
  // None for either optional argument becomes an empty collection, so a call with neither still
  // opens the input and saves an unchanged copy to output_path.
  py::object replacements = a[2].is_none() ? py::dict() : a[2];
  py::object highlight_texts = a[3].is_none() ? py::list() : a[3];
  py::dict replaced, highlighted;
  // Every highlight text starts at 0, so one never found still shows in the result; a text listed
  // twice shares one key but is searched twice, so each match counts twice.
  for (py::handle text : highlight_texts) highlighted[text] = py::int_(0);

  const py::tuple white = py::make_tuple(1, 1, 1), black = py::make_tuple(0, 0, 0), yellow = py::make_tuple(1, 1, 0);
  py::object result;
  py::object doc;
  qm::catch_ordinary(
      [&] {
        doc = lib.attr("open")(input_path);
        for (py::handle page_h : doc) {
          py::object page = py::reinterpret_borrow<py::object>(page_h);
          std::vector<std::pair<py::object, py::object>> overlays;
          for (auto item : py::dict(replacements.attr("copy")())) {
            py::object old_text = py::reinterpret_borrow<py::object>(item.first);
            for (py::handle rect : search(page, old_text)) {
              // Redactions are only marked here; all searches on the page run against its original
              // text, and the text is removed once, after the loop.
              page.attr("add_redact_annot")(rect, "fill"_a = white);
              overlays.emplace_back(py::reinterpret_borrow<py::object>(rect),
                                    py::reinterpret_borrow<py::object>(item.second));
              add_count(replaced, old_text);
            }
          }
          // Applying redactions before the overlays are written keeps the new text from being
          // wiped by the white fill that replaces the old.
          if (!overlays.empty()) page.attr("apply_redactions")();
          for (auto& [rect, new_text] : overlays) {
            const double height = rect.attr("height").cast<double>(), width = rect.attr("width").cast<double>();
            // The size starts at 60% of the box height and shrinks in proportion when the text is
            // too wide: a box 20 high and 50 wide gives 12, and text measuring 80 at 12 is set at
            // 12 * 50 / 80 = 7.5.
            const double largest = 0.6 * height;
            const double measured = lib.attr("Font")("helv").attr("text_length")(new_text, largest).cast<double>();
            const double size = measured > width ? largest * width / measured : largest;
            const double y0 = rect.attr("y0").cast<double>(), y1 = rect.attr("y1").cast<double>();
            // The baseline sits a quarter of the box height above its bottom edge: for y0 100 and
            // y1 120 it is 115.
            const double baseline = y1 - 0.25 * (y1 - y0);
            page.attr("insert_text")(lib.attr("Point")(rect.attr("x0"), baseline), new_text, "fontname"_a = "helv",
                                     "fontsize"_a = size, "color"_a = black);
          }
          for (py::handle text_h : highlight_texts) {
            py::object text = py::reinterpret_borrow<py::object>(text_h);
            // Dollar signs are stripped from the search text only; the match is still counted
            // under the text as given.
            for (py::handle rect : search(page, text.attr("replace")("$", ""))) {
              py::object annot = page.attr("add_highlight_annot")(rect);
              // A fill colour is ignored for highlights (and the library says so on stdout).
              annot.attr("set_colors")("stroke"_a = yellow);
              annot.attr("update")();
              highlighted[text] = py::object(highlighted[text]) + py::int_(1);
            }
          }
        }
        // The result keys are "replacements" and "highlights", each mapping a text to its match
        // count.
        doc.attr("save")(output_path);
        doc.attr("close")();
        py::dict out;
        out["replacements"] = replaced;
        out["highlights"] = highlighted;
        result = out;
      },
      [&](py::object exc) {
        // On failure the document is closed if it was opened, with any close error ignored; the
        // message is printed and returned, never raised.
        if (doc) qm::catch_ordinary([&] { doc.attr("close")(); }, [](py::object) {});
        py::str message = qm::core::error_text("Error editing PDF: ", exc);
        qm::host::print(message);
        result = message;
      });
  return result;
}

}  // namespace

PYBIND11_MODULE(leafredactor, m) {
  qm::init_module(m);
  g_module = m.inc_ref();
  m.doc() = "The PDF redaction and highlighting tool.";
  // Stores the loaded binding or None once, at import; redact checks this value on every call.
  m.attr("pymupdf") = load_binding();
  py::object base_model = qm::import_attr("pydantic", "BaseModel");
  py::object builtins = py::module_::import("builtins");
  py::object optional = qm::import_attr("typing", "Optional");
  py::object list_t = qm::import_attr("typing", "List");
  py::object dict_t = qm::import_attr("typing", "Dict");
  py::object str_t = builtins.attr("str");
  m.attr("BaseModel") = base_model;
  m.attr("Field") = qm::import_attr("pydantic", "Field");
  m.attr("StructuredTool") = qm::import_attr("langchain_core.tools", "StructuredTool");
  qm::ClassBuilder schema(m, "CreatePDFInput", py::make_tuple(base_model));
  qm::core::declare_fields(schema,
                           {{"input_path", str_t, py::object(), "The source PDF path (str)"},
                            {"output_path", str_t, py::object(), "The destination PDF path (str)"},
                            {"replacements", optional[dict_t[py::make_tuple(str_t, str_t)]], py::none(),
                             "The dict mapping original text to new text"},
                            {"highlight_texts", optional[list_t[str_t]], py::none(),
                             "List of strings to highlight in yellow instead of redacting"}});
  schema.attr("__doc__", py::none());
  schema.build();

  // Wrapped with no doc option, unlike the other tools' functions.
  m.attr("redact_and_replace_or_highlight_pdf") = qm::make_function(
      m, "redact_and_replace_or_highlight_pdf",
      "(input_path: str, output_path: str, replacements: Optional[dict] = None, "
      "highlight_texts: Optional[List[str]] = None)",
      redact);
  m.attr("pdf_redactor_tool") = m.attr("StructuredTool")(
      "name"_a = "leafredactor", "func"_a = m.attr("redact_and_replace_or_highlight_pdf"),
      "description"_a = kDescription, "args_schema"_a = m.attr("CreatePDFInput"));
}
