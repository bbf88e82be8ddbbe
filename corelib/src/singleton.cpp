/*
 * A `__new__` body that creates one instance of the class on the first call and returns that
 * stored instance afterwards; the class must already have `_instance` set to None.
 */
#include "qm/core/singleton.hpp"

namespace qm::core {

py::object singleton_new(Args& a) {
  static Lazy object_t("builtins", "object");
  py::object cls = a[0];
  if (cls.attr("_instance").is_none()) cls.attr("_instance") = object_t.get().attr("__new__")(cls);
  return cls.attr("_instance");
}

}  // namespace qm::core
