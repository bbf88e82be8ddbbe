/*
 * Parses the module's command line with Python's argparse, then either writes an empty FAISS store
 * or converts a folder saved in LangChain's pickle format into the safe format. Both commands
 * refuse a folder that already holds a manifest for the chosen name, build an Image with
 * make_image and write it with save_image. Conversion unpickles the pair once, reads the .faiss
 * index, picks the distance strategy from the index metric and then moves the pickle files aside.
 * Errors raised during the work are printed on one line and give status 1, while argparse exits
 * keep their own code.
 */
#include "safefaiss.hpp"

namespace safefaiss_detail {

// ---------------------------------------------------------------------------
// Command line

int cli() {
  static qm::Lazy argparse("argparse", "ArgumentParser");
  py::object parser = argparse("prog"_a = "quillmere run " + std::string(kModule),
                               "description"_a = "Convert or create FAISS stores in quillmere's safe format.");
  py::object sub = parser.attr("add_subparsers")("dest"_a = "command", "required"_a = true);
  py::object conv = sub.attr("add_parser")(
      "convert", "help"_a = "convert a folder saved in LangChain's pickle format (unpickles it once: trusted files only)");
  conv.attr("add_argument")("folder");
  conv.attr("add_argument")("--index-name", "default"_a = "index");
  py::object create = sub.attr("add_parser")("create", "help"_a = "create an empty store");
  create.attr("add_argument")("folder");
  create.attr("add_argument")("--dim", "type"_a = py::module_::import("builtins").attr("int"), "required"_a = true);
  create.attr("add_argument")("--metric", "choices"_a = py::make_tuple("cosine", "l2"), "default"_a = "l2");
  create.attr("add_argument")("--index-name", "default"_a = "index");

  py::list argv = py::module_::import("sys").attr("argv");
  py::list rest;
  // argv[0] is the program path, so argparse gets only the arguments after it.
  for (size_t i = 1; i < argv.size(); ++i) rest.append(argv[i]);
  py::object ns;
  try {
    ns = parser.attr("parse_args")(rest);
  } catch (py::error_already_set& e) {
    // argparse reports --help and usage errors by raising SystemExit; a code of None returns 0, an
    // int is returned as is, and any other value gives 2, so a bad --metric, which raises
    // SystemExit(2), makes cli return 2.
    if (!e.matches(PyExc_SystemExit)) throw;
    py::object code = py::getattr(e.value(), "code", py::none());
    return code.is_none() ? 0 : (PyLong_Check(code.ptr()) ? py::int_(code).cast<int>() : 2);
  }
  const std::string command = py::str(ns.attr("command"));
  const std::string folder = fspath(ns.attr("folder"));
  const std::string name = py::str(ns.attr("index_name"));
  int status = 0;
  qm::catch_ordinary(
      [&] {
        check_index_name(name);
        // This check runs before either command, so neither one writes over an existing
        // safe-format store of that name.
        if (exists(join(folder, manifest_name(name))))
          qm::raise(PyExc_FileExistsError, quote(folder) + " already holds a store named " + quote(name));
        if (command == "create") {
          const long long dim = py::int_(ns.attr("dim")).cast<long long>();
          if (dim <= 0) {
            parser.attr("error")("--dim must be a positive integer");  // exits with status 2
          }
          // create is refused when a pickle-format store of the same name exists, since that store
          // should be converted instead.
          if (exists(join(folder, name + ".pkl")))
            qm::raise(PyExc_FileExistsError, quote(folder) + " holds a store in LangChain's pickle format; convert it "
                                                             "with the convert command instead");
          const bool cosine = py::str(ns.attr("metric")).cast<std::string>() == "cosine";
          // The index is an IndexFlatL2 for both metrics; only the cosine flag given to make_image
          // differs, so --dim 384 --metric cosine gives IndexFlatL2(384) with cosine true.
          py::object index = k_faiss.get().attr("IndexFlatL2")(dim);
          Image img = make_image(index, k_InMemoryDocstore(), py::dict(),
                                 k_DistanceStrategy.get().attr("EUCLIDEAN_DISTANCE"), cosine);
          save_image(folder, name, img);
          qm::host::print("created an empty FAISS store " + quote(name) + " in " + quote(folder) + " (dimension " +
                          std::to_string(dim) + ", metric " + (cosine ? "cosine" : "l2") + ")");
          return;
        }
        const std::string pkl = join(folder, name + ".pkl"), idx = join(folder, name + ".faiss");
        // Both the .pkl and the .faiss file must be present before anything is unpickled.
        if (!exists(pkl) || !exists(idx))
          qm::raise(PyExc_FileNotFoundError, quote(folder) + " holds no pickle-format store named " + quote(name) +
                                                 " (" + name + ".pkl and " + name + ".faiss)");
        qm::host::print("warning: converting " + quote(pkl) +
                            " unpickles it, which runs any code the file holds; convert only files you trust",
                        true);
        static qm::Lazy pickle_load("pickle", "load"), io_open("io", "open");
        py::object f = io_open(pkl, "rb");
        py::object loaded;
        // The file is closed on both paths, and a failing unpickle is rethrown after the close.
        try {
          loaded = pickle_load(f);
        } catch (...) {
          f.attr("close")();
          throw;
        }
        f.attr("close")();
        // Only a two-item tuple is accepted; its items are used as the docstore and the id map.
        if (!PyTuple_Check(loaded.ptr()) || PyTuple_GET_SIZE(loaded.ptr()) != 2)
          qm::raise(PyExc_ValueError, quote(pkl) + " does not hold a (docstore, index_to_docstore_id) pair");
        py::tuple pair = py::reinterpret_borrow<py::tuple>(loaded);
        py::object index = k_faiss.get().attr("read_index")(idx);
        // An inner-product index maps to MAX_INNER_PRODUCT and every other metric to
        // EUCLIDEAN_DISTANCE; converted stores never get the cosine flag.
        const bool ip = py::int_(index.attr("metric_type")).cast<long long>() ==
                        py::int_(k_faiss.get().attr("METRIC_INNER_PRODUCT")).cast<long long>();
        py::object distance = k_DistanceStrategy.get().attr(ip ? "MAX_INNER_PRODUCT" : "EUCLIDEAN_DISTANCE");
        Image img = make_image(index, pair[0], pair[1], distance, false);
        save_image(folder, name, img);
        // The pickle files are moved only after save_image has returned, so a save that raises
        // leaves them in place.
        py::list moved = move_aside(folder, name);
        std::string aside;
        // Joins the quoted moved paths with ", ".
        for (auto p : moved) aside += (aside.empty() ? "" : ", ") + quote(py::str(p));
        qm::host::print("converted " + quote(folder) + ": " + std::to_string(img.documents) + " documents saved as " +
                        manifest_name(name) + "; the pickle files were moved aside (" + aside + ")");
      },
      [&](py::object exc) {
        std::string text = qm::host::str(exc);
        // An exception with an empty message falls back to its type name.
        if (text.empty()) text = qm::host::type_name(exc);
        // Line breaks become spaces so that the error stays on one printed line.
        for (char& c : text)
          if (c == '\n' || c == '\r') c = ' ';
        qm::host::print("safefaiss: error: " + text, true);
        status = 1;
      });
  return status;
}

}  // namespace safefaiss_detail
