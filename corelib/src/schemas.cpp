/*
 * Builds pydantic models at run time with create_model, each field given as a (type, Field) pair
 * carrying its description and default. optional_of and builtin_type supply the types these specs
 * use.
 */
#include "qm/core/schemas.hpp"

namespace qm::core {

py::object schema_model(py::handle module, const char* name, const char* doc, const std::vector<FieldSpec>& fields) {
  static Lazy create_model("pydantic", "create_model"), base_model("pydantic", "BaseModel"),
      field("pydantic", "Field");
  py::dict kwargs;
  kwargs["__base__"] = base_model.get();
  // A module without `__name__` falls back to "quillmere".
  kwargs["__module__"] = py::getattr(module, "__name__", py::str("quillmere"));
  if (doc) kwargs["__doc__"] = doc;
  for (const auto& f : fields) {
    py::dict fk;
    if (f.description) fk["description"] = f.description;
    py::object fld;
    // Each instance gets its own new empty dict, not a shared one.
    if (f.dict_factory)
      fld = field("default_factory"_a = builtin_type("dict"), **fk);
    else
      fld = field(f.deflt ? f.deflt : py::ellipsis(), **fk);
    kwargs[f.name] = py::make_tuple(f.type, fld);
  }
  return create_model(name, **kwargs);
}

py::object optional_of(py::handle t) {
  static Lazy optional("typing", "Optional");
  return optional.get()[t];
}

py::object builtin_type(const char* name) { return import_attr("builtins", name); }

}  // namespace qm::core
