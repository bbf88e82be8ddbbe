// Turning a task or caller records into chat messages.
#include "orchestrator.hpp"

namespace orchestrator_internal {

// ---------------------------------------------------------------------------
// Message normalisation

py::object content_to_text(py::handle content) {
  if (content.is_none()) return py::str("");
  if (is_str(content)) return py::reinterpret_borrow<py::object>(content);
  // Strict UTF-8 is tried first, and decoding with replacement is used only when it fails.
  if (is_bytes_like(content)) {
    py::object out;
    qm::catch_ordinary([&] { out = content.attr("decode")("utf-8"); }, [&](py::object) { out = decode_replace(content); });
    return out;
  }
  // For lists and tuples: [{"text":"a"},{"content":None},"b"] gives "a\nb".
  if (PyList_Check(content.ptr()) || PyTuple_Check(content.ptr())) {
    py::list parts;
    for (py::handle el : content) {
      py::object piece;
      // "text" is preferred over "content", and a falsy value under either key counts as empty.
      // Dicts with neither key use their text form.
      if (PyDict_Check(el.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(el);
        if (d.contains("text")) {
          py::object v = d["text"];
          piece = text_of(qm::truth(v) ? v : py::str(""));
        } else if (d.contains("content")) {
          py::object v = d["content"];
          piece = text_of(qm::truth(v) ? v : py::str(""));
        } else {
          piece = text_of(el);
        }
      } else {
        piece = text_of(el);
      }
      // Empty pieces are dropped, so they add no blank lines to the join.
      if (qm::truth(piece)) parts.append(piece);
    }
    return py::str("\n").attr("join")(parts);
  }
  return text_of(content);
}

// Each item becomes a role/content dict. Content always goes through cls._content_to_text.
py::object normalize_task_input(Args& a) {
  py::object cls = a[0], task = a[1];
  py::object to_text = cls.attr("_content_to_text");
  py::list out;
  auto entry = [&](py::object role, py::object content) {
    py::dict d;
    // A falsy role, such as None or "", becomes "user".
    d["role"] = qm::truth(role) ? py::object(text_of(role)) : py::object(py::str("user"));
    d["content"] = content;
    out.append(d);
  };
  auto from_mapping = [&](py::handle item) {
    py::dict d = py::reinterpret_borrow<py::dict>(item);
    py::object role = d.contains("role") ? py::object(d["role"]) : py::object(py::str("user"));
    py::object content = d.contains("content") ? py::object(d["content"]) : py::object(py::none());
    entry(role, to_text(content));
  };
  if (PyList_Check(task.ptr()) || PyTuple_Check(task.ptr())) {
    for (py::handle item : task) {
      if (PyDict_Check(item.ptr()))
        from_mapping(item);
      else
        entry(py::str("user"), to_text(item));
    }
  } else if (PyDict_Check(task.ptr())) {
    from_mapping(task);
  } else {
    entry(py::str("user"), to_text(task));
  }
  // Empty input such as [] still yields one empty user message, so the result is never empty.
  if (out.empty()) entry(py::str("user"), py::str(""));
  return out;
}

// The role must match exactly. Any other role, "user" included, becomes a HumanMessage.
py::object message_for_role(const std::string& role, py::object content) {
  if (role == "system") return global("SystemMessage")("content"_a = content);
  if (role == "assistant" || role == "ai") return global("AIMessage")("content"_a = content);
  return global("HumanMessage")("content"_a = content);
}

py::object coerce_task_messages(Args& a) {
  py::object cls = a[0], task = a[1];
  py::object msgs;
  bool direct = false;
  // Only the first element is checked. When it has both role and content, the whole list skips
  // normalisation, so every item must support get.
  if (PyList_Check(task.ptr()) && py::len(task) > 0) {
    py::object first = task[py::int_(0)];
    direct = PyDict_Check(first.ptr()) && first.contains("role") && first.contains("content");
  }
  msgs = direct ? task : cls.attr("_normalize_task_input")(task);
  py::list out;
  for (py::handle m : msgs) {
    py::object role = m.attr("get")("role");
    // A missing or falsy role becomes "user", the role is lowercased, and missing content becomes
    // "".
    if (!qm::truth(role)) role = py::str("user");
    role = role.attr("lower")();
    py::object content = m.attr("get")("content", "");
    out.append(message_for_role(qm::host::str(role), content));
  }
  return out;
}

}  // namespace orchestrator_internal
