"""A loopback HTTP forwarder in front of a real Chroma server: records every request (method,
path, headers) and answers chosen routes with an injected error instead of forwarding them.

    with ChromaProxy(server.host, server.port) as proxy:
        proxy.fail("POST", r"/collections/[^/]+/add$", status=500)
        client = chromadb.HttpClient(host=proxy.host, port=proxy.port)

Failures use Chroma's own error body ({"error": ..., "message": ...}), so the client library
raises the error it raises for a real server fault.
"""

from __future__ import annotations

import http.client
import json
import re
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "proxy-connection", "upgrade", "te", "trailer"}


@dataclass
class Recorded:
    method: str
    path: str
    headers: dict  # lower-case names


@dataclass
class Rule:
    method: str
    pattern: re.Pattern
    status: int
    message: str
    hits: int = 0


@dataclass
class ChromaProxy:
    target_host: str
    target_port: int
    host: str = "127.0.0.1"
    port: int = 0
    requests: list = field(default_factory=list)
    rules: list = field(default_factory=list)

    def fail(self, method: str, path_regex: str, status: int = 500, message: str = "injected failure"):
        self.rules.append(Rule(method.upper(), re.compile(path_regex), status, message))

    def requests_to(self, method: str, path_regex: str):
        rx = re.compile(path_regex)
        return [r for r in self.requests if r.method == method.upper() and rx.search(r.path)]

    def start(self):
        proxy = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                proxy.requests.append(
                    Recorded(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}))
                for rule in proxy.rules:
                    if rule.method == self.command and rule.pattern.search(self.path.split("?")[0]):
                        rule.hits += 1
                        payload = json.dumps({"error": "InternalError", "message": rule.message}).encode()
                        self._reply(rule.status, [("Content-Type", "application/json")], payload)
                        return
                conn = http.client.HTTPConnection(proxy.target_host, proxy.target_port, timeout=60)
                try:
                    headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
                    conn.request(self.command, self.path, body=body, headers=headers)
                    resp = conn.getresponse()
                    data = resp.read()
                    kept = [(k, v) for k, v in resp.getheaders()
                            if k.lower() not in HOP_BY_HOP and k.lower() != "content-length"]
                    self._reply(resp.status, kept, data)
                finally:
                    conn.close()

            def _reply(self, status, headers, data):
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle

        self._server = ThreadingHTTPServer((self.host, self.port), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, name="chroma-proxy", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
