"""A loopback fake of the Ollama HTTP API.

* ``POST /api/chat``  (kind "chat")  one JSON document, or NDJSON lines when ``stream`` is
  true (the default in Ollama), with ``message.tool_calls`` (arguments as objects)
* ``POST /api/generate``  (kind "chat")  the same for plain completion
* ``POST /api/embed``  (kind "embeddings")  deterministic vectors from :mod:`fakes.embeddings`
* ``GET /api/tags``, ``POST /api/show``, ``GET /api/version``  (kind "models")

Errors are sent as Ollama does: ``{"error": "..."}`` with the status code.
"""

from __future__ import annotations

import time
from typing import Any, Optional

from .base import Exchange, FakeServer, Reply, args_as_dict, count_words, route, split_text
from .embeddings import fake_embedding


def _now() -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%S.000000000Z", time.gmtime())


class OllamaFake(FakeServer):
    DEFAULT_ON = ("chat",)
    name = "ollama"
    ROUTES = [
        route("POST", r"/api/chat", "chat", "_chat"),
        route("POST", r"/api/generate", "chat", "_generate"),
        route("POST", r"/api/embed", "embeddings", "_embed"),
        route("GET", r"/api/tags", "models", "_tags"),
        route("POST", r"/api/show", "models", "_show"),
        route("GET", r"/api/version", "models", "_version"),
        route("GET", r"/", "models", "_root"),
    ]

    def __init__(self, models=("llama3.1:8b", "qwen3:4b", "nomic-embed-text:latest"),
                 embedding_dim: int = 768, default_text: Optional[str] = None):
        super().__init__()
        self.models = list(models)
        self.embedding_dim = embedding_dim
        #: answer when nothing is queued; None echoes the last user message as "echo: ..."
        self.default_text = default_text

    @property
    def base_url(self) -> str:
        """``http://127.0.0.1:PORT`` (what ``ChatOllama(base_url=...)`` takes)."""
        return self.origin

    def error_document(self, status: int, message: str) -> Any:
        return {"error": message}

    def _resolve(self, reply: Optional[Reply], last_user: str) -> Reply:
        if reply is not None:
            return reply
        text = self.default_text if self.default_text is not None else f"echo: {last_user}"
        return Reply(text=text)

    def _final_stats(self, prompt: Any, reply: Reply, reason: str) -> dict:
        stats = {"done": True, "done_reason": reason, "total_duration": 1_000_000,
                 "load_duration": 1000, "prompt_eval_count": max(1, count_words(prompt)),
                 "prompt_eval_duration": 1000, "eval_count": count_words(reply.text or "") + 1,
                 "eval_duration": 1000}
        if reply.usage:
            stats.update(reply.usage)
        return stats

    def _chat(self, ex: Exchange, reply: Optional[Reply]):
        body = ex.body
        messages = body.get("messages") or []
        last_user = next((m.get("content") or "" for m in reversed(messages)
                          if isinstance(m, dict) and m.get("role") == "user"), "")
        reply = self._resolve(reply, last_user)
        model = body.get("model", "llama3.1:8b")
        calls = [{"function": {"name": c["name"], "arguments": args_as_dict(c["args"])}}
                 for c in reply.tool_calls]
        reason = reply.finish_reason or "stop"
        final = self._final_stats(messages, reply, reason)
        if body.get("stream", True) is False:
            message = {"role": "assistant", "content": reply.text or ""}
            if calls:
                message["tool_calls"] = calls
            ex.send_json(200, dict({"model": model, "created_at": _now(), "message": message},
                                   **final))
            return
        ex.start_stream("application/x-ndjson")
        for piece in split_text(reply.text or ""):
            ex.ndjson({"model": model, "created_at": _now(),
                       "message": {"role": "assistant", "content": piece}, "done": False})
        if calls:  # Ollama sends the tool calls whole, in one chunk
            ex.ndjson({"model": model, "created_at": _now(),
                       "message": {"role": "assistant", "content": "", "tool_calls": calls},
                       "done": False})
        ex.ndjson(dict({"model": model, "created_at": _now(),
                        "message": {"role": "assistant", "content": ""}}, **final))

    def _generate(self, ex: Exchange, reply: Optional[Reply]):
        body = ex.body
        reply = self._resolve(reply, body.get("prompt") or "")
        model = body.get("model", "llama3.1:8b")
        final = self._final_stats(body.get("prompt"), reply, reply.finish_reason or "stop")
        if body.get("stream", True) is False:
            ex.send_json(200, dict({"model": model, "created_at": _now(),
                                    "response": reply.text or ""}, **final))
            return
        ex.start_stream("application/x-ndjson")
        for piece in split_text(reply.text or ""):
            ex.ndjson({"model": model, "created_at": _now(), "response": piece, "done": False})
        ex.ndjson(dict({"model": model, "created_at": _now(), "response": ""}, **final))

    def _embed(self, ex: Exchange, reply):
        body = ex.body
        inp = body.get("input")
        texts = [inp] if isinstance(inp, str) else list(inp or [])
        dim = int(body.get("dimensions") or self.embedding_dim)
        ex.send_json(200, {"model": body.get("model"),
                           "embeddings": [fake_embedding(t, dim) for t in texts],
                           "total_duration": 1000, "load_duration": 10,
                           "prompt_eval_count": sum(count_words(t) for t in texts)})

    def _tags(self, ex: Exchange, reply):
        ex.send_json(200, {"models": [
            {"name": m, "model": m, "modified_at": _now(), "size": 1, "digest": "0" * 64,
             "details": {"format": "gguf", "family": "llama", "families": ["llama"],
                         "parameter_size": "8B", "quantization_level": "Q4_0"}}
            for m in self.models]})

    def _show(self, ex: Exchange, reply):
        name = ex.body.get("model") or ex.body.get("name")
        if name not in self.models and f"{name}:latest" not in self.models:
            ex.send_json(404, self.error_document(404, f"model '{name}' not found"))
            return
        ex.send_json(200, {"modelfile": f"FROM {name}\n", "parameters": "", "template":
                           "{{ .Prompt }}", "details": {"format": "gguf", "family": "llama"},
                           "model_info": {}, "capabilities": ["completion", "tools"],
                           "modified_at": _now()})

    def _version(self, ex: Exchange, reply):
        ex.send_json(200, {"version": "0.12.0"})

    def _root(self, ex: Exchange, reply):
        ex.send(200, b"Ollama is running", "text/plain; charset=utf-8")
