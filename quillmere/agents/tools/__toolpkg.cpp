// The body of the tools package: helpers the tool modules share.
#include "qm/interop.hpp"

namespace py = qm::py;

namespace {

// Both the config and its "configurable" entry must be Mappings, otherwise the result is None. For
// example, {"configurable": {"org_id": 7}} with key "org_id" gives 7, and a missing key gives
// None.
py::object get_config_param(qm::Args& a) {
  static qm::Lazy mapping("collections.abc", "Mapping");
  py::object config = a[0];
  if (!py::isinstance(config, mapping.get())) return py::none();
  py::object configurable = config.attr("get")("configurable");
  if (!py::isinstance(configurable, mapping.get())) return py::none();
  return configurable.attr("get")(a[1]);
}

}  // namespace

PYBIND11_MODULE(__toolpkg, m) {
  qm::init_module(m);
  qm::FnOptions o;
  o.doc = "The value stored under key in the run configuration's \"configurable\" mapping, or None.";
  m.attr("get_config_param") = qm::make_function(m, "get_config_param", "(config, key)", get_config_param, o);
}
