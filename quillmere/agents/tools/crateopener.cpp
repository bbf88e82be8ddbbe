// The archive unpacking tool: unpacks a zip archive into a new temporary directory
// and lists the files it wrote.
//
// Archives beyond UNZIP_MAX_FILES members or UNZIP_MAX_BYTES declared unpacked
// bytes are refused before anything is extracted. The declared sizes suffice: the
// zip reader never writes more than a member declares (a lying header fails its
// checksum).
#include "qm/core/textmodel.hpp"
#include "qm/core/toolkit.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

// Up to 10000 archive members are allowed unless UNZIP_MAX_FILES overrides this.
constexpr long long kDefaultMaxFiles = 10000;
// The default byte limit is 2^30 = 1073741824 declared unpacked bytes.
constexpr long long kDefaultMaxBytes = 1LL << 30;

// A missing key, or a string that is empty after strip, gives the default; any other value goes
// through to_int. For example, "  " falls back to the default and "500" gives 500.
py::object limit(const char* key, long long deflt) {
  static qm::Lazy config_t("quillmere.utils.config", "Config");
  py::object value = config_t().attr("get")(key, py::none());
  if (value.is_none() || (PyUnicode_Check(value.ptr()) && !qm::truth(value.attr("strip")()))) return py::int_(deflt);
  return qm::host::to_int(value);
}

// Reads only the archive's central directory and raises ValueError before extractall runs. For
// example, three members of 400 MiB declare 1258291200 bytes, which is over 1073741824, so the
// archive is refused.
void check_limits(const py::object& archive) {
  py::list members = archive.attr("infolist")();
  py::object max_files = limit("UNZIP_MAX_FILES", kDefaultMaxFiles);
  py::object count = py::int_(py::len(members));
  // The comparison uses Python ints, so any configured value compares without overflow.
  if (count > max_files)
    qm::raise(PyExc_ValueError, "the archive holds " + qm::host::str(count) + " members, more than UNZIP_MAX_FILES (" +
                                    qm::host::str(max_files) + ")");
  py::object total = py::int_(0);
  // The sum uses the declared file_size of each member and is kept as a Python int.
  for (py::handle info : members) total = total + info.attr("file_size");
  py::object max_bytes = limit("UNZIP_MAX_BYTES", kDefaultMaxBytes);
  if (total > max_bytes)
    qm::raise(PyExc_ValueError, "the archive declares " + qm::host::str(total) +
                                    " unpacked bytes, more than UNZIP_MAX_BYTES (" + qm::host::str(max_bytes) + ")");
}

// Returns the extracted file paths, or a one-element list holding an error text when the path is
// missing or any ordinary error occurs.
py::object unzip_file_structured(Args& a) {
  static qm::Lazy isfile("os.path", "isfile"), mkdtemp("tempfile", "mkdtemp"), zipfile_t("zipfile", "ZipFile"),
      walk("os", "walk"), join("os.path", "join");
  py::object zip_path = a[0];
  py::list result;
  py::object report;
  qm::catch_ordinary(
      [&] {
        // Checking first means a missing path creates no temporary directory.
        if (!qm::truth(isfile(zip_path))) {
          report = py::str("Error: Zip file '") + zip_path + py::str("' does not exist");
          return;
        }
        py::object target = mkdtemp("prefix"_a = "unzipped_");
        py::object archive = zipfile_t(zip_path, "r");
        qm::core::close_after(archive, [&] {
          // Runs before extractall, so a refused archive writes no files.
          check_limits(archive);
          archive.attr("extractall")(target);
          // Walks the new directory and collects only file names (t[2]), each joined to its
          // directory; directories themselves are not listed.
          for (py::handle step : walk(target)) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(step);
            for (py::handle name : t[2]) result.append(join(t[0], name));
          }
        });
      },
      [&](py::object exc) { report = qm::core::error_with_traceback("Error unzipping file: ", exc); });
  // When a report is set, only the message is returned and any collected paths are dropped.
  if (report) {
    py::list one;
    one.append(report);
    return std::move(one);
  }
  return std::move(result);
}

}  // namespace

PYBIND11_MODULE(crateopener, m) {
  qm::init_module(m);
  m.doc() = "The archive unpacking tool.";
  py::object base_model = qm::import_attr("pydantic", "BaseModel");
  py::object str_t = qm::import_attr("builtins", "str");
  // Exposes the pydantic and langchain helpers on the module, where the tool definition below
  // reads StructuredTool.
  m.attr("BaseModel") = base_model;
  m.attr("Field") = qm::import_attr("pydantic", "Field");
  m.attr("StructuredTool") = qm::import_attr("langchain_core.tools", "StructuredTool");
  qm::ClassBuilder schema(m, "UnzipFileInput", py::make_tuple(base_model));
  schema.doc("Input schema for the unzip_file_structured tool.");
  qm::core::declare_fields(schema, {{"zip_path", str_t, py::object(), "The path to the zip file to be unzipped"}});
  schema.build();

  m.attr("unzip_file_structured") = qm::make_function(
      m, "unzip_file_structured", "(zip_path: str) -> List[str]", unzip_file_structured,
      {.doc = "\n    Unzips `zip_path` into a temporary directory and returns a list of extracted file paths.\n    "});
  // The tool is named unzip_file, validates its input through UnzipFileInput, and calls
  // unzip_file_structured.
  m.attr("unzip_file_tool") = m.attr("StructuredTool")(
      "name"_a = "unzip_file",
      "description"_a = "Unzips a zip archive into a temporary directory. Takes a JSON object with:\n"
                        "- zip_path: path to the .zip file\n"
                        "Returns a list of paths of all extracted files, or an error message.",
      "args_schema"_a = m.attr("UnzipFileInput"), "func"_a = m.attr("unzip_file_structured"));
}
