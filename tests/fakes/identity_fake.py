"""A loopback identity platform for the device-code sign-in (over TLS, see ``make_test_ca``).

``IdentityFake(tls, tenant="tenant1", client_id="cid")`` serves the tenant's OpenID configuration,
the device-code endpoint and the token endpoint.  ``sign_in(user)`` queues who signs in with the
next device code; each code first answers "authorization_pending" once, then a token for its
user (``at-<user>-<n>``, an id token naming ``<user>@example.com``, and ``client_info`` with
``uid`` ``<user>``).  ``fail_flow(doc)`` makes the next device-code request answer ``doc``;
``fail_token(doc)`` makes the next token answer ``doc`` (status 400).
"""

from __future__ import annotations

import base64
import json
import threading
import time
import urllib.parse

from .web_fake import WebFake


def _b64(obj) -> str:
    return base64.urlsafe_b64encode(json.dumps(obj).encode()).decode().rstrip("=")


class IdentityFake(WebFake):
    def __init__(self, tls, tenant: str = "tenant1", client_id: str = "cid"):
        super().__init__(tls=tls)
        self.tenant, self.client_id = tenant, client_id
        self._users: list = []
        self._codes: dict = {}
        self._flow_failures: list = []
        self._token_failures: list = []
        self._n = 0
        self._guard = threading.Lock()
        self.issued: list = []
        base = f"/{tenant}"
        self.issuer = f"{self.origin}{base}/v2.0"
        self.add(f"{base}/v2.0/.well-known/openid-configuration", json={
            "issuer": self.issuer,
            "authorization_endpoint": f"{self.origin}{base}/oauth2/v2.0/authorize",
            "token_endpoint": f"{self.origin}{base}/oauth2/v2.0/token",
            "device_authorization_endpoint": f"{self.origin}{base}/oauth2/v2.0/devicecode",
        })
        self.handle(f"{base}/oauth2/v2.0/devicecode", self._devicecode)
        self.handle(f"{base}/oauth2/v2.0/token", self._token)

    def reset(self):
        with self._guard:
            self._users.clear()
            self._codes.clear()
            self._flow_failures.clear()
            self._token_failures.clear()
            self._n = 0
            self.issued.clear()
            self.requests.clear()

    def sign_in(self, user: str):
        self._users.append(user)

    def fail_flow(self, doc: dict):
        self._flow_failures.append(doc)

    def fail_token(self, doc: dict):
        self._token_failures.append(doc)

    @property
    def prompts(self) -> int:
        return sum(1 for r in self.requests if r.path.endswith("/devicecode"))

    def _json(self, status, doc):
        return status, {"Content-Type": "application/json"}, json.dumps(doc)

    def _devicecode(self, req):
        with self._guard:
            if self._flow_failures:
                return self._json(400, self._flow_failures.pop(0))
            self._n += 1
            code = f"dc-{self._n}"
            self._codes[code] = {"user": self._users.pop(0) if self._users else "nobody", "polls": 0}
        return self._json(200, {
            "device_code": code, "user_code": f"UC-{self._n}", "verification_uri": "https://example.com/devicelogin",
            "expires_in": 900, "interval": 0,
            "message": f"To sign in, open https://example.com/devicelogin and enter the code UC-{self._n}."})

    def _token(self, req):
        form = dict(urllib.parse.parse_qsl(req.body.decode()))
        with self._guard:
            entry = self._codes.get(form.get("device_code"))
            if entry is None:
                return self._json(400, {"error": "invalid_grant", "error_description": "unknown code"})
            entry["polls"] += 1
            if entry["polls"] == 1:
                return self._json(400, {"error": "authorization_pending", "error_description": "pending"})
            if self._token_failures:
                return self._json(400, self._token_failures.pop(0))
            user = entry["user"]
            token = f"at-{user}-{len(self.issued) + 1}"
            self.issued.append(token)
        now = int(time.time())
        claims = {"iss": self.issuer, "aud": self.client_id, "exp": now + 3600, "iat": now, "nbf": now,
                  "sub": f"sub-{user}", "oid": f"oid-{user}", "tid": self.tenant,
                  "preferred_username": f"{user}@example.com", "name": user, "ver": "2.0"}
        id_token = f"{_b64({'alg': 'none', 'typ': 'JWT'})}.{_b64(claims)}.sig"
        return self._json(200, {
            "token_type": "Bearer", "scope": "Mail.Read Calendars.Read openid profile offline_access",
            "expires_in": 3600, "ext_expires_in": 3600, "access_token": token, "refresh_token": f"rt-{user}",
            "id_token": id_token, "client_info": _b64({"uid": user, "utid": self.tenant})})
