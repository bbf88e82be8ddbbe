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
// Equality by text forms (Equality::TextForms, the Milvus provider's filters): an
// equality leaf, "$eq", "$ne", "$in", "$nin" and "$contains" compare the host's str()
// of the metadata value (a missing key counts as None, so "None") with that of the
// operand: 5 equals "5", True equals "True", 2 does not equal 2.0, {"k": None} holds
// for documents without k, "$contains" looks for a substring of the printed value
// (['red', 'blue'] contains "blu"), and "$in" takes any iterable operand (a text
// yields its characters). A mapping value is always an operator condition: an empty
// one holds, a key without "$" is an unknown operator. The comparisons ("$gt" and
// friends), the combinators and everything about unknown operators and malformed
// parts stay as above.
//
// Scope (org_id, user_id, caller_role_level):
//   organisation: given -> only that organisation's documents; none, "", "None" or
//     "global" -> only documents that carry no organisation (missing, None, "" or "global");
//   user: given -> that user's documents and the organisation's shared ones
//     (user_id missing, None, "" or the system user "0"); none -> no restriction;
//   role: given -> a document's role_level (only a missing key counts as 0; text as
//     integer) must not exceed it; a level that is no whole number (None, a boolean,
//     text such as "abc" or "2.5") is admitted under no caller level.
#pragma once

#include <memory>
#include <optional>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qm/interop.hpp"

namespace qm::core {

// None passes; anything that is not a mapping raises TypeError.
void check_filter(py::handle filter);

// The filter a search applies: `filter` when it is a non-empty mapping, else its alias
// `where` (None when neither is given); a `where` beside a non-empty `filter` plays no
// part. Both are checked (check_filter) whichever is used. A null handle counts as None.
py::object search_filter(py::handle filter, py::handle where);

// How equality leaves compare (see the top of this file).
enum class Equality { Values, TextForms };

// True when the metadata mapping satisfies the filter (None matches everything).
bool matches_filter(py::handle metadata, py::handle filter, Equality equality = Equality::Values);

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

// The fields of one document that the scope rule reads, in a form a store can keep per
// document and test without Python objects (scope_fields_admit gives scope_admits'
// answer). Metadata that scope_admits would refuse to read (not a mapping) raises the
// same TypeError.
struct ScopeFields {
  enum class Id : unsigned char { None, Text, Unreadable };
  Id org = Id::None;   // None: missing, None, "" or "global"
  std::string org_text;
  Id user = Id::None;  // None: missing, None, "" or the system user "0" (shared)
  std::string user_text;
  bool role_refused = false;  // refused under any caller level (None, a bool, unreadable text, ...)
  long long role = 0;         // otherwise admitted under level L when role <= L
};
ScopeFields scope_fields(py::handle metadata);
// False when the caller's level is outside long long (scope_fields then cannot answer).
bool scope_fields_apply(const Scope& scope);
bool scope_fields_admit(const ScopeFields& fields, const Scope& scope);

struct FilterPlan;

// A filter parsed once and matched against many metadata mappings (the form a
// search uses: the filter is checked and unknown operators are logged once per
// search, not once per document). Holds Python objects: create, copy and drop
// it with the GIL held.
class Filter {
 public:
  Filter();  // matches everything
  // check_filter's rules; None gives a filter that matches everything.
  static Filter compile(py::handle filter, Equality equality = Equality::Values);
  bool matches(py::handle metadata) const;
  bool matches_everything() const;  // None or an empty mapping
  bool matches_nothing() const;     // an unknown operator or a malformed part

  struct Node;
  // The filter as a FilterPlan, when every condition is one that values kept natively can
  // answer; nullopt otherwise (and for filters that match everything or nothing).
  std::optional<FilterPlan> plan() const;

 private:
  std::shared_ptr<const Node> root_;
  bool invalid_ = false;
};

// A metadata value as filters compare it, kept natively (see FilterPlan). Numbers are
// integers within +-2^53 and floats (so double comparisons are Python's); a value of any
// other kind (lists, mappings, larger integers, text that is not UTF-8) is Complex, which
// a plan cannot answer. Text is a code in the keeper's table of the field's texts.
struct Cell {
  enum class Kind : unsigned char { Missing, None, Bool, Number, Text, Complex };
  Kind kind = Kind::Missing;
  bool flag = false;
  double number = 0;
  int32_t text = -1;
};
// The cell of a value (role: the key is "role_level", whose integer text is a number);
// text_out receives the text of a Text cell, whose code the caller assigns.
Cell cell_of(py::handle value, bool role, std::string& text_out);

// A filter over scalar values: equality, $ne, $in, $nin, comparisons, $and, $or, $not.
// Evaluated against cells with the evaluator's rules (a missing key satisfies only $ne and
// $nin; booleans equal only booleans; comparisons hold between numbers or between texts).
struct FilterPlan {
  enum class Op : unsigned char { And, Or, Not, Eq, Ne, Gt, Gte, Lt, Lte, In, Nin };
  struct Operand {
    Cell cell;         // text: code -1 until resolved against the field's table
    std::string text;  // for Text operands
  };
  struct Node {
    Op op = Op::And;
    std::vector<Node> kids;
    int field = -1;  // index into fields
    std::vector<Operand> operands;
  };
  Node root;
  std::vector<std::string> fields;
  std::vector<bool> role;  // per field: the key is "role_level"

  // Text that tells plans apart (equal for plans of the same conditions).
  std::string key() const {
    std::string out;
    key_of(root, out);
    return out;
  }
  // Sets each text operand's code: lookup(field, text) gives the code or -1.
  template <class Lookup>
  void resolve(Lookup&& lookup) {
    resolve_node(root, lookup);
  }
  // cell(field) gives the row's cell; text(field, code) the text of a code.
  template <class CellOf, class TextOf>
  bool admits(const CellOf& cell, const TextOf& text) const {
    return eval(root, cell, text);
  }

 private:
  void key_of(const Node& n, std::string& out) const {
    out += "(" + std::to_string(static_cast<int>(n.op));
    if (n.field >= 0) {
      const std::string& f = fields[static_cast<size_t>(n.field)];
      out += " " + std::to_string(f.size()) + ":" + f;
    }
    for (const auto& o : n.operands) {
      char num[40];
      std::snprintf(num, sizeof num, "%a", o.cell.number);
      out += " " + std::to_string(static_cast<int>(o.cell.kind)) + (o.cell.flag ? "t" : "f") + num + "/" +
             std::to_string(o.text.size()) + ":" + o.text;
    }
    for (const auto& k : n.kids) key_of(k, out);
    out += ")";
  }
  template <class Lookup>
  static void resolve_node(Node& n, Lookup& lookup) {
    for (auto& k : n.kids) resolve_node(k, lookup);
    for (auto& o : n.operands)
      if (o.cell.kind == Cell::Kind::Text) o.cell.text = lookup(n.field, o.text);
  }
  static bool equal(const Cell& a, const Cell& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case Cell::Kind::None: return true;
      case Cell::Kind::Bool: return a.flag == b.flag;
      case Cell::Kind::Number: return a.number == b.number;
      case Cell::Kind::Text: return a.text >= 0 && a.text == b.text;
      default: return false;
    }
  }
  template <class TextOf>
  static bool ordered(const Cell& v, const Operand& o, Op op, int field, const TextOf& text) {
    if (v.kind != o.cell.kind) return false;
    int c = 0;
    if (v.kind == Cell::Kind::Number) {
      const double a = v.number, b = o.cell.number;
      switch (op) {
        case Op::Gt: return a > b;
        case Op::Gte: return a >= b;
        case Op::Lt: return a < b;
        default: return a <= b;
      }
    }
    if (v.kind != Cell::Kind::Text) return false;
    c = text(field, v.text).compare(o.text);  // UTF-8 byte order is code point order
    switch (op) {
      case Op::Gt: return c > 0;
      case Op::Gte: return c >= 0;
      case Op::Lt: return c < 0;
      default: return c <= 0;
    }
  }
  template <class CellOf, class TextOf>
  static bool eval(const Node& n, const CellOf& cell, const TextOf& text) {
    switch (n.op) {
      case Op::And:
        for (const auto& k : n.kids)
          if (!eval(k, cell, text)) return false;
        return true;
      case Op::Or:
        for (const auto& k : n.kids)
          if (eval(k, cell, text)) return true;
        return false;
      case Op::Not: return !eval(n.kids.front(), cell, text);
      default: break;
    }
    const Cell& v = cell(n.field);
    if (v.kind == Cell::Kind::Missing) return n.op == Op::Ne || n.op == Op::Nin;
    switch (n.op) {
      case Op::Eq: return equal(v, n.operands.front().cell);
      case Op::Ne: return !equal(v, n.operands.front().cell);
      case Op::In:
      case Op::Nin: {
        bool found = false;
        for (const auto& o : n.operands)
          if (equal(v, o.cell)) {
            found = true;
            break;
          }
        return n.op == Op::In ? found : !found;
      }
      default: return ordered(v, n.operands.front(), n.op, n.field, text);
    }
  }
};

// Integer text as role levels are stored ("3", " 2 ", "-1"); nullopt otherwise.
std::optional<long long> parse_int_text(py::handle text);

}  // namespace qm::core
