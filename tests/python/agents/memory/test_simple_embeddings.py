"""The fallback hash embeddings of the thread layer: the worked vectors, the width rules,
argument types and the calling forms that LangChain's FAISS uses."""
import hashlib

import pytest

from quillmere.agents.memory.chatledger import _SimpleEmbeddings


def expected(text, dim):
    digest = hashlib.sha256(text.encode("utf-8")).digest()
    return [digest[i % 32] / 255.0 - 0.5 for i in range(dim)]


def test_docstring():
    assert _SimpleEmbeddings.__doc__.startswith("Deterministic, lightweight embedding fallback for offline/tests.")


@pytest.mark.parametrize("text, head", [
    ("abc", [0.22941176470588232, -0.02941176470588236, -0.4137254901960784, 0.24901960784313726]),
    ("", [0.3901960784313725, 0.19019607843137254, 0.2686274509803922, -0.24117647058823527]),
])
def test_worked_vectors(text, head):
    vec = _SimpleEmbeddings().embed_query(text)
    assert len(vec) == 128 and all(type(x) is float for x in vec)
    assert vec[:4] == head
    assert all(vec[i] == vec[i - 32] for i in range(32, 128))
    assert vec == expected(text, 128) == _SimpleEmbeddings(dim=128)._vec(text)


@pytest.mark.parametrize("dim", [0, 1, 31, 32, 40, 129])
def test_widths(dim):
    emb = _SimpleEmbeddings(dim)
    assert emb.embed_query("naïve ✓") == expected("naïve ✓", dim)
    if dim == 40:
        vec = emb.embed_query("x")
        assert vec[32:40] == vec[0:8]


def test_dim_is_truncated_and_read_at_each_call():
    emb = _SimpleEmbeddings(dim=12.9)
    assert emb.dim == 12 and type(emb.dim) is int
    emb.dim = 3
    assert len(emb.embed_query("x")) == 3


def test_negative_dim_fails_every_call():
    emb = _SimpleEmbeddings(dim=-1)
    for call in (lambda: emb.embed_query("x"), lambda: emb.embed_documents(["x"]), lambda: emb("x")):
        with pytest.raises(ValueError):
            call()


@pytest.mark.parametrize("call, name", [
    (lambda e: _SimpleEmbeddings(dim="5"), "dim"),
    (lambda e: _SimpleEmbeddings(dim=None), "dim"),
    (lambda e: e.embed_query(None), "query"),
    (lambda e: e.embed_documents(("a", "b")), "documents"),
    (lambda e: e.embed_documents(["a", 1]), "s"),
    (lambda e: e._vec(b"abc"), "s"),
])
def test_argument_types(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call(_SimpleEmbeddings())


def test_documents_in_order_and_empty():
    emb = _SimpleEmbeddings(8)
    assert emb.embed_documents(["b", "a", "b"]) == [expected("b", 8), expected("a", 8), expected("b", 8)]
    assert emb.embed_documents([]) == []


def test_unencodable_text_raises():
    with pytest.raises(UnicodeEncodeError):
        _SimpleEmbeddings().embed_query("\ud800")


@pytest.mark.parametrize("value, result", [
    ("abc", expected("abc", 16)),                                   # a text: one flat vector
    (["abc", ""], [expected("abc", 16), expected("", 16)]),          # a list: one per element
    (("abc",), [expected("abc", 16)]),                               # any iterable of texts
    (None, [expected("None", 16)]),                                  # not iterable: the text form
    (42, [expected("42", 16)]),
    (["abc", 1], [expected("['abc', 1]", 16)]),                      # an element that is not text
    (["\ud800"], [expected("['\\ud800']", 16)]),                    # an element that cannot be encoded
])
def test_call(value, result):
    assert _SimpleEmbeddings(16)(value) == result
