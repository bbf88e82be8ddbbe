"""A loopback listener that speaks the first two steps of SQL Server's TDS protocol: it answers the
client's PRELOGIN (no encryption offered) and decodes the LOGIN7 message that follows, recording
the user name, password and database the client sent. It then closes the connection, so the
client's login fails; tests look only at what arrived.

    with TdsLoginRecorder() as fake:
        ... connect with SERVER=127.0.0.1,<fake.port> ...
        fake.logins  # [{"user": ..., "password": ..., "database": ...}]
"""

from __future__ import annotations

import socket
import struct
import threading
from typing import Dict, List

PRELOGIN, LOGIN7, REPLY = 0x12, 0x10, 0x04


def _read_exact(conn: socket.socket, n: int) -> bytes:
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("client closed the connection")
        data += chunk
    return data


def read_message(conn: socket.socket):
    """(type, payload) of one TDS message, its packets joined."""
    payload, kind = b"", None
    while True:
        header = _read_exact(conn, 8)
        kind, status, length = header[0], header[1], struct.unpack(">H", header[2:4])[0]
        payload += _read_exact(conn, length - 8)
        if status & 0x01:  # end of message
            return kind, payload


def packet(kind: int, payload: bytes) -> bytes:
    return struct.pack(">BBHHBB", kind, 0x01, len(payload) + 8, 0, 1, 0) + payload


def prelogin_reply() -> bytes:
    # VERSION (6 bytes), ENCRYPTION = not supported, INSTOPT, THREADID (empty), MARS off
    options = [(0x00, bytes([15, 0, 0x07, 0xD0, 0, 0])), (0x01, b"\x02"), (0x02, b"\x00"), (0x03, b""),
               (0x04, b"\x00")]
    offset = 5 * len(options) + 1
    head, body = b"", b""
    for token, data in options:
        head += struct.pack(">BHH", token, offset + len(body), len(data))
        body += data
    return packet(REPLY, head + b"\xff" + body)


def _password(raw: bytes) -> str:
    plain = bytes((((b ^ 0xA5) & 0x0F) << 4) | (((b ^ 0xA5) & 0xF0) >> 4) for b in raw)
    return plain.decode("utf-16-le")


def decode_login7(body: bytes) -> Dict[str, str]:
    def field(index: int) -> bytes:
        off, count = struct.unpack("<HH", body[36 + 4 * index:40 + 4 * index])
        return body[off:off + 2 * count]
    # offset/length pairs after the fixed part: host, user, password, app, server, extension,
    # client library, language, database
    return {"user": field(1).decode("utf-16-le"), "password": _password(field(2)),
            "database": field(8).decode("utf-16-le")}


class TdsLoginRecorder:
    def __init__(self):
        self._srv = socket.socket()
        self._srv.bind(("127.0.0.1", 0))
        self._srv.listen()
        self._srv.settimeout(0.2)
        self.port = self._srv.getsockname()[1]
        self.logins: List[Dict[str, str]] = []
        self.errors: List[str] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._srv.accept()
            except OSError:
                continue
            try:
                conn.settimeout(5)
                kind, _ = read_message(conn)
                if kind != PRELOGIN:
                    raise ValueError(f"expected PRELOGIN, got message type {kind:#x}")
                conn.sendall(prelogin_reply())
                kind, body = read_message(conn)
                if kind != LOGIN7:
                    raise ValueError(f"expected LOGIN7, got message type {kind:#x}")
                self.logins.append(decode_login7(body))
            except (OSError, ValueError, ConnectionError) as e:
                self.errors.append(str(e))
            finally:
                conn.close()

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._srv.close()
