// Destinations that a model chooses (web pages, HTTP and REST endpoints, documents
// by address) must be public. A destination address passes when it is global
// (ipaddress's is_global, after unwrapping an IPv4-mapped IPv6 address) or when it
// lies in one of the networks of the flat setting QM_WEB_ALLOWED_NETWORKS (CIDRs,
// a TOML list or one comma-separated text; read at every check). Loopback, private,
// link-local (cloud metadata), unspecified and the other special ranges are refused
// otherwise. Only http and https are fetched.
//
// The check is made on the address a connection is actually opened to: the guarded
// requests session resolves the host, checks each address and connects to a checked
// one (no second lookup), on the first request and on every redirect hop. Behind a
// proxy of the environment, the target's addresses are checked before sending.
// A refused destination raises DestinationRefused before anything is sent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qm/interop.hpp"

namespace qm::core {

inline constexpr const char* kAllowedNetworksKey = "QM_WEB_ALLOWED_NETWORKS";

// The exception class raised for a refused destination (an Exception subclass).
py::handle destination_refused_type();

// A new requests.Session whose http:// and https:// adapters connect only to
// permitted addresses; otherwise requests' defaults (environment proxies, CA bundle).
py::object guarded_session();

// requests.request(method, url, **kwargs) through a guarded session of its own,
// closed afterwards (as requests.request does with a plain one).
py::object guarded_request(py::handle method, py::handle url, py::dict kwargs);

// Mounts the guarded adapters on an existing requests session (e.g. a renderer's).
void guard_session(py::handle session);

// A subclass of the urllib3 connection class `base` (or of one derived from it, such as
// a library's own) that resolves its host once, keeps the permitted addresses and
// connects to one of them; a refused host raises DestinationRefused before anything is
// sent. A connection to a proxy of the environment is opened as the base opens it.
py::object guarded_connection_class(py::handle base, const std::string& name);

// The refusal text for a URL that a browser is about to fetch, or "" when it may go:
// the scheme must be http or https and every address of its host permitted.
// data:, blob: and about: URLs touch no network and pass.
std::string url_refusal(const std::string& url);

// The addresses of host (resolved with the host's getaddrinfo, in its order) that pass
// the rule; the refused ones are added to `refused`. A failed lookup raises socket.gaierror.
std::vector<std::string> permitted_addresses(py::handle host, py::handle port, std::vector<std::string>& refused);

// A SOCKS5 proxy on a loopback port for a program we drive (a browser, a renderer):
// every connection it is asked for is resolved by the proxy and opened only to an
// address that passes the rule, and never to the proxy's own port. It serves on
// threads of its own (threading.Thread) until stop() or destruction, which close every
// connection and join the threads. Construct and stop it with the GIL held.
class GuardProxy {
 public:
  // `log_name`: the logger that records refused connections (at DEBUG).
  explicit GuardProxy(const std::string& log_name);
  ~GuardProxy();
  GuardProxy(const GuardProxy&) = delete;
  GuardProxy& operator=(const GuardProxy&) = delete;

  int port() const;
  // "socks5://127.0.0.1:<port>", for a program's proxy setting.
  std::string address() const;
  // Refuses connections to this host's port `port` (loopback or unspecified addresses)
  // as it refuses its own: a control port of the driven program.
  void refuse_local_port(int port);
  void stop();

 private:
  std::shared_ptr<struct ProxyState> state_;
};

}  // namespace qm::core
