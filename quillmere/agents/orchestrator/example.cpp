// The example run: the module executed as the program.
#include "orchestrator.hpp"

namespace orchestrator_internal {

// ---------------------------------------------------------------------------
// The example run: the module executed as the program

py::object example_run(py::module_ m) {
  // These are module handles resolved once and reused across calls.
  static qm::Lazy logging("logging"), sys("sys");
  qm::host::print("Starting...");
  // The root logger is set to INFO and writes to standard output in the given format. The logger,
  // handler and formatter are also kept as module attributes.
  py::object lg = py::reinterpret_borrow<py::object>(logging.get());
  py::object root = lg.attr("getLogger")();
  m.attr("logger") = root;
  root.attr("setLevel")(lg.attr("INFO"));
  py::object handler = lg.attr("StreamHandler")(sys.get().attr("stdout"));
  py::object formatter = lg.attr("Formatter")("%(asctime)s %(levelname)-8s - %(name)-45s:%(lineno)-5s - %(message)s",
                                              "%Y-%m-%d %H:%M:%S");
  handler.attr("setFormatter")(formatter);
  root.attr("addHandler")(handler);
  m.attr("stdout_handler") = handler;
  m.attr("formatter") = formatter;
  // The listed HTTP and client libraries are quieted to WARNING, while the package's own logger
  // stays at INFO.
  for (const char* noisy : {"httpcore", "openai", "urllib3", "httpx"})
    lg.attr("getLogger")(noisy).attr("setLevel")(lg.attr("WARNING"));
  lg.attr("getLogger")("quillmere").attr("setLevel")(lg.attr("INFO"));

  // The registry's own tool is registered before the directory load, then all tools are listed.
  py::object registry = m.attr("ToolRegistry")();
  m.attr("registry") = registry;
  registry.attr("register_tool")(registry.attr("as_langchain_registry_tool")());
  registry.attr("load_tools_from_directory")();
  py::object available = registry.attr("as_langchain_tools")();
  m.attr("available_tools") = available;
  py::list names;
  for (py::handle t : available) names.append(t.attr("name"));
  m.attr("logger").attr("info")("%s", py::str("Available tools: ") + text_of(names));
  // memory_agent gets the available tools whose names are in kMemoryToolNames.
  py::list memory_tools;
  py::set memory_names;
  for (const char* n : kMemoryToolNames) memory_names.add(py::str(n));
  for (py::handle t : available)
    if (memory_names.contains(t.attr("name"))) memory_tools.append(t);
  py::dict tool_agent_dict;
  tool_agent_dict["memory_agent"] = memory_tools;
  m.attr("tool_agent_dict") = tool_agent_dict;
  // This must precede the Orchestrator construction: orch_init raises unless agent_tools is a
  // dict.
  registry.attr("agent_tools") = tool_agent_dict;

  try {
    // If the class is already initialised, construction returns early and this registry is not
    // used.
    py::object orchestrator = m.attr("Orchestrator")(registry);
    m.attr("orchestrator") = orchestrator;
    // One fixed user, thread and org for every call, so what the first chat stores can be found by
    // the second.
    py::dict inner;
    inner["user_id"] = "u1";
    inner["thread_id"] = "t1";
    inner["org_id"] = "o1";
    inner["security_level"] = "10";
    py::dict cfg;
    cfg["configurable"] = inner;
    m.attr("cfg") = cfg;
    // This question is asked before anything has been stored for this identity.
    py::object r2 = orchestrator.attr("run_task")("What is my favorite color?", "config"_a = cfg);
    qm::host::print("Task 2 Response: " + qm::host::str(r2));
    py::list first;
    first.append(py::dict("role"_a = "user",
                          "content"_a = "My name is Bramsey, I am a user. Please remember that my favorite color is purple?"));
    py::object c1 = orchestrator.attr("chat")(first, "config"_a = cfg);
    qm::host::print("Chat 1 Response: " + qm::host::str(c1));
    py::list second;
    second.append(py::dict("role"_a = "user", "content"_a = "I'm Bramsey, what is my favorite color?"));
    py::object c2 = orchestrator.attr("chat")(second, "config"_a = cfg);
    qm::host::print("Chat 2 Response: " + qm::host::str(c2));
    m.attr("response_chat_1") = c1;
    m.attr("response_chat_2") = c2;
    // The check is skipped when Python runs optimised (sys.flags.optimize non-zero), like an
    // assert. The match is a case-insensitive substring test on the reply's text.
    if (!sys.get().attr("flags").attr("optimize").cast<int>() &&
        !qm::truth(text_of(c2).attr("lower")().attr("__contains__")("purple")))
      qm::raise(PyExc_AssertionError, "the second chat reply does not recall the favourite colour");
    qm::host::print("Smoke test passed: Memory successfully saved and recalled.");

    py::object client = m.attr("OpenAI")();
    m.attr("client") = client;
    py::object opened = py::module_::import("builtins").attr("open")("../tallywick/data/rfq_solicitation.pdf", "rb");
    py::object uploaded;
    // close_after closes the opened file once the upload call returns.
    core::close_after(opened, [&] {
      uploaded = client.attr("files").attr("create")("file"_a = opened, "purpose"_a = "assistants");
    });
    m.attr("uploaded_file") = uploaded;
    py::list file_list;
    file_list.append(uploaded.attr("id"));
    py::object store = client.attr("vector_stores").attr("create")("name"_a = "RFQ Vector Store", "file_ids"_a = file_list);
    m.attr("vector_store") = store;
    py::object vector_store_id = store.attr("id");
    m.attr("vector_store_id") = vector_store_id;
    qm::host::print("File id: " + qm::host::str(uploaded.attr("id")) + ", filename: " +
                    qm::host::str(uploaded.attr("filename")) + ", vector_store_id: " + qm::host::str(vector_store_id));
    // The run waits until the uploaded file is ready in the vector store before the task uses it.
    m.attr("wait_for_vector_store_file_ready")(client, vector_store_id, uploaded.attr("id"));
    py::list task;
    task.append(py::dict("role"_a = "user",
                         "content"_a = "Analyze and summarize the attached solicitation, if you do not find the file, let me know"));
    py::list fixed;
    fixed.append("file-7Qm2Zx9Lp4Tn8Vb3Hc6Wd1");
    py::object r3 = orchestrator.attr("run_task")(task, "config"_a = cfg, "file_ids"_a = fixed,
                                                 "vector_store_id"_a = vector_store_id);
    m.attr("response_rfq") = r3;
    qm::host::print("Chat 3 Response: " + qm::host::str(r3));
    qm::host::print("RFQ File Summary Response: " + qm::host::str(r3));
  } catch (py::error_already_set& e) {
    // Only ordinary exceptions are reported. Others propagate. The empty handle means only the
    // environment's keys are scrubbed from the message, and the run returns 1 here and 0 on
    // success.
    if (!qm::is_ordinary(e)) throw;
    qm::host::print("ERROR (example harness): " + scrubbed(py::handle(), qm::exception_object(e)));
    return py::int_(1);
  }
  return py::int_(0);
}

}  // namespace orchestrator_internal
