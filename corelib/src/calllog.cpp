/*
 * Summarises model-call inputs for logs and reads token usage from replies, with small
 * environment, logging, exception and timing helpers. summarize_input reads text, lists or tuples
 * of messages, and dicts through summarize_guarded. summarize_guarded finds each message's role
 * and content, turns the content into text with coerce_text and shortens previews with
 * truncate_text. An input of another type, or one whose reading raises an error that is_ordinary
 * accepts, is summarised from its str() instead. Every summary is a tuple of item count, total
 * characters and preview, and SummaryStyle switches between the Grok reading of roles and content
 * and the other one.
 */
#include "qm/core/calllog.hpp"

#include <chrono>
#include <climits>
#include <vector>

namespace qm::core {

namespace {

// Character count of a str. A failing call, as for a non-str argument, becomes a C++ exception
// carrying the pending Python error.
long long length(py::handle text) {
  const Py_ssize_t n = PyUnicode_GetLength(text.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

// Builds the (count, total characters, preview) tuple for the readable shapes. Text gives one item
// and its first 200 characters. A list or tuple counts all its items and sums the lengths of all
// their texts, but previews only the first three, each as role:text cut to 80 characters and
// joined by ' | '. For example, two message objects with role attributes user and assistant and
// contents 'hi' and 'hello' give (2, 7, 'user:hi | assistant:hello'). A dict is read as one
// message through its content key.
py::tuple summarize_guarded(py::handle value, SummaryStyle style) {
  PyObject* v = value.ptr();
  if (PyUnicode_Check(v)) return py::make_tuple(1, length(value), truncate_text(value, 200));
  if (PyList_Check(v) || PyTuple_Check(v)) {
    long long total = 0;
    std::vector<py::object> previews;
    py::object items = py::reinterpret_borrow<py::object>(value);
    const Py_ssize_t count = PySequence_Size(v);
    if (count < 0) throw py::error_already_set();
    for (auto item : items) {
      py::object type, role, content;
      bool role_known = false;
      // A truthy type attribute wins over role. An empty or None type falls through to the role
      // attribute, which is used even when it is empty.
      if (qm::lookup_attr(item, "type", type) && qm::truth(type)) {
        role = type;
        role_known = true;
      } else if (qm::lookup_attr(item, "role", role)) {
        role_known = true;
      }
      // With neither attribute the Grok form keeps an empty role, which it shows as msg below; the
      // other form shows msg directly.
      if (!role_known) role = py::str(style == SummaryStyle::Grok ? "" : "msg");
      if (!qm::lookup_attr(item, "content", content)) content = py::none();
      // Dict messages have no content attribute, so their content key is read instead; a missing
      // key gives an empty text.
      if (content.is_none() && PyDict_Check(item.ptr())) content = item.attr("get")("content", "");
      py::object text;
      if (style == SummaryStyle::Grok)
        text = py::str(content);
      else
        text = content.is_none() ? py::object(py::str("")) : py::object(py::str(coerce_text(content)));
      // coerce_text always yields a str; the Gemini form keeps it as given.
      total += length(text);
      // The Grok form shows any falsy role as msg. The other form prints the role as it is, so an
      // empty role attribute gives a preview starting with ':'.
      py::object role_text;
      if (style == SummaryStyle::Grok)
        role_text = qm::truth(role) ? py::object(py::str(role)) : py::object(py::str("msg"));
      else
        role_text = py::str(role);
      previews.push_back(role_text + py::str(":") + truncate_text(text, 80));
    }
    py::list shown;
    // Only the first three previews are joined, while count and total cover every item.
    for (size_t i = 0; i < previews.size() && i < 3; ++i) shown.append(previews[i]);
    return py::make_tuple(count, total, py::str(" | ").attr("join")(shown));
  }
  if (PyDict_Check(v)) {
    py::object content = py::reinterpret_borrow<py::object>(value).attr("get")("content", "");
    py::object text = style == SummaryStyle::Grok ? py::object(py::str(content)) : coerce_text(content);
    return py::make_tuple(1, length(text), truncate_text(text, 200));
  }
  // summarize_input passes only text, lists, tuples and dicts here, so no call from this file
  // reaches this line.
  throw std::logic_error("not a text, sequence or mapping");
}

}  // namespace

// Returns the text unchanged when limit is zero or negative or the text already fits. Otherwise it
// returns the first limit characters plus an ellipsis, so 'abcdef' with limit 4 gives 'abcd…',
// five characters. A non-str argument raises a TypeError worded like the one len() raises for an
// object without a length.
py::str truncate_text(py::handle text, long long limit) {
  if (!PyUnicode_Check(text.ptr())) {
    PyErr_Format(PyExc_TypeError, "object of type '%.200s' has no len()", Py_TYPE(text.ptr())->tp_name);
    throw py::error_already_set();
  }
  if (limit <= 0 || length(text) <= limit) return py::reinterpret_borrow<py::str>(text);
  PyObject* head = PyUnicode_Substring(text.ptr(), 0, static_cast<Py_ssize_t>(limit));
  if (!head) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(head) + py::str("\u2026");
}

// Reads the four known shapes through summarize_guarded. When that raises an error is_ordinary
// accepts, and for every other type, the value's str() is summarised as one item with up to 200
// preview characters. Errors that is_ordinary rejects propagate.
py::tuple summarize_input(py::handle value, SummaryStyle style) {
  PyObject* v = value.ptr();
  if (PyUnicode_Check(v) || PyList_Check(v) || PyTuple_Check(v) || PyDict_Check(v)) {
    try {
      return summarize_guarded(value, style);
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
    }
  }
  py::str s = py::str(value);
  return py::make_tuple(1, length(s), truncate_text(s, 200));
}

// Turns message content into text; a str is returned as is. In a list or tuple, an item gives a
// string through itself, a dict's text or content key, or its text attribute (when truthy) or
// content attribute. These strings are joined by newlines, so ['a', {'text': 'b'}, 3] gives a and
// b on two lines. When no item gives a string, the str() of every item is joined by spaces, so [1,
// 2] gives '1 2'. Any other value gives its text or content attribute when that is a str, else its
// str().
py::object coerce_text(py::handle payload) {
  PyObject* p = payload.ptr();
  if (PyUnicode_Check(p)) return py::reinterpret_borrow<py::object>(payload);
  if (PyList_Check(p) || PyTuple_Check(p)) {
    py::list collected;
    bool any = false;
    py::list all;
    for (auto item : payload) {
      all.append(item);
      if (PyUnicode_Check(item.ptr())) {
        collected.append(item);
        any = true;
        continue;
      }
      if (PyDict_Check(item.ptr())) {
        py::object t = item.attr("get")("text");
        if (PyUnicode_Check(t.ptr())) {
          collected.append(t);
          any = true;
          continue;
        }
        py::object c = item.attr("get")("content");
        if (PyUnicode_Check(c.ptr())) {
          collected.append(c);
          any = true;
          continue;
        }
      }
      py::object t, value;
      // A truthy text attribute is taken even when it is not a str; the item then adds nothing,
      // and its content attribute is not read.
      if (qm::lookup_attr(item, "text", t) && qm::truth(t))
        value = t;
      else if (!qm::lookup_attr(item, "content", value))
        value = py::none();
      if (PyUnicode_Check(value.ptr())) {
        collected.append(value);
        any = true;
      }
    }
    if (any) return py::str("\n").attr("join")(collected);
    py::list forms;
    for (auto item : all) forms.append(py::str(item));
    return py::str(" ").attr("join")(forms);
  }
  py::object t, c;
  if (qm::lookup_attr(payload, "text", t) && PyUnicode_Check(t.ptr())) return t;
  if (qm::lookup_attr(payload, "content", c) && PyUnicode_Check(c.ptr())) return c;
  return py::str(payload);
}

// Returns the text unchanged for a None or empty stop list. Otherwise the stop strings are tried
// in list order, and the first one found cuts the text at its first occurrence, so 'abXcdY' with
// stops ['Y', 'X'] gives 'abXcd', not 'ab'.
py::object cut_at_stop(py::object text, py::handle stop) {
  if (stop.is_none() || !qm::truth(stop)) return text;
  for (auto s : stop) {
    const int found = PySequence_Contains(text.ptr(), s.ptr());
    if (found < 0) throw py::error_already_set();
    if (found) return text[py::slice(py::none(), text.attr("index")(s), py::none())];
  }
  return text;
}

// The integer that host::to_int makes of text, as a long long. Values past either end of the long
// long range become LLONG_MAX or LLONG_MIN instead of raising.
long long parse_limit(py::handle text) {
  py::object n = host::to_int(text);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

namespace {
// mapping.get(key) for a mapping; None for anything else.
py::object get_of(py::handle mapping, const char* key) {
  static Lazy mapping_t("collections.abc", "Mapping");
  // A usage_metadata that is None or no collections.abc Mapping yields None for every key, so pick
  // falls back to the older counts.
  if (mapping.is_none() || !py::isinstance(mapping, mapping_t.get())) return py::none();
  return mapping.attr("get")(key);
}
}  // namespace

// Token counts of a model reply, read from the usage_metadata mapping and from the usage entry of
// additional_kwargs. For each count, pick takes a truthy standard value, then a truthy older one,
// then the standard value if it is not None, else the older one. For example, usage_metadata
// {'input_tokens': 0} with usage {'prompt_tokens': 12} gives input 12, and the same usage_metadata
// with no usage at all gives 0.
ReplyUsage reply_usage(py::handle reply) {
  py::object standard = getattr_or(reply, "usage_metadata", py::none());
  // The older place is read as before: metadata without get() fails the call.
  py::object meta = getattr_or(reply, "additional_kwargs", py::none());
  if (!truth(meta)) meta = py::dict();
  py::object usage = meta.attr("get")("usage");
  if (!truth(usage)) usage = py::dict();
  // older reads k1 and, when that is falsy, k2; the total has no second name to try.
  auto older = [&](const char* k1, const char* k2) -> py::object {
    py::object v = usage.attr("get")(k1);
    return truth(v) || k2 == nullptr ? v : py::object(usage.attr("get")(k2));
  };
  // The standard count when it is there and not zero, else the older one when that is,
  // else whichever was given.
  auto pick = [&](const char* key, py::object old) -> py::object {
    py::object v = get_of(standard, key);
    if (truth(v)) return v;
    if (truth(old)) return old;
    return v.is_none() ? old : v;
  };
  ReplyUsage u;
  u.input = pick("input_tokens", older("prompt_tokens", "input_tokens"));
  u.output = pick("output_tokens", older("completion_tokens", "output_tokens"));
  u.total = pick("total_tokens", older("total_tokens", nullptr));
  return u;
}

py::object getattr_or(py::handle obj, const char* name, py::handle deflt) {
  py::object out;
  if (qm::lookup_attr(obj, name, out)) return out;
  return py::reinterpret_borrow<py::object>(deflt);
}

py::object env_get(const char* name, const char* deflt) {
  static Lazy environ("os", "environ");
  return environ.get().attr("get")(name, deflt);
}

// Only the exact texts '1', 'true' and 'True' count as set. 'TRUE', 'yes' and any non-str result
// all give false.
bool env_flag(const char* name, const char* deflt) {
  py::object v = env_get(name, deflt);
  if (!PyUnicode_Check(v.ptr())) return false;
  const std::string s = py::str(v);
  return s == "1" || s == "true" || s == "True";
}

// Sets the logger's level from the upper-cased environment value through
// logging.getLevelNamesMapping, so 'debug' selects DEBUG. A name missing from that mapping, or a
// lookup failing with an error is_ordinary accepts, sets level::INFO instead.
void set_level_from_env(py::handle logger, const char* var, const char* deflt) {
  static Lazy names("logging", "getLevelNamesMapping");
  py::object level = env_get(var, deflt).attr("upper")();
  py::dict mapping = names();
  try {
    if (mapping.contains(level)) {
      logger.attr("setLevel")(mapping[level]);
      return;
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
  logger.attr("setLevel")(level::INFO);
}

// Raises a new exc_type(message) whose __context__ is the exception held by context, as raising
// inside an except block would; it never returns normally.
[[noreturn]] void raise_in_context(py::handle exc_type, const std::string& message,
                                   const py::error_already_set& context) {
  py::object exc = exc_type(message);
  py::object ctx = exception_object(context);
  // release() hands over the reference that PyException_SetContext takes, so the reference is not
  // dropped a second time when ctx goes out of scope.
  PyException_SetContext(exc.ptr(), ctx.release().ptr());  // steals
  PyErr_SetObject(exc_type.ptr(), exc.ptr());
  throw py::error_already_set();
}

// Seconds on the steady clock. Its zero point is unspecified, so only differences between two
// readings mean anything.
double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// t0 must come from monotonic_seconds; the difference is scaled to milliseconds and handed to
// host::saturate_to_i64 for conversion.
long long elapsed_ms(double t0) { return host::saturate_to_i64((monotonic_seconds() - t0) * 1000.0); }

}  // namespace qm::core
