// The command line of the main job.
#include "orchestrator.hpp"

namespace orchestrator_internal {

// ---------------------------------------------------------------------------
// Command line of the main job

py::object start_cli(Args& a) {
  static qm::Lazy uuid4("uuid", "uuid4");
  py::object self = a[0];
  py::object cfg_obj = qm::import_attr("quillmere.utils.config", "Config")();
  auto setting = [&](const char* key, const char* deflt) -> py::object {
    py::object v = cfg_obj.attr("get")(key, "");
    return qm::truth(v) ? py::object(text_of(v)) : py::object(py::str(deflt));
  };
  py::dict configurable;
  configurable["user_id"] = setting("USER_ID", "local");
  configurable["thread_id"] = uuid4().attr("hex");
  configurable["org_id"] = setting("ORG_ID", "local");
  configurable["security_level"] = "1";
  py::dict config;
  config["configurable"] = configurable;

  py::object stdin_ = py::module_::import("sys").attr("stdin");
  bool interactive = false;
  qm::catch_ordinary([&] { interactive = qm::truth(stdin_.attr("isatty")()); }, [](py::object) {});
  bool failed = false;
  for (;;) {
    if (interactive) qm::host::print("> ", false, false);
    py::object line = stdin_.attr("readline")();
    if (py::len(line) == 0) break;
    py::object text = line.attr("strip")();
    if (py::len(text) == 0) continue;
    py::list turn;
    turn.append(py::dict("role"_a = "user", "content"_a = text));
    qm::catch_ordinary(
        [&] {
          py::object reply = self.attr("chat")(turn, "config"_a = config);
          qm::host::print(qm::host::str(reply));
        },
        [&](py::object exc) {
          failed = true;
          qm::host::print("error: " + scrubbed(self, exc), true);
        });
  }
  return py::int_(failed ? 1 : 0);
}

}  // namespace orchestrator_internal
