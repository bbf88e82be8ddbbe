"""The query cache: time-to-live against an injected clock, recency and eviction,
prefix and predicate invalidation, argument checks."""
import logging

import pytest

from quillmere.cache.stashtier import _LRU

MODULE = "quillmere.cache.stashtier"


class Clock:
    def __init__(self, now=1000.0):
        self.now = now

    def __call__(self):
        return self.now


@pytest.fixture
def clock():
    return Clock()


def lru(clock, cap=256, ttl_s=30):
    cache = _LRU(cap=cap, ttl_s=ttl_s)
    cache._clock = clock
    return cache


@pytest.mark.parametrize(
    "ttl, reads",
    [
        # (seconds after the store, hit?) in order
        (30, [(20, True), (31, False), (32, False)]),
        (30, [(30, True)]),             # an entry exactly ttl old is still a hit
        (30, [(29, True), (31, False)]),  # a read does not renew the stamp
        (0, [(0, True), (0.001, False)]),
        (30, [(-5, True)]),              # a clock set back reads a negative age: a hit
    ],
)
def test_time_to_live(clock, ttl, reads):
    cache = lru(clock, ttl_s=ttl)
    cache.set("k", ["v"])
    start = clock.now
    for after, hit in reads:
        clock.now = start + after
        assert (cache.get("k") == ["v"]) is hit, (after, hit)


def test_expired_entry_is_removed_by_the_read_that_finds_it(clock, caplog):
    cache = lru(clock)
    cache.set("k", [1])
    clock.now += 31
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        assert cache.get("k") is None
        assert cache.get("k") is None
    assert [r.getMessage() for r in caplog.records] == [
        "_LRU.get: expired entry; deleting and returning miss",
        "_LRU.get: miss (key not present)",
    ]
    assert cache._d == {} and cache._order == []


def test_stored_value_is_returned_itself_empty_list_included(clock):
    cache = lru(clock)
    value = []
    cache.set(("o", "u", "", "q", 5), value)
    assert cache.get(("o", "u", "", "q", 5)) is value


def test_recency_decides_eviction(clock, caplog):
    cache = lru(clock, cap=2)
    cache.set("A", 1)
    cache.set("B", 2)
    assert cache.get("A") == 1  # A becomes the most recent
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        cache.set("C", 3)
    assert cache.get("B") is None and cache.get("A") == 1 and cache.get("C") == 3
    assert "_LRU.set: capacity reached; evicted oldest key='B'" in caplog.text
    assert "_LRU.set: stored key; size=2/2" in caplog.text


def test_storing_a_present_key_into_a_full_cache_evicts_nothing_and_renews_it(clock):
    cache = lru(clock, cap=2, ttl_s=30)
    cache.set("A", 1)
    cache.set("B", 2)
    clock.now += 20
    cache.set("A", 10)
    assert cache._order == ["B", "A"] and len(cache._d) == 2
    clock.now += 20  # B is 40 s old, A 20 s
    assert cache.get("B") is None and cache.get("A") == 10


def test_stale_entries_are_evicted_like_fresh_ones_and_cap_one_keeps_the_last(clock):
    cache = lru(clock, cap=1)
    cache.set("A", 1)
    clock.now += 100
    cache.set("B", 2)
    assert list(cache._d) == ["B"]


@pytest.mark.parametrize("cap", [0, -3])
def test_a_cache_without_room_keeps_nothing(clock, cap):
    cache = lru(clock, cap=cap)
    cache.set("A", 1)
    assert cache.get("A") is None and cache._order == []


KEYS = [("o1", "u1", "", "q", 5), ("o1", "", "3", "q", 5), ("o2", "u1", "", "q", 5), "plain", ("o1",)]


@pytest.mark.parametrize(
    "prefix, left",
    [
        (("o1",), {("o2", "u1", "", "q", 5), "plain"}),
        (("o1", "u1"), {("o1", "", "3", "q", 5), ("o2", "u1", "", "q", 5), "plain", ("o1",)}),
        ((), {"plain"}),  # the empty prefix removes every tuple key
        (("o1", "u1", "", "q", 5, "x"), set(KEYS)),  # longer than the keys: nothing
    ],
)
def test_invalidate_prefix(clock, caplog, prefix, left):
    cache = lru(clock)
    for key in KEYS:
        cache.set(key, [key])
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        assert cache.invalidate_prefix(prefix) is None
    assert set(cache._d) == left and set(cache._order) == left
    removed = len(KEYS) - len(left)
    assert f"_LRU.invalidate_prefix: removed={removed} for prefix={prefix!r}" in caplog.text


@pytest.mark.parametrize("bad", [["o1"], None, "o1"])
def test_invalidate_prefix_wants_a_tuple(clock, bad):
    cache = lru(clock)
    cache.set(("o1", "q"), 1)
    with pytest.raises(TypeError, match=r"Argument 'prefix' has incorrect type \(expected tuple, got "):
        cache.invalidate_prefix(bad)
    assert cache.get(("o1", "q")) == 1


def test_invalidate_if_keeps_the_entry_whose_predicate_fails(clock, caplog):
    cache = lru(clock)
    for key in ("a1", "a2", "bad", "b1"):
        cache.set(key, key)

    def pred(key):
        if key == "bad":
            raise RuntimeError("boom")
        return key.startswith("a")

    with caplog.at_level(logging.DEBUG, logger=MODULE):
        assert cache.invalidate_if(pred) == 2
    assert set(cache._d) == {"bad", "b1"}
    assert "_LRU.invalidate_if: predicate raised RuntimeError: boom for key='bad'" in caplog.text
    assert "_LRU.invalidate_if: removed=2 entries" in caplog.text
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        assert cache.invalidate_if(lambda key: False) == 0
    assert "removed=" not in caplog.text


def test_constructor_arguments():
    cache = _LRU(cap=2.9, ttl_s=5.5)
    assert (cache.cap, cache.ttl) == (2, 5)
    assert (_LRU().cap, _LRU().ttl) == (256, 30)
    for kwargs, name in (({"cap": "2"}, "cap"), ({"ttl_s": None}, "ttl_s")):
        with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected int"):
            _LRU(**kwargs)


def test_unhashable_key_fails_and_releases_the_lock(clock):
    cache = lru(clock)
    with pytest.raises(TypeError):
        cache.get(["list"])
    with pytest.raises(TypeError):
        cache.set(["list"], 1)
    cache.set("ok", 1)  # the lock was released on the way out
    assert cache.get("ok") == 1


def test_a_cap_beyond_any_machine_integer_means_no_limit():
    cache = _LRU(cap=2**70, ttl_s=30)
    for i in range(5):
        cache.set(i, i)
    assert [cache.get(i) for i in range(5)] == [0, 1, 2, 3, 4]
