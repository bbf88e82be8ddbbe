"""The OpenAI fake answering from a per-request function: multi-agent tests script each
agent by what its request holds (system message, tool results) rather than by arrival order."""
import time

from .base import ErrorReply, Reply
from .openai_fake import OpenAIFake


class RespondingOpenAIFake(OpenAIFake):
    """The agents' model: queued steps first, else `responder(body)` (a Reply or a text),
    else the echo of the last user message; `delay` seconds before each answer."""

    responder = None
    delay = 0.0

    def _chat(self, ex, reply):
        if reply is None and self.responder is not None:
            answer = self.responder(ex.body)
            if isinstance(answer, ErrorReply):
                ex.send_json(answer.status, self.error_document(answer.status, answer.message))
                return
            reply = Reply(text=answer) if isinstance(answer, str) else answer
        if self.delay:
            time.sleep(self.delay)
        return super()._chat(ex, reply)


def system_of(body):
    msgs = body.get("messages") or []
    return msgs[0].get("content", "") if msgs and msgs[0].get("role") == "system" else ""


def tool_messages(body):
    return [m for m in body.get("messages") or [] if m.get("role") == "tool"]


def user_text(body):
    return next((m.get("content") or "" for m in body.get("messages") or [] if m.get("role") == "user"), "")
