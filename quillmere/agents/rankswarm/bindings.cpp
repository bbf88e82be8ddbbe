// Allocation of registry tools to stage roles, and their bindings for AutoGen agents.
#include "rankswarm.hpp"

namespace rankswarm_detail {

// --------------------------------------------------------------------------- registry tools

// Cue words of each stage role, in stage order; a cue matches anywhere inside the
// lower-cased name or description of a tool.
const std::vector<std::vector<const char*>>& role_cues() {
  static const std::vector<std::vector<const char*>> cues = {
      {"search", "fetch", "http", "web", "query", "scrape", "vector"},
      {"process", "clean", "summarize", "python", "pandas", "transform"},
      {"plan", "decision", "memory", "graph", "priorit", "evaluate"},
      {"report", "write", "generate", "pdf", "render", "notify"},
  };
  return cues;
}

// The lower-cased text of a tool attribute; empty or none counts as the empty text.
std::string lowered(py::handle tool, const char* attr) {
  py::object v = tool.attr(attr);
  if (v.is_none() || !qm::truth(v)) return "";
  return py::str(v.attr("lower")());
}

// The earliest role among those whose lists are shortest.
int least_loaded(const std::vector<py::list>& lists) {
  int best = 0;
  for (int i = 1; i < 4; ++i)
    if (lists[i].size() < lists[best].size()) best = i;
  return best;
}

int role_of(py::handle tool, const std::vector<py::list>& lists) {
  const std::string name = lowered(tool, "name"), description = lowered(tool, "description");
  const auto& cues = role_cues();
  for (int i = 0; i < 4; ++i)
    for (const char* cue : cues[i])
      if (name.find(cue) != std::string::npos || description.find(cue) != std::string::npos) return i;
  return least_loaded(lists);
}

py::object allocate_tools(Args& a) {
  py::object self = a[0];
  py::list tools(self.attr("registry").attr("as_langchain_tools")());
  py::dict out;
  std::vector<py::list> lists(4);
  for (int i = 0; i < 4; ++i) out[kRoles[i]] = lists[i];
  if (tools.empty()) return out;
  py::object cap = self.attr("max_tools_per_agent");
  py::object factory = self.attr("_tool_config_payload");
  for (py::handle tool : tools) {
    int role = role_of(tool, lists);
    if (!py_less(py::int_(lists[role].size()), cap)) role = least_loaded(lists);
    lists[role].append(M("ToolBinding")(tool, factory));
  }
  return out;
}

// What a registry tool receives as its run configuration: the current request's identity
// and its role level, in new mappings on every call.
py::object tool_config_payload(Args& a) {
  py::object self = a[0];
  py::dict configurable = copy_dict(self.attr("_current_identity"));
  configurable["role_level"] = py::str(py::getattr(self, "_current_role_level", py::int_(0)));
  py::dict out;
  out["configurable"] = configurable;
  return out;
}

// The operation producing the JSON schema of an argument schema, or none: pydantic 2's
// model_json_schema where it exists (schema() warns on every call there), else schema().
py::object schema_operation(py::handle args_schema) {
  for (const char* op : {"model_json_schema", "schema"}) {
    py::object fn;
    if (qm::lookup_attr(args_schema, op, fn) && PyCallable_Check(fn.ptr())) return fn;
  }
  return py::none();
}

py::object args_schema_of(py::handle tool) {
  py::object s;
  if (!qm::lookup_attr(tool, "args_schema", s)) return py::none();
  return s;
}

// Whether the tool's argument schema declares a "config" argument; any failure while
// reading it counts as no.
bool declares_config(py::handle tool) {
  bool yes = false;
  qm::catch_ordinary(
      [&] {
        py::object args_schema = args_schema_of(tool);
        if (args_schema.is_none() || !qm::truth(args_schema)) return;
        py::object schema;
        if (is_mapping(args_schema)) {
          schema = args_schema;
        } else {
          py::object op = schema_operation(args_schema);
          if (op.is_none()) return;
          schema = op();
        }
        if (!is_mapping(schema)) return;
        py::object props = mget(schema, "properties", py::dict());
        yes = qm::truth(props.attr("__contains__")("config"));
      },
      [](py::object) {});
  return yes;
}

// The tool's parameters without "config": the callable fills it from the run
// configuration, so the model is not offered it.
py::object without_config(py::object params) {
  if (!is_mapping(params)) return params;
  py::object props = mget(params, "properties");
  if (!is_mapping(props) || !qm::truth(props.attr("__contains__")("config"))) return params;
  py::dict out = copy_dict(params);
  py::dict kept;
  for (py::handle k : props)
    if (!py::str("config").equal(k)) kept[k] = props[k];
  out["properties"] = kept;
  if (out.contains("required") && PyList_Check(py::object(out["required"]).ptr())) {
    py::list req;
    for (py::handle r : out["required"])
      if (!py::str("config").equal(r)) req.append(r);
    out["required"] = req;
  }
  return out;
}

py::object fallback_params() {
  py::dict p;
  p["type"] = "object";
  p["properties"] = py::dict();
  p["required"] = py::list();
  return p;
}

py::object binding_signature(Args& a) {
  static qm::Lazy base_tool("langchain_core.tools", "BaseTool"),
      to_openai("langchain_core.utils.function_calling", "convert_to_openai_tool");
  py::object tool = a[0].attr("tool");
  py::object name = tool.attr("name"), description = tool.attr("description");
  if (description.is_none() || !qm::truth(description)) description = name;
  py::object params = fallback_params();
  bool fell_back = false;
  qm::catch_ordinary(
      [&] {
        py::object args_schema = args_schema_of(tool);
        py::object op = (!args_schema.is_none() && qm::truth(args_schema)) ? schema_operation(args_schema)
                                                                           : py::object(py::none());
        py::object produced;
        if (!op.is_none()) {
          produced = op();
        } else if (py::isinstance(tool, base_tool.get())) {
          // A plain Tool or a JSON-schema mapping: the parameters LangChain itself offers.
          produced = to_openai(tool)[py::str("function")][py::str("parameters")];
        } else {
          return;
        }
        if (!is_mapping(produced)) {
          fell_back = true;
          return;
        }
        params = without_config(produced);
      },
      [&](py::object) { fell_back = true; });
  if (fell_back) g_log.debug("Falling back to default schema for tool %s", name);
  return tool_signature(name, description, params);
}

// One call of a bound tool: the model's keyword arguments as the tool's input, the
// caller's run configuration injected (never the model's), the tool's result unchanged.
py::object call_bound_tool(py::handle binding, py::handle kwargs) {
  static qm::Lazy runnable("langchain_core.runnables", "Runnable");
  py::object tool = binding.attr("tool"), factory = binding.attr("config_factory");
  py::dict input = copy_dict(kwargs);
  if (declares_config(tool)) input["config"] = factory();
  const bool takes_config = py::isinstance(tool, runnable.get());
  py::object run_config = takes_config ? factory() : py::object();
  try {
    if (takes_config) return tool.attr("invoke")(input, "config"_a = run_config);
    return tool.attr("invoke")(input);
  } catch (py::error_already_set& e) {
    if (qm::is_ordinary(e)) {
      py::object exc = qm::exception_object(e);
      g_log.log_exc(qm::level::WARNING, exc, "Tool '%s' invocation failed: %s", tool.attr("name"), exc);
    }
    throw;
  }
}

py::object binding_as_callable(Args& a) {
  py::object binding = a[0];
  py::object tool = binding.attr("tool");
  py::object name = tool.attr("name"), description = tool.attr("description");
  // Declared under a fixed identifier (tool names need not be one), then named after the tool.
  py::object fn = qm::make_function(g_mod, "_callable", "(**kwargs)",
                                    [binding](Args& x) { return call_bound_tool(binding, x[0]); });
  fn.attr("__qualname__") = name;
  fn.attr("__name__") = name;
  fn.attr("__doc__") = (description.is_none() || !qm::truth(description)) ? name : description;
  return fn;
}

}  // namespace rankswarm_detail
