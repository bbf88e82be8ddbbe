// The memory and knowledge-graph toolsets, and the per-request runtime tools built on them.
#include "rankswarm.hpp"

namespace rankswarm_detail {

// --------------------------------------------------------------------------- MemoryToolset

py::object lazy_slot(py::handle self, const char* slot, const std::function<py::object()>& open) {
  // Returns the layer cached in the named attribute of self, calling open() only while that
  // attribute is None, and stores the result back so later calls on the same toolset reuse one
  // instance. An exception from open() propagates before the assignment, so the next call tries to
  // open the layer again.
  py::object cur = self.attr(slot);
  if (!cur.is_none()) return cur;
  py::object layer = open();  // a failure leaves the slot empty
  self.attr(slot) = layer;
  return layer;
}

// The thread layer is built from the toolset's user_id, thread_id and org_id as they are at first
// use. Changing those attributes later does not reach a layer that is already open, because
// lazy_slot returns the cached one.
py::object mt_thread(Args& a) {
  py::object s = a[0];
  return lazy_slot(s, "_thread_mem", [&] {
    return M("ThreadMemory")("user_id"_a = s.attr("user_id"), "thread_id"_a = s.attr("thread_id"),
                             "org_id"_a = s.attr("org_id"));
  });
}
py::object mt_user(Args& a) {
  py::object s = a[0];
  return lazy_slot(s, "_user_mem", [&] { return M("UserMemory")(s.attr("user_id"), "org_id"_a = s.attr("org_id")); });
}
py::object mt_org(Args& a) {
  py::object s = a[0];
  return lazy_slot(s, "_org_mem", [&] { return M("OrgMemory")(s.attr("org_id")); });
}
// Unlike the other three layers, the global layer is opened with no identity arguments.
py::object mt_global(Args& a) {
  py::object s = a[0];
  return lazy_slot(s, "_global_mem", [&] { return M("GlobalMemory")(); });
}

// Each save, search and clear method reaches its layer through the toolset's matching accessor
// (_thread, _user, _org, _global), so the first call opens the layer. Save and clear return a
// fixed confirmation string rather than the layer's own result.
py::object mt_save_thread(Args& a) {
  a[0].attr("_thread")().attr("add")(a[1]);
  return py::str("thread memory saved");
}
// a[1] is the query and a[2] is k, both passed positionally.
py::object mt_search_thread(Args& a) { return a[0].attr("_thread")().attr("similarity_search")(a[1], a[2]); }
py::object mt_clear_thread(Args& a) {
  a[0].attr("_thread")().attr("clear")();
  return py::str("thread memory cleared");
}
py::object mt_save_user(Args& a) {
  // The stored item's role level is the caller's second argument, while searches below compare
  // against the toolset's own role_level.
  a[0].attr("_user")().attr("add_semantic_item")(a[1], "role_level"_a = a[2]);
  return py::str("user memory saved");
}
// Searches of the user and organisation layers never reach above the caller's role level.
py::object mt_search_user(Args& a) {
  return a[0].attr("_user")().attr("semantic_search")(a[1], "k"_a = a[2],
                                                      "caller_role_level"_a = a[0].attr("role_level"));
}
py::object mt_save_org(Args& a) {
  // Organisation items are saved without a role level.
  a[0].attr("_org")().attr("add_semantic_item")(a[1]);
  return py::str("org memory saved");
}
py::object mt_search_org(Args& a) {
  return a[0].attr("_org")().attr("semantic_search")(a[1], "k"_a = a[2],
                                                     "caller_role_level"_a = a[0].attr("role_level"));
}
py::object mt_save_global(Args& a) {
  // The global layer stores documents and searches with a positional k.
  a[0].attr("_global")().attr("add_document")(a[1]);
  return py::str("global memory saved");
}
py::object mt_search_global(Args& a) { return a[0].attr("_global")().attr("search")(a[1], a[2]); }

// --------------------------------------------------------------------------- KnowledgeGraphToolset

py::object kg_graph(Args& a) { return a[0].attr("factory").attr("get_kgraph")(); }

// The identity of a fact is the toolset's: the metadata is written by the model, so its
// user_id and org_id never choose whose fact it is.
py::object kg_upsert_fact(Args& a) {
  // a[1], a[2] and a[3] are subject, predicate and object, and a[4] is the metadata.
  py::object self = a[0], metadata = a[4];
  // None and an empty mapping both become a fresh dict. A non-empty dict is written into in place,
  // so the caller's dict ends up holding the toolset's ids.
  if (metadata.is_none() || py::len(metadata) == 0) metadata = py::dict();
  metadata["user_id"] = self.attr("user_id");
  metadata["org_id"] = self.attr("org_id");
  return self.attr("_graph")().attr("upsert_fact")(a[1], a[2], a[3], metadata);
}

py::object kg_search(Args& a) {
  py::object self = a[0];
  // Graph searches are scoped by the toolset's user and organisation, and k is passed by keyword.
  return self.attr("_graph")().attr("search")(a[1], "user_id"_a = self.attr("user_id"),
                                              "org_id"_a = self.attr("org_id"), "k"_a = a[2]);
}

py::object kg_neighbours(Args& a) {
  py::object self = a[0];
  // The requested depth goes through clamp with bounds 1 and 5, the same range that
  // neighbours_params advertises.
  py::object depth = clamp(a[2], py::int_(1), py::int_(5));
  return self.attr("_graph")().attr("get_neighbours")(a[1], "depth"_a = depth, "user_id"_a = self.attr("user_id"),
                                                       "org_id"_a = self.attr("org_id"));
}

// --------------------------------------------------------------------------- runtime tools

py::dict search_params(bool described) {
  // Builds a JSON-schema object in which query is required and k is an integer from 1 to 20 that
  // defaults to 5, the same default kSearchSig declares. When described is true, query also gets a
  // description. The decision-making registration passes false.
  py::dict query;
  query["type"] = "string";
  if (described) query["description"] = "Natural language search query.";
  py::dict k;
  k["type"] = "integer";
  k["default"] = 5;
  k["minimum"] = 1;
  k["maximum"] = 20;
  py::dict props;
  props["query"] = query;
  props["k"] = k;
  py::dict p;
  p["type"] = "object";
  p["properties"] = props;
  py::list req;
  req.append("query");
  p["required"] = req;
  return p;
}

// Schema with a single required string field, text.
py::dict save_params() {
  py::dict text;
  text["type"] = "string";
  py::dict props;
  props["text"] = text;
  py::list req;
  req.append("text");
  py::dict p;
  p["type"] = "object";
  p["properties"] = props;
  p["required"] = req;
  return p;
}

// subject, predicate and obj are required strings. metadata is an optional untyped object,
// matching the None default in the kg_upsert signature.
py::dict upsert_params() {
  py::dict props;
  for (const char* n : {"subject", "predicate", "obj"}) {
    py::dict t;
    t["type"] = "string";
    props[n] = t;
  }
  py::dict md;
  md["type"] = "object";
  props["metadata"] = md;
  py::list req;
  for (const char* n : {"subject", "predicate", "obj"}) req.append(n);
  py::dict p;
  p["type"] = "object";
  p["properties"] = props;
  p["required"] = req;
  return p;
}

// entity is required, and depth is an integer from 1 to 5 that defaults to 2.
py::dict neighbours_params() {
  py::dict entity;
  entity["type"] = "string";
  py::dict depth;
  depth["type"] = "integer";
  depth["default"] = 2;
  depth["minimum"] = 1;
  depth["maximum"] = 5;
  py::dict props;
  props["entity"] = entity;
  props["depth"] = depth;
  py::list req;
  req.append("entity");
  py::dict p;
  p["type"] = "object";
  p["properties"] = props;
  p["required"] = req;
  return p;
}

// Wraps impl as a function in g_mod with its own name and signature text. That name can differ
// from the key it is registered under: "kg_lookup" is registered as knowledge_graph_search.
py::object runtime_fn(const char* name, const char* sig, qm::Impl impl) {
  return qm::make_function(g_mod, name, sig, std::move(impl));
}

constexpr const char* kSearchSig = "(query: str, k: int = 5) -> Optional[list]";

// a[1] is the specialist, a[2] the role, a[3] the memory toolset and a[4] the graph toolset. The
// call returns the registered names in insertion order.
py::object inject_runtime_tools(Args& a) {
  py::object specialist = a[1], role = a[2], mem = a[3], kg = a[4];
  const std::string r = py::str(role);
  py::dict functions;
  py::list signatures;
  // Keys the function by its registration name and records a schema signature under that same
  // name.
  auto add = [&](const std::string& reg, py::object fn, const char* desc, py::dict params) {
    functions[py::str(reg)] = fn;
    signatures.append(tool_signature(py::str(reg), py::str(desc), params));
  };
  // Roles match by exact string. An unknown role adds nothing, so the call returns an empty list
  // without touching the agent.
  if (r == "data_retrieval") {
    // All five search tools of this role share one schema dict.
    py::dict sp = search_params(true);
    // The lambdas capture mem and kg by value, which keeps those Python objects referenced for as
    // long as the registered functions live.
    add("memory_thread_search",
        runtime_fn("memory_thread_search", kSearchSig,
                   [mem](Args& x) { return mem.attr("search_thread")(x[0], x[1]); }),
        "Similarity search within short-term thread memory.", sp);
    add("memory_user_search",
        runtime_fn("memory_user_search", kSearchSig,
                   [mem](Args& x) { return mem.attr("search_user")(x[0], "k"_a = x[1]); }),
        "Search personalised long-term user memory.", sp);
    add("memory_org_search",
        runtime_fn("memory_org_search", kSearchSig,
                   [mem](Args& x) { return mem.attr("search_org")(x[0], "k"_a = x[1]); }),
        "Search organisation-wide knowledge base.", sp);
    add("memory_global_search",
        runtime_fn("memory_global_search", kSearchSig,
                   [mem](Args& x) { return mem.attr("search_global")(x[0], x[1]); }),
        "Search global knowledge base.", sp);
    add("knowledge_graph_search",
        runtime_fn("kg_lookup", kSearchSig, [kg](Args& x) { return kg.attr("search")(x[0], x[1]); }),
        "Search the knowledge graph for relevant facts.", sp);
  }
  if (r == "data_processing" || r == "output_generation") {
    py::dict sp = save_params();
    // Registration names carry the role as a prefix, e.g. data_processing_memory_thread_save, so
    // the two roles never share a key, while the function itself is still named
    // memory_thread_save.
    add(r + "_memory_thread_save",
        runtime_fn("memory_thread_save", "(text: str) -> Optional[str]",
                   [mem](Args& x) { return mem.attr("save_thread")(x[0]); }),
        "Persist notable insights into thread memory.", sp);
    add(r + "_memory_user_save",
        runtime_fn("memory_user_save", "(text: str) -> Optional[str]",
                   [mem](Args& x) { return mem.attr("save_user")(x[0]); }),
        "Persist curated findings into user memory.", sp);
  }
  if (r == "decision_making") {
    add("knowledge_graph_upsert",
        runtime_fn("kg_upsert", "(subject: str, predicate: str, obj: str, metadata: Optional[dict] = None) -> Optional[str]",
                   [kg](Args& x) { return kg.attr("upsert_fact")(x[0], x[1], x[2], x[3]); }),
        "Insert or update a fact in the knowledge graph.", upsert_params());
    add("knowledge_graph_search",
        runtime_fn("kg_search", kSearchSig, [kg](Args& x) { return kg.attr("search")(x[0], x[1]); }),
        "Search the knowledge graph for relevant entities.", search_params(false));
    add("knowledge_graph_neighbours",
        runtime_fn("kg_neighbours", "(entity: str, depth: int = 2) -> Optional[list]",
                   [kg](Args& x) { return kg.attr("neighbours")(x[0], x[1]); }),
        "Traverse neighbours for an entity in the knowledge graph.", neighbours_params());
  }
  py::list registered;
  if (py::len(functions)) {
    py::object agent = specialist.attr("agent");
    agent.attr("register_function")(functions);
    // The controller executes the tool calls of the assistant's replies.
    specialist.attr("controller").attr("register_function")(py::dict(functions));
    // Signatures go into the agent's LLM configuration only when it has one. A falsy is_remove
    // makes update_tool_signature add the signature rather than remove it.
    if (qm::truth(agent.attr("llm_config")))
      for (py::handle s : signatures) agent.attr("update_tool_signature")(s, "is_remove"_a = py::none());
    // Iterating a dict yields its keys, so the result lists the names in the order they were
    // added.
    for (auto item : functions) registered.append(item.first);
  }
  return registered;
}

// Withdraws the names an agent holds ({name: None} for a name it lacks is refused).
// AutoGen takes each null entry for one more registration of a name it holds and warns
// "Function '<name>' is being overridden."; that warning is left out for exactly these
// names during this call, and stays for everyone else's.
void withdraw_functions(py::handle agent, py::handle names) {
  // Drops only names the agent's function_map holds, and each only once. For example, names [a, b,
  // a] with only a held give drop {a: None} and a single alternative.
  static qm::Lazy re_escape("re", "escape");
  py::dict held = agent.attr("function_map");
  py::dict drop;
  py::list alternatives;
  for (py::handle n : names) {
    if (!held.contains(n) || drop.contains(n)) continue;
    drop[n] = py::none();
    // re.escape makes a name containing regex characters match literally in the warning pattern.
    alternatives.append(re_escape(py::str(n)));
  }
  // When nothing is held, register_function is not called at all, so AutoGen never sees a removal
  // it would refuse.
  if (py::len(drop) == 0) return;
  // For held names x and y the pattern is: Function '(?:x|y)' is being overridden\.\Z. The end
  // anchor, together with warning filters matching from the start, limits the match to the whole
  // message for these names.
  py::object pattern = py::str("Function '(?:") + py::str("|").attr("join")(alternatives) +
                       py::str(")' is being overridden\\.\\Z");
  // The filter is given the UserWarning category and a module pattern beginning with "autogen.".
  ignoring_warnings(pattern, PyExc_UserWarning, "autogen\\.",
                    [&] { agent.attr("register_function")(drop); });
}

py::object clear_runtime_tools(Args& a) {
  py::object specialist = a[1], names = a[2];
  // An empty name list returns at once, before the agent is touched.
  if (py::len(names) == 0) return py::none();
  py::object agent = specialist.attr("agent");
  withdraw_functions(agent, names);
  // The controller is optional here and is looked up with a None default.
  py::object controller = py::getattr(specialist, "controller", py::none());
  if (!controller.is_none()) withdraw_functions(controller, names);
  py::object llm = agent.attr("llm_config");
  // A falsy llm_config means inject_runtime_tools added no signatures, so there is nothing to
  // remove.
  if (!qm::truth(llm)) return py::none();
  for (py::handle n : names) {
    // AutoGen logs an error of its own for a removal from a configuration without tools.
    py::object cfg = agent.attr("llm_config");
    if (!PyDict_Check(cfg.ptr()) || !py::reinterpret_borrow<py::dict>(cfg).contains("tools")) {
      g_log.debug("Failed to remove tool signature for %s", n);
      continue;
    }
    // A failed removal is logged at debug level and the loop moves on to the next name.
    qm::catch_ordinary([&] { agent.attr("update_tool_signature")(n, "is_remove"_a = true); },
                       [&](py::object) { g_log.debug("Failed to remove tool signature for %s", n); });
  }
  return py::none();
}

}  // namespace rankswarm_detail
