// Internal: compiled signatures and the parameter type rules.
#pragma once
#include "qm/interop.hpp"

namespace qm {

enum class Kind { PosOnly = 0, PosOrKw = 1, VarPos = 2, KwOnly = 3, VarKw = 4 };
enum class RuleKind { None, ExactStr, ExactDict, ExactList, Int, Float, Bool };

struct Rule {
  RuleKind kind = RuleKind::None;
  bool allow_none = false;
  const char* expected = "";
};

struct Param {
  std::string name;
  py::object pyname;
  Kind kind = Kind::PosOrKw;
  py::object deflt;  // null when the parameter has no default
  Rule rule;
  std::string note;  // added to the type error as a note
};

struct Signature {
  std::vector<Param> params;
  size_t n_positional = 0;
  int varpos = -1, varkw = -1;
  Rule result;
  py::object shape;              // host function with the same parameters
  py::object inspect_signature;  // inspect.Signature
  py::dict annotations;
  std::vector<size_t> check_order;  // indices of the parameters in the order their rules apply
};

Signature compile_signature(py::handle module, const std::string& name, const std::string& signature,
                            const FnOptions& opts);
py::object apply_rule(const Rule& rule, const std::string& name, const py::object& value,
                      const std::string& note);
void check_result(const Rule& rule, const py::object& value);
py::str module_name_of(py::handle module);

}  // namespace qm
