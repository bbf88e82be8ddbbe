"""Edge cases of the search keywords that every store and the caching layer share.

ROLE_LEVELS: a document's role_level (ABSENT: no such key) and whether a search with
caller_role_level 2 sees it. Only a missing level counts as 0; text holding a whole
number compares as that number; a level that is no whole number (None, "abc", "2.5")
is seen by no search that gives a role level.

FILTER_WHERE: documents told apart by "doc" (all of organisation ORG) and, per row, the
filter keywords of a search and the documents it finds. `where` stands in for an absent,
None or empty `filter` only; beside a non-empty `filter` it plays no part.
"""

ABSENT = object()
ORG = "fw"

ROLE_LEVELS = [
    ("absent", ABSENT, True),
    ("none", None, False),
    ("two", 2, True),
    ("two_text", "2", True),
    ("three", 3, False),
    ("abc", "abc", False),
    ("two_and_half", "2.5", False),
]


def role_metadata(level, **metadata):
    """The metadata with role_level set to level (left out for ABSENT)."""
    md = dict(metadata)
    if level is not ABSENT:
        md["role_level"] = level
    return md


def visible_at_two(levels=ROLE_LEVELS):
    return {name for name, _, seen in levels if seen}


FILTER_WHERE_DOCS = {
    "r1": {"org_id": ORG, "doc": "r1", "kind": "note"},
    "r2": {"org_id": ORG, "doc": "r2", "kind": "note"},
    "r3": {"org_id": ORG, "doc": "r3", "kind": "task"},
}
_ALL = set(FILTER_WHERE_DOCS)

FILTER_WHERE = [
    ({}, _ALL),
    ({"where": {"doc": "r1"}}, {"r1"}),
    ({"filter": None, "where": {"doc": "r1"}}, {"r1"}),
    ({"filter": {}, "where": {"doc": "r1"}}, {"r1"}),
    ({"filter": {"doc": "r2"}}, {"r2"}),
    ({"filter": {"org_id": ORG, "doc": "r2"}, "where": {"doc": "r1"}}, {"r2"}),
    ({"filter": {"kind": "note"}, "where": {"doc": "r1"}}, {"r1", "r2"}),
    ({"filter": {"kind": "note"}, "where": {"kind": "task"}}, {"r1", "r2"}),
    ({"filter": {"doc": "r2"}, "where": {}}, {"r2"}),
    ({"filter": {"doc": "r2"}, "where": None}, {"r2"}),
    ({"filter": {}, "where": {}}, _ALL),
    ({"filter": None, "where": None}, _ALL),
]
