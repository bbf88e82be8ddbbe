"""The chat-model contract LLMInterface."""
import pytest

from quillmere.llm.mindport import LLMInterface


class Complete(LLMInterface):
    def generate(self, prompt, **kwargs):
        return super().generate(prompt, **kwargs)

    def chat(self, messages, **kwargs):
        return super().chat(messages, **kwargs)


class ChatOnly(LLMInterface):
    def chat(self, messages, **kwargs):
        return "x"


@pytest.mark.parametrize("cls", [LLMInterface, ChatOnly], ids=["contract", "chat-only"])
def test_incomplete_classes_cannot_be_built(cls):
    with pytest.raises(TypeError, match="abstract"):
        cls()


def test_base_bodies_return_none_and_ignore_keywords():
    impl = Complete()
    assert impl.generate("hello", temperature=0.2) is None
    assert impl.chat([{"role": "user", "content": "hi"}], top_p=1) is None
    assert LLMInterface.generate.__doc__ == "Generate text given a prompt."
    assert LLMInterface.chat.__doc__ == "Engage in a chat-like conversation with the LLM."


class MyList(list):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda o: o.generate(42), "Argument 'prompt' has incorrect type (expected str, got int)"),
        (lambda o: o.chat(("a", "b")), "Argument 'messages' has incorrect type (expected list, got tuple)"),
        (lambda o: o.chat(MyList()), "Argument 'messages' has incorrect type (expected list, got MyList)"),
        (lambda o: o.chat(), "missing 1 required positional argument: 'messages'"),
        (lambda o: o.generate("a", "b"), "takes 2 positional arguments but 3 were given"),
    ],
    ids=["prompt-int", "messages-tuple", "messages-subclass", "messages-missing", "two-positionals"],
)
def test_argument_checks(call, message):
    with pytest.raises(TypeError) as e:
        call(Complete())
    assert message in str(e.value)
