// The remote collection check: connects to a Chroma server over verified TLS and
// creates the collection "my_test_collection", printing whether that worked.
// Importing the module contacts nothing; the check runs from its command line
// (quillmere run quillmere.chroma.huelink), with the server named by the flat
// configuration keys CHROMA_HOST (default "localhost") and CHROMA_PORT (default 443).
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

constexpr const char* kCollection = "my_test_collection";

py::object check(py::module_ m) {
  py::object config = m.attr("Config")();
  py::object host = config.attr("get")("CHROMA_HOST", "localhost");
  if (host.is_none() || !qm::truth(host)) host = py::str("localhost");
  py::object port = config.attr("get")("CHROMA_PORT", 443);
  if (port.is_none() || (PyUnicode_Check(port.ptr()) && !qm::truth(port.attr("strip")()))) port = py::int_(443);
  port = qm::host::to_int(port);  // text or number; anything else raises
  bool ok = false;
  qm::catch_ordinary(
      [&] {
        // The client contacts the server (and checks its certificate) as it is made: a
        // server out of reach is reported as the creation's failure.
        py::object client = m.attr("HttpClient")("host"_a = py::str(host), "ssl"_a = true, "port"_a = port);
        m.attr("huewire") = client;
        m.attr("collection") = client.attr("create_collection")("name"_a = kCollection);
        qm::host::print("Collection created successfully");
        ok = true;
      },
      [&](py::object exc) { qm::host::print("Error creating collection: " + qm::host::str(exc)); });
  return py::int_(ok ? 0 : 1);
}

}  // namespace

PYBIND11_MODULE(huelink, m) {
  qm::init_module(m);
  m.doc() = "Checks that a remote Chroma server accepts a new collection (run it as a command).";
  m.attr("__version__") = "1.0";
  m.attr("__status__") = "Production";
  m.attr("HttpClient") = qm::import_attr("chromadb", "HttpClient");
  m.attr("Config") = qm::import_attr("quillmere.utils.config", "Config");
  m.attr("__qm_main__") = qm::make_function(
      m, "__qm_main__", "()", [m](Args&) -> py::object { return check(m); },
      {.doc = "Create \"my_test_collection\" on the Chroma server at CHROMA_HOST:CHROMA_PORT over TLS;\n"
              "exit status 0 when it was created, 1 otherwise."});
}
