// The registry of vector-store providers by name.
//
// Provider modules register their class with the decorator of register_provider
// when they are loaded; this module loads the three shipped provider modules
// itself, each under a guard, so a provider whose module or library is missing is
// reported and left out while the others work. The module is already in
// sys.modules while it runs (multi-phase initialisation), so a provider module
// that imports it back gets this module, not a second copy.
#include "qm/core/providers.hpp"
#include "qm/interop.hpp"

namespace py = qm::py;
using namespace pybind11::literals;

namespace {

qm::Logger g_log("quillmere.vectorstores.factory");

struct ShippedProvider {
  const char* name;
  const char* module;
};
constexpr ShippedProvider kShipped[] = {
    {"milvus", "quillmere.vectorstores.providers.vaultmill"},
    {"chroma", "quillmere.vectorstores.providers.huevault"},
    {"faiss", "quillmere.vectorstores.providers.flatvault"},
};

py::dict providers_of(py::handle cls) { return cls.attr("_providers"); }

py::object register_provider(qm::Args& a) {
  py::object factory = a[0];
  py::object name = a[1];
  qm::FnOptions o;
  o.doc = "Records the class under the provider name and returns it unchanged.";
  return qm::make_function(py::none(), "decorator", "(provider_cls)",
                           [factory, name](qm::Args& d) -> py::object {
                             py::object provider_cls = d[0];
                             py::dict providers = providers_of(factory);
                             if (providers.contains(name)) {
                               py::object previous = providers[name];
                               if (!previous.is(provider_cls))
                                 g_log.warning("Vector store provider %r registered again: %r replaces %r", name,
                                               provider_cls, previous);
                             }
                             providers[name] = provider_cls;
                             return provider_cls;
                           },
                           o);
}

py::object get_provider_cls(qm::Args& a) {
  return providers_of(a[0]).attr("get")(a[1]);
}

py::object get_provider(qm::Args& a) {
  py::object factory = a[0];
  py::object name = a[1];
  if (name.is_none()) name = py::str(qm::core::configured_provider_name());
  py::object provider_cls = providers_of(factory).attr("get")(name);
  if (provider_cls.is_none()) {
    py::dict unavailable = factory.attr("_unavailable");
    std::string msg = "Unknown vector store provider: " + py::repr(name).cast<std::string>();
    if (unavailable.contains(name))
      msg += " (its module failed to load: " + py::str(unavailable[name]).cast<std::string>() + ")";
    py::list known = py::module_::import("builtins").attr("sorted")(providers_of(factory));
    msg += "; registered providers: " + py::repr(known).cast<std::string>();
    qm::raise(PyExc_ValueError, msg);
  }
  return provider_cls();
}

py::object get_store(qm::Args& a) { return a[0].attr("get_provider")().attr("get_store")(); }

// Imports one shipped provider module; a missing module or library is reported
// and the provider stays unregistered.
void load_provider_module(py::handle factory, const ShippedProvider& p) {
  try {
    py::module_::import(p.module);
  } catch (py::error_already_set& e) {
    if (!qm::is_ordinary(e)) throw;
    py::object exc = qm::exception_object(e);
    std::string why = qm::host::type_name(exc) + ": " + py::str(exc).cast<std::string>();
    // A module whose initialisation failed reports the real reason as the cause.
    for (py::object cause = exc.attr("__cause__"); !cause.is_none(); cause = cause.attr("__cause__"))
      why += " (from " + qm::host::type_name(cause) + ": " + py::str(cause).cast<std::string>() + ")";
    py::dict unavailable = factory.attr("_unavailable");
    unavailable[py::str(p.name)] = py::str(why);
    if (e.matches(PyExc_ImportError))
      g_log.warning("Vector store provider %r unavailable: %s", p.name, why);
    else
      g_log.log_exc(qm::level::WARNING, exc, "Vector store provider %r unavailable: %s", p.name, why);
  }
}

}  // namespace

PYBIND11_MODULE(factory, m) {
  qm::init_module(m);
  py::object cls =
      qm::ClassBuilder(m, "VectorStoreFactory")
          .doc("Process-wide registry of vector-store provider classes by name.")
          .attr("_providers", py::dict())
          .attr("_unavailable", py::dict())
          .def_classmethod("register_provider", "(cls, name: str)", register_provider,
                           {.doc = "Decorator that registers a provider class under name."})
          .def_classmethod("get_provider_cls", "(cls, name)", get_provider_cls,
                           {.doc = "The provider class registered under name, or None."})
          .def_classmethod("get_provider", "(cls, name: Optional[str] = None)", get_provider,
                           {.doc = "The provider instance for name; without a name the configured provider "
                                   "(VECTORSTORE_PROVIDER, default \"chroma\")."})
          .def_classmethod("get_store", "(cls)", get_store,
                           {.doc = "The configured provider's store for the organisation key \"global\"."})
          .build();
  for (const auto& p : kShipped) load_provider_module(cls, p);
}
