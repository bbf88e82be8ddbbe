// The collection describer: name, item count and metadata of every collection
// of the Chroma store that the package's Chroma client is configured for,
// written to the log and to standard output.
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::Args;

namespace {

// The module object, kept with its own reference, through which describe_collections reads the
// logger and ChromaDBClient set up at import.
py::handle g_module;

// For each collection the client lists, this reads its count and metadata and builds six labelled
// lines; the logger gets all six, and standard output gets them too. The Args are not read.
py::object describe_collections(Args&) {
  py::object logger = g_module.attr("logger");
  py::object chroma = g_module.attr("ChromaDBClient")().attr("client");
  py::list listed = py::list(chroma.attr("list_collections")());
  logger.attr("info")("Found " + std::to_string(listed.size()) + " collections");
  for (py::handle entry : listed) {
    // An entry without a name attribute is named by its str() text, and get_collection is asked
    // for that text.
    py::object name = py::getattr(entry, "name", py::none());
    if (name.is_none()) name = py::reinterpret_steal<py::object>(PyObject_Str(entry.ptr()));
    if (!name) throw py::error_already_set();
    py::object collection = chroma.attr("get_collection")(name);
    py::object count = collection.attr("count")();
    py::object metadata = collection.attr("metadata");
    // Missing or empty metadata becomes an empty dict, so the lookups below fall back to their
    // default texts, such as "No description provided".
    if (metadata.is_none() || !qm::truth(metadata)) metadata = py::dict();
    const std::string lines[][2] = {
        {"Collection: ", qm::host::str(name)},
        {"  Item Count: ", qm::host::str(count)},
        {"  Description: ", qm::host::str(metadata.attr("get")("description", "No description provided"))},
        {"  Source: ", qm::host::str(metadata.attr("get")("source", "Unknown source"))},
        {"  Created By: ", qm::host::str(metadata.attr("get")("created_by", "Unknown creator"))},
        {"  Full Metadata: ", qm::host::str(metadata)},
    };
    for (const auto& line : lines) logger.attr("info")(line[0] + line[1]);
    // The leading "\n" puts a blank line before each collection on standard output; the logged
    // lines have no such blank.
    qm::host::print("\n" + lines[0][0] + lines[0][1]);
    for (size_t i = 1; i < 6; ++i) qm::host::print(lines[i][0] + lines[i][1]);
  }
  return py::none();
}

}  // namespace

PYBIND11_MODULE(huecensus, m) {
  qm::init_module(m);
  g_module = m.inc_ref();
  m.doc() = "Reports the collections of the configured Chroma store: item counts and metadata.";
  m.attr("ChromaDBClient") = qm::import_attr("quillmere.vectorstores.providers.huewire", "ChromaDBClient");
  static qm::Lazy basic_config("logging", "basicConfig"), info_level("logging", "INFO"),
      get_logger("logging", "getLogger");
  // Called at import, so the INFO level is set as soon as the module loads.
  basic_config("level"_a = info_level.get());
  m.attr("logger") = get_logger(qm::dunder_name(m));

  m.attr("describe_collections") = qm::make_function(
      m, "describe_collections", "(persist_directory: str) -> None", describe_collections,
      {.doc = "Log and print name, item count, description, source, creator and metadata of every\n"
              "collection of the Chroma client's store. persist_directory does not choose the store:\n"
              "the process-wide client keeps the one it was configured for."});
  // Fixes persist_dir on the module, passes it along, and returns 0.
  m.attr("__qm_main__") = qm::make_function(m, "__qm_main__", "()", [m](Args&) -> py::object {
    m.attr("persist_dir") = "./corvalanth/chromadb";
    m.attr("describe_collections")(m.attr("persist_dir"));
    return py::int_(0);
  });
}
