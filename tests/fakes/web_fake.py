"""A loopback web server scripted per path, for the web and service tools.

``WebFake(host="127.0.0.1", tls=None)`` serves from a daemon thread on a free port of ``host``
(any loopback address, e.g. 127.0.0.2).  Each path answers what the test set:

* ``add(path, body="", status=200, content_type="text/html; charset=utf-8", headers=None,
  json=..., delay=0)`` — a fixed answer (``json=`` sends a JSON document);
* ``redirect(path, location, status=302)``;
* ``handle(path, fn)`` — ``fn(request) -> (status, headers, body)`` for answers that change
  (a device-code poll, a counter).

Unknown paths answer 404.  ``requests`` records every request (``RecordedRequest`` of
``fakes.base``; ``path`` without the query).  ``tls`` is an ``ssl.SSLContext`` for HTTPS.
Also here: ``no_network`` (the fixture), a guard that refuses Python-level connections to
anything but loopback.
"""

from __future__ import annotations

import json as _json
import socket
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Optional

import pytest

from .base import RecordedRequest


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuillmereWeb/1.0"
    disable_nagle_algorithm = True

    def log_message(self, format, *args):
        pass

    def _serve(self):
        fake: WebFake = self.server.fake
        parts = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        try:
            parsed = _json.loads(body) if body else None
        except ValueError:
            parsed = None
        query = dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True))
        req = RecordedRequest(self.command, parts.path, query,
                              {k.lower(): v for k, v in self.headers.items()}, body, parsed)
        req.raw_path = self.path
        with fake._lock:
            fake.requests.append(req)
            route = fake._routes.get(parts.path)
        if route is None:
            status, headers, payload = 404, {"Content-Type": "text/plain"}, b"not found"
        else:
            if route.get("delay"):
                time.sleep(route["delay"])
            status, headers, payload = route["fn"](req)
        if isinstance(payload, str):
            payload = payload.encode()
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _serve


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


class WebFake:
    def __init__(self, host: str = "127.0.0.1", tls=None):
        self.host = host
        self.requests: list = []
        self._lock = threading.Lock()
        self._routes: dict = {}
        self._httpd = _Server((host, 0), _Handler)
        if tls is not None:
            self._httpd.socket = tls.wrap_socket(self._httpd.socket, server_side=True)
        self._httpd.fake = self
        self.scheme = "https" if tls is not None else "http"
        self._thread = threading.Thread(target=self._httpd.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    @property
    def port(self) -> int:
        return self._httpd.server_address[1]

    @property
    def origin(self) -> str:
        return f"{self.scheme}://{self.host}:{self.port}"

    def url(self, path: str = "/") -> str:
        return self.origin + path

    def add(self, path: str, body: Any = "", status: int = 200,
            content_type: str = "text/html; charset=utf-8", headers: Optional[dict] = None,
            json: Any = ..., delay: float = 0.0):
        if json is not ...:
            body, content_type = _json.dumps(json), "application/json"
        hdrs = {"Content-Type": content_type, **(headers or {})}
        self._routes[path] = {"fn": lambda req: (status, hdrs, body), "delay": delay}

    def redirect(self, path: str, location: str, status: int = 302):
        self._routes[path] = {"fn": lambda req: (status, {"Location": location}, b""), "delay": 0}

    def handle(self, path: str, fn: Callable):
        self._routes[path] = {"fn": fn, "delay": 0}

    def paths(self) -> list:
        with self._lock:
            return [r.path for r in self.requests]

    def stop(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=5)


def _is_local(address) -> bool:
    if not isinstance(address, tuple):  # AF_UNIX paths
        return True
    host = address[0]
    return host in ("localhost", "::1") or host.startswith("127.")


@pytest.fixture
def no_network(monkeypatch):
    """Any Python-level connection to a host other than loopback fails loudly."""
    real_connect, real_connect_ex = socket.socket.connect, socket.socket.connect_ex

    def connect(self, address):
        if not _is_local(address):
            raise OSError(f"network access attempted in an offline test: {address!r}")
        return real_connect(self, address)

    def connect_ex(self, address):
        if not _is_local(address):
            raise OSError(f"network access attempted in an offline test: {address!r}")
        return real_connect_ex(self, address)

    monkeypatch.setattr(socket.socket, "connect", connect)
    monkeypatch.setattr(socket.socket, "connect_ex", connect_ex)


@pytest.fixture
def web():
    """A WebFake on 127.0.0.1, stopped after the test."""
    fake = WebFake()
    yield fake
    fake.stop()


@pytest.fixture
def allow_loopback(monkeypatch):
    """Lets the web tools reach 127.0.0.1 (and only it) for one test."""
    monkeypatch.setenv("QM_WEB_ALLOWED_NETWORKS", "127.0.0.1/32")


def make_test_ca(directory) -> tuple:
    """A test CA and a server certificate for 127.0.0.1/localhost, made with cryptography.
    Returns (server ssl.SSLContext, path of the CA certificate in PEM)."""
    import datetime
    import ipaddress
    import os
    import ssl

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "quillmere test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False,
                                       encipher_only=False, decipher_only=False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    directory = str(directory)
    ca_path = os.path.join(directory, "test-ca.pem")
    cert_path = os.path.join(directory, "server.pem")
    key_path = os.path.join(directory, "server.key")
    with open(ca_path, "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_path, key_path)
    return ctx, ca_path
