/*
 * Limits outgoing HTTP made through requests and urllib3 to destinations whose resolved addresses
 * are public, or lie in networks listed by the allowed-networks setting. A guarded requests
 * adapter mounts pool classes whose connections resolve the host, drop refused addresses and
 * connect to a remaining one by swapping `_dns_host`. When select_proxy routes a request through a
 * proxy, the adapter's send checks every address of the target before sending. url_refusal runs
 * the same check but returns a message instead of raising. The refusal exception type and the
 * adapter class are each made once and kept in process-wide pointers.
 */
#include "qm/core/netguard.hpp"

#include <vector>

#include "qm/core/settings.hpp"
#include "qm/core/toolkit.hpp"

namespace qm::core {

namespace {

// Used as `__module__` of every class built here.
const char* kModule = "quillmere";

PyObject* g_refused = nullptr;  // DestinationRefused, made once
// Holds the strong reference taken when the class is first built; it is never released.
PyObject* g_adapter = nullptr;  // the guarded HTTPAdapter class, made once

// The setting is read again on every call, so a change takes effect for the next check. Accepted
// forms are None (no networks), a comma-separated text, a list or tuple (each item str()'d and not
// split further), or any other value str()'d as a single entry.
py::list allowed_networks() {
  static Lazy ip_network("ipaddress", "ip_network");
  py::object value = setting(kAllowedNetworksKey);
  py::list entries, nets;
  // With no networks only globally routable addresses pass.
  if (value.is_none()) return nets;
  if (PyUnicode_Check(value.ptr())) {
    for (auto part : value.attr("split")(",")) entries.append(part);
  } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    for (auto item : value) entries.append(py::str(item));
  } else {
    entries.append(py::str(value));
  }
  for (auto entry : entries) {
    py::object text = entry.attr("strip")();
    // Blank pieces such as the middle of "a, ,b" are skipped, so an empty or all-blank setting
    // also yields no networks.
    if (py::len(text) == 0) continue;
    try {
      nets.append(ip_network(text, "strict"_a = false));
    } catch (py::error_already_set& e) {
      // Only ValueError is reworded to name the setting; any other error propagates as it is.
      if (!e.matches(PyExc_ValueError)) throw;
      raise(PyExc_ValueError, std::string(kAllowedNetworksKey) + " holds an entry that is not a network: " +
                                  host::repr(text));
    }
  }
  return nets;
}

// The address as ipaddress sees it, an IPv4-mapped IPv6 address unwrapped.
py::object parse_address(const py::object& ip_text) {
  static Lazy ip_address("ipaddress", "ip_address");
  py::object addr = ip_address(ip_text);
  if (py::int_(addr.attr("version")).cast<int>() == 6) {
    py::object mapped = addr.attr("ipv4_mapped");
    if (!mapped.is_none()) addr = mapped;
  }
  return addr;
}

// An address inside any allowed network passes. Otherwise it must be global by ipaddress's
// is_global, so loopback, private and link-local addresses are refused unless listed. Text that is
// no address raises ValueError from ip_address.
bool permitted(const py::object& ip_text, const py::list& nets) {
  py::object addr = parse_address(ip_text);
  for (auto net : nets) {
    if (!net.attr("version").equal(addr.attr("version"))) continue;
    if (net.attr("__contains__")(addr).cast<bool>()) return true;
  }
  return truth(addr.attr("is_global"));
}

[[noreturn]] void refuse(const std::string& host, const std::vector<std::string>& refused) {
  std::string addrs;
  for (const auto& a : refused) addrs += (addrs.empty() ? "" : ", ") + a;
  const bool one = refused.size() == 1;
  raise(destination_refused_type(),
        "Destination refused: " + host + " resolves to " + addrs + (one ? ", which is" : ", which are") +
            " not a public address; a network may be allowed with the setting " + kAllowedNetworksKey);
}

// getaddrinfo's distinct addresses of host, in its order. The function is looked up on
// the socket module at each call, so a resolver put in its place is the one used.
std::vector<py::object> resolve(const py::object& host, const py::object& port) {
  // getaddrinfo itself is fetched from the cached module on every call, not cached here.
  static Lazy socket_mod("socket"), sock_stream("socket", "SOCK_STREAM");
  std::vector<py::object> out;
  py::set seen;
  // A gaierror from the lookup propagates to the caller.
  for (auto info : socket_mod.get().attr("getaddrinfo")(host, port, 0, sock_stream.get())) {
    // Item 4 of each result is the sockaddr. Its first element is the address text for both IPv4
    // (host, port) and IPv6 (host, port, flow, scope) entries.
    py::object ip = py::reinterpret_borrow<py::tuple>(info)[4].cast<py::tuple>()[0];
    // The first occurrence wins, so the resolver's order is kept without repeats.
    if (seen.contains(ip)) continue;
    seen.add(ip);
    out.push_back(ip);
  }
  return out;
}

// The permitted ones of addrs, in order; the texts of the others go to `refused`.
std::vector<py::object> split_permitted(const std::vector<py::object>& addrs, std::vector<std::string>& refused) {
  // Networks are read once per batch, so a malformed setting raises before any address is judged.
  py::list nets = allowed_networks();
  std::vector<py::object> ok;
  for (const auto& ip : addrs) {
    if (permitted(ip, nets))
      ok.push_back(ip);
    else
      refused.push_back(host::str(ip));
  }
  return ok;
}

// Every address of host must pass (the client does its own lookup afterwards).
void check_all(const py::object& host, const py::object& port) {
  std::vector<std::string> refused;
  // Only the refused list matters here. A name that resolves to nothing passes, and a lookup
  // failure propagates.
  split_permitted(resolve(host, port), refused);
  if (!refused.empty()) refuse(host::str(host), refused);
}

// urllib3 connection: resolve, keep the permitted addresses, connect to one of them.
py::object new_conn(Args& a) {
  static Lazy base_conn("urllib3.connection", "HTTPConnection");
  static Lazy name_error("urllib3.exceptions", "NameResolutionError");
  static Lazy conn_error("urllib3.exceptions", "NewConnectionError");
  static Lazy gaierror("socket", "gaierror");
  py::object self = a[0];
  // `_dns_host` is the name urllib3's base `_new_conn` connects to. Setting it to a literal
  // address below means the base method's own lookup can yield no other address.
  py::object host = self.attr("_dns_host");
  std::vector<py::object> addrs;
  try {
    addrs = resolve(host, self.attr("port"));
  } catch (py::error_already_set& e) {
    if (!e.matches(gaierror.get())) throw;
    py::object exc = exception_object(e);
    py::object err = name_error(self.attr("host"), self, exc);
    // PyException_SetCause steals a reference, hence the inc_ref.
    PyException_SetCause(err.ptr(), exc.inc_ref().ptr());
    // The instance is set as the pending error under its own type, and error_already_set fetches
    // it for the throw.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
  }
  std::vector<std::string> refused;
  std::vector<py::object> ok = split_permitted(addrs, refused);
  // Raising here, when every resolved address is refused, keeps the base class from connecting at
  // all.
  if (ok.empty()) refuse(host::str(host), refused);
  // Permitted addresses are tried in resolver order. A NewConnectionError moves on to the next
  // address; the last address's error, or any other kind of error, propagates.
  for (size_t i = 0; i < ok.size(); ++i) {
    self.attr("_dns_host") = ok[i];
    try {
      py::object sock = base_conn.get().attr("_new_conn")(self);
      // The name is restored after each attempt, on success and failure alike, so the next
      // `_new_conn` call resolves and checks the name again.
      self.attr("_dns_host") = host;
      return sock;
    } catch (py::error_already_set& e) {
      self.attr("_dns_host") = host;
      if (i + 1 == ok.size() || !e.matches(conn_error.get())) throw;
    }
  }
  // ok is non-empty here, so the loop has always returned or thrown.
  return py::none();  // not reached
}

// new_conn, except for a connection to a proxy of the environment: the proxy reaches
// the target, whose addresses the caller checked.
py::object new_conn_unless_proxied(Args& a) {
  static Lazy base_conn("urllib3.connection", "HTTPConnection");
  py::object self = a[0];
  // A connection with no proxy attribute counts as direct and is checked.
  if (!py::getattr(self, "proxy", py::none()).is_none()) return base_conn.get().attr("_new_conn")(self);
  return new_conn(a);
}

// Built on the first call and returned from g_adapter afterwards.
py::object adapter_class() {
  if (g_adapter) return py::reinterpret_borrow<py::object>(g_adapter);
  py::object http_conn = import_attr("urllib3.connection", "HTTPConnection");
  py::object https_conn = import_attr("urllib3.connection", "HTTPSConnection");
  py::object http_pool = import_attr("urllib3.connectionpool", "HTTPConnectionPool");
  py::object https_pool = import_attr("urllib3.connectionpool", "HTTPSConnectionPool");
  py::object http_adapter = import_attr("requests.adapters", "HTTPAdapter");

  // The HTTP and HTTPS connections both use new_conn, which checks even proxied connections.
  py::object g_http_conn = ClassBuilder(py::str(kModule), "GuardedHTTPConnection", py::make_tuple(http_conn))
                               .def("_new_conn", "(self)", new_conn)
                               .build(false);
  py::object g_https_conn = ClassBuilder(py::str(kModule), "GuardedHTTPSConnection", py::make_tuple(https_conn))
                                .def("_new_conn", "(self)", new_conn)
                                .build(false);
  // ConnectionCls is the attribute a urllib3 pool uses to make its connections.
  py::object g_http_pool = ClassBuilder(py::str(kModule), "GuardedHTTPConnectionPool", py::make_tuple(http_pool))
                               .attr("ConnectionCls", g_http_conn)
                               .build(false);
  py::object g_https_pool = ClassBuilder(py::str(kModule), "GuardedHTTPSConnectionPool", py::make_tuple(https_pool))
                                .attr("ConnectionCls", g_https_conn)
                                .build(false);
  py::dict pools("http"_a = g_http_pool, "https"_a = g_https_pool);

  // The method bodies need the class itself for super(), but it exists only after build. They
  // capture this shared holder, which is filled in once the class is built.
  auto holder = std::make_shared<py::object>();
  py::object cls =
      ClassBuilder(py::str(kModule), "GuardedHTTPAdapter", py::make_tuple(http_adapter))
          .doc("An HTTP adapter that connects only to permitted destination addresses.")
          .def("init_poolmanager", "(self, *args, **kwargs)",
               [holder, pools](Args& a) -> py::object {
                 py::object self = a[0];
                 // a[1] and a[2] are the bound *args tuple and **kwargs dict, forwarded unchanged.
                 super(*holder, self).attr("init_poolmanager")(*py::tuple(a[1]), **py::dict(a[2]));
                 // Only the plain pool manager's classes are replaced. Each manager gets its own
                 // copy of the mapping, so changing one does not affect others.
                 self.attr("poolmanager").attr("pool_classes_by_scheme") = pools.attr("copy")();
                 return py::none();
               })
          .def("send", "(self, request, stream=False, timeout=None, verify=True, cert=None, proxies=None)",
               [holder](Args& a) -> py::object {
                 static Lazy select_proxy("requests.utils", "select_proxy");
                 static Lazy urlsplit("urllib.parse", "urlsplit");
                 py::object self = a[0], request = a[1], proxies = a[6];
                 // select_proxy gives a proxy URL when one applies to this URL. Only then is the
                 // target checked here, before the request is handed on.
                 if (!proxies.is_none() && truth(select_proxy(request.attr("url"), proxies))) {
                   py::object parts = urlsplit(request.attr("url"));
                   py::object port = parts.attr("port");
                   // Any scheme other than https falls back to port 80.
                   if (port.is_none()) port = py::int_(host::str(parts.attr("scheme")) == "https" ? 443 : 80);
                   check_all(parts.attr("hostname"), port);
                 }
                 // Every argument is passed by keyword, so the parent's send sees them as the
                 // caller gave them.
                 return super(*holder, self)
                     .attr("send")(request, "stream"_a = a[2], "timeout"_a = a[3], "verify"_a = a[4],
                                   "cert"_a = a[5], "proxies"_a = proxies);
               })
          .build(false);
  *holder = cls;
  // The extra reference belongs to g_adapter for the rest of the process.
  g_adapter = cls.inc_ref().ptr();
  return cls;
}

}  // namespace

// Created on first use as a subclass of Exception; a creation failure is raised as the current
// Python error.
py::handle destination_refused_type() {
  if (!g_refused) {
    g_refused = PyErr_NewExceptionWithDoc(
        "quillmere.DestinationRefused",
        "A destination address that is not public and not allowed by QM_WEB_ALLOWED_NETWORKS.", PyExc_Exception,
        nullptr);
    if (!g_refused) throw py::error_already_set();
  }
  return g_refused;
}

// Both prefixes get a fresh adapter instance, replacing whatever the session had mounted for them.
void guard_session(py::handle session) {
  py::object cls = adapter_class();
  session.attr("mount")("http://", cls());
  session.attr("mount")("https://", cls());
}

py::object guarded_session() {
  py::object session = import_attr("requests", "Session")();
  guard_session(session);
  return session;
}

// close_after closes the session whether the request returns or raises; kwargs go to
// Session.request as given.
py::object guarded_request(py::handle method, py::handle url, py::dict kwargs) {
  py::object session = guarded_session();
  py::object resp;
  close_after(session, [&] { resp = session.attr("request")("method"_a = method, "url"_a = url, **kwargs); });
  return resp;
}

// Makes a new, uncached class on every call, which is not set on any module. A proxied connection
// skips the check here because its target is expected to have been checked by the caller.
py::object guarded_connection_class(py::handle base, const std::string& name) {
  return ClassBuilder(py::str(kModule), name, py::make_tuple(base))
      .def("_new_conn", "(self)", new_conn_unless_proxied)
      .build(false);
}

// Resolves and judges without raising on refusal. Refused texts are appended to `refused`, which
// is not cleared first, and a lookup failure propagates.
std::vector<std::string> permitted_addresses(py::handle host, py::handle port, std::vector<std::string>& refused) {
  std::vector<std::string> out;
  for (const auto& ip : split_permitted(resolve(py::reinterpret_borrow<py::object>(host),
                                                py::reinterpret_borrow<py::object>(port)),
                                        refused))
    out.push_back(host::str(ip));
  return out;
}

// An empty result means the URL may be fetched; any other result is the refusal text.
std::string url_refusal(const std::string& url) {
  static Lazy urlsplit("urllib.parse", "urlsplit");
  py::object parts = urlsplit(url);
  const std::string scheme = py::str(parts.attr("scheme").attr("lower")());
  // These schemes reach no network address, so they are let through unchecked.
  if (scheme == "data" || scheme == "blob" || scheme == "about") return "";
  if (scheme != "http" && scheme != "https")
    return "Destination refused: scheme '" + scheme + "' is not http or https";
  py::object hostname = parts.attr("hostname");
  if (hostname.is_none() || py::len(hostname) == 0) return "Destination refused: no host in " + url;
  py::object port;
  try {
    // urlsplit's port property raises ValueError for a non-numeric or out-of-range port, such as
    // ":99999".
    port = parts.attr("port");
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return "Destination refused: invalid port in " + url;
  }
  if (port.is_none()) port = py::int_(scheme == "https" ? 443 : 80);
  try {
    check_all(hostname, port);
  } catch (py::error_already_set& e) {
    // DestinationRefused and gaierror are both ordinary errors, so either one becomes the returned
    // text; interrupts still propagate.
    if (!is_ordinary(e)) throw;
    return py::str(e.value());
  }
  return "";
}

}  // namespace qm::core
