#include "qm/core/settings.hpp"

namespace qm::core {

py::object setting(const char* key) {
  static Lazy config_t("quillmere.utils.config", "Config");
  return config_t().attr("get")(key);
}

std::string base_url_setting(const char* key, const char* deflt) {
  py::object v = setting(key);
  std::string text = v.is_none() || !truth(v) ? deflt : host::str(v);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace qm::core
