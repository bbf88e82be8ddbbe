"""Deterministic text embeddings for the fakes and for tests.

``fake_embedding(text, dim)`` is a normalised bag of hashed words plus a smaller component
seeded by the whole text: the same text always gives the same vector, texts that share words
are closer than texts that share none, and different texts differ.  No model, no network.

Token arrays (what ``OpenAIEmbeddings`` sends after tokenising with tiktoken) are decoded back
to text with the vendored cl100k_base ranks, so both routes give the same vector.
"""

from __future__ import annotations

import base64
import functools
import hashlib
import math
import random
import re
import struct
from pathlib import Path
from typing import Iterable, Optional

_WORD = re.compile(r"\w+", re.UNICODE)
_WHOLE_TEXT_WEIGHT = 0.3

RANKS_FILE = Path(__file__).resolve().parents[2] / "data" / "tiktoken" / "cl100k_base.tiktoken"


@functools.lru_cache(maxsize=8192)
def _seeded_vector(seed_text: str, dim: int) -> tuple:
    seed = int.from_bytes(hashlib.sha256(seed_text.encode("utf-8")).digest()[:8], "big")
    rng = random.Random(seed)
    return tuple(rng.gauss(0.0, 1.0) for _ in range(dim))


def fake_embedding(text: str, dim: int = 1536) -> list:
    """The deterministic unit vector of ``text``."""
    acc = [0.0] * dim
    for word in _WORD.findall(text.lower()):
        acc = [a + b for a, b in zip(acc, _seeded_vector("w:" + word, dim))]
    whole = _seeded_vector("t:" + text, dim)
    acc = [a + _WHOLE_TEXT_WEIGHT * b for a, b in zip(acc, whole)]
    norm = math.sqrt(sum(a * a for a in acc)) or 1.0
    return [a / norm for a in acc]


def cosine(a: Iterable[float], b: Iterable[float]) -> float:
    a, b = list(a), list(b)
    na = math.sqrt(sum(x * x for x in a)) or 1.0
    nb = math.sqrt(sum(x * x for x in b)) or 1.0
    return sum(x * y for x, y in zip(a, b)) / (na * nb)


def to_base64(vector: list) -> str:
    """The OpenAI ``encoding_format="base64"`` form: little-endian float32 bytes, base64."""
    return base64.b64encode(struct.pack(f"<{len(vector)}f", *vector)).decode("ascii")


def from_base64(text: str) -> list:
    raw = base64.b64decode(text)
    return list(struct.unpack(f"<{len(raw) // 4}f", raw))


@functools.lru_cache(maxsize=1)
def _cl100k_decoder() -> Optional[dict]:
    if not RANKS_FILE.is_file():
        return None
    table = {}
    with open(RANKS_FILE, "rb") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                table[int(parts[1])] = base64.b64decode(parts[0])
    return table


def decode_tokens(tokens: list) -> str:
    """cl100k_base token ids back to text (unknown ids, e.g. special tokens, are dropped).
    Without the ranks file the ids themselves stand for the text."""
    table = _cl100k_decoder()
    if table is None:
        return "tokens:" + ",".join(str(t) for t in tokens)
    return b"".join(table.get(int(t), b"") for t in tokens).decode("utf-8", errors="replace")


def make_langchain_embeddings(dim: int = 64):
    """A LangChain ``Embeddings`` object over ``fake_embedding`` (imports langchain_core)."""
    from langchain_core.embeddings import Embeddings

    class HashEmbeddings(Embeddings):
        def __init__(self, dim: int):
            self.dim = dim
            self.calls = []  # ("documents", n) / ("query", 1), to check what was embedded

        def embed_documents(self, texts):
            self.calls.append(("documents", len(texts)))
            return [fake_embedding(t, self.dim) for t in texts]

        def embed_query(self, text):
            self.calls.append(("query", 1))
            return fake_embedding(text, self.dim)

    return HashEmbeddings(dim)
