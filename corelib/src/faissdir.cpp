/*
 * Picks where a FAISS index is saved: the stripped FAISS.INDEX_PATH setting when it is not blank,
 * else remote's index_path attribute, else None.
 */
#include "qm/core/faissdir.hpp"

namespace qm::core {

py::object faiss_save_folder(py::handle remote) {
  static qm::Lazy config_t("quillmere.utils.config", "Config");
  py::object path = config_t().attr("get")("FAISS.INDEX_PATH", py::none());
  if (!path.is_none() && qm::truth(path)) {
    py::object text = py::str(path).attr("strip")();
    if (qm::truth(text)) return text;
  }
  return py::getattr(remote, "index_path", py::none());
}

}  // namespace qm::core
