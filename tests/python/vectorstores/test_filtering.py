"""The shared search-filter evaluator and tenant scope rule."""
import logging
from collections import OrderedDict

import pytest

from fakes.scope_cases import ROLE_LEVELS, role_metadata
from quillmere.vectorstores.filtering import check_filter, matches_filter, scope_admits

LOGGER = "quillmere.vectorstores.filtering"

DOC = {
    "user_id": "u1",
    "org_id": "acme",
    "scope": "user",
    "role_level": 2,
    "score": 7,
    "ratio": 0.5,
    "flag": True,
    "tags": ["red", "blue"],
    "pair": (1, 2),
    "note": "hello world",
    "created_at": "2024-05-01T10:00:00Z",
    "nothing": None,
    "nested": {"a": 1},
}


@pytest.mark.parametrize(
    "flt, expected",
    [
        # no filter / empty filter
        (None, True),
        ({}, True),
        # equality leaves, typed
        ({"user_id": "u1"}, True),
        ({"user_id": "u2"}, False),
        ({"score": 7.0}, True),  # 7 == 7.0
        ({"ratio": 0.5}, True),
        ({"score": "7"}, False),  # text never equals a number
        ({"flag": True}, True),
        ({"flag": 1}, False),  # booleans only with booleans
        ({"score": True}, False),
        ({"nothing": None}, True),  # a present None equals None
        ({"missing": None}, False),  # a missing key equals nothing, not even None
        ({"tags": ["red", "blue"]}, True),
        ({"tags": ("red", "blue")}, True),  # tuples and lists alike
        ({"pair": [1, 2.0]}, True),
        ({"tags": ["blue", "red"]}, False),
        ({"nested": {"a": 1}}, True),
        ({"nested": {"a": True}}, False),
        ({"user_id": "u1", "scope": "user"}, True),  # several keys: all must hold
        ({"user_id": "u1", "scope": "org"}, False),
        # $eq / $ne
        ({"score": {"$eq": 7}}, True),
        ({"score": {"$eq": "7"}}, False),
        ({"score": {"$ne": 7}}, False),
        ({"score": {"$ne": "7"}}, True),
        ({"missing": {"$ne": "x"}}, True),  # negation of "equals nothing"
        ({"missing": {"$eq": None}}, False),
        # ordering: numbers with numbers, text with text
        ({"score": {"$gt": 6}}, True),
        ({"score": {"$gt": 7}}, False),
        ({"score": {"$gte": 7}}, True),
        ({"score": {"$lt": 7.5}}, True),
        ({"score": {"$lte": 6.9}}, False),
        ({"score": {"$gte": 5, "$lte": 9}}, True),  # several operators: all must hold
        ({"score": {"$gte": 5, "$lte": 6}}, False),
        ({"score": {"$gt": "6"}}, False),
        ({"flag": {"$gt": 0}}, False),
        ({"missing": {"$lt": 100}}, False),
        ({"created_at": {"$lt": "2025-01-01"}}, True),
        ({"created_at": {"$gte": "2025-01-01"}}, False),
        # $in / $nin
        ({"user_id": {"$in": ["u0", "u1"]}}, True),
        ({"user_id": {"$in": []}}, False),
        ({"score": {"$in": (7.0, 8)}}, True),
        ({"score": {"$in": ["7"]}}, False),
        ({"flag": {"$in": [1]}}, False),
        ({"user_id": {"$nin": ["u0", "u1"]}}, False),
        ({"user_id": {"$nin": ["u0"]}}, True),
        ({"missing": {"$in": [None]}}, False),
        ({"missing": {"$nin": ["x"]}}, True),
        # $contains: substring of text, element of a list
        ({"note": {"$contains": "lo wo"}}, True),
        ({"note": {"$contains": "bye"}}, False),
        ({"tags": {"$contains": "red"}}, True),
        ({"tags": {"$contains": "re"}}, False),
        ({"score": {"$contains": "7"}}, False),
        # combinators
        ({"$and": [{"user_id": "u1"}, {"score": {"$gt": 1}}]}, True),
        ({"$and": [{"user_id": "u1"}, {"score": {"$gt": 10}}]}, False),
        ({"$and": []}, True),
        ({"$or": [{"user_id": "u2"}, {"score": 7}]}, True),
        ({"$or": [{"user_id": "u2"}, {"score": 8}]}, False),
        ({"$or": []}, False),
        ({"$or": [None, {"user_id": "u1"}]}, True),  # None clauses are skipped
        ({"$and": {"user_id": "u1"}}, True),  # one mapping stands for a one-clause list
        ({"$not": {"user_id": "u2"}}, True),
        ({"$not": {"user_id": "u1"}}, False),
        ({"$not": {"missing": "x"}}, True),
        # keys beside a combinator still apply
        ({"$and": [{"score": 7}], "user_id": "u2"}, False),
        ({"$and": [{"score": 7}], "user_id": "u1"}, True),
        ({"$or": [{"score": 7}, {"score": 8}], "scope": "org"}, False),
        ({"$not": {"score": 8}, "scope": "org"}, False),
        ({"$not": {"score": 8}, "scope": "user"}, True),
        # nesting
        ({"$or": [{"$and": [{"user_id": "u1"}, {"$not": {"scope": "user"}}]}, {"tags": {"$contains": "blue"}}]}, True),
        ({"$and": [{"$or": [{"user_id": "u9"}, {"org_id": "acme"}]}, {"$not": {"$or": [{"score": 7}]}}]}, False),
        ({"$not": {"$and": [{"user_id": "u1"}, {"role_level": {"$gt": 5}}]}}, True),
        # other mapping types are filters too
        (OrderedDict(user_id="u1"), True),
    ],
)
def test_operators(flt, expected):
    assert matches_filter(DOC, flt) is expected


@pytest.mark.parametrize(
    "stored, flt, expected",
    [
        ("2", {"role_level": 2}, True),
        ("2", {"role_level": {"$lte": 3}}, True),
        ("2", {"role_level": {"$lte": 1}}, False),
        (" 3 ", {"role_level": {"$gt": 2}}, True),
        ("10", {"role_level": {"$lte": 9}}, False),  # as integers, not text ("10" < "9")
        ("2", {"role_level": {"$in": [1, 2]}}, True),
        (2, {"role_level": "2"}, True),  # operand given as text too
        (2, {"role_level": {"$lte": "3"}}, True),
        ("high", {"role_level": {"$lte": 3}}, False),
        ("high", {"role_level": "high"}, True),
        # only the role_level key gets this treatment
    ],
)
def test_role_level_stored_as_text(stored, flt, expected):
    assert matches_filter({"role_level": stored}, flt) is expected


def test_other_keys_keep_text_apart_from_numbers():
    assert matches_filter({"score": "2"}, {"score": 2}) is False
    assert matches_filter({"score": "2"}, {"score": {"$lte": 3}}) is False


@pytest.mark.parametrize(
    "flt, named",
    [
        ({"score": {"$regex": "7"}}, "$regex"),
        ({"$nor": [{"score": 7}]}, "$nor"),
        # a typo never widens the result: not under $not, not beside a branch that holds
        ({"$not": {"score": {"$bogus": 1}}}, "$bogus"),
        ({"$or": [{"score": 7}, {"score": {"$like": 1}}]}, "$like"),
        ({"user_id": "u1", "score": {"$lte": 9, "$gte_": 1}}, "$gte_"),
    ],
)
def test_unknown_operator_matches_nothing_and_is_logged(caplog, flt, named):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert matches_filter(DOC, flt) is False
    records = [r for r in caplog.records if r.name == LOGGER]
    assert records and records[0].levelno == logging.WARNING
    assert named in records[0].getMessage()


@pytest.mark.parametrize(
    "flt, words",
    [
        ({"$and": "user_id"}, "$and"),
        ({"$or": [{"score": 7}, "user_id = u1"]}, "$or"),
        ({"$not": ["score"]}, "$not"),
        ({"user_id": {"$in": "u1"}}, "$in"),
        ({"score": {"$gt": 1, "plain": 2}}, "mixes"),
    ],
)
def test_malformed_parts_match_nothing(caplog, flt, words):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert matches_filter(DOC, flt) is False
    assert any(words in r.getMessage() for r in caplog.records if r.name == LOGGER)


@pytest.mark.parametrize("flt", ["user_id = u1", ["user_id"], 3, ("user_id", "u1"), lambda md: True])
def test_filter_that_is_not_a_mapping_is_refused(flt):
    with pytest.raises(TypeError, match="search filter must be a mapping"):
        check_filter(flt)
    with pytest.raises(TypeError, match="search filter must be a mapping"):
        matches_filter(DOC, flt)


def test_check_filter_accepts_mappings_and_none():
    for flt in (None, {}, {"a": 1}, OrderedDict(a=1)):
        assert check_filter(flt) is None


def test_metadata_none_is_empty_and_non_mapping_is_refused():
    assert matches_filter(None, {}) is True
    assert matches_filter(None, {"a": {"$ne": 1}}) is True
    assert matches_filter(None, {"a": 1}) is False
    with pytest.raises(TypeError, match="metadata must be a mapping"):
        matches_filter(["a"], {"a": 1})


# --- scope ---------------------------------------------------------------

@pytest.mark.parametrize(
    "metadata, scope, expected",
    [
        # organisation given: only that organisation's documents
        ({"org_id": "acme"}, dict(org_id="acme"), True),
        ({"org_id": "other"}, dict(org_id="acme"), False),
        ({}, dict(org_id="acme"), False),
        ({"org_id": "global"}, dict(org_id="acme"), False),
        ({"org_id": 7}, dict(org_id="7"), True),
        ({"org_id": "7"}, dict(org_id=7), True),
        # no organisation (None, "", "None", "global"): only documents without one
        ({}, dict(), True),
        ({"org_id": None}, dict(org_id=None), True),
        ({"org_id": ""}, dict(org_id="global"), True),
        ({"org_id": "global"}, dict(org_id=""), True),
        ({"org_id": "global"}, dict(org_id="None"), True),
        ({"org_id": "acme"}, dict(), False),
        ({"org_id": "acme"}, dict(org_id="global"), False),
        ({"org_id": ["acme"]}, dict(org_id="acme"), False),  # unreadable org: nobody's
        # user given: own documents and the organisation's shared ones
        ({"org_id": "acme", "user_id": "u1"}, dict(org_id="acme", user_id="u1"), True),
        ({"org_id": "acme", "user_id": "u2"}, dict(org_id="acme", user_id="u1"), False),
        ({"org_id": "acme", "user_id": "0"}, dict(org_id="acme", user_id="u1"), True),
        ({"org_id": "acme", "user_id": 0}, dict(org_id="acme", user_id="u1"), True),
        ({"org_id": "acme", "user_id": None}, dict(org_id="acme", user_id="u1"), True),
        ({"org_id": "acme", "user_id": ""}, dict(org_id="acme", user_id="u1"), True),
        ({"org_id": "acme"}, dict(org_id="acme", user_id="u1"), True),
        ({"org_id": "acme", "user_id": 5}, dict(org_id="acme", user_id=5), True),
        ({"org_id": "acme", "user_id": "u2"}, dict(org_id="acme", user_id=""), False),
        # no user: no user restriction
        ({"org_id": "acme", "user_id": "u2"}, dict(org_id="acme"), True),
        # role: only a missing level counts as 0, text as an integer
        ({"role_level": 3}, dict(caller_role_level=3), True),
        ({"role_level": 4}, dict(caller_role_level=3), False),
        ({}, dict(caller_role_level=0), True),
        ({"role_level": None}, dict(caller_role_level=0), False),  # None is no level: seen by no role
        ({"role_level": None}, dict(caller_role_level=10**6), False),
        ({"role_level": None}, dict(org_id=None), True),  # no caller role: no role check
        ({"role_level": 1}, dict(caller_role_level=0), False),
        ({"role_level": "2"}, dict(caller_role_level=3), True),
        ({"role_level": "10"}, dict(caller_role_level=9), False),
        ({"role_level": "admin"}, dict(caller_role_level=9), False),
        ({"role_level": 2.5}, dict(caller_role_level=2), False),
        ({"role_level": 2}, dict(caller_role_level="2"), True),
        ({"role_level": 2}, dict(caller_role_level=2.9), True),
        ({"role_level": 99}, dict(), True),  # no caller role: no role check
        # all three together
        ({"org_id": "acme", "user_id": "u1", "role_level": 2}, dict(org_id="acme", user_id="u1", caller_role_level=1), False),
        ({"org_id": "acme", "user_id": "0", "role_level": "1"}, dict(org_id="acme", user_id="u1", caller_role_level=1), True),
    ],
)
def test_scope_rule(metadata, scope, expected):
    assert scope_admits(metadata, **scope) is expected


@pytest.mark.parametrize("name, level, seen", ROLE_LEVELS)
def test_role_levels_at_level_two(name, level, seen):
    assert scope_admits(role_metadata(level), caller_role_level=2) is seen
    assert scope_admits(role_metadata(level), caller_role_level="2") is seen
    assert scope_admits(role_metadata(level)) is True  # without a caller level nothing is checked


@pytest.mark.parametrize(
    "scope, exc",
    [
        (dict(caller_role_level="boss"), ValueError),
        (dict(caller_role_level=True), TypeError),
        (dict(org_id=["acme"]), TypeError),
        (dict(user_id={"id": 1}), TypeError),
    ],
)
def test_scope_refuses_unreadable_caller_values(scope, exc):
    with pytest.raises(exc):
        scope_admits({}, **scope)


# --- hostile input: deep nesting and integers of any size ------------------

def nested_not(depth):
    flt = {"a": 1}
    for _ in range(depth):
        flt = {"$not": flt}
    return flt


def nested_list(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


DEEP = 100_000


@pytest.mark.parametrize("call", [
    lambda: matches_filter({}, nested_not(DEEP)),
    lambda: matches_filter({}, {"$and": [{"$or": [nested_not(DEEP)]}]}),
    lambda: matches_filter({"a": nested_list(DEEP)}, {"a": nested_list(DEEP)}),
    lambda: matches_filter({"a": nested_list(DEEP)}, {"a": {"$in": [nested_list(DEEP)]}}),
    lambda: matches_filter({"a": [nested_list(DEEP)]}, {"a": {"$contains": nested_list(DEEP)}}),
], ids=["not", "and-or", "equal-lists", "in", "contains"])
def test_deeply_nested_values_raise_recursion_error(call):
    with pytest.raises(RecursionError):
        call()
    # the evaluator still works, and moderate nesting is evaluated
    assert matches_filter({}, nested_not(101)) is True
    assert matches_filter({"a": nested_list(50)}, {"a": nested_list(50)}) is True


@pytest.mark.parametrize("metadata, level, expected", [
    ({"role_level": 5}, 2**70, True),
    ({}, 2**70, True),
    ({"role_level": 2**64}, 2**70, True),
    ({"role_level": 2**71}, 2**70, False),
    ({"role_level": "3"}, 2**70, True),
    ({"role_level": 2.5e30}, 2**70, False),
    ({"role_level": 0}, -(2**70), False),
    ({"role_level": -(2**71)}, -(2**70), True),
    ({"role_level": 2**71}, 2**69, False),
    ({"role_level": 5}, str(2**70), True),
    ({"role_level": 5}, f" {-(2**70)} ", False),
    ({"role_level": 5}, 1e30, True),
    ({"role_level": 2**64}, 2.0**64, True),
    ({"role_level": 5}, -1, False),
    ({}, -1, False),  # a missing level counts as 0
    ({"role_level": None}, -1, False),
])
def test_role_levels_compare_as_python_integers(metadata, level, expected):
    assert scope_admits(metadata, caller_role_level=level) is expected


@pytest.mark.parametrize("level, exc", [
    (float("nan"), ValueError), (float("inf"), OverflowError), ("12abc", ValueError), ("1e30", ValueError)])
def test_role_levels_that_are_no_integer_are_refused_as_python_would(level, exc):
    with pytest.raises(exc):
        scope_admits({}, caller_role_level=level)
