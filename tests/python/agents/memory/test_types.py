"""The memory record types: open declarations of metadata and filter keys."""
import typing

import pytest

from quillmere.agents.memory import types


def test_module_defines_the_two_records_only():
    assert types.__doc__ == "Common type definitions for the memory system."
    public = {n for n in vars(types) if not n.startswith("_")}
    assert public == {"MemoryMetadata", "SearchFilter"}


@pytest.mark.parametrize(
    "record, doc, keys",
    [
        (
            "MemoryMetadata",
            "Standard metadata fields for memory items.",
            {
                "user_id": str,
                "org_id": str,
                "scope": str,
                "role_level": int,
                "created_at": str,
                "thread_id": typing.Optional[str],
                "source": typing.Optional[str],
                "doc_id": typing.Optional[str],
            },
        ),
        (
            "SearchFilter",
            "Standard search filter fields.",
            {
                "user_id": str,
                "org_id": str,
                "thread_id": str,
                "scope": str,
                "id": typing.Union[str, typing.Dict[str, typing.Any]],
                "role_level": typing.Union[int, typing.Dict[str, typing.Any]],
                "$and": typing.List[typing.Dict[str, typing.Any]],
                "$or": typing.List[typing.Dict[str, typing.Any]],
            },
        ),
    ],
)
def test_declared_keys_in_order_all_optional(record, doc, keys):
    t = getattr(types, record)
    assert t.__doc__ == doc
    assert t.__module__ == "quillmere.agents.memory.types"
    assert list(t.__annotations__.items()) == list(keys.items())
    assert t.__optional_keys__ == frozenset(keys) and t.__required_keys__ == frozenset()
    assert typing.is_typeddict(t)


def test_records_are_plain_open_mappings():
    meta = types.MemoryMetadata(user_id="u1", thread_id=None, __doc_id__="x")
    assert type(meta) is dict
    assert meta == {"user_id": "u1", "thread_id": None, "__doc_id__": "x"}
    assert "org_id" not in meta and "thread_id" in meta
    flt = types.SearchFilter({"$and": [{"user_id": "u1"}, {"role_level": {"$lte": 2}}]})
    assert flt == {"$and": [{"user_id": "u1"}, {"role_level": {"$lte": 2}}]}
