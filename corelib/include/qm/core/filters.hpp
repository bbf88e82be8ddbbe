// The one search-filter evaluator and tenant scope rule that every store, the
// safe FAISS store and the caching layer share.
//
// Filter language (a mapping):
//   {"key": value}                      equality leaf
//   {"key": {"$op": operand, ...}}      operator leaf: $eq $ne $gt $gte $lt $lte $in $nin
//   {"$and": [f, ...]}, {"$or": [f, ...]}, {"$not": f}
// Keys beside "$and"/"$or"/"$not" in the same mapping still apply (all must hold).
// Equality compares values, not printed forms: numbers as numbers (2 == 2.0),
// booleans only with booleans, text only with text; a missing key equals nothing
// (not even None). "role_level" values stored as text compare as integers.
// An operator nobody knows matches nothing and is logged at warning level.
//
// Scope (org_id, user_id, caller_role_level):
//   organisation: given -> only that organisation's documents; none, "", "None" or
//     "global" -> only documents that carry no organisation (missing, None, "" or "global");
//   user: given -> that user's documents and the organisation's shared ones
//     (user_id missing, None, "" or the system user "0"); none -> no restriction;
//   role: given -> a document's role_level (missing counts as 0; text as integer)
//     must not exceed it.
#pragma once

#include <optional>
#include <string>

#include "qm/interop.hpp"

namespace qm::core {

// None passes; anything that is not a mapping raises TypeError.
void check_filter(py::handle filter);

// True when the metadata mapping satisfies the filter (None matches everything).
bool matches_filter(py::handle metadata, py::handle filter);

struct Scope {
  bool org_given = false;            // false: only documents without an organisation
  std::string org_id;
  std::optional<std::string> user_id;
  std::optional<long long> role_level;
};

// Normalises the three scope keywords as callers pass them (None, text, numbers).
Scope make_scope(py::handle org_id, py::handle user_id, py::handle caller_role_level);

bool scope_admits(py::handle metadata, const Scope& scope);

}  // namespace qm::core
