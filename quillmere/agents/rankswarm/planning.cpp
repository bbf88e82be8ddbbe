// The memory summary, stage instructions and the planner exchange.
#include "rankswarm.hpp"

namespace rankswarm_detail {

// Parses the text as JSON. On a decode error it strips the text, removes a leading "```json" and a
// trailing "```" fence, and tries once more; if that also fails it returns None. Any error other
// than a decode error propagates. Example: "```json\n{\"a\":1}\n```" fails the first time, the
// cleaned "\n{\"a\":1}\n" then parses to {"a": 1}.
py::object safe_json_loads(Args& a) {
  static qm::Lazy decode_error("json", "JSONDecodeError"), re_sub("re", "sub"), re_flags("re", "IGNORECASE"),
      re_multi("re", "MULTILINE");
  py::object candidate = a[0];
  try {
    return qm::host::json_loads(candidate);
  } catch (py::error_already_set& e) {
    if (!e.matches(decode_error.get())) throw;
  }
  // MULTILINE anchors `^` and `$` at every line, so a fence is removed wherever it opens or closes
  // a line. IGNORECASE lets "```JSON" match too.
  py::object flags = re_flags.get() | re_multi.get();
  py::object cleaned = re_sub("^```json|```$", "", candidate.attr("strip")(), "flags"_a = flags);
  try {
    return qm::host::json_loads(cleaned);
  } catch (py::error_already_set& e) {
    if (!e.matches(decode_error.get())) throw;
  }
  return py::none();
}

// --------------------------------------------------------------------------- summary and instructions

py::object memory_summary(Args& a) {
  // Asks for memory entries belonging either to the user or to the organisation, capped at 8000
  // tokens. The role level falls back to 0 when `_current_role_level` is missing. If an identity
  // key is absent, or any error that catch_ordinary handles occurs, the summary is logged at debug
  // level and comes back as empty text.
  py::object self = a[0], identity = a[1];
  py::object out = py::str("");
  qm::catch_ordinary(
      [&] {
        py::object user = identity[py::str("user_id")], org = identity[py::str("org_id")];
        py::dict u, o;
        u["user_id"] = user;
        o["org_id"] = org;
        py::list either;
        either.append(u);
        either.append(o);
        py::dict filter;
        // The filter has the shape {"$or": [{"user_id": u}, {"org_id": o}]}.
        filter["$or"] = either;
        out = M("summarize_memory")(filter, "org_id"_a = org, "max_tokens"_a = 8000, "user_id"_a = user,
                                    "caller_role_level"_a = py::getattr(self, "_current_role_level", py::int_(0)));
      },
      [&](py::object exc) {
        g_log.debug("Memory summarisation skipped: %s", exc);
        out = py::str("");
      });
  return out;
}

// Index 0 (self) is not used here. The plan and its stage entry both need a `get` method, which is
// why plan_workflow only accepts a stage value that is a mapping. A stage missing from the plan
// yields the default goal with empty inputs.
py::object format_instruction(Args& a) {
  py::object role = a[1], plan = a[2], user_message = a[3], identity = a[4], extra = a[5];
  py::object entry = plan.attr("get")(role, py::dict());
  auto pick = [&](py::handle m, const char* key, py::object dflt) -> py::object { return m.attr("get")(key, dflt); };
  py::object goal = pick(entry, "goal", py::str("Execute your specialist task"));
  py::object inputs = pick(entry, "inputs", py::str(""));
  py::object notes = pick(plan, "notes", py::str(""));
  py::dict payload;
  payload["user_request"] = user_message;
  payload["identity"] = identity;
  payload["plan_goal"] = goal;
  payload["plan_inputs"] = inputs;
  payload["shared_notes"] = notes;
  // Extra inputs that are None or empty become {}, so the "context" key is always present.
  payload["context"] = qm::truth(extra) ? extra : py::dict();
  // The JSON payload is limited by cut to 2000 before it goes into the instruction, which keeps
  // one stage's prompt bounded.
  py::object context = cut(json_text(payload, true), 2000);
  // For example, "data_retrieval" becomes "data retrieval", giving the first line "You are the
  // data retrieval specialist."
  py::object title = role.attr("replace")("_", " ");
  return py::str("You are the ") + title + py::str(" specialist.\nTask objective: ") + as_text(goal) +
         py::str("\nPrimary inputs: ") + as_text(inputs) + py::str("\nShared notes: ") + as_text(notes) +
         py::str("\nAdditional context:\n") + context + py::str("\nReturn your result in concise natural language.");
}

// --------------------------------------------------------------------------- planning

py::dict fallback_plan(py::handle user_message) {
  // The stages are built in the same order as kRoles. Only data_retrieval receives the user's
  // message itself as its inputs, and "notes" marks the plan as a fallback.
  auto stage = [](py::object goal, py::object inputs) {
    py::dict d;
    d["goal"] = goal;
    d["inputs"] = inputs;
    return d;
  };
  py::dict plan;
  plan["data_retrieval"] =
      stage(py::str("Collect raw data relevant to the user request."), py::reinterpret_borrow<py::object>(user_message));
  plan["data_processing"] = stage(py::str("Normalise and clean the collected data, highlighting anomalies."),
                                  py::str("Use results from data retrieval."));
  plan["decision_making"] = stage(py::str("Evaluate processed insights and prioritise recommended actions."),
                                  py::str("Combine processed data with memory/knowledge graph context."));
  plan["output_generation"] = stage(py::str("Produce a concise narrative report with actionable steps."),
                                    py::str("Summarise decisions and cite supporting data."));
  plan["notes"] = "Fallback plan due to planner failure.";
  return plan;
}

// Shared through a shared_ptr by the step callback and the error callback of one awaitable.
// `started` tells the first step apart from the resumption, and `in_chat` is true only while the
// chat scope is entered and the chat is pending.
struct PlanState {
  py::object self, user_message;
  bool started = false;
  bool in_chat = false;
  ChatScope io;
};

// Index 3 (recallkit) is unused. The awaitable runs in two steps: the first builds the prompt and
// hands back the chat to await, marked not done; the second receives the chat result as `sent` and
// returns a plan, marked done.
py::object plan_workflow(Args& a) {
  py::object self = a[0], user_message = a[1], identity = a[2], knowledge_tools = a[4];
  auto st = std::make_shared<PlanState>();
  st->self = self;
  st->user_message = user_message;
  // Any failure goes through here: it logs a warning and finishes the awaitable with the template
  // plan.
  auto fallback_on = [st](py::object exc) -> Step {
    g_log.warning("Planner failed; using fallback plan. Error: %s", exc);
    return {fallback_plan(st->user_message), true};
  };
  return qm::make_awaitable(
      [st, identity, knowledge_tools, fallback_on](py::object sent) -> Step {
        py::object self = st->self;
        if (!st->started) {
          st->started = true;
          py::object planner = self.attr("_orchestrator_agent"), controller = self.attr("_orchestrator_controller");
          // This error is raised before the chat scope is entered, so `in_chat` is still false and
          // the error handler rethrows it instead of falling back.
          if (planner.is_none() || controller.is_none())
            qm::raise(PyExc_RuntimeError, "Orchestrator agents not initialised");
          py::object summary = self.attr("_memory_summary")(identity);
          // An empty request skips the knowledge-graph search; otherwise only the top 2 hits are
          // asked for.
          py::object hits = py::len(st->user_message) ? knowledge_tools.attr("search")(st->user_message, "k"_a = 2)
                                                      : py::object(py::list());
          // The memory summary and the hits are each limited to 800 before they are joined, while
          // the identity and the request go in whole.
          py::object message = py::object(self.attr("PLAN_PROMPT")) + py::str("\nCurrent context:\n- Identity: ") +
                               json_text(identity, false) + py::str("\n- Memory summary: ") + cut(summary, 800) +
                               py::str("\n- Knowledge graph hits: ") + cut(json_text(hits, false), 800) +
                               py::str("\n- User request: ") + st->user_message;
          // The flag is set before enter, so an error while the chat runs tells the handler that
          // the scope has to be left.
          st->in_chat = true;
          st->io.enter();
          py::object chat;
          bool failed = false;
          py::object err;
          // This only catches failures in starting the chat. Errors raised while the returned chat
          // is awaited reach the handler at the end of this function.
          qm::catch_ordinary(
              [&] {
                chat = controller.attr("a_initiate_chat")(planner, "message"_a = message, "summary_method"_a = "last_msg",
                                                          "silent"_a = true, "max_turns"_a = 1);
              },
              [&](py::object exc) {
                failed = true;
                err = exc;
              });
          if (failed) {
            st->io.leave();
            st->in_chat = false;
            return fallback_on(err);
          }
          return {chat, false};
        }
        // The scope is left first, so AutoGen's output stream and _OWN_CALLS are restored before
        // the reply is parsed.
        st->io.leave();
        py::object reply = py::str(sent.attr("summary")).attr("strip")();
        py::object plan = M("_safe_json_loads")(reply);
        st->in_chat = false;
        // None from a failed parse, or any non-object JSON such as a list, ends in the template
        // plan.
        if (!PyDict_Check(plan.ptr())) {
          g_log.warning("Planner returned non-JSON output; falling back to template. Output: %s", reply);
          return {fallback_plan(st->user_message), true};
        }
        // A stage entry that is present must be a mapping: the instructions read its goal.
        for (const char* role : kRoles) {
          py::dict p = py::reinterpret_borrow<py::dict>(plan);
          // A stage key that is absent passes this check, because format_instruction fills in
          // defaults for it; extra keys are kept as they are.
          if (p.contains(role) && !is_mapping(p[role])) {
            g_log.warning("Planner returned an unusable plan; falling back to template. Output: %s", reply);
            return {fallback_plan(st->user_message), true};
          }
        }
        return {plan, true};
      },
      [st, fallback_on](py::error_already_set& e) -> Step {
        st->io.leave();
        // The handler only falls back for an ordinary error raised while the chat was pending;
        // anything else is rethrown after the scope is left.
        if (!st->in_chat || !qm::is_ordinary(e)) throw e;
        st->in_chat = false;
        return fallback_on(qm::exception_object(e));
      });
}

}  // namespace rankswarm_detail
