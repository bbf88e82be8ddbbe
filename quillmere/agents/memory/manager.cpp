// MemoryManager: one object over the four memory layers of one identity (a user
// within an organisation and, optionally, one conversation thread). It builds the
// layers once, sends a write to the layer its scope names, searches several layers
// in one call and assembles their hits into one sectioned text block.
//
// The caller's role level bounds the user and the organisation search alike.
#include <string>
#include <vector>

#include "qm/core/reserved.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using qm::Args;
using namespace pybind11::literals;

namespace {

qm::Logger g_log("quillmere.agents.memory.manager");

// The four scope names, each compared with a caller's scope by its text.
struct Scopes {
  py::object thread, user, org, global;
};

// The scope names, fetched once and kept until the process ends (never released:
// the interpreter is gone by the time static objects are destroyed).
const Scopes& scopes() {
  static const Scopes* s = [] {
    const char* mod = "quillmere.agents.memory.constants";
    return new Scopes{qm::import_attr(mod, "SCOPE_THREAD"), qm::import_attr(mod, "SCOPE_USER"),
                      qm::import_attr(mod, "SCOPE_ORG"), qm::import_attr(mod, "SCOPE_GLOBAL")};
  }();
  return *s;
}

// Compares the str() forms, so two scope values match when their text is equal, whatever their
// type or identity.
bool same_text(py::handle a, py::handle b) { return py::str(a).equal(py::str(b)); }

py::object layer(const char* module, const char* cls) { return qm::import_attr(module, cls); }

py::object manager_init(Args& a) {
  py::object self = a[0], user_id = a[1], org_id = a[2], thread_id = a[3], data_dir = a[4];
  qm::core::refuse_reserved_user(user_id, "MemoryManager");
  self.attr("user_id") = user_id;
  py::object org = org_id;
  // A falsy org_id (None or empty) falls back to the config's ORG_ID; if that is falsy too, the
  // check below raises ValueError.
  if (!qm::truth(org)) {
    static qm::Lazy config_t("quillmere.utils.config", "Config");
    org = config_t().attr("get")("ORG_ID");
  }
  self.attr("org_id") = org;
  if (!qm::truth(org)) qm::raise(PyExc_ValueError, "MemoryManager requires org_id (param or config ORG_ID)");
  self.attr("thread_id") = thread_id;
  self.attr("data_dir") = data_dir;
  // The global, org and user layers are built here, each once; the org and user layers receive the
  // resolved org rather than the org_id parameter.
  self.attr("global_mem") = layer("quillmere.agents.memory.commonledger", "GlobalMemory")("data_dir"_a = data_dir);
  self.attr("org_mem") = layer("quillmere.agents.memory.guildledger", "OrgMemory")(org, "data_dir"_a = data_dir);
  self.attr("user_mem") =
      layer("quillmere.agents.memory.patronledger", "UserMemory")(user_id, org, "data_dir"_a = data_dir);
  // The thread layer exists only for a truthy thread_id; otherwise thread_mem stays None, add()
  // with the thread scope raises and search() skips that scope.
  if (qm::truth(thread_id))
    self.attr("thread_mem") = layer("quillmere.agents.memory.chatledger", "ThreadMemory")(
        "user_id"_a = user_id, "thread_id"_a = thread_id, "org_id"_a = org, "data_dir"_a = data_dir);
  else
    self.attr("thread_mem") = py::none();
  g_log.debug("%s", py::str("MemoryManager initialized for user=") + py::str(user_id) + py::str(" org=") +
                        py::str(org) + py::str(" thread=") + py::str(thread_id));
  return py::none();
}

py::object add(Args& a) {
  py::object self = a[0], text = a[1], scope = a[2], metadata = a[3];
  py::dict kwargs = a[4];
  const Scopes& s = scopes();
  if (same_text(scope, s.thread)) {
    py::object thread_mem = self.attr("thread_mem");
    if (thread_mem.is_none()) qm::raise(PyExc_ValueError, "Cannot add to thread memory: no thread_id provided at init");
    return thread_mem.attr("add")(text, "metadata"_a = metadata);
  }
  if (same_text(scope, s.user)) {
    // Only the user scope reads a keyword argument, role_level, defaulting to 0; add() ignores any
    // other keyword arguments.
    py::object role = kwargs.contains("role_level") ? py::object(kwargs["role_level"]) : py::object(py::int_(0));
    return self.attr("user_mem").attr("add_semantic_item")(text, "role_level"_a = role, "metadata"_a = metadata);
  }
  if (same_text(scope, s.org)) return self.attr("org_mem").attr("add_semantic_item")(text, "metadata"_a = metadata);
  if (same_text(scope, s.global))
    return self.attr("global_mem").attr("add_semantic_item")(text, "metadata"_a = metadata);
  // Any scope other than the four names raises ValueError.
  qm::raise(PyExc_ValueError, "Unknown scope: " + std::string(py::str(scope)));
}

// Entries of the list that are not str are skipped, so ["user", 3] requests only the user scope.
bool requested(py::handle scopes_list, py::handle name) {
  for (py::handle s : scopes_list)
    if (PyUnicode_Check(s.ptr()) && same_text(s, name)) return true;
  return false;
}

py::object search(Args& a) {
  py::object self = a[0], query = a[1], wanted = a[2], k = a[3];
  py::dict kwargs = a[4];
  const Scopes& s = scopes();
  // A scopes argument of None means all four scopes.
  if (wanted.is_none()) {
    py::list all;
    for (const py::object* n : {&s.thread, &s.user, &s.org, &s.global}) all.append(*n);
    wanted = all;
  }
  // One caller_role_level, defaulting to 0, bounds both the user and the org search, so a call
  // without it searches the org layer at level 0 rather than at OrgMemory's own signature default
  // of 10.
  py::object role = kwargs.contains("caller_role_level") ? py::object(kwargs["caller_role_level"])
                                                         : py::object(py::int_(0));
  py::dict out;
  // A requested thread scope without a thread layer leaves no key in the result, not an empty
  // entry.
  if (requested(wanted, s.thread) && !self.attr("thread_mem").is_none())
    out[s.thread] = self.attr("thread_mem").attr("similarity_search")(query, "k"_a = k);
  if (requested(wanted, s.user))
    out[s.user] = self.attr("user_mem").attr("semantic_search")(query, "caller_role_level"_a = role, "k"_a = k);
  if (requested(wanted, s.org))
    out[s.org] = self.attr("org_mem").attr("semantic_search")(query, "k"_a = k, "caller_role_level"_a = role);
  // The global layer takes only the query and k, with no role bound.
  if (requested(wanted, s.global)) out[s.global] = self.attr("global_mem").attr("search")(query, "k"_a = k);
  return out;
}

py::object get_context(Args& a) {
  py::object self = a[0];
  // Calls search through the instance with no scopes and no keyword arguments, so all four scopes
  // are searched at role level 0.
  py::dict found = self.attr("search")(a[1], "k"_a = a[2]);
  const Scopes& s = scopes();
  // Sections always come out in this order, whatever order the result dict has. Every header after
  // the first starts with a newline, so joining with "\n" puts a blank line before it: thread hits
  // ["a"] and org hits ["b"] give "--- Conversation Context ---\na\n\n--- Organization Context
  // ---\nb".
  const std::vector<std::pair<const py::object*, const char*>> sections = {
      {&s.thread, "--- Conversation Context ---"},
      {&s.user, "\n--- User Context ---"},
      {&s.org, "\n--- Organization Context ---"},
      {&s.global, "\n--- Global Knowledge ---"},
  };
  py::list parts;
  for (const auto& [scope, header] : sections) {
    if (!found.contains(*scope)) continue;
    py::object hits = found[*scope];
    // A scope whose hit list is empty gets no header, and if every list is empty the result is the
    // empty string.
    if (!qm::truth(hits)) continue;
    parts.append(py::str(header));
    for (py::handle text : hits) parts.append(text);
  }
  return py::str("\n").attr("join")(parts);
}

}  // namespace

PYBIND11_MODULE(manager, m) {
  qm::init_module(m);
  m.doc() = "Unified facade for memory management.";
  // Fetches the scope names and imports the four layer classes while the module loads, so a
  // missing name or module fails the import instead of a later call.
  scopes();
  qm::import_attr("quillmere.agents.memory.commonledger", "GlobalMemory");
  qm::import_attr("quillmere.agents.memory.guildledger", "OrgMemory");
  qm::import_attr("quillmere.agents.memory.patronledger", "UserMemory");
  qm::import_attr("quillmere.agents.memory.chatledger", "ThreadMemory");
  qm::ClassBuilder(m, "MemoryManager")
      .doc("Facade for managing access to all memory layers (Global, Org, User, Thread).")
      .def("__init__",
           "(self, user_id: str, org_id: Optional[str] = None, thread_id: Optional[str] = None, "
           "data_dir: Optional[str] = None) -> None",
           manager_init)
      .def("add", "(self, text: str, scope: str = 'thread', metadata: Optional[dict] = None, **kwargs) -> Optional[str]",
           add)
      .def("search", "(self, query: str, scopes: Optional[list] = None, k: int = 5, **kwargs) -> Dict[str, List[str]]",
           search)
      .def("get_context", "(self, query: str, k: int = 5) -> str", get_context)
      .build();
}
