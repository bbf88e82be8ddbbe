// Runtime registration and invocation of user-generated tools.
//
// Tools that an agent writes while the system runs live in this module's own
// table, never in the tool registry: the agent reaches them by naming them to
// the invoker tool, so a new tool can be called at once without rebuilding the
// agent's tool list.
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

py::handle g_module;  // this module (kept for the process); its tables are read at call time

py::object table(const char* name) { return g_module.attr(name); }

py::object register_tool(Args& a) {
  py::object name = a[0], func = a[1], description = a[2];
  // The tool is built before either table is touched, so a rejected value changes nothing.
  py::object tool = g_module.attr("Tool")("name"_a = name, "func"_a = func, "description"_a = description);
  table("dynamic_registry")[name] = tool;
  table("dynamic_info")[name] = description;
  return py::none();
}

py::object dynamic_tool_lister(Args&) { return qm::host::json_dumps(table("dynamic_info")); }

py::object dynamic_execute(Args& a) {
  py::object tool_name = a[0], args = a[1];
  py::object registry = table("dynamic_registry");
  if (!registry.contains(tool_name))
    return py::str("Tool '") + tool_name +
           py::str("' not found. Call user_generated_tool_lister to see available tools.");
  py::object tool = registry[tool_name];
  py::object result, error;
  qm::catch_ordinary(
      [&] {
        py::object func = tool.attr("func");
        py::dict kwargs;
        if (!args.is_none() && py::len(args) > 0) kwargs = py::reinterpret_borrow<py::dict>(args);
        result = func(**kwargs);
      },
      [&](py::object exc) { error = py::str(exc); });
  if (error) return py::str("Error executing tool '") + tool_name + py::str("': ") + error;
  return result;
}

}  // namespace

PYBIND11_MODULE(latecaller, m) {
  qm::init_module(m);
  g_module = m.inc_ref();
  m.doc() = "Runtime registration and invocation of user-generated tools.";
  py::object tool_t = qm::import_attr("langchain_core.tools", "Tool");
  py::object structured_t = qm::import_attr("langchain_core.tools", "StructuredTool");
  py::object base_model = qm::import_attr("pydantic", "BaseModel");
  py::object field = qm::import_attr("pydantic", "Field");
  py::object create_model = qm::import_attr("pydantic", "create_model");
  m.attr("Tool") = tool_t;
  m.attr("StructuredTool") = structured_t;
  m.attr("BaseModel") = base_model;
  m.attr("Field") = field;

  m.attr("dynamic_registry") = py::dict();
  m.attr("dynamic_info") = py::dict();

  m.attr("register_tool") =
      qm::make_function(m, "register_tool", "(name: str, func: Callable[..., Any], description: str) -> None",
                        register_tool, {.doc = "Register *func* under *name* so it can be invoked dynamically."});

  py::object optional_dict = qm::import_attr("typing", "Optional")[py::module_::import("builtins").attr("dict")];
  m.attr("_InvokeSchema") = create_model(
      "_InvokeSchema", "__base__"_a = base_model, "__module__"_a = m.attr("__name__"),
      "tool_name"_a = py::make_tuple(py::module_::import("builtins").attr("str"),
                                     field(py::ellipsis(), "description"_a = "Name of the registered tool to call")),
      "args"_a = py::make_tuple(optional_dict,
                                field(py::none(), "description"_a = "Dictionary of arguments for the tool")));

  m.attr("_dynamic_tool_lister") = qm::make_function(
      m, "_dynamic_tool_lister", "(*args, **kwargs) -> str", dynamic_tool_lister,
      {.doc = "Return a JSON mapping of the dynamic tools' names to their descriptions (any input is ignored)."});
  m.attr("_dynamic_execute") = qm::make_function(
      m, "_dynamic_execute", "(tool_name: str, args: Optional[dict] = None)", dynamic_execute,
      {.doc = "Call the dynamic tool registered under tool_name with args as its keyword arguments."});

  m.attr("dynamic_invoker") = structured_t(
      "name"_a = "user_generated_tool_invoker", "func"_a = m.attr("_dynamic_execute"),
      "args_schema"_a = m.attr("_InvokeSchema"),
      "description"_a = "Call any user-generated tool by specifying 'tool_name' and an optional 'args' dictionary.");
  m.attr("dynamic_lister") = tool_t(
      "name"_a = "user_generated_tool_lister", "func"_a = m.attr("_dynamic_tool_lister"),
      "description"_a = "Returns a JSON mapping of dynamically registered tool names to their descriptions.");
}
