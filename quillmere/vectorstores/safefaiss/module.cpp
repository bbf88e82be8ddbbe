/*
 * Defines the objects the module's sources share and registers the Python module: the logger,
 * lazily imported entry points of LangChain, faiss and numpy, the PickleFormatError class, the
 * lock and column types, the store class and a command-line entry. Module init must run before any
 * code raises PickleFormatError, since the pointer is null until then.
 */
#include "safefaiss.hpp"

namespace safefaiss_detail {

qm::Logger g_log("quillmere.vectorstores.safefaiss");

qm::Lazy k_FAISS("langchain_community.vectorstores.faiss", "FAISS");
qm::Lazy k_faiss("faiss");
qm::Lazy k_np("numpy");
qm::Lazy k_Document("langchain_core.documents", "Document");
qm::Lazy k_InMemoryDocstore("langchain_community.docstore.in_memory", "InMemoryDocstore");
qm::Lazy k_DistanceStrategy("langchain_community.vectorstores.utils", "DistanceStrategy");

PyObject* PickleFormatError = nullptr;  // set at module init, lives for the process

}  // namespace safefaiss_detail

using namespace safefaiss_detail;

PYBIND11_MODULE(safefaiss, m) {
  qm::init_module(m);
  m.doc() = "SafeFAISS: LangChain's FAISS store saved as data, searched under the shared filter and scope rule.";
  // Registered with no constructor or methods; Guard casts a lock holder back to StoreLock&, which
  // needs the type known to pybind11.
  py::class_<StoreLock>(m, "_StoreLock");
  py::class_<ScopeColumns>(m, "_ScopeColumns");
  py::object value_error = py::reinterpret_borrow<py::object>(PyExc_ValueError);
  // A ValueError subclass, so callers catching ValueError also catch it; release() keeps the
  // reference the pointer stands on.
  PickleFormatError = qm::ClassBuilder(m, "PickleFormatError", py::make_tuple(value_error))
                          .doc("A folder holds a store in LangChain's pickle format, which is never loaded.")
                          .build()
                          .release()
                          .ptr();
  define_class(m);
  // Returns cli()'s exit status as a Python int.
  m.attr("__qm_main__") = qm::make_function(m, "__qm_main__", "()", [](Args&) -> py::object {
    return py::int_(cli());
  }, {.doc = "quillmere run quillmere.vectorstores.safefaiss {convert,create} ..."});
}
