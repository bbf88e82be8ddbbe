"""A stand-in for `python -m llama_cpp.server` (the embedded model's server), for tests of the
`quillmere` command: put tests/fakes/local_llama first on PYTHONPATH.

It takes the server's own options (only --host and --port are used) and speaks the part of the
OpenAI protocol the command needs: GET /v1/models and POST /v1/chat/completions (not streamed).
Like the real server it ends at once, with a ValueError as the last line of its output, when the
--model file is not a GGUF file. Scripted by the environment:
  FAKE_LLAMA_DIR          folder for `pid` (written once listening) and `requests.jsonl`
  FAKE_LLAMA_START_DELAY  seconds before it listens (a model that takes time to load)
  FAKE_LLAMA_REPLY_DELAY  seconds before each answer
  FAKE_LLAMA_REPLY        answer text (default "echo: <last user text>")
  FAKE_LLAMA_FINISH       finish_reason of each answer (default "stop")
"""
import argparse
import json
import os
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FOLDER = os.environ.get("FAKE_LLAMA_DIR", ".")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, obj):
        body = json.dumps(obj).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.send_json({"object": "list", "data": [{"id": "local", "object": "model", "owned_by": "me"}]})

    def do_POST(self):
        req = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        with open(os.path.join(FOLDER, "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(req) + "\n")
        time.sleep(float(os.environ.get("FAKE_LLAMA_REPLY_DELAY", "0")))
        users = [m.get("content") for m in req.get("messages", []) if m.get("role") == "user"]
        text = os.environ.get("FAKE_LLAMA_REPLY") or f"echo: {users[-1] if users else ''}"
        self.send_json({
            "id": "chatcmpl-1", "object": "chat.completion", "created": int(time.time()), "model": "local",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                         "finish_reason": os.environ.get("FAKE_LLAMA_FINISH", "stop")}],
            "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--model")
    args, _ = parser.parse_known_args()
    if args.model:
        with open(args.model, "rb") as f:
            if f.read(4) != b"GGUF":
                raise ValueError(f"Failed to load model from file: {args.model}")
    time.sleep(float(os.environ.get("FAKE_LLAMA_START_DELAY", "0")))
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    with open(os.path.join(FOLDER, "pid"), "w") as f:
        f.write(str(os.getpid()))
    server.serve_forever()


if __name__ == "__main__":
    main()
