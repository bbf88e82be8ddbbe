// Internal to the hierarchical orchestrator module: what its sources share.
//
// The hierarchical orchestrator: a planner agent splits each request into four stages
// that four specialist agents (AutoGen 0.2 assistant/controller pairs) carry out in
// turn, each offered per-request memory and knowledge-graph tools bound to the caller.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qm/interop.hpp"

namespace py = qm::py;
using namespace py::literals;
using qm::Args;
using qm::Step;

namespace rankswarm_detail {

// The module, kept for the process (never released: no destructor runs after the interpreter ends).
extern py::handle g_mod;
extern const qm::Logger g_log;

// Names the module imported at load; looked up on the module at each use.
inline py::object M(const char* name) { return g_mod.attr(name); }

inline const char* const kRoles[4] = {"data_retrieval", "data_processing", "decision_making", "output_generation"};
inline const char* const kRoleDescriptions[4] = {
    "Collect data from tools, search, and memory for downstream processing.",
    "Clean and transform retrieved data into structured insights.",
    "Prioritise actions leveraging memory, knowledge graph, and current goals.",
    "Assemble a final report or user-facing response summarising all outcomes.",
};
inline const char* const kPlannerSystem =
    "You are the Quillmere orchestrator. Coordinate specialists using memory and knowledge graph tools.";
inline const char* const kPlanPrompt =
    "You are the lead coordinator for Quillmere.\n"
    "Summarise the user's objective, then break it into four stages: data_retrieval, data_processing, "
    "decision_making, output_generation.\n"
    "Return a compact JSON object with keys 'data_retrieval', 'data_processing', 'decision_making', "
    "'output_generation'.\n"
    "Each value must be an object containing 'goal' and 'inputs'.\n"
    "The 'inputs' value should be a short natural-language string combining relevant context.\n"
    "If additional loops are needed, describe them under an optional 'notes' field.";
// A stage's chat goes on while the assistant asks for tools, for at most this many rounds
// beyond the answers it is allowed.
constexpr long long kMaxToolRounds = 8;
constexpr const char* kDefaultOllamaHost = "http://127.0.0.1:11434";

// ---- small host helpers (helpers.cpp)

py::object deepcopy(py::handle v);
bool is_mapping(py::handle v);
py::object mget(py::handle mapping, const char* key, py::object dflt = py::none());
py::object json_text(py::handle v, bool default_str);
py::object cut(py::handle text, long long n);
// Python's ordering of two integers of any size (no C++ range involved).
bool py_less(py::handle a, py::handle b);
// The integer brought into [lo, hi] (no bound on that side when it is none).
py::object clamp(py::handle v, py::object lo, py::object hi);
// A new plain dict with the entries of a mapping (pybind11's dict(obj) would share a dict).
py::dict copy_dict(py::handle mapping);
py::object as_text(py::handle v);
// Contextvar of the orchestrators whose workflow runs in the current context.
py::object active_var();
py::dict tool_signature(py::handle name, py::handle description, py::handle parameters);
// Runs call with the warnings of that category whose text matches message (a regular
// expression, from the start of the text), raised in a module whose name matches module,
// ignored; only for the call itself (see helpers.cpp).
void ignoring_warnings(const py::object& message, py::handle category, const char* module,
                       const std::function<void()>& call);

// While one of our chats runs: AutoGen prints through a stream that shows nothing (when
// the chat is silent), and what the library does is marked as done for us (_OWN_CALLS).
struct ChatScope {
  py::object io_token, own_token;
  void enter(bool discard = true);
  void leave();
};

// The filter of AutoGen's model-client logger (see helpers.cpp).
py::object quiet_cost_line(Args& a);

// ---- module functions and methods, by source

// helpers.cpp
py::object default_config(Args&);
py::object tool_signature_fn(Args& a);

// toolsets.cpp
py::object mt_thread(Args& a);
py::object mt_user(Args& a);
py::object mt_org(Args& a);
py::object mt_global(Args& a);
py::object mt_save_thread(Args& a);
py::object mt_search_thread(Args& a);
py::object mt_clear_thread(Args& a);
py::object mt_save_user(Args& a);
py::object mt_search_user(Args& a);
py::object mt_save_org(Args& a);
py::object mt_search_org(Args& a);
py::object mt_save_global(Args& a);
py::object mt_search_global(Args& a);
py::object kg_graph(Args& a);
py::object kg_upsert_fact(Args& a);
py::object kg_search(Args& a);
py::object kg_neighbours(Args& a);
py::object inject_runtime_tools(Args& a);
py::object clear_runtime_tools(Args& a);

// setup.cpp
py::object build_llm_config_m(Args& a);
py::object resolve_llm_config(Args& a);
py::object orch_init(Args& a);
py::object setup_agents(Args& a);
py::object resolve_identity(Args& a);
py::object resolve_role_level(Args& a);

// bindings.cpp
py::object allocate_tools(Args& a);
py::object tool_config_payload(Args& a);
py::object binding_signature(Args& a);
py::object binding_as_callable(Args& a);

// planning.cpp
py::object safe_json_loads(Args& a);
py::object memory_summary(Args& a);
py::object format_instruction(Args& a);
py::object plan_workflow(Args& a);

// execution.cpp
py::object ensure_event_loop(Args&);
py::object specialist_run(Args& a);
py::object execute_workflow(Args& a);
py::object run_task(Args& a);
py::object chat(Args& a);

}  // namespace rankswarm_detail
