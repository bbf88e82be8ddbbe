"""The token counter: cl100k_base counts, special-token markers, the count cache (hits,
eviction, nothing stored on errors), threads, and the load in a fresh interpreter (offline,
without tiktoken, with a broken tiktoken)."""
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from quillmere.context import countkit
from quillmere.context.countkit import count_tokens

CORPUS = [
    "",
    "hello world",
    "  leading and trailing blanks \n\n\t",
    "Crème brûlée, naïve façade, Ångström, Øresund",
    "東京都の天気は晴れです。明日は雨が降るでしょう。",
    "emoji 😀👍🏽 family 👨‍👩‍👧‍👦 flags 🇫🇷🇯🇵",
    "code: def f(x):\n    return x ** 2  # comment",
    "a lone \ud800 surrogate and a pair \ud83d\ude00",
    "mixed ünïcödé 漢字 😀 and ASCII " * 40,
    ("The quick brown fox jumps over the lazy dog. Ça va? 天気 😀\n" * 900)[:50_000],
]


@pytest.fixture(autouse=True)
def fresh_cache():
    count_tokens.cache_clear()
    yield
    count_tokens.cache_clear()


def test_the_encoding_is_loaded():
    assert countkit.enc is not None and countkit.enc.name == "cl100k_base"


@pytest.mark.parametrize("text", CORPUS, ids=range(len(CORPUS)))
def test_counts_equal_the_encoding(text):
    assert count_tokens(text) == len(countkit.enc.encode(text))
    assert count_tokens(text) == len(countkit.enc.encode(text))  # again, from the cache


@pytest.mark.parametrize("text", ["<|endoftext|>", "before <|fim_prefix|> after", "<|endofprompt|><|im_start|>"])
def test_special_token_markers_are_counted_as_text(text):
    with pytest.raises(ValueError):
        countkit.enc.encode(text)
    assert count_tokens(text) == len(countkit.enc.encode(text, disallowed_special=())) > 1


@pytest.mark.parametrize("value", [None, 3, 2.5, b"bytes", ["a"], type("S", (str,), {})("sub")])
def test_anything_but_exact_text_is_refused_and_not_cached(value):
    with pytest.raises(TypeError, match=r"Argument 'text' has incorrect type \(expected str, got "):
        count_tokens(value)
    assert count_tokens.cache_info().currsize == 0


def test_repeated_text_is_served_from_the_cache_until_evicted():
    first = count_tokens("a memory worth keeping")
    assert count_tokens.cache_info()[:2] == (0, 1)
    assert count_tokens("a memory worth keeping") == first
    assert count_tokens.cache_info()[:2] == (1, 1)
    # Equal text in another object is the same key.
    assert count_tokens("".join(["a memory ", "worth keeping"])) == first
    assert count_tokens.cache_info().hits == 2

    for i in range(2048):
        count_tokens(f"other text {i}")
    info = count_tokens.cache_info()
    assert (info.maxsize, info.currsize) == (2048, 2048)
    misses = info.misses
    assert count_tokens("a memory worth keeping") == first
    assert count_tokens.cache_info().misses == misses + 1  # counted again


def test_the_least_recently_used_entry_goes_first():
    for i in range(2048):
        count_tokens(f"text {i}")
    count_tokens("text 0")  # touched: now the most recent
    count_tokens("one more")  # evicts "text 1", the oldest untouched
    misses = count_tokens.cache_info().misses
    count_tokens("text 0")
    assert count_tokens.cache_info().misses == misses
    count_tokens("text 1")
    assert count_tokens.cache_info().misses == misses + 1


def test_a_count_that_raises_stores_nothing(monkeypatch):
    class Broken:
        def encode_ordinary(self, text):
            raise RuntimeError("tokenizer down")

    monkeypatch.setattr(countkit.enc, "_core_bpe", Broken())
    with pytest.raises(RuntimeError, match="tokenizer down"):
        count_tokens("some text")
    assert count_tokens.cache_info().currsize == 0
    monkeypatch.undo()
    assert count_tokens("some text") == len(countkit.enc.encode("some text"))


def test_threads_share_one_consistent_cache():
    texts = [f"thread text {i} {'é' * (i % 7)} 漢" for i in range(3000)]
    expected = {t: len(countkit.enc.encode(t)) for t in texts}
    wrong, errors = [], []

    def work(offset):
        try:
            for j in range(len(texts)):
                t = texts[(j * 7 + offset) % len(texts)]
                if count_tokens(t) != expected[t]:
                    wrong.append(t)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k * 311,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and not wrong
    info = count_tokens.cache_info()
    assert info.currsize == 2048 and info.hits + info.misses == 8 * len(texts)


# --------------------------------------------------------------------------- loading in a fresh interpreter

OFFLINE = """
import socket
def refuse(self, address):
    raise OSError("network access attempted: %r" % (address,))
socket.socket.connect = refuse
socket.socket.connect_ex = refuse
"""


def run(code):
    env = {k: v for k, v in os.environ.items() if k != "TIKTOKEN_CACHE_DIR"}
    return subprocess.run([sys.executable, "-c", OFFLINE + textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=120)


def test_imported_first_it_loads_the_vendored_ranks_offline():
    proc = run("""
        from quillmere.context import countkit
        import os
        print(countkit.enc.name, countkit.count_tokens("hello world"), "quillmere" in os.environ["TIKTOKEN_CACHE_DIR"])
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["cl100k_base", "2", "True"]


def test_without_tiktoken_the_estimate_counts_code_points():
    proc = run("""
        import sys
        sys.modules["tiktoken"] = None
        from quillmere.context import countkit
        cases = ["", "abc", "x" * 7, "x" * 8, "x" * 11, "x" * 12, "x" * 4000, "éüß漢", "😀" * 8]
        print(countkit.enc, *[countkit.count_tokens(t) for t in cases])
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["None", "1", "1", "1", "2", "2", "3", "1000", "1", "2"]


@pytest.mark.parametrize(
    "error, outcome",
    [
        ("ModuleNotFoundError(\"No module named 'blobfile'\")", "None"),
        ("ValueError('Unknown encoding cl100k_base')", "ValueError: Unknown encoding cl100k_base"),
        ("OSError('ranks unreadable')", "OSError: ranks unreadable"),
    ],
)
def test_a_missing_module_gives_the_estimate_and_other_failures_fail_the_load(error, outcome):
    proc = run(f"""
        import sys, types
        fake = types.ModuleType("tiktoken")
        def get_encoding(name):
            raise {error}
        fake.get_encoding = get_encoding
        sys.modules["tiktoken"] = fake
        try:
            from quillmere.context import countkit
        except Exception as e:
            print(type(e).__name__ + ": " + str(e))
        else:
            print(countkit.enc, countkit.count_tokens("x" * 40))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == (outcome + " 10" if outcome == "None" else outcome)
