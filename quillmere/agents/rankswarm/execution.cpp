// Specialist runs, the staged workflow and the synchronous front end over it.
#include "rankswarm.hpp"

namespace rankswarm_detail {

// Returns the loop already running in this thread. When there is none, get_running_loop raises
// RuntimeError, and a new loop is created and installed as the thread's current loop. Any other
// error propagates.
py::object ensure_event_loop(Args&) {
  static qm::Lazy get_running("asyncio", "get_running_loop"), new_loop("asyncio", "new_event_loop"),
      set_loop("asyncio", "set_event_loop");
  try {
    return get_running();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
  }
  py::object loop = new_loop();
  set_loop(loop);
  return loop;
}

// --------------------------------------------------------------------------- SpecialistAgent.run

bool asks_for_tools(py::handle msg) {
  // Only a dict can ask for tools, and it does so when its tool_calls or function_call entry is
  // present and truthy.
  if (!PyDict_Check(msg.ptr())) return false;
  py::dict d = py::reinterpret_borrow<py::dict>(msg);
  for (const char* key : {"tool_calls", "function_call"})
    if (d.contains(key) && qm::truth(d[key])) return true;
  return false;
}

// The controller's termination test for one run: the chat ends at the max_turns-th reply
// of the assistant that asks for no tool. AutoGen asks twice about one message (its sync and
// async checks both run in an async chat): a message is counted once.
py::object termination_test(py::object max_turns) {
  // Kept behind a shared_ptr so the counter and the cached verdict outlive this call and are
  // shared by every call of the returned function.
  struct Count {
    long long answers = 0;
    py::object last;
    bool verdict = false;
  };
  auto c = std::make_shared<Count>();
  return qm::make_function(g_mod, "_stage_finished", "(message)", [c, max_turns](Args& a) -> py::object {
    py::object msg = a[0];
    // A repeat of the last message, compared by identity, gets the cached verdict without counting
    // again.
    if (c->last && msg.is(c->last)) return py::bool_(c->verdict);
    c->last = msg;
    // Short-circuiting means a tool-asking message never increments answers. With max_turns 2, the
    // first plain reply gives answers 1, and 1 < 2, so the chat goes on. The second gives 2, which
    // is not less than 2, so the chat ends. A max_turns of 0 or less ends the chat at the first
    // plain reply.
    c->verdict = !asks_for_tools(msg) && !py_less(py::int_(++c->answers), max_turns);
    return py::bool_(c->verdict);
  });
}

py::object content_text(py::handle msg) {
  if (!PyDict_Check(msg.ptr())) return py::none();
  py::dict d = py::reinterpret_borrow<py::dict>(msg);
  py::object role = d.contains("role") ? py::object(d["role"]) : py::object(py::none());
  if (role.is_none() || !(py::str("assistant").equal(role) || py::str("tool").equal(role))) return py::none();
  py::object content = d.contains("content") ? py::object(d["content"]) : py::object(py::none());
  if (content.is_none()) return py::none();
  // Empty strings and lists are rejected before as_text, so an empty list never becomes the text
  // "[]". Text that is only whitespace is rejected after stripping.
  if ((PyUnicode_Check(content.ptr()) || PyList_Check(content.ptr())) && py::len(content) == 0) return py::none();
  py::object text = as_text(content).attr("strip")();
  return py::len(text) ? text : py::object(py::none());
}

// Shared by the step and error callbacks of one run's awaitable.
struct RunState {
  py::object self, instruction;
  bool silent = true;
  py::object summary_method;
  py::object max_turns;
  ChatScope io;
};

py::object specialist_run(Args& a) {
  auto st = std::make_shared<RunState>();
  st->self = a[0];
  st->instruction = a[1];
  st->silent = a.truth(2);
  st->summary_method = a[3];
  st->max_turns = a[4];
  // The first step starts the chat and hands its coroutine out to be awaited. The second step
  // receives the chat result as sent.
  auto started = std::make_shared<bool>(false);
  return qm::make_awaitable(
      [st, started](py::object sent) -> Step {
        py::object agent = st->self.attr("agent"), controller = st->self.attr("controller");
        if (!*started) {
          *started = true;
          // Installed afresh on every run, so the reply count starts at zero for each chat.
          controller.attr("_is_termination_msg") = termination_test(st->max_turns);
          // When max_turns is positive, AutoGen is allowed max_turns + kMaxToolRounds turns.
          // Tool-call exchanges therefore do not use up the limit, and the termination test
          // decides the end. Zero or negative values pass through unchanged.
          py::object rounds = py_less(py::int_(0), st->max_turns) ? st->max_turns + py::int_(kMaxToolRounds)
                                                                  : st->max_turns;
          // Must be left on both the success and the error path. Otherwise the own-calls flag and
          // any discarding stream would stay set for later code.
          st->io.enter(st->silent);
          return {controller.attr("a_initiate_chat")(agent, "message"_a = st->instruction, "silent"_a = st->silent,
                                                      "summary_method"_a = st->summary_method, "max_turns"_a = rounds),
                  false};
        }
        st->io.leave();
        py::object result = sent;
        // Falls back in this order: the chat summary, then the newest non-empty assistant or tool
        // message in the assistant's record, then a non-empty default_auto_reply. If none of these
        // gives text, the result is the empty string.
        py::object text = py::str(result.attr("summary")).attr("strip")();
        if (py::len(text) == 0) {
          // The assistant's own record of the chat: its replies and the tool results it read.
          py::object record = agent.attr("chat_messages").attr("get")(controller, py::list());
          py::list msgs(record);
          for (Py_ssize_t i = static_cast<Py_ssize_t>(msgs.size()) - 1; i >= 0; --i) {
            py::object t = content_text(msgs[i]);
            if (!t.is_none()) {
              text = t;
              break;
            }
          }
        }
        if (py::len(text) == 0) {
          py::object dflt = py::getattr(agent, "default_auto_reply", py::none());
          if (PyUnicode_Check(dflt.ptr()) && py::len(dflt)) text = dflt;
        }
        py::dict meta;
        meta["chat_id"] = py::getattr(result, "chat_id", py::none());
        // The history and human inputs are deep-copied, so the returned metadata does not share
        // objects with the chat result.
        meta["history"] = deepcopy(result.attr("chat_history"));
        meta["human_inputs"] = deepcopy(result.attr("human_input"));
        return {py::make_tuple(text, meta), true};
      },
      [st](py::error_already_set& e) -> Step {
        st->io.leave();
        throw e;
      });
}

// --------------------------------------------------------------------------- the workflow

struct WorkflowState {
  py::object self, user_message, config;
  bool additional = false;
  int phase = 0;
  int stage = 0;
  bool locked = false;
  py::object active_token;
  ChatScope io;
  py::object identity, recall, kg, plan, log, names, specialist;
  py::dict texts;
  bool injected = false;

  // Each token and the lock flag are cleared before being released, so a second call does nothing.
  // Failures while resetting the contextvar are swallowed, so the lock is still released.
  void release() {
    io.leave();
    if (active_token) {
      py::object t = std::move(active_token);
      active_token = py::object();
      qm::catch_ordinary([&] { active_var().attr("reset")(t); }, [](py::object) {});
    }
    if (locked) {
      locked = false;
      self.attr("_workflow_lock").attr("release")();
    }
  }
};

// Each stage reads earlier stages' outputs from texts by role name. Memory and knowledge-graph
// searches (k 3) run only for a non-empty request; otherwise they yield empty lists.
py::dict stage_inputs(WorkflowState& st, int i) {
  py::dict in;
  py::object req = st.user_message;
  switch (i) {
    case 0:
      in["memory_summary"] = st.self.attr("_memory_summary")(st.identity);
      break;
    case 1:
      in["upstream"] = st.texts["data_retrieval"];
      in["user_request"] = req;
      in["notes"] = st.plan.attr("get")("notes", "");
      break;
    case 2:
      in["processed"] = st.texts["data_processing"];
      in["memory_reference"] = py::len(req) ? st.recall.attr("search_user")(req, "k"_a = 3) : py::object(py::list());
      in["knowledge_graph"] = py::len(req) ? st.kg.attr("search")(req, "k"_a = 3) : py::object(py::list());
      break;
    default:
      in["decisions"] = st.texts["decision_making"];
      in["processed"] = st.texts["data_processing"];
      in["retrieved"] = st.texts["data_retrieval"];
      in["identity"] = st.identity;
  }
  return in;
}

Step start_stage(WorkflowState& st) {
  const int i = st.stage;
  py::str role(kRoles[i]);
  st.specialist = st.self.attr("specialists")[role];
  py::dict inputs;
  // For stage 0 the inputs are built only after the runtime tools are injected. Every other stage
  // builds them before injection.
  if (i != 0) inputs = stage_inputs(st, i);
  st.names = st.self.attr("_inject_runtime_tools")(st.specialist, role, st.recall, st.kg);
  st.injected = true;
  if (i == 0) inputs = stage_inputs(st, i);
  py::object instruction = st.self.attr("_format_agent_instruction")(role, st.plan, st.user_message, st.identity,
                                                                     "extra_inputs"_a = inputs);
  py::object run = st.specialist.attr("run");
  // Sets phase 3, so the next step treats sent as this stage's (text, meta) tuple. Only the last
  // stage asks for the last message as its summary.
  st.phase = 3;
  if (i == 3) return {run(instruction, "summary_method"_a = "last_msg"), false};
  return {run(instruction), false};
}

py::object execute_workflow(Args& a) {
  auto st = std::make_shared<WorkflowState>();
  st->self = a[0];
  st->user_message = a[1];
  st->config = a[2];
  st->additional = a.truth(3);
  return qm::make_awaitable(
      [st](py::object sent) -> Step {
        py::object self = st->self;
        if (st->phase == 0) {
          // One workflow at a time per orchestrator; a call from inside its own workflow
          // would wait for itself.
          py::object me = py::int_(reinterpret_cast<uintptr_t>(self.ptr()));
          py::tuple running = active_var().attr("get")();
          for (py::handle h : running)
            if (me.equal(h))
              qm::raise(PyExc_RuntimeError,
                        "A workflow of this orchestrator is already running in this context; it cannot wait for "
                        "another one");
          // The lock is polled without blocking. If it is held, the step yields a 5 ms sleep and
          // stays in phase 0, so the next step tries again without stalling the event loop.
          if (!qm::truth(self.attr("_workflow_lock").attr("acquire")("blocking"_a = false))) {
            static qm::Lazy sleep("asyncio", "sleep");
            return {sleep(0.005), false};
          }
          st->locked = true;
          py::list now(running);
          now.append(me);
          st->active_token = active_var().attr("set")(py::tuple(now));
          st->io.enter();
          // Identity and role level of this request, then its toolsets and its plan.
          st->identity = self.attr("_resolve_identity")(st->config);
          py::object role_level = self.attr("_resolve_role_level")(st->config);
          // Stored on the orchestrator for the run configuration that bound tools receive during
          // this request.
          self.attr("_current_identity") = copy_dict(st->identity);
          self.attr("_current_role_level") = role_level;
          py::object id = st->identity;
          st->recall = M("MemoryToolset")(id["user_id"], id["thread_id"], id["org_id"],
                                          id.attr("get")("security_level"), "role_level"_a = role_level);
          st->kg = M("KnowledgeGraphToolset")(id["user_id"], id["org_id"]);
          st->phase = 1;
          return {self.attr("_plan_workflow")(st->user_message, st->identity, st->recall, st->kg), false};
        }
        if (st->phase == 1) {
          st->plan = sent;
          py::dict log;
          log["plan"] = st->plan;
          log["stages"] = py::dict();
          st->log = log;
          st->stage = 0;
          return start_stage(*st);
        }
        // phase 3: a stage finished
        py::tuple res = py::reinterpret_borrow<py::tuple>(sent);
        py::object text = res[0], meta = res[1];
        // Cleared before withdrawing the tools, so if the withdrawal fails the error callback does
        // not try it again.
        st->injected = false;
        self.attr("_clear_runtime_tools")(st->specialist, st->names);
        py::str role(kRoles[st->stage]);
        st->texts[role] = text;
        py::dict entry;
        entry["output"] = text;
        entry["meta"] = meta;
        st->log["stages"][role] = entry;
        // After the fourth stage everything is released. The result is the output_generation text,
        // paired with the plan and stage log when additional is set.
        if (++st->stage < 4) return start_stage(*st);
        st->release();
        py::object out = st->texts["output_generation"];
        if (st->additional) return {py::make_tuple(out, st->log), true};
        return {out, true};
      },
      [st](py::error_already_set& e) -> Step {
        if (st->injected) {
          st->injected = false;
          qm::catch_ordinary([&] { st->self.attr("_clear_runtime_tools")(st->specialist, st->names); },
                             [](py::object exc) { g_log.debug("Runtime tools not withdrawn after a failed stage: %s", exc); });
        }
        st->release();
        throw e;
      });
}

// --------------------------------------------------------------------------- front end

// The loop the calling thread had installed before this call, without creating one.
py::object installed_loop() {
  // Reads the policy's per-thread _local._loop attribute directly and gives none where it is
  // absent. Unlike get_event_loop, this never creates a loop.
  static qm::Lazy policy("asyncio", "get_event_loop_policy");
  py::object local = py::getattr(policy(), "_local", py::none());
  if (local.is_none()) return py::none();
  return py::getattr(local, "_loop", py::none());
}

// Ends a loop as asyncio.run does: pending tasks cancelled, async generators and the
// default executor shut down, then closed.
void finish_loop(py::handle loop) {
  static qm::Lazy all_tasks("asyncio", "all_tasks"), gather("asyncio", "gather");
  // Failures during shutdown are ignored, but the loop is still closed.
  qm::catch_ordinary(
      [&] {
        py::object tasks = all_tasks(loop);
        if (py::len(tasks)) {
          for (py::handle t : tasks) t.attr("cancel")();
          loop.attr("run_until_complete")(gather(*py::tuple(tasks), "return_exceptions"_a = true));
        }
        loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
        loop.attr("run_until_complete")(loop.attr("shutdown_default_executor")());
      },
      [](py::object) {});
  loop.attr("close")();
}

py::object drive(py::object coro) {
  static qm::Lazy set_loop("asyncio", "set_event_loop"), asyncio_run("asyncio", "run"),
      copy_context("contextvars", "copy_context"), pool_t("concurrent.futures", "ThreadPoolExecutor");
  // Saved so the thread's loop setting can be restored afterwards, even when that setting is none.
  py::object previous = installed_loop();
  py::object loop = M("_ensure_event_loop")();
  if (qm::truth(loop.attr("is_running")())) {
    // Called from code the running loop executes: blocking that loop on itself would never
    // end, so the workflow runs to completion on a new loop in a worker thread.
    py::object pool = pool_t("max_workers"_a = 1, "thread_name_prefix"_a = "rankswarm");
    // The worker runs under a copy of the caller's context, so the active-workflows contextvar is
    // visible there. A workflow of the same orchestrator started from inside its own workflow then
    // raises instead of waiting on itself.
    py::object ctx = copy_context();
    py::object result;
    try {
      py::object fut = pool.attr("submit")(ctx.attr("run"), asyncio_run.get(), coro);
      result = fut.attr("result")();
    } catch (...) {
      // Waits for the worker thread on both paths, so no thread outlives the call.
      pool.attr("shutdown")("wait"_a = true);
      throw;
    }
    pool.attr("shutdown")("wait"_a = true);
    return result;
  }
  py::object result;
  try {
    result = loop.attr("run_until_complete")(coro);
  } catch (...) {
    // Cleanup failures are suppressed here so that the workflow's own exception is the one that
    // propagates.
    qm::catch_ordinary([&] { finish_loop(loop); }, [](py::object) {});
    set_loop(previous);
    throw;
  }
  finish_loop(loop);
  set_loop(previous);
  return result;
}

py::object run_task(Args& a) {
  py::object self = a[0];
  py::dict kwargs = a[3];
  // Only a config passed by keyword is used; without one, the workflow receives none.
  py::object config = kwargs.contains("config") ? py::object(kwargs["config"]) : py::object(py::none());
  return drive(self.attr("_execute_workflow")(a[1], "config"_a = config));
}

py::object chat(Args& a) {
  py::object self = a[0], messages = a[1];
  py::object request = py::str("");
  // The request is the content of the last message; an empty message list gives the empty string.
  if (py::len(messages)) request = messages[py::int_(-1)][py::str("content")];
  return drive(self.attr("_execute_workflow")(request, "config"_a = a[2], "additional"_a = a.truth(3)));
}

}  // namespace rankswarm_detail
