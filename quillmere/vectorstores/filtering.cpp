// The shared search-filter evaluator and tenant scope rule, for Python hosts and
// tests. C++ modules call qm::core directly.
#include "qm/core/filters.hpp"

namespace py = qm::py;
using qm::Args;

// Exposes three qm::core filter routines as module-level Python functions, each a thin wrapper
// that hands its arguments straight to the core and turns the result into a Python bool or None.
PYBIND11_MODULE(filtering, m) {
  qm::init_module(m);
  m.doc() = "The search-filter evaluator and tenant scope rule shared by every store.";
  m.attr("matches_filter") = qm::make_function(
      m, "matches_filter", "(metadata, filter) -> bool",
      [](Args& a) -> py::object { return py::bool_(qm::core::matches_filter(a[0], a[1])); },
      {.doc = "True when the metadata mapping satisfies the search filter (None matches everything).\n\n"
              "An unknown operator or a malformed part makes the whole filter match nothing (logged\n"
              "at warning level); a filter that is not a mapping raises TypeError."});
  m.attr("check_filter") = qm::make_function(
      m, "check_filter", "(filter) -> None",
      [](Args& a) -> py::object {
        // Any error the core check raises reaches the Python caller unchanged; otherwise the
        // wrapper returns None.
        qm::core::check_filter(a[0]);
        return py::none();
      },
      {.doc = "Raises TypeError unless the filter is a mapping or None."});
  m.attr("scope_admits") = qm::make_function(
      m, "scope_admits", "(metadata, org_id=None, user_id=None, caller_role_level=None) -> bool",
      [](Args& a) -> py::object {
        // The scope is built from the last three arguments, which the signature defaults to None,
        // before the core applies it to the metadata.
        return py::bool_(qm::core::scope_admits(a[0], qm::core::make_scope(a[1], a[2], a[3])));
      },
      {.doc = "True when a document with this metadata is visible to a search scoped by\n"
              "organisation, user and caller role level (see the package documentation)."});
}
