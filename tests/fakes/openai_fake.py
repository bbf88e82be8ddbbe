"""A loopback fake of the OpenAI HTTP API (also serves xAI, which speaks the same protocol).

Routes, under ``prefix`` (default ``/v1``):

* ``POST /chat/completions``  (kind "chat")  plain replies, tool calls, SSE streaming with
  ``stream_options.include_usage``
* ``POST /responses``  (kind "responses")  message, function_call and file_search_call output
  items, SSE streaming
* ``POST /embeddings``  (kind "embeddings")  deterministic vectors from :mod:`fakes.embeddings`;
  string or token-array inputs, ``encoding_format`` "float" or "base64", ``dimensions``
* ``/files``, ``/vector_stores``, ``/assistants``, ``/models``  (kinds "files",
  "vector_stores", "assistants", "models")  small in-memory stores

Queued text/tool-call replies and failures are consumed by "chat" and "responses" requests
unless ``on=`` names other kinds.  Protocol knobs passed as keywords to ``queue_text`` /
``queue_tool_calls``: ``message_extra={...}`` adds fields to the chat completion message (e.g.
xAI's ``reasoning_content``); ``file_search=False`` leaves the file_search_call out of a
Responses answer.
"""

from __future__ import annotations

import email.parser
import email.policy
import re
import time
from typing import Any, Optional

from .base import (Exchange, FakeServer, Reply, args_as_text, count_words, route,
                   split_text)
from .embeddings import decode_tokens, fake_embedding, to_base64


def _content_text(content: Any) -> str:
    """Text of a chat message's or Responses item's content (string or list of parts)."""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return " ".join(p.get("text", "") for p in content
                        if isinstance(p, dict) and isinstance(p.get("text"), str))
    return ""


class OpenAIFake(FakeServer):
    DEFAULT_ON = ("chat", "responses")

    def __init__(self, prefix: str = "/v1", name: str = "openai", embedding_dim: int = 1536,
                 default_text: Optional[str] = None, vector_store_file_polls: int = 1):
        self.prefix = prefix.rstrip("/")
        self.name = name
        self.embedding_dim = embedding_dim
        #: answer when nothing is queued; None echoes the last user message as "echo: ..."
        self.default_text = default_text
        #: how many status reads a vector store file reports "in_progress" before "completed"
        self.vector_store_file_polls = vector_store_file_polls
        self.files: dict = {}  # id -> {"meta": {...}, "content": bytes}
        self.vector_stores: dict = {}  # id -> {"meta": {...}, "files": {file_id: reads}}
        self.assistants: dict = {}
        p = re.escape(self.prefix)
        self.ROUTES = [
            route("POST", p + r"/chat/completions", "chat", "_chat"),
            route("POST", p + r"/responses", "responses", "_responses"),
            route("POST", p + r"/embeddings", "embeddings", "_embeddings"),
            route("GET", p + r"/models", "models", "_models"),
            route("POST", p + r"/files", "files", "_file_upload"),
            route("GET", p + r"/files", "files", "_file_list"),
            route("GET", p + r"/files/(?P<fid>[^/]+)", "files", "_file_get"),
            route("GET", p + r"/files/(?P<fid>[^/]+)/content", "files", "_file_content"),
            route("DELETE", p + r"/files/(?P<fid>[^/]+)", "files", "_file_delete"),
            route("POST", p + r"/vector_stores", "vector_stores", "_vs_create"),
            route("GET", p + r"/vector_stores/(?P<vid>[^/]+)", "vector_stores", "_vs_get"),
            route("DELETE", p + r"/vector_stores/(?P<vid>[^/]+)", "vector_stores", "_vs_delete"),
            route("POST", p + r"/vector_stores/(?P<vid>[^/]+)/files", "vector_stores",
                  "_vs_file_add"),
            route("GET", p + r"/vector_stores/(?P<vid>[^/]+)/files", "vector_stores",
                  "_vs_file_list"),
            route("GET", p + r"/vector_stores/(?P<vid>[^/]+)/files/(?P<fid>[^/]+)",
                  "vector_stores", "_vs_file_get"),
            route("POST", p + r"/vector_stores/(?P<vid>[^/]+)/search", "vector_stores",
                  "_vs_search"),
            route("POST", p + r"/assistants", "assistants", "_assistant_create"),
            route("GET", p + r"/assistants/(?P<aid>[^/]+)", "assistants", "_assistant_get"),
            route("DELETE", p + r"/assistants/(?P<aid>[^/]+)", "assistants",
                  "_assistant_delete"),
        ]
        super().__init__()

    @property
    def base_url(self) -> str:
        """What the clients take as base URL, e.g. ``http://127.0.0.1:PORT/v1``."""
        return self.origin + self.prefix

    def error_document(self, status: int, message: str) -> Any:
        kind = {400: "invalid_request_error", 401: "authentication_error",
                403: "permission_error", 404: "not_found_error",
                429: "rate_limit_error"}.get(status, "server_error" if status >= 500 else
                                             "invalid_request_error")
        return {"error": {"message": message, "type": kind, "param": None, "code": None}}

    # ------------------------------------------------------------------ model replies

    def _resolve(self, reply: Optional[Reply], last_user: str) -> Reply:
        if reply is not None:
            return reply
        text = self.default_text if self.default_text is not None else f"echo: {last_user}"
        return Reply(text=text)

    def _tool_call_id(self, call: dict) -> str:
        return call.get("id") or self.new_id("call_")

    # chat completions ---------------------------------------------------------------

    def _chat(self, ex: Exchange, reply: Optional[Reply]):
        body = ex.body
        messages = body.get("messages") or []
        last_user = next((_content_text(m.get("content")) for m in reversed(messages)
                          if isinstance(m, dict) and m.get("role") == "user"), "")
        reply = self._resolve(reply, last_user)
        model = body.get("model", "gpt-fake")
        calls = [dict(c, id=self._tool_call_id(c)) for c in reply.tool_calls]
        finish = reply.finish_reason or ("tool_calls" if calls else "stop")
        prompt_tokens = max(1, count_words(messages))
        completion_tokens = count_words(reply.text or "") + sum(
            1 + count_words(args_as_text(c["args"])) for c in calls)
        usage = {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
                 "total_tokens": prompt_tokens + completion_tokens,
                 "prompt_tokens_details": {"cached_tokens": 0, "audio_tokens": 0},
                 "completion_tokens_details": {"reasoning_tokens": 0, "audio_tokens": 0}}
        if reply.usage:
            usage.update(reply.usage)
            if "total_tokens" not in reply.usage:
                usage["total_tokens"] = usage["prompt_tokens"] + usage["completion_tokens"]
        cid = self.new_id("chatcmpl-")
        created = int(time.time())
        base = {"id": cid, "created": created, "model": model, "system_fingerprint": "fp_fake"}
        wire_calls = [{"id": c["id"], "type": "function",
                       "function": {"name": c["name"], "arguments": args_as_text(c["args"])}}
                      for c in calls]
        if not body.get("stream"):
            message = {"role": "assistant", "content": reply.text, "refusal": None,
                       **reply.extra.get("message_extra", {})}
            if wire_calls:
                message["tool_calls"] = wire_calls
            ex.send_json(200, dict(base, object="chat.completion", usage=usage, choices=[
                {"index": 0, "message": message, "logprobs": None, "finish_reason": finish}]))
            return
        include_usage = bool((body.get("stream_options") or {}).get("include_usage"))
        ex.start_stream("text/event-stream")

        def chunk(delta, finish_reason=None):
            c = dict(base, object="chat.completion.chunk", choices=[
                {"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish_reason}])
            if include_usage:
                c["usage"] = None
            ex.sse(c)

        chunk({"role": "assistant", "content": "", "refusal": None,
               **reply.extra.get("message_extra", {})})
        for piece in split_text(reply.text or ""):
            chunk({"content": piece})
        for i, call in enumerate(wire_calls):
            chunk({"tool_calls": [{"index": i, "id": call["id"], "type": "function",
                                   "function": {"name": call["function"]["name"],
                                                "arguments": ""}}]})
            args = call["function"]["arguments"]
            half = len(args) // 2
            for piece in (args[:half], args[half:]):
                if piece:
                    chunk({"tool_calls": [{"index": i, "function": {"arguments": piece}}]})
        chunk({}, finish)
        if include_usage:
            ex.sse(dict(base, object="chat.completion.chunk", choices=[], usage=usage))
        ex.sse("[DONE]")

    # Responses ------------------------------------------------------------------------

    _RESPONSES_ROLES = ("assistant", "system", "developer", "user")

    def _input_refusal(self, inp: Any) -> Optional[str]:
        """The service's refusal of a Responses input list: unknown roles, and content parts
        of the wrong side (an assistant's turn takes output_text, the others input_*)."""
        if not isinstance(inp, list):
            return None
        for i, item in enumerate(inp):
            if not isinstance(item, dict) or "role" not in item:
                continue
            role = item.get("role")
            if role not in self._RESPONSES_ROLES:
                return (f"Invalid value: '{role}'. Supported values are: 'assistant', 'system', 'developer', "
                        f"and 'user'. (param: input[{i}].role)")
            parts = item.get("content")
            for j, part in enumerate(parts if isinstance(parts, list) else []):
                kind = part.get("type") if isinstance(part, dict) else None
                if role == "assistant" and kind not in ("output_text", "refusal"):
                    return (f"Invalid value: '{kind}'. Supported values are: 'output_text' and 'refusal'. "
                            f"(param: input[{i}].content[{j}])")
                if role != "assistant" and kind not in ("input_text", "input_image", "input_file"):
                    return (f"Invalid value: '{kind}'. Supported values are: 'input_text', 'input_image', and "
                            f"'input_file'. (param: input[{i}].content[{j}])")
        return None

    def refuse(self, kind: str, req) -> Optional[tuple]:
        if kind == "responses" and isinstance(req.json, dict):
            message = self._input_refusal(req.json.get("input"))
            if message:
                return 400, message
        return None

    def _responses(self, ex: Exchange, reply: Optional[Reply]):
        body = ex.body
        inp = body.get("input")
        if isinstance(inp, str):
            last_user = inp
        else:
            last_user = next((_content_text(i.get("content")) for i in reversed(inp or [])
                              if isinstance(i, dict) and i.get("role") == "user"), "")
        reply = self._resolve(reply, last_user)
        output = []
        citations = []
        fs_tools = [t for t in body.get("tools") or []
                    if isinstance(t, dict) and t.get("type") == "file_search"]
        if fs_tools and not reply.tool_calls and reply.extra.get("file_search", True):
            tool = fs_tools[0]
            results = self._search(tool.get("vector_store_ids") or [], last_user,
                                   tool.get("max_num_results") or 10)
            with_results = "file_search_call.results" in (body.get("include") or [])
            output.append({
                "type": "file_search_call", "id": self.new_id("fs_"), "status": "completed",
                "queries": [last_user],
                "results": [{"file_id": r["file_id"], "filename": r["filename"],
                             "score": r["score"], "text": r["text"], "attributes": {}}
                            for r in results] if with_results else None})
            citations = results[:1]
        for call in reply.tool_calls:
            output.append({"type": "function_call", "id": self.new_id("fc_"),
                           "call_id": self._tool_call_id(call), "name": call["name"],
                           "arguments": args_as_text(call["args"]), "status": "completed"})
        if reply.text is not None:
            annotations = [{"type": "file_citation", "file_id": c["file_id"],
                            "filename": c["filename"], "index": len(reply.text)}
                           for c in citations]
            output.append({"type": "message", "id": self.new_id("msg_"), "status": "completed",
                           "role": "assistant", "content": [
                               {"type": "output_text", "text": reply.text,
                                "annotations": annotations, "logprobs": []}]})
        in_tokens = max(1, count_words(inp))
        out_tokens = count_words(reply.text or "")
        usage = {"input_tokens": in_tokens, "output_tokens": out_tokens,
                 "total_tokens": in_tokens + out_tokens,
                 "input_tokens_details": {"cached_tokens": 0},
                 "output_tokens_details": {"reasoning_tokens": 0}}
        if reply.usage:
            usage.update(reply.usage)
        resp = {
            "id": self.new_id("resp_"), "object": "response", "created_at": int(time.time()),
            "status": "completed", "error": None, "incomplete_details": None,
            "instructions": body.get("instructions"), "max_output_tokens": None,
            "model": body.get("model", "gpt-fake"), "output": output,
            "parallel_tool_calls": True, "previous_response_id":
                body.get("previous_response_id"), "reasoning": {"effort": None, "summary": None},
            "store": True, "temperature": 1.0, "text": {"format": {"type": "text"}},
            "tool_choice": "auto", "tools": body.get("tools") or [], "top_p": 1.0,
            "truncation": "disabled", "usage": usage, "user": None, "metadata": {}}
        if not body.get("stream"):
            ex.send_json(200, resp)
            return
        self._stream_response(ex, resp)

    def _stream_response(self, ex: Exchange, resp: dict):
        ex.start_stream("text/event-stream")
        seq = iter(range(10 ** 6))

        def event(kind, **fields):
            ex.sse(dict(fields, type=kind, sequence_number=next(seq)), event=kind)

        event("response.created", response=dict(resp, status="in_progress", output=[],
                                                usage=None))
        for idx, item in enumerate(resp["output"]):
            if item["type"] == "message":
                part = item["content"][0]
                event("response.output_item.added", output_index=idx,
                      item=dict(item, status="in_progress", content=[]))
                event("response.content_part.added", output_index=idx, item_id=item["id"],
                      content_index=0, part=dict(part, text="", annotations=[]))
                for piece in split_text(part["text"]):
                    event("response.output_text.delta", output_index=idx, item_id=item["id"],
                          content_index=0, delta=piece, logprobs=[])
                event("response.output_text.done", output_index=idx, item_id=item["id"],
                      content_index=0, text=part["text"], logprobs=[])
                event("response.content_part.done", output_index=idx, item_id=item["id"],
                      content_index=0, part=part)
            elif item["type"] == "function_call":
                event("response.output_item.added", output_index=idx,
                      item=dict(item, status="in_progress", arguments=""))
                event("response.function_call_arguments.delta", output_index=idx,
                      item_id=item["id"], delta=item["arguments"])
                event("response.function_call_arguments.done", output_index=idx,
                      item_id=item["id"], arguments=item["arguments"])
            else:
                event("response.output_item.added", output_index=idx, item=item)
            event("response.output_item.done", output_index=idx, item=item)
        event("response.completed", response=resp)

    # embeddings -----------------------------------------------------------------------

    def _embeddings(self, ex: Exchange, reply: Optional[Reply]):
        body = ex.body
        inp = body.get("input")
        if isinstance(inp, str) or (isinstance(inp, list) and inp and isinstance(inp[0], int)):
            inp = [inp]
        if not isinstance(inp, list) or not inp:
            ex.send_json(400, self.error_document(400, "'input' must be a non-empty string, "
                                                       "array of strings or token arrays"))
            return
        dim = int(body.get("dimensions") or self.embedding_dim)
        b64 = body.get("encoding_format") == "base64"
        data, tokens = [], 0
        for i, item in enumerate(inp):
            text = item if isinstance(item, str) else decode_tokens(item)
            tokens += len(item) if isinstance(item, list) else max(1, len(text.split()))
            vec = fake_embedding(text, dim)
            data.append({"object": "embedding", "index": i,
                         "embedding": to_base64(vec) if b64 else vec})
        ex.send_json(200, {"object": "list", "data": data,
                           "model": body.get("model", "text-embedding-fake"),
                           "usage": {"prompt_tokens": tokens, "total_tokens": tokens}})

    def _models(self, ex: Exchange, reply):
        ex.send_json(200, {"object": "list", "data": [
            {"id": m, "object": "model", "created": 0, "owned_by": "fake"}
            for m in ("gpt-4o-mini", "gpt-4o", "text-embedding-3-small")]})

    # files ----------------------------------------------------------------------------

    def _file_upload(self, ex: Exchange, reply):
        fields, files = _parse_multipart(ex.request.headers.get("content-type", ""),
                                         ex.request.body)
        if "file" not in files:
            ex.send_json(400, self.error_document(400, "missing 'file'"))
            return
        filename, content = files["file"]
        fid = self.new_id("file-")
        meta = {"id": fid, "object": "file", "bytes": len(content),
                "created_at": int(time.time()), "filename": filename,
                "purpose": fields.get("purpose", "assistants"), "status": "processed",
                "expires_at": None, "status_details": None}
        with self._lock:
            self.files[fid] = {"meta": meta, "content": content}
        ex.send_json(200, meta)

    def _file_list(self, ex: Exchange, reply):
        with self._lock:
            data = [f["meta"] for f in self.files.values()]
        ex.send_json(200, {"object": "list", "data": data, "has_more": False})

    def _file_or_404(self, ex: Exchange, fid: str) -> Optional[dict]:
        with self._lock:
            f = self.files.get(fid)
        if f is None:
            ex.send_json(404, self.error_document(404, f"No such File object: {fid}"))
        return f

    def _file_get(self, ex: Exchange, reply, fid):
        f = self._file_or_404(ex, fid)
        if f:
            ex.send_json(200, f["meta"])

    def _file_content(self, ex: Exchange, reply, fid):
        f = self._file_or_404(ex, fid)
        if f:
            ex.send(200, f["content"], "application/octet-stream")

    def _file_delete(self, ex: Exchange, reply, fid):
        if self._file_or_404(ex, fid):
            with self._lock:
                del self.files[fid]
            ex.send_json(200, {"id": fid, "object": "file", "deleted": True})

    # vector stores ----------------------------------------------------------------------

    _POLL_HEADERS = {"openai-poll-after-ms": "10"}

    def _vs_or_404(self, ex: Exchange, vid: str) -> Optional[dict]:
        with self._lock:
            vs = self.vector_stores.get(vid)
        if vs is None:
            ex.send_json(404, self.error_document(404, f"No vector store found with id '{vid}'."))
        return vs

    def _vs_file_status(self, reads: int) -> str:
        return "completed" if reads > self.vector_store_file_polls else "in_progress"

    def _vs_doc(self, vs: dict) -> dict:
        statuses = [self._vs_file_status(n) for n in vs["files"].values()]
        counts = {"in_progress": statuses.count("in_progress"),
                  "completed": statuses.count("completed"), "failed": 0, "cancelled": 0,
                  "total": len(statuses)}
        usage = sum(len(self.files[f]["content"]) for f in vs["files"] if f in self.files)
        return dict(vs["meta"], file_counts=counts, usage_bytes=usage,
                    status="in_progress" if counts["in_progress"] else "completed")

    def _vs_file_doc(self, vid: str, fid: str, reads: int) -> dict:
        return {"id": fid, "object": "vector_store.file", "created_at": int(time.time()),
                "vector_store_id": vid, "status": self._vs_file_status(reads),
                "usage_bytes": len(self.files.get(fid, {}).get("content", b"")),
                "last_error": None, "attributes": {},
                "chunking_strategy": {"type": "static", "static": {
                    "max_chunk_size_tokens": 800, "chunk_overlap_tokens": 400}}}

    def _vs_create(self, ex: Exchange, reply):
        body = ex.body
        vid = self.new_id("vs_")
        meta = {"id": vid, "object": "vector_store", "created_at": int(time.time()),
                "name": body.get("name"), "metadata": body.get("metadata") or {},
                "last_active_at": int(time.time()), "expires_after": None, "expires_at": None}
        with self._lock:
            self.vector_stores[vid] = {"meta": meta,
                                       "files": {f: 0 for f in body.get("file_ids") or []}}
            doc = self._vs_doc(self.vector_stores[vid])
        ex.send_json(200, doc)

    def _vs_get(self, ex: Exchange, reply, vid):
        vs = self._vs_or_404(ex, vid)
        if vs:
            with self._lock:
                doc = self._vs_doc(vs)
            ex.send_json(200, doc)

    def _vs_delete(self, ex: Exchange, reply, vid):
        if self._vs_or_404(ex, vid):
            with self._lock:
                del self.vector_stores[vid]
            ex.send_json(200, {"id": vid, "object": "vector_store.deleted", "deleted": True})

    def _vs_file_add(self, ex: Exchange, reply, vid):
        vs = self._vs_or_404(ex, vid)
        if not vs:
            return
        fid = ex.body.get("file_id")
        if self._file_or_404(ex, fid) is None:
            return
        with self._lock:
            vs["files"][fid] = 0
        ex.send_json(200, self._vs_file_doc(vid, fid, 0), self._POLL_HEADERS)

    def _vs_file_list(self, ex: Exchange, reply, vid):
        vs = self._vs_or_404(ex, vid)
        if vs:
            limit = int(ex.request.query.get("limit", 20))
            with self._lock:
                listed = list(vs["files"])[:limit]
                for f in listed:  # a listing reads each listed file's status
                    vs["files"][f] += 1
                data = [self._vs_file_doc(vid, f, vs["files"][f]) for f in listed]
            ex.send_json(200, {"object": "list", "data": data, "has_more": len(vs["files"]) > limit,
                               "first_id": None, "last_id": None})

    def _vs_file_get(self, ex: Exchange, reply, vid, fid):
        vs = self._vs_or_404(ex, vid)
        if not vs:
            return
        with self._lock:
            if fid not in vs["files"]:
                reads = None
            else:
                vs["files"][fid] += 1
                reads = vs["files"][fid]
        if reads is None:
            ex.send_json(404, self.error_document(404, f"No file {fid} in {vid}"))
            return
        ex.send_json(200, self._vs_file_doc(vid, fid, reads), self._POLL_HEADERS)

    def _vs_search(self, ex: Exchange, reply, vid):
        if not self._vs_or_404(ex, vid):
            return
        query = ex.body.get("query")
        query = " ".join(query) if isinstance(query, list) else str(query or "")
        results = self._search([vid], query, int(ex.body.get("max_num_results") or 10))
        ex.send_json(200, {"object": "vector_store.search_results.page", "search_query": [query],
                           "data": [{"file_id": r["file_id"], "filename": r["filename"],
                                     "score": r["score"], "attributes": {},
                                     "content": [{"type": "text", "text": r["text"]}]}
                                    for r in results],
                           "has_more": False, "next_page": None})

    def _search(self, vector_store_ids: list, query: str, limit: int) -> list:
        """Files of the given stores ranked by the fake embedding's cosine to the query."""
        qvec = fake_embedding(query, 64)
        found = []
        with self._lock:
            for vid in vector_store_ids:
                for fid in (self.vector_stores.get(vid) or {}).get("files", {}):
                    f = self.files.get(fid)
                    if f is None:
                        continue
                    text = f["content"].decode("utf-8", errors="replace")
                    score = sum(a * b for a, b in zip(qvec, fake_embedding(text, 64)))
                    found.append({"file_id": fid, "filename": f["meta"]["filename"],
                                  "score": round(max(0.0, score), 6), "text": text})
        found.sort(key=lambda r: -r["score"])
        return found[:limit]

    # assistants -------------------------------------------------------------------------

    def _assistant_create(self, ex: Exchange, reply):
        body = ex.body
        aid = self.new_id("asst_")
        doc = {"id": aid, "object": "assistant", "created_at": int(time.time()),
               "name": body.get("name"), "description": body.get("description"),
               "model": body.get("model"), "instructions": body.get("instructions"),
               "tools": body.get("tools") or [], "tool_resources": body.get("tool_resources")
               or {}, "metadata": body.get("metadata") or {}, "top_p": 1.0,
               "temperature": 1.0, "response_format": "auto"}
        with self._lock:
            self.assistants[aid] = doc
        ex.send_json(200, doc)

    def _assistant_get(self, ex: Exchange, reply, aid):
        with self._lock:
            doc = self.assistants.get(aid)
        if doc is None:
            ex.send_json(404, self.error_document(404, f"No assistant found with id '{aid}'."))
        else:
            ex.send_json(200, doc)

    def _assistant_delete(self, ex: Exchange, reply, aid):
        with self._lock:
            found = self.assistants.pop(aid, None)
        if found is None:
            ex.send_json(404, self.error_document(404, f"No assistant found with id '{aid}'."))
        else:
            ex.send_json(200, {"id": aid, "object": "assistant.deleted", "deleted": True})


def _parse_multipart(content_type: str, body: bytes):
    """Split a multipart/form-data body into ``({field: text}, {field: (filename, bytes)})``."""
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    fields, files = {}, {}
    if not msg.is_multipart():
        return fields, files
    for part in msg.iter_parts():
        name = part.get_param("name", header="content-disposition")
        if name is None:
            continue
        payload = part.get_payload(decode=True) or b""
        filename = part.get_filename()
        if filename is not None:
            files[name] = (filename, payload)
        else:
            fields[name] = payload.decode("utf-8", errors="replace")
    return fields, files
