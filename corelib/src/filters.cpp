// The search-filter evaluator and the tenant scope rule (see filters.hpp).
#include "qm/core/filters.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace qm::core {

namespace {

// The logger that Compiler::reject warns through.
const Logger& log() {
  static Logger l("quillmere.vectorstores.filtering");
  return l;
}

// ---------------------------------------------------------------------------
// Values

enum class Kind { None, Bool, Number, Text, List, Map, Other };

// True for a dict or any instance of collections.abc.Mapping; an error from the isinstance check
// propagates.
bool is_mapping(py::handle o) {
  if (PyDict_Check(o.ptr())) return true;
  static Lazy mapping("collections.abc", "Mapping");
  const int r = PyObject_IsInstance(o.ptr(), mapping.get().ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Sorts a value into the kinds the comparisons use. bool is tested before int because it is a
// subclass of int, so True is Bool and never equals 1 in values_equal.
Kind kind_of(py::handle o) {
  PyObject* p = o.ptr();
  if (p == Py_None) return Kind::None;
  if (PyBool_Check(p)) return Kind::Bool;
  if (PyLong_Check(p) || PyFloat_Check(p)) return Kind::Number;
  if (PyUnicode_Check(p)) return Kind::Text;
  if (PyList_Check(p) || PyTuple_Check(p)) return Kind::List;
  if (PyDict_Check(p)) return Kind::Map;
  // Numbers of other libraries (numpy scalars) count as numbers; their booleans do not.
  static Lazy real("numbers", "Real");
  const int r = PyObject_IsInstance(p, real.get().ptr());
  if (r < 0) throw py::error_already_set();
  if (r == 1) return Kind::Number;
  if (is_mapping(o)) return Kind::Map;
  return Kind::Other;
}

// Python comparison that counts a failing comparison as "does not hold".
bool rich(py::handle a, py::handle b, int op) {
  // An exception from the comparison is cleared and the result is false. A value whose == raises
  // therefore equals nothing, and $ne, built on values_equal, then holds.
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) {
    PyErr_Clear();
    return false;
  }
  return r == 1;
}

bool values_equal(py::handle a, py::handle b);

// Two maps are equal when they have the same length and every key of a is in b with an equal
// value; a membership test that raises counts as unequal.
bool maps_equal(py::handle a, py::handle b) {
  RecursionGuard guard(" while comparing filter values");
  py::object da = py::reinterpret_borrow<py::object>(a), db = py::reinterpret_borrow<py::object>(b);
  if (py::len(da) != py::len(db)) return false;
  for (auto key : py::iter(da)) {
    const int has = PySequence_Contains(db.ptr(), key.ptr());
    if (has < 0) {
      PyErr_Clear();
      return false;
    }
    if (!has || !values_equal(da[key], db[key])) return false;
  }
  return true;
}

// Equality by value: numbers as numbers, booleans only with booleans, text only
// with text; lists and tuples alike (tuples come back from JSON as lists).
bool values_equal(py::handle a, py::handle b) {
  // Values of different kinds never match, so 1 and '1' differ, while 1 and 1.0 are equal as
  // numbers and (1, 2) equals [1, 2]. Lists and maps are compared element by element through this
  // function.
  RecursionGuard guard(" while comparing filter values");
  const Kind ka = kind_of(a), kb = kind_of(b);
  if (ka != kb) return false;
  switch (ka) {
    case Kind::None: return true;
    case Kind::Bool: return PyObject_IsTrue(a.ptr()) == PyObject_IsTrue(b.ptr());
    case Kind::Number: return rich(a, b, Py_EQ);
    case Kind::Text: return PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
    case Kind::List: {
      py::sequence sa = py::reinterpret_borrow<py::sequence>(a), sb = py::reinterpret_borrow<py::sequence>(b);
      const size_t n = sa.size();
      if (n != sb.size()) return false;
      for (size_t i = 0; i < n; ++i)
        if (!values_equal(sa[i], sb[i])) return false;
      return true;
    }
    case Kind::Map: return maps_equal(a, b);
    // Other values match only when their exact types are the same and Python == holds.
    case Kind::Other: return Py_TYPE(a.ptr()) == Py_TYPE(b.ptr()) && rich(a, b, Py_EQ);
  }
  return false;
}

// Ordering: numbers with numbers, text with text, other values only with their own type.
bool values_ordered(py::handle a, py::handle b, int op) {
  // Only two numbers, two texts, or two Other values of the same exact type can be ordered.
  // Booleans, None, lists and maps never satisfy $gt and the like, and 3 > '2' is false.
  const Kind ka = kind_of(a), kb = kind_of(b);
  if (ka != kb) return false;
  if (ka == Kind::Number || ka == Kind::Text) return rich(a, b, op);
  if (ka == Kind::Other) return Py_TYPE(a.ptr()) == Py_TYPE(b.ptr()) && rich(a, b, op);
  return false;
}

// Only the exact text role_level counts. A str that cannot be encoded as UTF-8 clears the error
// and is no role key.
bool is_role_key(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(key.ptr(), &n);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(s, n) == "role_level";
}

// Role levels stored as text compare as integers.
py::object role_value(py::handle v) {
  // For example, ' 7 ' becomes 7, while '7a' and '1e3' stay text.
  if (PyUnicode_Check(v.ptr())) {
    if (auto n = parse_int_text(v)) return py::int_(*n);
  }
  return py::reinterpret_borrow<py::object>(v);
}

// Looks a key up; false when the metadata does not hold it.
bool lookup(py::handle metadata, py::handle key, py::object& out) {
  // A dict is read with PyDict_GetItemWithError. Any other mapping is read by subscription, where
  // KeyError or TypeError means absent and any other error propagates.
  if (PyDict_Check(metadata.ptr())) {
    PyObject* v = PyDict_GetItemWithError(metadata.ptr(), key.ptr());
    if (!v) {
      if (PyErr_Occurred()) PyErr_Clear();  // an unhashable key is simply absent
      return false;
    }
    out = py::reinterpret_borrow<py::object>(v);
    return true;
  }
  PyObject* v = PyObject_GetItem(metadata.ptr(), key.ptr());
  if (!v) {
    if (PyErr_ExceptionMatches(PyExc_KeyError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return false;
    }
    throw py::error_already_set();
  }
  out = py::reinterpret_steal<py::object>(v);
  return true;
}

std::string text_of(py::handle key) {
  // Keys for warning texts: a text key is shown bare, any other key by its repr.
  return PyUnicode_Check(key.ptr()) ? py::str(key).cast<std::string>() : host::repr(key);
}

bool starts_with_dollar(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  // Only a non-empty str whose first character is '$' counts as an operator name.
  return PyUnicode_GET_LENGTH(key.ptr()) > 0 && PyUnicode_READ_CHAR(key.ptr(), 0) == '$';
}

[[noreturn]] void not_a_mapping(py::handle filter) {
  raise(PyExc_TypeError, "a search filter must be a mapping (dict) or None, got " + host::type_name(filter));
}

}  // namespace

// ---------------------------------------------------------------------------
// Filter tree

enum class Op { And, Or, Not, Eq, Ne, Gt, Gte, Lt, Lte, In, Nin, Contains };

// One node of a compiled filter; op decides which fields are read. And, Or and Not use kids, value
// leaves use key with operand or members, and text-form leaves use operand or member_texts. Not
// always has exactly one kid, because the compiler adds an empty And when its operand is rejected.
struct Filter::Node {
  Op op = Op::And;
  std::vector<Node> kids;            // And / Or / Not
  py::object key;                    // leaves: the metadata key
  bool role = false;                 // the key is "role_level"
  py::object operand;                // Eq .. Contains (text forms: the operand's str())
  std::vector<py::object> members;   // In / Nin
  bool text = false;                 // compared by text forms (Eq, Ne, In, Nin, Contains)
  py::object member_texts;           // In / Nin by text forms: the set of the members' str()

  bool eval(py::handle metadata) const {
    // And and Or stop at the first kid that decides. An And without kids holds, and an Or without
    // kids fails. For a role key the stored value is normalised as the operand was, so a stored
    // '3' equals an operand 3.
    RecursionGuard guard(" while evaluating a search filter");
    switch (op) {
      case Op::And:
        for (const auto& k : kids)
          if (!k.eval(metadata)) return false;
        return true;
      case Op::Or:
        for (const auto& k : kids)
          if (k.eval(metadata)) return true;
        return false;
      case Op::Not: return !kids.front().eval(metadata);
      default: break;
    }
    py::object value;
    const bool present = lookup(metadata, key, value);
    if (text) return text_holds(present ? value : py::none());  // a missing key shows as "None"
    if (!present) return op == Op::Ne || op == Op::Nin;  // a missing key equals nothing
    if (role) value = role_value(value);
    switch (op) {
      case Op::Eq: return values_equal(value, operand);
      case Op::Ne: return !values_equal(value, operand);
      case Op::Gt: return values_ordered(value, operand, Py_GT);
      case Op::Gte: return values_ordered(value, operand, Py_GE);
      case Op::Lt: return values_ordered(value, operand, Py_LT);
      case Op::Lte: return values_ordered(value, operand, Py_LE);
      case Op::In:
      case Op::Nin: {
        // $in holds when the value equals some member by values_equal, $nin when it equals none.
        // An empty member list makes $in false and $nin true.
        bool found = false;
        for (const auto& m : members)
          if (values_equal(value, m)) {
            found = true;
            break;
          }
        return op == Op::In ? found : !found;
      }
      case Op::Contains: {
        const Kind kv = kind_of(value);
        // On text, $contains is a substring test with a text operand. On a list or tuple it asks
        // whether some element equals the operand, so ['a', 'b'] contains 'a'. Any other value
        // contains nothing.
        if (kv == Kind::Text && PyUnicode_Check(operand.ptr())) {
          const int r = PySequence_Contains(value.ptr(), operand.ptr());
          if (r < 0) throw py::error_already_set();
          return r == 1;
        }
        if (kv == Kind::List) {
          for (auto item : py::reinterpret_borrow<py::sequence>(value))
            if (values_equal(item, operand)) return true;
        }
        return false;
      }
      default: return false;
    }
  }

  // A text-form comparison of the value's str() with the operand's.
  bool text_holds(py::handle value) const {
    // Under text forms both sides are reduced to str(), so a stored 5 equals the operand '5'. A
    // missing key shows as 'None', so {'$eq': None} matches a document without the key. $contains
    // looks for the operand's text inside the value's text.
    py::object shown = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
    if (!shown) throw py::error_already_set();
    int r = 0;
    switch (op) {
      case Op::Eq:
      case Op::Ne: {
        r = PyUnicode_Compare(shown.ptr(), operand.ptr());
        if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
        return (r == 0) == (op == Op::Eq);
      }
      case Op::In:
      case Op::Nin: r = PySet_Contains(member_texts.ptr(), shown.ptr()); break;
      case Op::Contains: r = PyUnicode_Contains(shown.ptr(), operand.ptr()); break;
      default: return false;
    }
    if (r < 0) throw py::error_already_set();
    // r is 1 when the text is among the members or contains the operand; $nin turns that result
    // around.
    return (r == 1) == (op != Op::Nin);
  }
};

namespace {

// Builds the Node tree from a filter mapping. Rejected input does not raise: reject marks the
// whole filter invalid and logs a warning, and compiling goes on so every problem is reported.
// equality chooses whether leaves compare by value or by text forms.
struct Compiler {
  bool invalid = false;
  Equality equality = Equality::Values;

  bool text_forms() const { return equality == Equality::TextForms; }

  static py::object str_of(py::handle v) {
    py::object s = py::reinterpret_steal<py::object>(PyObject_Str(v.ptr()));
    if (!s) throw py::error_already_set();
    return s;
  }

  void reject(const std::string& what) {
    invalid = true;
    log().warning("search filter %s: the filter matches nothing", what);
  }

  // Exact, case-sensitive match against the nine leaf operators, so '$EQ' is unknown.
  static bool op_by_name(std::string_view name, Op& op) {
    static const std::pair<std::string_view, Op> table[] = {
        {"$eq", Op::Eq}, {"$ne", Op::Ne},   {"$gt", Op::Gt}, {"$gte", Op::Gte},        {"$lt", Op::Lt},
        {"$lte", Op::Lte}, {"$in", Op::In}, {"$nin", Op::Nin}, {"$contains", Op::Contains}};
    for (const auto& [n, o] : table)
      if (n == name) {
        op = o;
        return true;
      }
    return false;
  }

  // "$and" / "$or": a list (or tuple) of clauses, or one mapping.
  Filter::Node combinator(Op op, const char* name, py::handle value) {
    RecursionGuard guard(" while reading a search filter");
    Filter::Node node;
    node.op = op;
    if (is_mapping(value)) {
      node.kids.push_back(mapping(value));
      return node;
    }
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) {
      reject(std::string("operator ") + name + " needs a list of filters, got " + host::type_name(value));
      return node;
    }
    for (auto clause : py::reinterpret_borrow<py::sequence>(value)) {
      if (clause.is_none()) continue;
      if (!is_mapping(clause)) {
        reject(std::string("clause of ") + name + " is not a mapping (" + host::type_name(clause) + ")");
        continue;
      }
      node.kids.push_back(mapping(clause));
    }
    return node;
  }

  Filter::Node leaf(Op op, py::handle key, py::handle operand) {
    Filter::Node node;
    node.op = op;
    node.key = py::reinterpret_borrow<py::object>(key);
    node.role = is_role_key(key);
    // Text forms apply only to $eq, $ne, $in, $nin and $contains; the ordering operators always
    // compare values.
    node.text = text_forms() && (op == Op::Eq || op == Op::Ne || op == Op::In || op == Op::Nin || op == Op::Contains);
    if (node.text) {
      if (op != Op::In && op != Op::Nin) {
        node.operand = str_of(operand);
        return node;
      }
      // Any iterable operand: a text gives its characters, a mapping its keys.
      PyObject* it = PyObject_GetIter(operand.ptr());
      if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        reject("operator " + std::string(op == Op::In ? "$in" : "$nin") + " on key '" + text_of(key) +
               "' needs something to iterate, got " + host::type_name(operand));
        return node;
      }
      py::object iter = py::reinterpret_steal<py::object>(it);
      py::set texts;
      // Members are stored as their str(), so $in ['1', 1] collapses to the one text '1', and $in
      // 'ab' gives the set {'a', 'b'}.
      for (auto m : iter) texts.add(str_of(m));
      node.member_texts = texts;
      return node;
    }
    // For a role_level key, operands and members are normalised by role_value, so {'$gt': '2'}
    // compares as 2.
    auto norm = [&](py::handle v) { return node.role ? role_value(v) : py::reinterpret_borrow<py::object>(v); };
    if (op == Op::In || op == Op::Nin) {
      // By value, $in and $nin accept only a list, tuple, set or frozenset; a text or mapping
      // operand is rejected.
      if (PyList_Check(operand.ptr()) || PyTuple_Check(operand.ptr()) || PyAnySet_Check(operand.ptr())) {
        for (auto m : py::iter(operand)) node.members.push_back(norm(m));
      } else {
        reject("operator " + std::string(op == Op::In ? "$in" : "$nin") + " on key '" + text_of(key) +
               "' needs a list, got " + host::type_name(operand));
      }
    } else {
      node.operand = norm(operand);
    }
    return node;
  }

  // Reads one key of a filter mapping. $and, $or and $not build combinators, and any other $ key
  // is rejected. A mapping value with $ keys becomes conditions on the key joined by And, and
  // mixing $ keys with plain keys is rejected. Under text forms every mapping value is read that
  // way, so a plain key inside it is an unknown operator. Any other value, including a mapping
  // without $ keys under value equality, is compared by $eq.
  Filter::Node entry(py::handle key, py::handle value) {
    RecursionGuard guard(" while reading a search filter");
    if (starts_with_dollar(key)) {
      const std::string name = py::str(key);
      if (name == "$and") return combinator(Op::And, "$and", value);
      if (name == "$or") return combinator(Op::Or, "$or", value);
      if (name == "$not") {
        Filter::Node node;
        node.op = Op::Not;
        if (is_mapping(value)) {
          node.kids.push_back(mapping(value));
        } else {
          reject("operator $not needs a filter mapping, got " + host::type_name(value));
          node.kids.emplace_back();
        }
        return node;
      }
      reject("uses the unknown operator '" + name + "'");
      // The empty node would hold, but the filter is already invalid, so it never matches.
      return Filter::Node();
    }
    if (PyDict_Check(value.ptr()) || (kind_of(value) == Kind::Map)) {
      py::object ops = py::reinterpret_borrow<py::object>(value);
      bool any_op = false, any_plain = false;
      for (auto k : py::iter(ops)) (starts_with_dollar(k) ? any_op : any_plain) = true;
      // By text forms every mapping value is an operator condition (an empty one holds).
      if (any_op || text_forms()) {
        Filter::Node all;
        all.op = Op::And;
        if (any_op && any_plain) {
          reject("leaf for key '" + text_of(key) + "' mixes operators and plain keys");
          return all;
        }
        for (auto k : py::iter(ops)) {
          Op op;
          const std::string name = py::str(k);
          if (!op_by_name(name, op)) {
            reject("uses the unknown operator '" + name + "' on key '" + text_of(key) + "'");
            continue;
          }
          all.kids.push_back(leaf(op, key, ops[k]));
        }
        return all;
      }
      // A mapping without operators is a value to compare with.
    }
    return leaf(Op::Eq, key, value);
  }

  // The root and every nested filter mapping become an And over their keys, and an empty mapping
  // gives an And without kids.
  Filter::Node mapping(py::handle m) {
    RecursionGuard guard(" while reading a search filter");
    Filter::Node node;
    node.op = Op::And;
    py::object obj = py::reinterpret_borrow<py::object>(m);
    for (auto key : py::iter(obj)) node.kids.push_back(entry(key, obj[key]));
    return node;
  }
};

}  // namespace

// The default filter is an And without kids, which matches every document.
Filter::Filter() : root_(std::make_shared<Node>()) {}

// A non-mapping other than None raises TypeError from check_filter. Problems the compiler rejects
// are recorded in invalid_ instead of raised.
Filter Filter::compile(py::handle filter, Equality equality) {
  check_filter(filter);
  Filter f;
  if (filter.is_none()) return f;
  Compiler c;
  c.equality = equality;
  f.root_ = std::make_shared<Node>(c.mapping(filter));
  f.invalid_ = c.invalid;
  return f;
}

// True only for a valid root And without kids, as for None or {}. {'$and': []} also evaluates as
// true, but its root has a kid, so it is not counted here.
bool Filter::matches_everything() const { return !invalid_ && root_->op == Op::And && root_->kids.empty(); }
bool Filter::matches_nothing() const { return invalid_; }

namespace {

// Translates a compiled node into FilterPlan form and returns false as soon as a node cannot be
// expressed. That covers text-form leaves, $contains, a Not without exactly one kid, a key that is
// not an exact str or not encodable, and an operand that cell_of makes Complex. Field names are
// collected once each, in first-seen order, with their role flag, and each leaf refers to its
// field by index.
bool plan_node(const Filter::Node& n, FilterPlan& plan, FilterPlan::Node& out) {
  using POp = FilterPlan::Op;
  if (n.text) return false;
  switch (n.op) {
    case Op::And: out.op = POp::And; break;
    case Op::Or: out.op = POp::Or; break;
    case Op::Not: out.op = POp::Not; break;
    case Op::Eq: out.op = POp::Eq; break;
    case Op::Ne: out.op = POp::Ne; break;
    case Op::Gt: out.op = POp::Gt; break;
    case Op::Gte: out.op = POp::Gte; break;
    case Op::Lt: out.op = POp::Lt; break;
    case Op::Lte: out.op = POp::Lte; break;
    case Op::In: out.op = POp::In; break;
    case Op::Nin: out.op = POp::Nin; break;
    default: return false;  // $contains
  }
  if (out.op == POp::And || out.op == POp::Or || out.op == POp::Not) {
    for (const auto& k : n.kids) {
      out.kids.emplace_back();
      if (!plan_node(k, plan, out.kids.back())) return false;
    }
    return out.op != POp::Not || out.kids.size() == 1;
  }
  if (!PyUnicode_CheckExact(n.key.ptr())) return false;
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(n.key.ptr(), &len);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  const std::string key(s, static_cast<size_t>(len));
  size_t f = 0;
  while (f < plan.fields.size() && plan.fields[f] != key) ++f;
  if (f == plan.fields.size()) {
    plan.fields.push_back(key);
    plan.role.push_back(n.role);
  }
  out.field = static_cast<int>(f);
  auto operand = [&](py::handle v) {
    FilterPlan::Operand o;
    // Operands were normalised when compiled (role level text is already a number).
    o.cell = cell_of(v, false, o.text);
    if (o.cell.kind == Cell::Kind::Complex) return false;
    out.operands.push_back(std::move(o));
    return true;
  };
  if (out.op == POp::In || out.op == POp::Nin) {
    for (const auto& m : n.members)
      if (!operand(m)) return false;
    return true;
  }
  return operand(n.operand);
}

}  // namespace

// No plan is given for an invalid filter, for one that matches everything, or when any node cannot
// be planned; the partly built plan is then dropped.
std::optional<FilterPlan> Filter::plan() const {
  if (invalid_ || matches_everything()) return std::nullopt;
  FilterPlan p;
  if (!plan_node(*root_, p, p.root)) return std::nullopt;
  return p;
}

// None metadata is evaluated as an empty mapping, so every condition sees a missing key, while
// other non-mappings raise TypeError. An invalid filter matches nothing, even for None metadata.
bool Filter::matches(py::handle metadata) const {
  if (invalid_) return false;
  if (matches_everything()) return true;
  if (metadata.is_none()) {
    py::dict empty;
    return root_->eval(empty);
  }
  if (!is_mapping(metadata)) raise(PyExc_TypeError, "metadata must be a mapping, got " + host::type_name(metadata));
  return root_->eval(metadata);
}

// ---------------------------------------------------------------------------
// Public functions

void check_filter(py::handle filter) {
  // None passes; any other non-mapping raises TypeError.
  if (filter.is_none()) return;
  if (!is_mapping(filter)) not_a_mapping(filter);
}

bool matches_filter(py::handle metadata, py::handle filter, Equality equality) {
  return Filter::compile(filter, equality).matches(metadata);
}

// Chooses between two filter arguments, either of which may be an empty handle read as None. Both
// are checked, then filter wins when it is truthy and where is returned otherwise. For example,
// filter {} with where {'a': 1} gives where, and filter {'a': 1} gives filter.
py::object search_filter(py::handle filter, py::handle where) {
  py::object f = filter ? py::reinterpret_borrow<py::object>(filter) : py::none();
  py::object w = where ? py::reinterpret_borrow<py::object>(where) : py::none();
  check_filter(f);
  check_filter(w);
  const int full = f.is_none() ? 0 : PyObject_IsTrue(f.ptr());
  if (full < 0) throw py::error_already_set();
  return full ? f : w;
}

// Reads whole-number text strictly: ASCII blanks around it and one sign are allowed, then 1 to 18
// digits, which always fit in long long. ' -42 ' gives -42, while '4.0', '1_000', '+', non-ASCII
// digits and any 19-digit number give nullopt.
std::optional<long long> parse_int_text(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return std::nullopt;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string_view v(s, n);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  bool neg = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v.size() > 18) return std::nullopt;
  long long r = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    r = r * 10 + (c - '0');
  }
  return neg ? -r : r;
}

namespace {

// Text form of an id kept in metadata or passed by a caller: text as is, integers
// in decimal; nullopt for None and for anything else.
std::optional<std::string> id_text(py::handle v) {
  // bool is excluded, so True is no id, while an int such as 7 becomes '7'.
  if (PyUnicode_Check(v.ptr())) return py::str(v).cast<std::string>();
  if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) return host::str(v);
  return std::nullopt;
}

// '' and 'global' mean no organisation, and '' and '0' mean a user id the organisation shares.
bool no_org(const std::string& s) { return s.empty() || s == "global"; }
bool shared_user(const std::string& s) { return s.empty() || s == "0"; }

}  // namespace

// Builds the caller's scope. org_id text '', 'global' or 'None' leaves the scope without an
// organisation, an integer id is read in decimal, and user_id is kept as text even when empty. Ids
// of other types raise TypeError, a bool level raises TypeError, and a level that set_role_level
// cannot read raises ValueError.
Scope make_scope(py::handle org_id, py::handle user_id, py::handle caller_role_level) {
  Scope s;
  if (!org_id.is_none()) {
    auto t = id_text(org_id);
    if (!t) raise(PyExc_TypeError, "org_id must be text or None, got " + host::type_name(org_id));
    if (!no_org(*t) && *t != "None") {
      s.org_given = true;
      s.org_id = *t;
    }
  }
  if (!user_id.is_none()) {
    auto t = id_text(user_id);
    if (!t) raise(PyExc_TypeError, "user_id must be text or None, got " + host::type_name(user_id));
    s.user_id = *t;
  }
  if (!caller_role_level.is_none()) {
    if (PyBool_Check(caller_role_level.ptr())) raise(PyExc_TypeError, "caller_role_level must be an integer, got bool");
    if (!set_role_level(s, caller_role_level))
      raise(PyExc_ValueError, "caller_role_level must be an integer, got " + host::repr(caller_role_level));
  }
  return s;
}

// Stores a role level in s. Integers are taken directly, floats go through host::to_int, short
// integer text through parse_int_text, and longer text that starts with a digit through
// host::to_int, where a ValueError means no level. A result outside long long is clamped in
// role_level and kept exactly as decimal text in role_level_big, so a 20-digit text gives
// LLONG_MAX plus that text. Anything else returns false and leaves s unchanged.
bool set_role_level(Scope& s, py::handle level) {
  py::object n;
  PyObject* p = level.ptr();
  if (PyLong_Check(p)) {
    n = py::reinterpret_borrow<py::object>(level);
  } else if (PyFloat_Check(p)) {
    n = host::to_int(level);  // int(x): NaN and infinities raise as they do in Python
  } else if (auto v = parse_int_text(level)) {
    s.role_level = *v;
    s.role_level_big.clear();
    return true;
  } else if (PyUnicode_Check(p)) {
    // Integer text too long for parse_int_text; other text is no level.
    std::string t = py::str(level);
    size_t i = t.find_first_not_of(" \t\n\r\f\v");
    if (i != std::string::npos && (t[i] == '+' || t[i] == '-')) ++i;
    // Text whose first non-blank character after an optional sign is not a digit is refused before
    // conversion. '12.5' passes this test but is refused through the ValueError below.
    if (i == std::string::npos || i >= t.size() || t[i] < '0' || t[i] > '9') return false;
    try {
      n = host::to_int(level);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      return false;
    }
  } else {
    return false;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow == 0) {
    s.role_level = v;
    s.role_level_big.clear();
  } else {
    s.role_level = overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
    s.role_level_big = host::str(n);
  }
  return true;
}

// Decides whether the caller's scope may see a document, checking organisation, then user, then
// role level, and stopping at the first refusal. None metadata is read as empty. For example,
// scope org '7' admits a document with org_id 7, since both read as '7', but refuses one with
// org_id 'global'.
bool scope_admits(py::handle metadata, const Scope& scope) {
  py::dict empty;
  py::handle md = metadata.is_none() ? py::handle(empty) : metadata;
  if (!is_mapping(md)) raise(PyExc_TypeError, "metadata must be a mapping, got " + host::type_name(md));
  // Kept for the life of the process (never released at interpreter exit).
  static py::handle k_org = py::str("org_id").release(), k_user = py::str("user_id").release(),
                    k_role = py::str("role_level").release();
  py::object v;

  // Organisation: a document without one belongs to the global layer.
  std::optional<std::string> doc_org;
  if (lookup(md, k_org, v) && !v.is_none()) {
    doc_org = id_text(v);
    if (!doc_org) return false;  // an organisation we cannot read is nobody's
    if (no_org(*doc_org)) doc_org.reset();
  }
  // With an organisation in the scope, the document must carry the same one; without one, the
  // document must be global.
  if (scope.org_given ? (!doc_org || *doc_org != scope.org_id) : doc_org.has_value()) return false;

  // User: the caller's own documents and the organisation's shared ones.
  if (scope.user_id) {
    if (lookup(md, k_user, v) && !v.is_none()) {
      auto doc_user = id_text(v);
      if (!doc_user) return false;
      if (!shared_user(*doc_user) && *doc_user != *scope.user_id) return false;
    }
  }

  // Role: only a missing level counts as 0; text as an integer; None, booleans and
  // anything else that is no whole number are admitted under no level.
  if (scope.role_level) {
    if (!lookup(md, k_role, v)) v = py::int_(0);
    {
      PyObject* p = v.ptr();
      if (PyBool_Check(p)) return false;
      // The caller's level as a Python integer, for values outside long long.
      auto caller = [&]() -> py::object {
        if (scope.role_level_big.empty()) return py::int_(*scope.role_level);
        return host::to_int(py::str(scope.role_level_big));
      };
      // When both levels fit in long long they are compared directly; otherwise Python compares
      // the stored integer with the caller's exact level.
      if (PyLong_Check(p)) {
        int overflow = 0;
        const long long r = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (overflow == 0 && scope.role_level_big.empty()) {
          if (r > *scope.role_level) return false;
        } else if (!rich(v, caller(), Py_LE)) {
          return false;
        }
      } else if (PyFloat_Check(p)) {
        if (!rich(v, caller(), Py_LE)) return false;  // NaN fails too
      } else if (auto n = parse_int_text(v)) {
        // For example, a stored '5' against caller level 3 is refused, since 5 > 3.
        if (scope.role_level_big.empty() ? *n > *scope.role_level : !rich(py::int_(*n), caller(), Py_LE)) return false;
      } else {
        return false;
      }
    }
  }
  return true;
}

// Turns a value into a Cell for FilterPlan operands. Integers beyond ±2^53 become Complex, because
// a double cannot hold every such integer exactly, so 42 gives Number 42.0 and 2^53 + 1 gives
// Complex. Only exact float and str count as number and text; subclasses, lists, maps and other
// objects are Complex. Text goes to text_out, and text that cannot be encoded as UTF-8 is Complex.
Cell cell_of(py::handle value, bool role, std::string& text_out) {
  Cell c;
  PyObject* p = value.ptr();
  constexpr double kExact = 9007199254740992.0;  // 2^53
  auto text_cell = [&](PyObject* t) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(t, &n);
    if (!s) {
      PyErr_Clear();
      c.kind = Cell::Kind::Complex;
      return;
    }
    c.kind = Cell::Kind::Text;
    text_out.assign(s, static_cast<size_t>(n));
  };
  if (p == Py_None) {
    c.kind = Cell::Kind::None;
  } else if (PyBool_Check(p)) {
    c.kind = Cell::Kind::Bool;
    c.flag = p == Py_True;
  } else if (PyLong_Check(p)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || static_cast<double>(v) > kExact || static_cast<double>(v) < -kExact) {
      c.kind = Cell::Kind::Complex;
    } else {
      c.kind = Cell::Kind::Number;
      c.number = static_cast<double>(v);
    }
  } else if (PyFloat_CheckExact(p)) {
    c.kind = Cell::Kind::Number;
    c.number = PyFloat_AS_DOUBLE(p);
  } else if (PyUnicode_CheckExact(p)) {
    if (role) {
      if (auto n = parse_int_text(value)) {
        // Role levels in text compare as integers (parse_int_text reads at most 18 digits).
        if (static_cast<double>(*n) <= kExact && static_cast<double>(*n) >= -kExact) {
          c.kind = Cell::Kind::Number;
          c.number = static_cast<double>(*n);
        } else {
          c.kind = Cell::Kind::Complex;
        }
        return c;
      }
    }
    text_cell(p);
  } else {
    c.kind = Cell::Kind::Complex;
  }
  return c;
}

// Reads the organisation, user and role fields of metadata once into plain values, so
// scope_fields_admit can test scopes without Python calls. Ids are read as scope_admits reads
// them: unreadable ids are marked, and global or shared ids stay unset. A role level is refused
// when it is a bool, an integer above long long, a float that is NaN or at least 2^63, text
// parse_int_text cannot read, or any other value, None included.
ScopeFields scope_fields(py::handle metadata) {
  py::dict empty;
  py::handle md = metadata.is_none() ? py::handle(empty) : metadata;
  if (!is_mapping(md)) raise(PyExc_TypeError, "metadata must be a mapping, got " + host::type_name(md));
  static py::handle k_org = py::str("org_id").release(), k_user = py::str("user_id").release(),
                    k_role = py::str("role_level").release();
  ScopeFields f;
  py::object v;
  if (lookup(md, k_org, v) && !v.is_none()) {
    auto t = id_text(v);
    if (!t) f.org = ScopeFields::Id::Unreadable;
    else if (!no_org(*t)) f.org = ScopeFields::Id::Text, f.org_text = std::move(*t);
  }
  if (lookup(md, k_user, v) && !v.is_none()) {
    auto t = id_text(v);
    if (!t) f.user = ScopeFields::Id::Unreadable;
    else if (!shared_user(*t)) f.user = ScopeFields::Id::Text, f.user_text = std::move(*t);
  }
  if (!lookup(md, k_role, v)) return f;  // only a missing level counts as 0
  PyObject* p = v.ptr();
  constexpr long long lo = std::numeric_limits<long long>::min();
  if (PyBool_Check(p)) {
    f.role_refused = true;
  } else if (PyLong_Check(p)) {
    int overflow = 0;
    const long long r = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Beyond long long: above every level, or below every one.
    if (overflow > 0) f.role_refused = true;
    else f.role = overflow < 0 ? lo : r;
  } else if (PyFloat_Check(p)) {
    // x <= L for an integer L exactly when ceil(x) <= L; NaN passes no level.
    const double d = PyFloat_AS_DOUBLE(p);
    // For example, 2.5 becomes 3 and is admitted only from level 3, just as 2.5 <= L holds only
    // for L >= 3.
    if (std::isnan(d) || d >= 9223372036854775807.0) f.role_refused = true;
    else if (d < -9223372036854775807.0) f.role = lo;
    else f.role = static_cast<long long>(std::ceil(d));
  } else if (auto n = parse_int_text(v)) {
    f.role = *n;
  } else {
    f.role_refused = true;
  }
  return f;
}

// ScopeFields holds levels as long long, so it serves only callers whose level was not clamped;
// for other callers scope_admits must be used.
bool scope_fields_apply(const Scope& scope) { return scope.role_level_big.empty(); }

// Applies a scope to precomputed fields in the order of scope_admits. An unreadable organisation
// always refuses, an unreadable user refuses only when the scope names a user, and the role
// refuses when it is marked refused or above the caller's level.
bool scope_fields_admit(const ScopeFields& f, const Scope& scope) {
  using Id = ScopeFields::Id;
  if (f.org == Id::Unreadable) return false;
  if (scope.org_given ? (f.org != Id::Text || f.org_text != scope.org_id) : f.org != Id::None) return false;
  if (scope.user_id && f.user != Id::None && (f.user == Id::Unreadable || f.user_text != *scope.user_id)) return false;
  if (scope.role_level && (f.role_refused || f.role > *scope.role_level)) return false;
  return true;
}

}  // namespace qm::core
