"""Shared machinery of the loopback fakes.

A fake is a ``ThreadingHTTPServer`` bound to 127.0.0.1 on a free port, served from a daemon
thread.  It records every request it receives and answers model calls from a per-test script:
the test queues steps (a text reply, tool calls, an error status, a malformed body, a delay, a
dropped connection) and each incoming request of a matching kind consumes the first matching
step.  With nothing queued a request gets the fake's default answer.

Protocol modules subclass :class:`FakeServer`, declare their routes and turn reply steps into
their own wire format.
"""

from __future__ import annotations

import dataclasses
import json
import re
import socket
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Iterable, Optional


# --------------------------------------------------------------------------- recorded requests


@dataclasses.dataclass
class RecordedRequest:
    """One request as the fake saw it."""

    method: str
    path: str  # without the query string
    query: dict  # name -> value (the last one when repeated)
    headers: dict  # lower-cased name -> value
    body: bytes
    json: Any  # the parsed JSON body, or None when the body is not JSON
    kind: Optional[str] = None  # the route kind that served it ("chat", "embeddings", ...)

    def header(self, name: str, default: Optional[str] = None) -> Optional[str]:
        return self.headers.get(name.lower(), default)


# --------------------------------------------------------------------------- script steps


@dataclasses.dataclass
class Step:
    """Base of everything a test can queue.  ``on`` lists the route kinds that may consume it
    ("*" for any); ``delay`` is slept (interruptibly) before the step is acted on."""

    on: tuple = ()
    delay: float = 0.0

    def matches(self, kind: str) -> bool:
        return "*" in self.on or kind in self.on


@dataclasses.dataclass
class Reply(Step):
    """A model answer: text, tool calls, or both.  ``tool_calls`` holds dicts with ``name``,
    ``args`` (a dict, or a raw string sent as is where the protocol carries text) and ``id``."""

    text: Optional[str] = None
    tool_calls: list = dataclasses.field(default_factory=list)
    usage: Optional[dict] = None
    finish_reason: Optional[str] = None
    extra: dict = dataclasses.field(default_factory=dict)  # protocol-specific knobs


@dataclasses.dataclass
class ErrorReply(Step):
    status: int = 500
    message: str = "fake error"
    body: Any = None  # replaces the protocol's error document when given (dict or bytes)
    headers: dict = dataclasses.field(default_factory=dict)


@dataclasses.dataclass
class RawReply(Step):
    """Arbitrary bytes, e.g. malformed JSON with a 200 status."""

    status: int = 200
    body: bytes = b'{"malformed": '
    content_type: str = "application/json"


@dataclasses.dataclass
class Disconnect(Step):
    """Close the connection without answering."""


@dataclasses.dataclass
class DefaultReply(Step):
    """The fake's normal answer (used to delay an otherwise default response)."""


def normalise_tool_calls(calls: Iterable) -> list:
    """Accept ``(name, args)`` pairs or dicts with ``name`` and ``args``/``arguments`` and an
    optional ``id``; return dicts with ``name``, ``args`` and ``id`` (None when not given)."""
    out = []
    for call in calls:
        if isinstance(call, dict):
            name = call["name"]
            args = call.get("args", call.get("arguments", {}))
            cid = call.get("id")
        else:
            name, args = call[0], call[1]
            cid = call[2] if len(call) > 2 else None
        out.append({"name": name, "args": args, "id": cid})
    return out


def args_as_dict(args: Any) -> dict:
    if isinstance(args, dict):
        return args
    try:
        value = json.loads(args)
    except (TypeError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


def args_as_text(args: Any) -> str:
    return args if isinstance(args, str) else json.dumps(args)


def split_text(text: str) -> list:
    """Split text into word-sized stream pieces that concatenate back to the text."""
    pieces = re.findall(r"\s*\S+", text or "")
    if pieces and text and len("".join(pieces)) < len(text):
        pieces[-1] += text[len("".join(pieces)):]
    return pieces or ([text] if text else [])


def count_words(value: Any) -> int:
    """A crude token count over every string inside a JSON value."""
    if isinstance(value, str):
        return len(value.split())
    if isinstance(value, dict):
        return sum(count_words(v) for v in value.values())
    if isinstance(value, list):
        return sum(count_words(v) for v in value)
    return 0


# --------------------------------------------------------------------------- routes


@dataclasses.dataclass
class Route:
    method: str
    pattern: re.Pattern
    kind: str
    handler: str  # name of a FakeServer method: handler(exchange, step, **groups)


def route(method: str, pattern: str, kind: str, handler: str) -> Route:
    return Route(method, re.compile(pattern + r"\Z"), kind, handler)


class Exchange:
    """The request being served and the ways to answer it (wraps the request handler)."""

    def __init__(self, handler: "_Handler", request: RecordedRequest):
        self._h = handler
        self.request = request
        self.closed = False

    @property
    def json(self) -> Any:
        return self.request.json

    @property
    def body(self) -> dict:
        return self.request.json if isinstance(self.request.json, dict) else {}

    def send(self, status: int, body: bytes, content_type: str, headers: Optional[dict] = None):
        h = self._h
        h.send_response(status)
        h.send_header("Content-Type", content_type)
        h.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            h.send_header(k, v)
        h.end_headers()
        h.wfile.write(body)
        h.wfile.flush()

    def send_json(self, status: int, obj: Any, headers: Optional[dict] = None):
        self.send(status, json.dumps(obj).encode(), "application/json", headers)

    def start_stream(self, content_type: str, status: int = 200, headers: Optional[dict] = None):
        """Begin a response of unknown length; the connection closes at its end."""
        h = self._h
        h.send_response(status)
        h.send_header("Content-Type", content_type)
        h.send_header("Cache-Control", "no-cache")
        h.send_header("Connection", "close")
        for k, v in (headers or {}).items():
            h.send_header(k, v)
        h.end_headers()
        h.close_connection = True

    def write(self, data: bytes):
        self._h.wfile.write(data)
        self._h.wfile.flush()

    def sse(self, data: Any, event: Optional[str] = None, sep: str = "\n"):
        text = data if isinstance(data, str) else json.dumps(data)
        prefix = f"event: {event}{sep}" if event else ""
        self.write(f"{prefix}data: {text}{sep}{sep}".encode())

    def ndjson(self, obj: Any):
        self.write((json.dumps(obj) + "\n").encode())

    def drop(self):
        """Close the socket without a response."""
        h = self._h
        h.close_connection = True
        try:
            h.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.closed = True


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuillmereFake/1.0"
    disable_nagle_algorithm = True  # small header and body writes must not wait on ACKs

    def log_message(self, format, *args):  # keep test output clean
        pass

    def _serve(self):
        self.server.fake._dispatch(self)

    do_GET = do_POST = do_DELETE = do_PUT = do_PATCH = do_HEAD = _serve


class _HTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that timed out and hung up makes the late write fail; that is expected.
        pass


# --------------------------------------------------------------------------- the server


class FakeServer:
    """Base of the protocol fakes.  Subclasses set ``ROUTES``, ``DEFAULT_ON`` (the route kinds
    a queued step is consumed by when the test names none) and implement ``error_document``."""

    ROUTES: list = []
    DEFAULT_ON: tuple = ("chat",)
    name = "fake"

    def __init__(self):
        self._lock = threading.Lock()
        self._script: list = []
        self._requests: list = []
        self._stopping = threading.Event()
        self._httpd = _HTTPServer(("127.0.0.1", 0), _Handler)
        self._httpd.fake = self
        self._thread: Optional[threading.Thread] = None
        self._ids = 0

    # life cycle ------------------------------------------------------------------------------

    def start(self) -> "FakeServer":
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
            name=f"{self.name}-fake", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        if self._thread is not None:
            self._thread.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self) -> int:
        return self._httpd.server_address[1]

    @property
    def origin(self) -> str:
        """``http://127.0.0.1:PORT`` without a path."""
        return f"http://127.0.0.1:{self.port}"

    # scripting -------------------------------------------------------------------------------

    def _on(self, on) -> tuple:
        if on is None:
            return tuple(self.DEFAULT_ON)
        return (on,) if isinstance(on, str) else tuple(on)

    def queue(self, step: Step) -> Step:
        with self._lock:
            self._script.append(step)
        return step

    def queue_text(self, text: str, *, usage: Optional[dict] = None, delay: float = 0.0,
                   on=None, finish_reason: Optional[str] = None, **extra) -> Step:
        """Queue a plain text answer."""
        return self.queue(Reply(on=self._on(on), delay=delay, text=text, usage=usage,
                                finish_reason=finish_reason, extra=extra))

    def queue_tool_calls(self, calls: Iterable, *, text: Optional[str] = None,
                         usage: Optional[dict] = None, delay: float = 0.0, on=None,
                         **extra) -> Step:
        """Queue an answer that calls tools: ``[(name, args), ...]`` or dicts with ``name``,
        ``args`` and optionally ``id``."""
        return self.queue(Reply(on=self._on(on), delay=delay, text=text,
                                tool_calls=normalise_tool_calls(calls), usage=usage,
                                extra=extra))

    def queue_tool_call(self, name: str, args: Any = None, *, id: Optional[str] = None,
                        **kw) -> Step:
        return self.queue_tool_calls([{"name": name, "args": args or {}, "id": id}], **kw)

    def queue_error(self, status: int, message: str = "fake error", *, body: Any = None,
                    headers: Optional[dict] = None, delay: float = 0.0, on=None) -> Step:
        """Queue an HTTP error in the protocol's error format (or ``body`` verbatim)."""
        return self.queue(ErrorReply(on=self._on(on), delay=delay, status=status,
                                     message=message, body=body, headers=dict(headers or {})))

    def queue_malformed(self, body: bytes = b'{"malformed": ', *, status: int = 200,
                        content_type: str = "application/json", delay: float = 0.0,
                        on=None) -> Step:
        """Queue a response whose body is not valid JSON (by default)."""
        return self.queue(RawReply(on=self._on(on), delay=delay, status=status, body=body,
                                   content_type=content_type))

    def queue_delay(self, seconds: float, *, on=None) -> Step:
        """Queue a default answer that comes only after ``seconds`` (set it longer than the
        client's timeout to make the client time out)."""
        return self.queue(DefaultReply(on=self._on(on), delay=seconds))

    def queue_disconnect(self, *, delay: float = 0.0, on=None) -> Step:
        """Queue a dropped connection: the socket closes without any response."""
        return self.queue(Disconnect(on=self._on(on), delay=delay))

    @property
    def pending(self) -> list:
        """Queued steps not consumed yet."""
        with self._lock:
            return list(self._script)

    def reset(self):
        """Forget queued steps and recorded requests."""
        with self._lock:
            self._script.clear()
            self._requests.clear()

    def _take(self, kind: str) -> Optional[Step]:
        with self._lock:
            for i, step in enumerate(self._script):
                if step.matches(kind):
                    return self._script.pop(i)
        return None

    # recorded requests -------------------------------------------------------------------------

    @property
    def requests(self) -> list:
        """Every request received so far (``RecordedRequest``), oldest first."""
        with self._lock:
            return list(self._requests)

    def requests_of(self, kind: str) -> list:
        """The recorded requests served by routes of ``kind`` ("chat", "embeddings", ...)."""
        return [r for r in self.requests if r.kind == kind]

    @property
    def last_request(self) -> Optional[RecordedRequest]:
        reqs = self.requests
        return reqs[-1] if reqs else None

    # helpers for subclasses ----------------------------------------------------------------------

    def new_id(self, prefix: str) -> str:
        with self._lock:
            self._ids += 1
            return f"{prefix}{self._ids:06d}"

    def error_document(self, status: int, message: str) -> Any:
        return {"error": message}

    def refuse(self, kind: str, req: "RecordedRequest") -> Optional[tuple]:
        """(status, message) when the service would refuse this request as malformed; None
        lets it through. Checked before a scripted step is taken."""
        return None

    # dispatch -------------------------------------------------------------------------------------

    def _dispatch(self, h: _Handler):
        parsed = urllib.parse.urlsplit(h.path)
        body = _read_body(h)
        try:
            parsed_json = json.loads(body) if body else None
        except ValueError:
            parsed_json = None
        req = RecordedRequest(
            method=h.command, path=parsed.path,
            query={k: v[-1] for k, v in urllib.parse.parse_qs(parsed.query).items()},
            headers={k.lower(): v for k, v in h.headers.items()}, body=body, json=parsed_json)
        ex = Exchange(h, req)
        for r in self.ROUTES:
            m = r.pattern.match(parsed.path)
            if r.method == h.command and m:
                req.kind = r.kind
                break
        else:
            with self._lock:
                self._requests.append(req)
            ex.send_json(404, self.error_document(404, f"no route for {h.command} {parsed.path}"))
            return
        with self._lock:
            self._requests.append(req)
        refusal = self.refuse(r.kind, req)
        if refusal is not None:
            # The service refuses the request itself: no scripted step is used up.
            ex.send_json(refusal[0], self.error_document(*refusal))
            return
        step = self._take(r.kind)
        try:
            if step is not None and step.delay:
                if self._stopping.wait(step.delay):
                    ex.drop()
                    return
            if isinstance(step, ErrorReply):
                doc = step.body if step.body is not None else self.error_document(
                    step.status, step.message)
                if isinstance(doc, (bytes, bytearray)):
                    ex.send(step.status, bytes(doc), "application/json", step.headers)
                else:
                    ex.send_json(step.status, doc, step.headers)
            elif isinstance(step, RawReply):
                ex.send(step.status, step.body, step.content_type)
            elif isinstance(step, Disconnect):
                ex.drop()
            else:
                reply = step if isinstance(step, Reply) else None
                getattr(self, r.handler)(ex, reply, **m.groupdict())
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            h.close_connection = True


def _read_body(h: _Handler) -> bytes:
    if "chunked" in (h.headers.get("Transfer-Encoding") or "").lower():
        chunks = []
        while True:
            size = int(h.rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while h.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(chunks)
            chunks.append(h.rfile.read(size))
            h.rfile.readline()
    length = int(h.headers.get("Content-Length") or 0)
    return h.rfile.read(length) if length else b""


def wait_until(predicate: Callable[[], Any], timeout: float, interval: float = 0.1,
               what: str = "condition") -> Any:
    """Poll ``predicate`` until it returns a true value or ``timeout`` seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)
