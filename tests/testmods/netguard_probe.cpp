// Test-only module: the guarded SOCKS5 proxy of corelib, started and stopped from Python.
#include <map>
#include <memory>

#include "qm/core/netguard.hpp"

namespace py = qm::py;

namespace {
// Owns every started proxy, keyed by the port it reports, so each one outlives the Python call
// that created it and later calls can find it by that port.
std::map<int, std::unique_ptr<qm::core::GuardProxy>> g_proxies;
}

PYBIND11_MODULE(netguard_probe, m) {
  qm::init_module(m);
  m.attr("start") = qm::make_function(m, "start", "()", [](qm::Args&) -> py::object {
    auto proxy = std::make_unique<qm::core::GuardProxy>("netguard_probe");
    const int port = proxy->port();
    g_proxies[port] = std::move(proxy);
    return py::int_(port);
  });
  m.attr("refuse_local_port") = qm::make_function(m, "refuse_local_port", "(port, local)", [](qm::Args& a) -> py::object {
    // at() throws for a port that was never started or was already stopped, unlike stop, which
    // ignores such ports.
    g_proxies.at(static_cast<int>(a.i64(0)))->refuse_local_port(static_cast<int>(a.i64(1)));
    return py::none();
  });
  m.attr("stop") = qm::make_function(m, "stop", "(port)", [](qm::Args& a) -> py::object {
    // An unknown port is a no-op, so calling stop twice is harmless; stop() runs before erase
    // destroys the proxy.
    auto it = g_proxies.find(static_cast<int>(a.i64(0)));
    if (it != g_proxies.end()) {
      it->second->stop();
      g_proxies.erase(it);
    }
    return py::none();
  });
}
