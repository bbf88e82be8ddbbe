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
// Further details every caller can rely on:
//   - "$contains": text holds the operand as a substring, or a list holds an
//     element equal to it (an extension used by the Milvus-style filters).
//   - "$ne" and "$nin" are the negations of "$eq" and "$in": a missing key
//     satisfies them. "$gt" and friends compare numbers with numbers and text
//     with text; anything else (missing keys included) fails.
//   - "$and" of no clauses holds, "$or" of no clauses fails; None clauses are
//     skipped; a single mapping stands for a one-clause list.
//   - A filter that holds an unknown operator or a malformed part (a clause
//     that is not a mapping, "$in" without a list, operators mixed with plain
//     keys in one leaf) matches nothing as a whole, even under "$not" or
//     beside an "$or" branch that would hold: a typo never widens a result.
//   - Metadata None counts as an empty mapping.
//
// Scope (org_id, user_id, caller_role_level):
//   organisation: given -> only that organisation's documents; none, "", "None" or
//     "global" -> only documents that carry no organisation (missing, None, "" or "global");
//   user: given -> that user's documents and the organisation's shared ones
//     (user_id missing, None, "" or the system user "0"); none -> no restriction;
//   role: given -> a document's role_level (missing counts as 0; text as integer)
//     must not exceed it.
#pragma once

#include <memory>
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
  // A caller's level outside the range of long long, as decimal text (role_level
  // then holds the nearest bound); levels compare as Python integers either way.
  std::string role_level_big;
};

// Sets the scope's role level from an integer (any size), a float (its integer
// part) or integer text; false when the value is none of these.
bool set_role_level(Scope& scope, py::handle level);

// Normalises the three scope keywords as callers pass them (None, text, numbers).
Scope make_scope(py::handle org_id, py::handle user_id, py::handle caller_role_level);

bool scope_admits(py::handle metadata, const Scope& scope);

// A filter parsed once and matched against many metadata mappings (the form a
// search uses: the filter is checked and unknown operators are logged once per
// search, not once per document). Holds Python objects: create, copy and drop
// it with the GIL held.
class Filter {
 public:
  Filter();  // matches everything
  // check_filter's rules; None gives a filter that matches everything.
  static Filter compile(py::handle filter);
  bool matches(py::handle metadata) const;
  bool matches_everything() const;  // None or an empty mapping
  bool matches_nothing() const;     // an unknown operator or a malformed part

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
  bool invalid_ = false;
};

// Integer text as role levels are stored ("3", " 2 ", "-1"); nullopt otherwise.
std::optional<long long> parse_int_text(py::handle text);

}  // namespace qm::core
