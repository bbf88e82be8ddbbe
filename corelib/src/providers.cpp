/*
 * Reads the vector-store provider name from Config, falling back to "chroma" when the value is
 * missing, None, or blank after stripping.
 */
#include "qm/core/providers.hpp"

namespace qm::core {

std::string configured_provider_name() {
  static constexpr const char* kDefault = "chroma";
  static Lazy config_cls("quillmere.utils.config", "Config");
  py::object value = config_cls().attr("get")("VECTORSTORE_PROVIDER", kDefault);
  if (value.is_none()) return kDefault;
  std::string name = py::str(py::str(value).attr("strip")());
  return name.empty() ? kDefault : name;
}

}  // namespace qm::core
