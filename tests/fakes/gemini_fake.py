"""A loopback fake of the Gemini Developer REST API (what the ``google-genai`` SDK, and so
``ChatGoogleGenerativeAI``, speaks: JSON over HTTP, camelCase fields).

* ``POST /{version}/models/{model}:generateContent``  (kind "chat")
* ``POST /{version}/models/{model}:streamGenerateContent?alt=sse``  (kind "chat")  SSE
  ``data: {GenerateContentResponse}`` events
* ``POST /{version}/models/{model}:batchEmbedContents`` / ``:embedContent``  (kind
  "embeddings")
* ``POST /{version}/models/{model}:countTokens``, ``GET /{version}/models[/{model}]``  (kind
  "models")

Tool calls are ``functionCall`` parts with ``args`` objects.  Errors are
``{"error": {"code", "message", "status"}}``.
"""

from __future__ import annotations

from typing import Any, Optional

from .base import Exchange, FakeServer, Reply, args_as_dict, count_words, route, split_text
from .embeddings import fake_embedding

_STATUS = {400: "INVALID_ARGUMENT", 401: "UNAUTHENTICATED", 403: "PERMISSION_DENIED",
           404: "NOT_FOUND", 429: "RESOURCE_EXHAUSTED", 500: "INTERNAL",
           503: "UNAVAILABLE", 504: "DEADLINE_EXCEEDED"}

_MODEL = r"/(?P<version>v1[a-z0-9]*)/models/(?P<model>[^/:]+)"


def _parts_text(content: Any) -> str:
    if not isinstance(content, dict):
        return ""
    return " ".join(p.get("text", "") for p in content.get("parts") or []
                    if isinstance(p, dict) and isinstance(p.get("text"), str))


class GeminiFake(FakeServer):
    DEFAULT_ON = ("chat",)
    name = "gemini"
    ROUTES = [
        route("POST", _MODEL + r":generateContent", "chat", "_generate"),
        route("POST", _MODEL + r":streamGenerateContent", "chat", "_stream"),
        route("POST", _MODEL + r":batchEmbedContents", "embeddings", "_batch_embed"),
        route("POST", _MODEL + r":embedContent", "embeddings", "_embed"),
        route("POST", _MODEL + r":countTokens", "models", "_count_tokens"),
        route("GET", _MODEL, "models", "_model_get"),
        route("GET", r"/(?P<version>v1[a-z0-9]*)/models", "models", "_model_list"),
    ]

    def __init__(self, embedding_dim: int = 768, default_text: Optional[str] = None):
        super().__init__()
        self.embedding_dim = embedding_dim
        #: answer when nothing is queued; None echoes the last user message as "echo: ..."
        self.default_text = default_text

    @property
    def base_url(self) -> str:
        """``http://127.0.0.1:PORT/`` -- the SDK appends ``v1beta/models/...`` itself."""
        return self.origin + "/"

    def error_document(self, status: int, message: str) -> Any:
        return {"error": {"code": status, "message": message,
                          "status": _STATUS.get(status, "UNKNOWN")}}

    # ------------------------------------------------------------------ generation

    def _candidate_parts(self, reply: Reply) -> list:
        parts = []
        if reply.text:
            parts.append({"text": reply.text})
        for call in reply.tool_calls:
            fc = {"name": call["name"], "args": args_as_dict(call["args"])}
            if call.get("id"):
                fc["id"] = call["id"]
            parts.append({"functionCall": fc})
        return parts

    def _answer(self, body: dict, reply: Optional[Reply]) -> Reply:
        if reply is not None:
            return reply
        contents = body.get("contents") or []
        last_user = next((_parts_text(c) for c in reversed(contents)
                          if isinstance(c, dict) and c.get("role", "user") == "user"), "")
        text = self.default_text if self.default_text is not None else f"echo: {last_user}"
        return Reply(text=text)

    def _usage(self, body: dict, reply: Reply) -> dict:
        prompt = max(1, count_words(body.get("contents")))
        out = count_words(reply.text or "") + len(reply.tool_calls)
        usage = {"promptTokenCount": prompt, "candidatesTokenCount": out,
                 "totalTokenCount": prompt + out}
        if reply.usage:
            usage.update(reply.usage)
        return usage

    def _response(self, model: str, parts: list, finish: Optional[str],
                  usage: Optional[dict]) -> dict:
        cand = {"content": {"role": "model", "parts": parts}, "index": 0}
        if finish:
            cand["finishReason"] = finish
        doc = {"candidates": [cand], "modelVersion": model,
               "responseId": self.new_id("resp-")}
        if usage:
            doc["usageMetadata"] = usage
        return doc

    def _generate(self, ex: Exchange, reply: Optional[Reply], version: str, model: str):
        body = ex.body
        reply = self._answer(body, reply)
        ex.send_json(200, self._response(model, self._candidate_parts(reply),
                                         reply.finish_reason or "STOP",
                                         self._usage(body, reply)))

    def _stream(self, ex: Exchange, reply: Optional[Reply], version: str, model: str):
        body = ex.body
        reply = self._answer(body, reply)
        usage = self._usage(body, reply)
        ex.start_stream("text/event-stream")
        pieces = split_text(reply.text or "")
        for piece in pieces[:-1]:
            ex.sse(self._response(model, [{"text": piece}], None, None), sep="\r\n")
        # the last event carries the last text piece, any function calls, finish and usage
        last = self._candidate_parts(Reply(text=pieces[-1] if pieces else None,
                                           tool_calls=reply.tool_calls))
        ex.sse(self._response(model, last, reply.finish_reason or "STOP", usage), sep="\r\n")

    # ------------------------------------------------------------------ embeddings etc.

    def _vector(self, request: dict) -> dict:
        dim = int(request.get("outputDimensionality") or self.embedding_dim)
        return {"values": fake_embedding(_parts_text(request.get("content")), dim)}

    def _batch_embed(self, ex: Exchange, reply, version: str, model: str):
        ex.send_json(200, {"embeddings": [self._vector(r) for r in ex.body.get("requests")
                                          or []]})

    def _embed(self, ex: Exchange, reply, version: str, model: str):
        body = ex.body
        if "requests" in body:
            self._batch_embed(ex, reply, version, model)
            return
        ex.send_json(200, {"embedding": self._vector(body)})

    def _count_tokens(self, ex: Exchange, reply, version: str, model: str):
        ex.send_json(200, {"totalTokens": max(1, count_words(ex.body.get("contents")))})

    def _model_doc(self, model: str) -> dict:
        return {"name": f"models/{model}", "version": "001", "displayName": model,
                "inputTokenLimit": 1048576, "outputTokenLimit": 65536,
                "supportedGenerationMethods": ["generateContent", "countTokens"]}

    def _model_get(self, ex: Exchange, reply, version: str, model: str):
        ex.send_json(200, self._model_doc(model))

    def _model_list(self, ex: Exchange, reply, version: str):
        ex.send_json(200, {"models": [self._model_doc(m) for m in
                                      ("gemini-2.5-flash", "gemini-2.5-pro")]})
