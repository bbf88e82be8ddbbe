// The script file writer tool: saves source code the model wrote at the path it names.
#include "qm/core/textmodel.hpp"
#include "qm/core/toolkit.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

// Takes the code and the path as the first two arguments and writes the code there, creating any
// missing parent folders; an ordinary exception at any step becomes the returned error text
// instead of propagating.
py::object create_python_file_structured(Args& a) {
  static qm::Lazy dirname("os.path", "dirname"), makedirs("os", "makedirs"), open_fn("builtins", "open");
  py::object code = a[0], file_path = a[1];
  py::object report;
  qm::catch_ordinary(
      [&] {
        py::object directory = dirname(file_path);
        // A bare file name such as "x.py" has an empty dirname, so no folder is made and the file
        // lands in the working folder.
        if (qm::truth(directory)) makedirs(directory, "exist_ok"_a = true);
        // Encoded before the file is opened: text that cannot be stored leaves an
        // existing file as it was.
        code.attr("encode")("utf-8");
        py::object f = open_fn(file_path, "w", "encoding"_a = "utf-8");
        qm::core::close_after(f, [&] { f.attr("write")(code); });
      },
      [&](py::object exc) { report = qm::core::error_with_traceback("Error writing python file: ", exc); });
  // The report is set only by the error handler, so on success the caller gets back the very path
  // object it passed.
  return report ? report : file_path;
}

}  // namespace

PYBIND11_MODULE(scriptwriter, m) {
  qm::init_module(m);
  m.doc() = "The script file writer tool.";
  py::object base_model = qm::import_attr("pydantic", "BaseModel");
  py::object str_t = qm::import_attr("builtins", "str");
  m.attr("BaseModel") = base_model;
  m.attr("Field") = qm::import_attr("pydantic", "Field");
  m.attr("StructuredTool") = qm::import_attr("langchain_core.tools", "StructuredTool");
  // The schema class derives from pydantic's BaseModel, so its two required string fields are
  // validated before the function is called.
  qm::ClassBuilder schema(m, "CreatePythonFileInput", py::make_tuple(base_model));
  schema.doc("Input schema for the create_python_file_structured tool.");
  qm::core::declare_fields(schema, {{"code", str_t, py::object(), "The Python source code to write to disk"},
                                    {"file_path", str_t, py::object(), "The full path where the .py file will be saved"}});
  schema.build();

  m.attr("create_python_file_structured") = qm::make_function(
      m, "create_python_file_structured", "(code: str, file_path: str) -> str", create_python_file_structured,
      {.doc = "Writes `code` to `file_path`; returns the path on success, or an error message on failure."});
  // The tool refers to the schema class and the function through the module attributes assigned
  // above, so those assignments must come first.
  m.attr("python_file_writer_tool") = m.attr("StructuredTool")(
      "name"_a = "python_file_writer",
      "description"_a = "Writes Python source code to a file. Takes a JSON object with:\n"
                        "- code: the Python code to write\n"
                        "- file_path: destination .py file path\n"
                        "Returns the file_path on success or an error message.",
      "args_schema"_a = m.attr("CreatePythonFileInput"), "func"_a = m.attr("create_python_file_structured"));
}
