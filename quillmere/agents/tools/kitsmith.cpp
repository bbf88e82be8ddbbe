// The tool-creation tool: runs source text written by the model, takes the first
// agent tool object it defines and records it in the dynamic tool table, from
// where the invoker tool can call it at once.
//
// The source runs inside this process with the complete built-ins, in a fresh
// namespace of its own; that is the tool's purpose, and its description warns
// the model accordingly.
#include "qm/core/toolkit.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

py::handle g_module;  // this module (kept for the process)

const char* kDescription =
    "Register a new Python-based Tool for an Agentic AI. Input must be a JSON string with two keys:\n"
    "  \u2022 name: the unique identifier for the new tool\n"
    "  \u2022 code: the full Python source defining exactly one Tool instance, including all required imports "
    "(e.g. `from langchain_core.tools import Tool, StructuredTool`).\n"
    "The code should end by assigning a `Tool(...)` to a variable. If your tool requires multiple parameters, "
    "wrap them into a single JSON `args` object. Be mindful of quotes and f-strings, and ensure the code is "
    "safe\u2014this tool will execute it directly.";

py::object create_python_tool(Args& a) {
  static qm::Lazy compile_fn("builtins", "compile"), exec_fn("builtins", "exec");
  py::object name = a[0], code = a[1];
  py::object source = qm::core::extract_fenced_source(code);
  py::dict ns;
  py::object report;
  try {
    exec_fn(compile_fn(source, "<string>", "exec"), ns);
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    static qm::Lazy format_exception("traceback", "format_exception");
    report = py::str("").attr("join")(format_exception(qm::exception_object(e)));
  }
  if (report) return py::str("Error executing code for ") + name + py::str(":\n") + report;

  py::object kinds = py::make_tuple(g_module.attr("Tool"), g_module.attr("StructuredTool"));
  // A snapshot in binding order: reading a tool's attributes may run the source's own code.
  py::list values = py::reinterpret_steal<py::list>(PyDict_Values(ns.ptr()));
  for (py::handle tool : values) {
    const int is_tool = PyObject_IsInstance(tool.ptr(), kinds.ptr());
    if (is_tool < 0) throw py::error_already_set();
    if (!is_tool) continue;
    g_module.attr("register_tool")(tool.attr("name"), tool.attr("func"), tool.attr("description"));
    return py::str("Registered new dynamic tool: ") + tool.attr("name");
  }
  return py::str("No Tool or StructuredTool instance found in the provided code.");
}

}  // namespace

PYBIND11_MODULE(kitsmith, m) {
  qm::init_module(m);
  g_module = m.inc_ref();
  m.doc() = "The tool-creation tool: turns model-written source into a new dynamic tool.";
  m.attr("re") = py::module_::import("re");
  m.attr("traceback") = py::module_::import("traceback");
  m.attr("register_tool") = qm::import_attr("quillmere.agents.tools.latecaller", "register_tool");
  py::object base_model = qm::import_attr("pydantic", "BaseModel");
  py::object field = qm::import_attr("pydantic", "Field");
  py::object create_model = qm::import_attr("pydantic", "create_model");
  py::object tool_t = qm::import_attr("langchain_core.tools", "Tool");
  py::object structured_t = qm::import_attr("langchain_core.tools", "StructuredTool");
  m.attr("BaseModel") = base_model;
  m.attr("Field") = field;
  m.attr("Tool") = tool_t;
  m.attr("StructuredTool") = structured_t;

  py::object str_t = py::module_::import("builtins").attr("str");
  m.attr("_ToolCreateInput") = create_model(
      "_ToolCreateInput", "__base__"_a = base_model, "__module__"_a = m.attr("__name__"),
      "name"_a = py::make_tuple(str_t, field(py::ellipsis(), "description"_a = "The Tool name")),
      "code"_a = py::make_tuple(
          str_t, field(py::ellipsis(), "description"_a = "The Python source code defining one Tool instance")));

  m.attr("create_python_tool") = qm::make_function(
      m, "create_python_tool", "(name: str, code: str) -> str", create_python_tool,
      {.doc = "Create a dynamic tool from Python source.\n\n"
              "Expects the tool name and the source (optionally inside a Markdown code fence); runs the\n"
              "source, extracts the first Tool or StructuredTool it defines and records it with\n"
              "register_tool. Returns the confirmation, the no-tool notice or the error report."});
  m.attr("_create_python_tool") = qm::make_function(
      m, "_create_python_tool", "(name: str, code: str) -> str", create_python_tool,
      {.doc = "Run the source, extract its first Tool or StructuredTool and register it as a dynamic tool."});

  m.attr("kitsmith") = structured_t("name"_a = "python_tool_creator", "func"_a = m.attr("_create_python_tool"),
                                    "args_schema"_a = m.attr("_ToolCreateInput"), "description"_a = kDescription);
}
