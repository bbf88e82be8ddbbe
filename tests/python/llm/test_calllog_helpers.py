"""_truncate, _summarize_input and _coerce_text of the two call-logging adapters."""
import pytest
from langchain_core.messages import AIMessage, HumanMessage, SystemMessage

from quillmere.llm import callscribe, twinmind

BOTH = [callscribe, twinmind]


@pytest.mark.parametrize("mod", BOTH, ids=["callscribe", "twinmind"])
@pytest.mark.parametrize(
    "text, limit, expected",
    [
        ("x" * 1000, 0, "x" * 1000),
        ("x" * 1000, -5, "x" * 1000),
        ("abcde", 5, "abcde"),
        ("abcdef", 5, "abcde…"),
        ("", 3, ""),
        ("", 0, ""),
        ("ääääßß", 4, "ääää…"),  # code points, not bytes
        ("😀😀😀", 2, "😀😀…"),
        ("abcdef", 2.9, "ab…"),  # an integer parameter takes any number
    ],
)
def test_truncate(mod, text, limit, expected):
    assert mod._truncate(text, limit) == expected


@pytest.mark.parametrize("mod", BOTH, ids=["callscribe", "twinmind"])
@pytest.mark.parametrize("bad", [(None, 3), (b"bytes", 3), (None, 0), ("abc", "3")])
def test_truncate_refuses_other_types(mod, bad):
    with pytest.raises(TypeError):
        mod._truncate(*bad)


class Msg:
    """A message-like object with just the attributes given."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)

    def __repr__(self):
        return "Msg"


class BadContent:
    type = "human"

    @property
    def content(self):
        raise RuntimeError("broken property")

    def __repr__(self):
        return "BadContent()"


class Unprintable:
    def __str__(self):
        raise ValueError("no text form")


LONG = "y" * 100
FIVE = [HumanMessage(f"m{i}" * 3) for i in range(5)]


# (value, callscribe result, twinmind result); None means "same as callscribe"
SUMMARIES = [
    ("", (1, 0, ""), None),
    ("hello", (1, 5, "hello"), None),
    ("z" * 250, (1, 250, "z" * 200 + "…"), None),
    ([], (0, 0, ""), None),
    ((), (0, 0, ""), None),
    (None, (1, 4, "None"), None),
    (42, (1, 2, "42"), None),
    (FIVE, (5, 30, "human:m0m0m0 | human:m1m1m1 | human:m2m2m2"), None),
    ([AIMessage(LONG)], (1, 100, "ai:" + "y" * 80 + "…"), None),
    ([{"role": "user", "content": "hi"}, {"role": "assistant", "content": "yo"}], (2, 4, "msg:hi | msg:yo"), None),
    ([("human", "hi"), ("ai", "yo")], (2, 8, "msg:None | msg:None"), (2, 0, "msg: | msg:")),
    (("human", "hi"), (2, 8, "msg:None | msg:None"), (2, 0, "msg: | msg:")),
    (["plain", "texts"], (2, 8, "msg:None | msg:None"), (2, 0, "msg: | msg:")),
    ([Msg(role="", content="a")], (1, 1, "msg:a"), (1, 1, ":a")),
    ([Msg(role=None, content="a")], (1, 1, "msg:a"), (1, 1, "None:a")),
    ([Msg(type="", role="tool", content="a")], (1, 1, "tool:a"), None),
    ([Msg(type="human", content=None)], (1, 4, "human:None"), (1, 0, "human:")),
    ([Msg(type="ai", content=[{"type": "text", "text": "part"}])],
     (1, 34, "ai:[{'type': 'text', 'text': 'part'}]"), (1, 4, "ai:part")),
    ({"content": "mapping body"}, (1, 12, "mapping body"), None),
    ({"content": None}, (1, 4, "None"), None),
    ({"content": [{"text": "a"}, {"text": "b"}]}, (1, 30, "[{'text': 'a'}, {'text': 'b'}]"), (1, 3, "a\nb")),
    ({"role": "user"}, (1, 0, ""), None),
    (HumanMessage("alone"), "str-form", None),
]


@pytest.mark.parametrize("value, grok, gemini", SUMMARIES)
def test_summarize_input(value, grok, gemini):
    if grok == "str-form":  # a message outside a list: its str form, count 1
        text = str(value)
        grok = (1, len(text), text[:200] + ("…" if len(text) > 200 else ""))
    assert callscribe._summarize_input(value) == grok
    assert twinmind._summarize_input(value) == (grok if gemini is None else gemini)


def test_summary_of_a_failing_item_falls_back_to_the_whole_str_form():
    value = [SystemMessage("ok " * 80), BadContent()]
    text = str(value)
    assert len(text) > 200
    for mod in BOTH:
        assert mod._summarize_input(value) == (1, len(text), text[:200] + "…")


def test_summary_lets_a_failing_str_form_through():
    for mod in BOTH:
        with pytest.raises(ValueError, match="no text form"):
            mod._summarize_input(Unprintable())


def test_summary_lets_interrupts_through():
    class Interrupting:
        @property
        def content(self):
            raise KeyboardInterrupt

    for mod in BOTH:
        with pytest.raises(KeyboardInterrupt):
            mod._summarize_input([Interrupting()])


@pytest.mark.parametrize(
    "payload, expected",
    [
        ("text", "text"),
        (["a", {"text": "b"}, {"content": "c"}], "a\nb\nc"),
        ([1, 2.5], "1 2.5"),
        ([{"x": 1}, {"text": 5}], "{'x': 1} {'text': 5}"),
        ([], ""),
        (["", "b"], "\nb"),
        (["only-empty", {"text": ""}], "only-empty\n"),
        ([Msg(text="t", content="c")], "t"),
        ([Msg(text="", content="c")], "c"),
        ([Msg(text=print, content="c")], "Msg"),  # a true text that is no text hides content
        (Msg(text="", content="c"), ""),
        (Msg(text=None, content="c"), "c"),
        (Msg(content=["list"]), None),
        ({"text": "mapping entries are not looked into"}, "{'text': 'mapping entries are not looked into'}"),
        (None, "None"),
        (AIMessage("reply"), "reply"),
    ],
)
def test_coerce_text(payload, expected):
    if expected is None:
        expected = str(payload)
    assert twinmind._coerce_text(payload) == expected


def test_coerce_text_guards_nothing():
    class Exploding:
        @property
        def text(self):
            raise RuntimeError("reading text failed")

    with pytest.raises(RuntimeError, match="reading text failed"):
        twinmind._coerce_text(Exploding())
