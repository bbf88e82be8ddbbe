// The SOCKS5 proxy that a driven program's traffic goes through (see netguard.hpp).
//
// Only the CONNECT command without authentication is served. The program names the
// destination (a host name or an address); the proxy resolves it itself, keeps the
// addresses that pass the rule, connects to one of them and then copies bytes both
// ways. Every socket is non-blocking and every wait also watches a wake pipe, so
// stop() ends all connections at once. Python is touched only with the GIL held: the
// threads drop it for every wait and take it back for the check and the log lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "qm/core/netguard.hpp"

namespace qm::core {

struct ProxyState {
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // written once by stop(); readable from then on
  int port = 0;
  std::atomic<bool> stopping{false};
  std::string log_name;
  std::vector<int> local_ports;  // refused on this host (its own first); GIL-protected
  py::object acceptor;  // the threads, touched with the GIL held only
  py::list workers;
};

namespace {

const int kHandshakeMs = 30000;
const int kConnectMs = 30000;

// Waits until fd is ready for `events`; false on time-out or stop.
bool wait_fd(const ProxyState& st, int fd, short events, int timeout_ms) {
  pollfd fds[2] = {{fd, events, 0}, {st.wake[0], POLLIN, 0}};
  while (true) {
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (fds[1].revents & POLLIN)) return false;
    return true;
  }
}

bool read_exact(const ProxyState& st, int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (!wait_fd(st, fd, POLLIN, kHandshakeMs)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool write_all(const ProxyState& st, int fd, const uint8_t* buf, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    const ssize_t r = ::send(fd, buf + sent, n - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<size_t>(r);
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!wait_fd(st, fd, POLLOUT, -1)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// SOCKS5 reply codes.
enum Reply : uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNotAllowed = 2,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kCommandNotSupported = 7,
  kAddressNotSupported = 8,
};

void reply(const ProxyState& st, int fd, Reply code) {
  const uint8_t msg[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  write_all(st, fd, msg, sizeof msg);
}

// The greeting and the request; the destination in host/port. An answer for a
// request the proxy does not serve is sent here.
bool read_request(const ProxyState& st, int fd, std::string& host, int& port) {
  uint8_t head[2];
  if (!read_exact(st, fd, head, 2) || head[0] != 5 || head[1] == 0) return false;
  uint8_t methods[255];
  if (!read_exact(st, fd, methods, head[1])) return false;
  if (std::memchr(methods, 0, head[1]) == nullptr) {
    const uint8_t none[2] = {5, 0xFF};
    write_all(st, fd, none, 2);
    return false;
  }
  const uint8_t chosen[2] = {5, 0};
  if (!write_all(st, fd, chosen, 2)) return false;
  uint8_t req[4];
  if (!read_exact(st, fd, req, 4) || req[0] != 5) return false;
  uint8_t addr[256];
  char text[INET6_ADDRSTRLEN];
  switch (req[3]) {
    case 1:
      if (!read_exact(st, fd, addr, 4) || !::inet_ntop(AF_INET, addr, text, sizeof text)) return false;
      host = text;
      break;
    case 4:
      if (!read_exact(st, fd, addr, 16) || !::inet_ntop(AF_INET6, addr, text, sizeof text)) return false;
      host = text;
      break;
    case 3: {
      uint8_t len;
      if (!read_exact(st, fd, &len, 1) || len == 0 || !read_exact(st, fd, addr, len)) return false;
      host.assign(reinterpret_cast<char*>(addr), len);
      break;
    }
    default:
      reply(st, fd, kAddressNotSupported);
      return false;
  }
  uint8_t p[2];
  if (!read_exact(st, fd, p, 2)) return false;
  port = (p[0] << 8) | p[1];
  if (req[1] != 1) {  // BIND and UDP ASSOCIATE are not served
    reply(st, fd, kCommandNotSupported);
    return false;
  }
  return true;
}

// A loopback or unspecified address: where the proxy's own listener can be reached.
bool reaches_this_host(const std::string& ip) {
  in_addr v4;
  in6_addr v6;
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || a == 0;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127 || (v6.s6_addr[12] | v6.s6_addr[13] |
                                                                    v6.s6_addr[14] | v6.s6_addr[15]) == 0;
  }
  return false;
}

// A non-blocking connection to ip:port, or -1 (errno kept) on failure or time-out.
int connect_to(const ProxyState& st, const std::string& ip, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    errno = EINVAL;
    return -1;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return fd;
  if (errno == EINPROGRESS && wait_fd(st, fd, POLLOUT, kConnectMs)) {
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0) return fd;
    errno = err ? err : ETIMEDOUT;
  } else if (errno == EINPROGRESS) {
    errno = ETIMEDOUT;
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

// Copies bytes both ways until both sides have finished sending, either fails, or stop.
void pump(const ProxyState& st, int a, int b) {
  bool a_open = true, b_open = true;
  uint8_t buf[65536];
  while (a_open || b_open) {
    pollfd fds[3] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0},
                     {b, static_cast<short>(b_open ? POLLIN : 0), 0},
                     {st.wake[0], POLLIN, 0}};
    const int n = ::poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[2].revents & POLLIN)) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = i == 0 ? a : b, to = i == 0 ? b : a;
      bool& open = i == 0 ? a_open : b_open;
      const ssize_t r = ::recv(from, buf, sizeof buf, 0);
      if (r > 0) {
        if (!write_all(st, to, buf, static_cast<size_t>(r))) return;
      } else if (r == 0) {
        open = false;
        ::shutdown(to, SHUT_WR);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return;
      }
    }
  }
}

// One client connection, on its own thread; entered with the GIL held.
void serve(const std::shared_ptr<ProxyState>& st, int fd) {
  const Logger log(st->log_name);
  std::string dest;
  int port = 0;
  bool ok;
  {
    py::gil_scoped_release nogil;
    ok = read_request(*st, fd, dest, port);
  }
  if (!ok) {
    ::close(fd);
    return;
  }
  std::vector<std::string> addrs, refused;
  std::string failure;
  catch_ordinary([&] { addrs = permitted_addresses(py::str(dest), py::int_(port), refused); },
                 [&](py::object exc) { failure = host::str(exc); });
  std::vector<std::string> usable;
  for (const auto& ip : addrs) {
    const bool local_port =
        std::find(st->local_ports.begin(), st->local_ports.end(), port) != st->local_ports.end();
    if (local_port && reaches_this_host(ip))
      refused.push_back(ip + (port == st->port ? " (this proxy)" : " (a control port)"));
    else
      usable.push_back(ip);
  }
  if (usable.empty()) {
    std::string why = failure;
    if (why.empty()) {
      for (const auto& r : refused) why += (why.empty() ? "refused address " : ", ") + r;
      if (why.empty()) why = "no address";
    }
    log.debug("Proxied connection refused: %s port %s (%s)", dest, port, why);
    py::gil_scoped_release nogil;
    reply(*st, fd, failure.empty() ? kNotAllowed : kHostUnreachable);
    ::close(fd);
    return;
  }
  py::gil_scoped_release nogil;
  int up = -1, err = 0;
  for (const auto& ip : usable) {
    up = connect_to(*st, ip, port);
    if (up >= 0) break;
    err = errno;
  }
  if (up < 0) {
    reply(*st, fd, err == ECONNREFUSED ? kConnectionRefused : kHostUnreachable);
    ::close(fd);
    return;
  }
  reply(*st, fd, kSucceeded);
  pump(*st, fd, up);
  ::close(up);
  ::close(fd);
}

py::object start_thread(const std::string& name, Impl body) {
  static Lazy thread_t("threading", "Thread");
  py::object fn = make_function(py::str("quillmere"), name, "()", std::move(body));
  py::object t = thread_t("target"_a = fn, "name"_a = "quillmere-guard-" + name, "daemon"_a = true);
  t.attr("start")();
  return t;
}

void accept_loop(const std::shared_ptr<ProxyState>& st) {
  while (true) {
    int fd;
    {
      py::gil_scoped_release nogil;
      if (!wait_fd(*st, st->listen_fd, POLLIN, -1)) return;
      fd = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        // Out of descriptors or memory: the pending connection stays queued; try again shortly.
        pollfd wake = {st->wake[0], POLLIN, 0};
        ::poll(&wake, 1, 100);
      }
    }
    if (fd < 0) continue;
    catch_ordinary(
        [&] {
          if (py::len(st->workers) >= 64) {  // keep only the live ones
            py::list live;
            for (auto t : st->workers)
              if (truth(t.attr("is_alive")())) live.append(t);
            st->workers = live;
          }
          st->workers.append(start_thread("connection", [st, fd](Args&) -> py::object {
            catch_ordinary([&] { serve(st, fd); }, [](py::object) {});
            return py::none();
          }));
        },
        [&](py::object exc) {
          ::close(fd);
          Logger(st->log_name).debug("Proxy could not take a connection: %s", py::str(exc));
        });
  }
}

}  // namespace

GuardProxy::GuardProxy(const std::string& log_name) : state_(std::make_shared<ProxyState>()) {
  ProxyState& st = *state_;
  st.log_name = log_name;
  if (::pipe2(st.wake, O_CLOEXEC | O_NONBLOCK) != 0) raise_oserror(errno, "");
  st.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (st.listen_fd < 0) raise_oserror(errno, "");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(st.listen_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(st.listen_fd, 128) != 0 ||
      ::getsockname(st.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    stop();
    raise_oserror(err, "");
  }
  st.port = ntohs(addr.sin_port);
  st.local_ports.push_back(st.port);
  auto shared = state_;
  try {
    st.acceptor = start_thread("proxy", [shared](Args&) -> py::object {
      accept_loop(shared);
      return py::none();
    });
  } catch (...) {
    stop();
    throw;
  }
}

GuardProxy::~GuardProxy() {
  try {
    stop();
  } catch (...) {
  }
}

int GuardProxy::port() const { return state_->port; }

void GuardProxy::refuse_local_port(int port) { state_->local_ports.push_back(port); }

std::string GuardProxy::address() const { return "socks5://127.0.0.1:" + std::to_string(state_->port); }

void GuardProxy::stop() {
  ProxyState& st = *state_;
  if (st.stopping.exchange(true)) return;
  if (st.wake[1] >= 0) {
    const char one = 1;
    (void)!::write(st.wake[1], &one, 1);
  }
  if (st.acceptor) st.acceptor.attr("join")();
  for (auto t : st.workers) t.attr("join")();
  st.workers = py::list();
  st.acceptor = py::object();
  for (int* fd : {&st.listen_fd, &st.wake[0], &st.wake[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace qm::core
