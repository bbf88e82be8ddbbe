"""The public-address rule for model-chosen destinations, seen through the HTTP call tool."""
import pytest

from quillmere.agents.tools.webcaller import make_http_request

pytestmark = pytest.mark.usefixtures("no_network")


def refused(result):
    assert result["status_code"] is None, result
    assert "Destination refused" in result["error"]
    assert "QM_WEB_ALLOWED_NETWORKS" in result["error"]
    return result["error"]


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost", "[::ffff:127.0.0.1]", "0.0.0.0"])
def test_default_refuses_local_targets(web, monkeypatch, host):
    monkeypatch.delenv("QM_WEB_ALLOWED_NETWORKS", raising=False)
    web.add("/x", "hi")
    text = refused(make_http_request(f"http://{host}:{web.port}/x"))
    assert web.requests == []  # nothing arrived
    assert "127.0.0.1" in text or "0.0.0.0" in text or "::ffff:127.0.0.1" in text


def test_link_local_metadata_address_refused_without_connecting(monkeypatch):
    monkeypatch.delenv("QM_WEB_ALLOWED_NETWORKS", raising=False)
    text = refused(make_http_request("http://169.254.169.254/latest/meta-data/", timeout=1))
    assert "169.254.169.254" in text  # no_network would have raised on a connect


def test_allowed_network_reaches_and_redirect_hop_is_checked(web, web2, allow_loopback):
    web.add("/ok", "fine")
    assert make_http_request(web.url("/ok"))["content"] == "fine"
    web2.add("/inner", "secret")
    web.redirect("/hop", web2.url("/inner"))
    text = refused(make_http_request(web.url("/hop")))
    assert "127.0.0.2" in text
    assert web2.requests == []
    assert web.paths() == ["/ok", "/hop"]


def test_only_listed_address_counts(web2, monkeypatch):
    monkeypatch.setenv("QM_WEB_ALLOWED_NETWORKS", "127.0.0.2")
    web2.add("/p", "yes")
    assert make_http_request(web2.url("/p"))["content"] == "yes"
    refused(make_http_request(f"http://localhost:{web2.port}/p"))
    assert web2.paths() == ["/p"]


def test_setting_as_toml_list_and_bad_entry(web, config_file, monkeypatch):
    monkeypatch.delenv("QM_WEB_ALLOWED_NETWORKS", raising=False)
    web.add("/p", "yes")
    config_file('QM_WEB_ALLOWED_NETWORKS = ["10.0.0.0/8", "127.0.0.0/30"]\n')
    assert make_http_request(web.url("/p"))["content"] == "yes"
    monkeypatch.setenv("QM_WEB_ALLOWED_NETWORKS", "10.0.0.0/8, not-a-net")
    result = make_http_request(web.url("/p"))
    assert result["status_code"] is None and "QM_WEB_ALLOWED_NETWORKS" in result["error"]
    assert "not-a-net" in result["error"]


def test_behind_a_proxy_the_target_is_checked_before_sending(web, web2, monkeypatch):
    # The proxy is a configured service (127.0.0.2, not checked); the target must pass.
    for name in ("NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HTTP_PROXY", web2.origin)
    monkeypatch.setenv("QM_WEB_ALLOWED_NETWORKS", "127.0.0.1/32")
    web2.add("/p", "via proxy")
    refused(make_http_request("http://127.0.0.3/p"))
    assert web2.requests == []
    result = make_http_request("http://127.0.0.1/p")
    assert result["content"] == "via proxy"
    assert web2.requests[0].raw_path == "http://127.0.0.1/p"


# --------------------------------------------------------------------------- the browser's proxy

def socks_connect(proxy_port, host, port, *, methods=b"\x00", command=1):
    """One SOCKS5 request through the guarded proxy; (reply code, socket). A host given as an
    IPv4 address is sent as one, anything else as a name."""
    import ipaddress
    import socket
    import struct

    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
    s.sendall(b"\x05" + bytes([len(methods)]) + methods)
    chosen = s.recv(2)
    if chosen != b"\x05\x00":
        return chosen[1], s
    try:
        addr = b"\x01" + ipaddress.IPv4Address(host).packed
    except ValueError:
        addr = b"\x03" + bytes([len(host)]) + host.encode()
    s.sendall(b"\x05" + bytes([command]) + b"\x00" + addr + struct.pack(">H", port))
    answer = s.recv(10)
    return answer[1], s


@pytest.fixture
def guard_proxy():
    probe = pytest.importorskip("netguard_probe")
    port = probe.start()
    yield port
    probe.stop(port)


def test_proxy_connects_only_to_permitted_addresses(guard_proxy, web, web2, monkeypatch):
    monkeypatch.setenv("QM_WEB_ALLOWED_NETWORKS", "127.0.0.1/32")
    web.add("/p", "through the proxy")
    code, s = socks_connect(guard_proxy, "127.0.0.1", web.port)
    assert code == 0
    s.sendall(b"GET /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    data = b""
    while chunk := s.recv(4096):
        data += chunk
    s.close()
    assert data.startswith(b"HTTP/1.1 200") and data.endswith(b"through the proxy")
    web2.add("/p", "no")
    code, s = socks_connect(guard_proxy, "127.0.0.2", web2.port)
    s.close()
    assert code == 2
    assert web2.requests == []


@pytest.mark.parametrize("case,expected", [
    ("own port by address", 2), ("own port by name", 2), ("own port as 0.0.0.0", 2),
    ("no usable method", 0xFF), ("BIND", 7), ("unknown name", 4), ("a control port", 2),
])
def test_proxy_refusals(guard_proxy, web, monkeypatch, case, expected):
    monkeypatch.setenv("QM_WEB_ALLOWED_NETWORKS", "127.0.0.0/8,0.0.0.0/32,::1/128")
    host, kw = {
        "own port by address": ("127.0.0.1", {}), "own port by name": ("localhost", {}),
        "own port as 0.0.0.0": ("0.0.0.0", {}), "no usable method": ("127.0.0.1", {"methods": b"\x02"}),
        "BIND": ("127.0.0.1", {"command": 2}), "unknown name": ("no-such-host.invalid", {}),
        "a control port": ("localhost", {}),
    }[case]
    port = guard_proxy
    if case == "a control port":  # a listening port of this host that the proxy was told to refuse
        import netguard_probe
        netguard_probe.refuse_local_port(guard_proxy, web.port)
        port = web.port
    code, s = socks_connect(guard_proxy, host, port, **kw)
    s.close()
    assert code == expected
    assert web.requests == []
