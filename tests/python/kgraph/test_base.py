"""The graph contract and its record declarations."""
import inspect

import pytest

from quillmere.kgraph import base
from quillmere.kgraph.base import KGraphBase


def test_contract_is_abstract_over_the_four_operations():
    assert KGraphBase.__abstractmethods__ == {"upsert_fact", "search", "get_neighbours", "purge_expired"}
    with pytest.raises(TypeError, match="abstract"):
        KGraphBase()

    class Partial(KGraphBase):
        def upsert_fact(self, subject, predicate, obj, metadata):
            return "id"

    with pytest.raises(TypeError, match="abstract"):
        Partial()


@pytest.mark.parametrize(
    "name, params",
    [
        ("upsert_fact", ["self", "subject", "predicate", "obj", "metadata"]),
        ("search", ["self", "query", "*user_id", "*org_id", "*k=5"]),
        ("get_neighbours", ["self", "entity", "depth=2", "*user_id=None", "*org_id=None"]),
        ("purge_expired", ["self", "days=90"]),
    ],
)
def test_operation_signatures(name, params):
    from quillmere.kgraph.providers.duckdb_sqlite.factweb import DuckSqliteGraph

    for cls in (KGraphBase, DuckSqliteGraph):
        shown = []
        for p in inspect.signature(getattr(cls, name)).parameters.values():
            text = ("*" if p.kind is p.KEYWORD_ONLY else "") + p.name
            shown.append(text if p.default is p.empty else f"{text}={p.default!r}")
        assert shown == params


@pytest.mark.parametrize(
    "record, keys",
    [
        ("FactHit", ["subject", "predicate", "object", "score"]),
        ("FactEdge", ["subject", "predicate", "object"]),
        ("FactRecord", ["subject", "predicate", "object", "metadata"]),
    ],
)
def test_record_keys_in_order(record, keys):
    assert list(getattr(base, record).__annotations__) == keys
