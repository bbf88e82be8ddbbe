/*
 * Checks that optional modules can be found. At the first one that cannot, it raises
 * ModuleNotFoundError naming the extra and the pip command that installs it.
 */
#include "qm/core/extras.hpp"

#include <string>

namespace qm::core {

void require_extra(const char* module, const char* extra, std::initializer_list<const char*> imports) {
  static Lazy find_spec("importlib.util", "find_spec");
  for (const char* name : imports) {
    // find_spec answers None for a module that is absent, or that sys.modules marks absent.
    if (!find_spec(name).is_none()) continue;
    const std::string message = std::string(module) + " needs " + name + ", which the '" + extra +
                                "' extra installs: pip install 'quillmere[" + extra + "]'";
    PyObject* exc = PyObject_CallFunction(PyExc_ModuleNotFoundError, "s", message.c_str());
    if (!exc) throw py::error_already_set();
    py::object err = py::reinterpret_steal<py::object>(exc);
    // name carries the missing module, as an import failure's error does.
    err.attr("name") = py::str(name);
    PyErr_SetObject(PyExc_ModuleNotFoundError, err.ptr());
    throw py::error_already_set();
  }
}

}  // namespace qm::core
