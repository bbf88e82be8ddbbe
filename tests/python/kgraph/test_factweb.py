"""The fact graph on DuckDB: ids, writes and the mirror, searches, metadata
lookups, the neighbourhood walk and its tenant scope, slice deletes, purges."""
import collections
import hashlib
import logging
import os
import threading

import pytest

from quillmere.kgraph.base import KGraphBase

FACTWEB = "quillmere.kgraph.providers.duckdb_sqlite.factweb"


def rows(graph, columns="subject, predicate, obj, user_id, org_id"):
    return graph.conn.execute(f"SELECT {columns} FROM facts ORDER BY subject, predicate, obj, user_id, org_id").fetchall()


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def age_all(graph, days):
    graph.conn.execute(f"UPDATE facts SET created_at = CAST(current_timestamp AS TIMESTAMP) - INTERVAL {days} DAY")


class RecordingConn:
    """Passes statements to the real connection and records them."""

    def __init__(self, conn):
        self.conn = conn
        self.statements = []

    def execute(self, sql, params=None):
        self.statements.append((sql, list(params or [])))
        return self.conn.execute(sql, params or [])


# ---------------------------------------------------------------------------
# Construction


def test_construction_sets_up_once_and_keeps_the_first_folder(graph_cls, store, tmp_path, caplog):
    first = graph_cls(str(tmp_path / "one"))
    assert isinstance(first, KGraphBase)
    assert first.db_path == os.path.join(str(tmp_path / "one"), "kgraph.duckdb")
    assert os.path.isfile(first.db_path)
    assert store.registry.calls == [((), {})]
    assert first.vector_store is store
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=FACTWEB):
        second = graph_cls(persist_path=str(tmp_path / "two"))
    assert second is first and second.db_path == first.db_path
    assert not (tmp_path / "two").exists()
    assert caplog.records == []
    assert len(store.registry.calls) == 1


def test_db_path_is_normalised(graph_cls, store, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert graph_cls("./data/").db_path == os.path.join("data", "kgraph.duckdb")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((None,), {}, "Argument 'persist_path' has incorrect type (expected str, got NoneType)"),
        ((5,), {}, "Argument 'persist_path' has incorrect type (expected str, got int)"),
        ((), {}, "persist_path"),
        (("a", "b"), {}, "positional"),
        ((), {"path": "a"}, "path"),
    ],
)
def test_construction_argument_errors(graph_cls, store, tmp_path, args, kwargs, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        graph_cls(*args, **kwargs)
    # Also once the graph is set up.
    graph_cls(str(tmp_path))
    with pytest.raises(TypeError):
        graph_cls(*args, **kwargs)


def test_failed_set_up_runs_again_on_the_same_object(graph_cls, store, tmp_path):
    store.registry.fail = RuntimeError("no store")
    with pytest.raises(RuntimeError, match="no store"):
        graph_cls(str(tmp_path / "first"))
    half = graph_cls._instance
    assert half is not None and not getattr(half, "_initialized", False)
    store.registry.fail = None
    again = graph_cls(str(tmp_path / "second"))
    assert again is half and again._initialized is True
    assert again.db_path == os.path.join(str(tmp_path / "second"), "kgraph.duckdb")


def test_existing_database_keeps_its_facts(graph_cls, store, tmp_path, monkeypatch):
    folder = str(tmp_path / "kg")
    g = graph_cls(folder)
    g.upsert_fact("a", "b", "c", {"user_id": "u", "org_id": "o"})
    g.conn.close()
    monkeypatch.setattr(graph_cls, "_instance", None)
    reopened = graph_cls(folder)
    assert reopened is not g
    assert rows(reopened) == [("a", "b", "c", "u", "o")]
    assert {r[0] for r in reopened.conn.execute("SELECT index_name FROM duckdb_indexes()").fetchall()} >= {
        "idx_user",
        "idx_org_created",
    }


def test_a_folder_that_cannot_be_made_fails_the_construction(graph_cls, store, tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError):
        graph_cls(str(tmp_path / "file"))
    assert not getattr(graph_cls._instance, "_initialized", False)


# ---------------------------------------------------------------------------
# Fact ids and writes


@pytest.mark.parametrize(
    "triple, metadata, text, hashed",
    [
        (("alice", "likes", "tea"), {"user_id": "u1", "org_id": "o1"}, "alice|likes|tea", "alice|likes|teau1o1"),
        (("a", "b", "c"), {}, "a|b|c", "a|b|c"),
        (("a", "b", "c"), {"org_id": "o1"}, "a|b|c", "a|b|co1"),
        (("café", "mag", "grün"), {"user_id": "ü", "org_id": ""}, "café|mag|grün", "café|mag|grünü"),
        (("x|y", "p", ""), {"user_id": "0", "org_id": "o"}, "x|y|p|", "x|y|p|0o"),
    ],
)
def test_fact_ids(graph, store, triple, metadata, text, hashed):
    fid = graph.upsert_fact(*triple, metadata)
    user, org = metadata.get("user_id", ""), metadata.get("org_id", "")
    assert fid == sha(hashed) == type(graph)._det_id(text, user, org)
    assert graph.conn.execute("SELECT id, user_id, org_id FROM facts").fetchall() == [(fid, user, org)]
    assert store.added == [([text], [{**metadata, "user_id": user, "org_id": org}], [fid])]


@pytest.mark.parametrize(
    "first, second",
    [
        # user "u1" without organisation against user "u" of organisation "1"
        (("a", "b", "c", {"user_id": "u1"}), ("a", "b", "c", {"user_id": "u", "org_id": "1"})),
        # a "|" inside the subject against one inside the predicate
        (("a|b", "c", "d", {}), ("a", "b|c", "d", {})),
        # an object running into the user id
        (("s", "p", "ou", {"org_id": "o"}), ("s", "p", "o", {"user_id": "u", "org_id": "o"})),
    ],
)
def test_a_write_that_would_replace_another_fact_is_refused(graph, store, first, second):
    fid = graph.upsert_fact(*first)
    with pytest.raises(ValueError, match="already stored for a different"):
        graph.upsert_fact(*second)
    assert graph.conn.execute("SELECT id, subject, predicate, obj, metadata FROM facts").fetchall() == [
        (fid, first[0], first[1], first[2], graph.conn.execute("SELECT metadata FROM facts").fetchone()[0])
    ]
    assert rows(graph) == [(first[0], first[1], first[2], first[3].get("user_id", ""), first[3].get("org_id", ""))]
    assert len(store.added) == 1


def test_rewrite_replaces_metadata_and_renews_created_at(graph, store):
    meta = {"user_id": "u1", "org_id": "o1"}
    fid = graph.upsert_fact("alice", "likes", "tea", meta)
    age_all(graph, 400)
    newer = {"user_id": "u1", "org_id": "o1", "since": 2024}
    store.add_error = ValueError("id already exists")  # the store refusing the repeated id is ignored
    assert graph.upsert_fact("alice", "likes", "tea", newer) == fid
    (count, metadata, age), = graph.conn.execute(
        "SELECT count(*), any_value(metadata), "
        "date_diff('day', any_value(created_at), CAST(current_timestamp AS TIMESTAMP)) FROM facts"
    ).fetchall()
    assert (count, metadata, age) == (1, '{"user_id":"u1","org_id":"o1","since":2024}', 0)
    assert [call[2] for call in store.added] == [[fid], [fid]]
    assert store.added[1][1][0] == newer


def test_same_triple_for_two_users_gives_two_facts(graph):
    ids = {graph.upsert_fact("a", "b", "c", {"user_id": u, "org_id": "o"}) for u in ("u1", "u2")}
    assert len(ids) == 2
    assert rows(graph) == [("a", "b", "c", "u1", "o"), ("a", "b", "c", "u2", "o")]


@pytest.mark.parametrize(
    "metadata, stored, mirrored",
    [
        ({"user_id": "u1", "org_id": "o1"}, '{"user_id":"u1","org_id":"o1"}', {"user_id": "u1", "org_id": "o1"}),
        ({"z": 1, "a": [True, None, 1.5]}, '{"z":1,"a":[true,null,1.5]}',
         {"z": 1, "a": [True, None, 1.5], "user_id": "", "org_id": ""}),
        ({"note": "grün 😀", "org_id": "o", "n": {"k": "ß"}}, '{"note":"gr\\u00fcn \\ud83d\\ude00","org_id":"o","n":{"k":"\\u00df"}}',
         {"note": "grün 😀", "org_id": "o", "n": {"k": "ß"}, "user_id": ""}),
    ],
)
def test_metadata_is_stored_as_given_and_mirrored_with_the_rows_owner(graph, store, metadata, stored, mirrored):
    before = dict(metadata)
    graph.upsert_fact("s", "p", "o", metadata)
    assert graph.conn.execute("SELECT metadata FROM facts").fetchone()[0] == stored
    sent = store.added[0][1][0]
    assert sent == mirrored and list(sent) == list(mirrored)
    assert metadata == before and list(metadata) == list(before)


def test_statement_and_order_of_parameters(graph):
    graph.conn = RecordingConn(graph.conn)
    fid = graph.upsert_fact("s", "p", "o", {"org_id": "o1", "user_id": "u1"})
    sql, params = graph.conn.statements[-1]
    assert sql == "INSERT OR REPLACE INTO facts VALUES (?, ?, ?, ?, ?, ?, current_timestamp, ?)"
    assert params == [fid, "s", "p", "o", "u1", "o1", '{"org_id":"o1","user_id":"u1"}']


@pytest.mark.parametrize(
    "args, message",
    [
        (("s", "p", "o", {"user_id": None}), "Argument 'user_id' has incorrect type (expected str, got NoneType)"),
        (("s", "p", "o", {"org_id": 7}), "Argument 'org_id' has incorrect type (expected str, got int)"),
        ((1, "p", "o", {}), "Argument 'subject' has incorrect type (expected str, got int)"),
        (("s", None, "o", {}), "Argument 'predicate' has incorrect type (expected str, got NoneType)"),
        (("s", "p", b"o", {}), "Argument 'obj' has incorrect type (expected str, got bytes)"),
        (("s", "p", "o", [("user_id", "u")]), "Argument 'metadata' has incorrect type (expected dict, got list)"),
        (("s", "p", "o"), "metadata"),
    ],
)
def test_rejected_writes_store_nothing(graph, store, args, message):
    with pytest.raises(TypeError) as err:
        graph.upsert_fact(*args)
    assert message in str(err.value)
    assert rows(graph) == [] and store.added == []


def test_metadata_without_json_form_stores_nothing(graph, store):
    with pytest.raises(TypeError, match="not JSON serializable"):
        graph.upsert_fact("s", "p", "o", {"when": object()})
    assert rows(graph) == [] and store.added == []


def test_mirror_failure_other_than_value_error_propagates_after_the_row(graph, store):
    store.add_error = RuntimeError("store down")
    with pytest.raises(RuntimeError, match="store down"):
        graph.upsert_fact("s", "p", "o", {})
    assert rows(graph) == [("s", "p", "o", "", "")]


def test_failed_table_write_makes_no_mirror_write(graph, store):
    graph.conn.execute("DROP TABLE facts")
    with pytest.raises(Exception, match="facts"):
        graph.upsert_fact("s", "p", "o", {})
    assert store.added == []


# ---------------------------------------------------------------------------
# Search


MINE = {"user_id": "u1", "org_id": "o1"}


def test_search_splits_hits_and_keeps_order_and_scores(graph, store, caplog):
    Doc = store.doc
    score = object()
    store.hits = [(Doc("alice|likes|green|tea", MINE), 0.25), (Doc("b|c|", MINE), 3), (Doc("x|y|z", MINE), score)]
    with caplog.at_level(logging.DEBUG, logger=FACTWEB):
        hits = graph.search("tea", user_id="u1", org_id="o1", k=3.9)
    assert hits == [
        {"subject": "alice", "predicate": "likes", "object": "green|tea", "score": 0.25},
        {"subject": "b", "predicate": "c", "object": "", "score": 3},
        {"subject": "x", "predicate": "y", "object": "z", "score": score},
    ]
    assert all(list(h) == ["subject", "predicate", "object", "score"] for h in hits)
    assert hits[2]["score"] is score
    # The store is asked without a filter, for more than k candidates.
    assert store.searches == [("tea", 12, None)]
    assert [r.getMessage() for r in caplog.records] == [
        "KG search query='tea' user=u1 org=o1 k=3",
        "KG search returned 3 results",
    ]


def test_search_with_no_hits_logs_zero(graph, store, caplog):
    store.hits = []
    with caplog.at_level(logging.INFO, logger=FACTWEB):
        assert graph.search("q", user_id="", org_id="") == []
    assert store.searches == [("q", 20, None)]
    assert caplog.records[-1].getMessage() == "KG search returned 0 results"


@pytest.mark.parametrize(
    "text, metadata, doc_id",
    [
        ("a plain memory item", MINE, None),
        ("only|two parts", MINE, None),
        ("", MINE, None),
        ("x|y|z", MINE, "not-a-fact-id"),  # a memory item of the same tenant sharing the store
        ("x|y|z", {"user_id": "u2", "org_id": "o1"}, None),
        ("x|y|z", {"user_id": "u1", "org_id": "o2"}, None),
        ("x|y|z", {"user_id": "u1"}, None),  # a missing key equals nothing
        ("x|y|z", {"user_id": 1, "org_id": "o1"}, None),  # numbers never equal text
        ("x|y|z", None, None),
    ],
)
def test_hits_that_are_not_the_callers_facts_are_skipped(graph, store, text, metadata, doc_id):
    Doc = store.doc
    fid = graph.upsert_fact("a", "b", "c", dict(MINE))
    store.hits = [(Doc(text, metadata, doc_id), 0.9), (Doc("a|b|c", MINE, fid), 0.5)]
    assert graph.search("q", user_id="u1", org_id="o1") == [
        {"subject": "a", "predicate": "b", "object": "c", "score": 0.5}]


def test_other_tenants_hits_never_hide_the_callers_own(graph, store):
    Doc = store.doc
    others = [(Doc(f"o|p|{i}", {"user_id": "u2", "org_id": "o1"}), 0.1) for i in range(30)]
    mine = [(Doc(f"m|p|{i}", MINE), 0.9) for i in range(3)]
    store.hits = others + mine
    hits = graph.search("q", user_id="u1", org_id="o1", k=2)
    assert [h["object"] for h in hits] == ["0", "1"]  # cut to k after the filter
    assert [k for _, k, _ in store.searches] == [8, 32]  # widened until enough survived


def test_search_stops_when_the_store_has_no_more(graph, store):
    Doc = store.doc
    store.hits = [(Doc(f"o|p|{i}", {"user_id": "u2", "org_id": "o1"}), 0.1) for i in range(9)]
    assert graph.search("q", user_id="u1", org_id="o1", k=2) == []
    assert [k for _, k, _ in store.searches] == [8, 32]


def test_search_with_k_zero_asks_nothing(graph, store):
    assert graph.search("q", user_id="u", org_id="o", k=0) == []
    assert store.searches == []


def test_search_finds_only_the_callers_facts_through_the_mirror(graph):
    graph.upsert_fact("a", "likes", "tea", {"user_id": "u1", "org_id": "o1"})
    graph.upsert_fact("b", "likes", "tea", {"user_id": "u2", "org_id": "o1"})
    graph.upsert_fact("c", "likes", "tea", {"user_id": "u1", "org_id": "o2"})
    hits = graph.search("tea", user_id="u1", org_id="o1", k=1)
    assert [h["subject"] for h in hits] == ["a"]


def make_real_store(kind, embeddings, tmp_path):
    if kind == "faiss":
        from quillmere.vectorstores.safefaiss import SafeFAISS

        store = SafeFAISS.from_texts(["seed"], embeddings, ids=["seed"])
        store.delete(["seed"])
        return store
    if kind == "chroma":
        import chromadb
        from chromadb.config import Settings
        from langchain_chroma import Chroma

        client = chromadb.PersistentClient(path=str(tmp_path / "chroma"), settings=Settings(anonymized_telemetry=False))
        return Chroma(client=client, collection_name="facts_mirror", embedding_function=embeddings)
    from langchain_core.vectorstores import InMemoryVectorStore

    return InMemoryVectorStore(embeddings)


@pytest.mark.parametrize("kind", ["faiss", "chroma", "memory"])
def test_search_on_real_stores_keeps_tenants_apart(graph_cls, store, kind, hash_embeddings, tmp_path):
    from langchain_core.documents import Document

    real = make_real_store(kind, hash_embeddings, tmp_path)
    store.registry.get_store = staticmethod(lambda *a, **k: real)
    graph = graph_cls(str(tmp_path / "kg"))
    owners = {
        ("u1", "o1"): {"user_id": "u1", "org_id": "o1"},
        ("u2", "o1"): {"user_id": "u2", "org_id": "o1"},
        ("u1", "o2"): {"user_id": "u1", "org_id": "o2"},
        ("0", "o1"): {"created_at": "2026-01-01T00:00:00+00:00", "user_id": "0", "org_id": "o1"},
        ("", ""): {"created_at": "2026-01-01T00:00:00+00:00", "scope": "global"},
    }
    for (user, org), meta in owners.items():
        for n in range(3):
            graph.upsert_fact(f"{user or 'g'}-{org or 'g'}", "drinks", f"tea {n}", meta)
    # Memory items of one tenant in the same store, one of them a triple-shaped text.
    real.add_documents([Document(page_content="mem|drinks|tea 9", metadata={"user_id": "u1", "org_id": "o1"}),
                        Document(page_content="green tea notes", metadata={"user_id": "u1", "org_id": "o1"})],
                       ids=["mem-a", "mem-b"])
    for (user, org) in owners:
        hits = graph.search("drinks tea", user_id=user, org_id=org, k=10)
        assert sorted(h["object"] for h in hits) == ["tea 0", "tea 1", "tea 2"], (user, org)
        assert {h["subject"] for h in hits} == {f"{user or 'g'}-{org or 'g'}"}
    assert len(graph.search("drinks tea", user_id="u1", org_id="o1", k=2)) == 2


@pytest.mark.parametrize(
    "call, fragment",
    [
        (lambda g: g.search("q", user_id="u"), "org_id"),
        (lambda g: g.search("q", org_id="o"), "user_id"),
        (lambda g: g.search("q", "u", "o"), "positional"),
        (lambda g: g.search("q", user_id=None, org_id="o"), "Argument 'user_id' has incorrect type"),
        (lambda g: g.search("q", user_id="u", org_id="o", k="5"), "Argument 'k' has incorrect type"),
        (lambda g: g.search(None, user_id="u", org_id="o"), "Argument 'query' has incorrect type"),
    ],
)
def test_search_argument_errors(graph, store, call, fragment):
    with pytest.raises(TypeError, match=fragment):
        call(graph)
    assert store.searches == []


# ---------------------------------------------------------------------------
# Metadata lookups


@pytest.fixture
def tagged(graph):
    graph.upsert_fact("a", "p", "1", {"org_id": "o1", "topic": "tea", "lang": "en", "n": 5, "ok": True})
    graph.upsert_fact("b", "p", "2", {"org_id": "o1", "topic": "tea", "lang": "de", "a.b": "dot", 'q"k': "quote"})
    graph.upsert_fact("c", "p", "3", {"org_id": "o1", "topic": "coffee", "n": "five", "tags": ["x", "é"]})
    graph.upsert_fact("d", "p", "4", {"org_id": "o2", "topic": "tea", "lang": "en"})
    return graph


@pytest.mark.parametrize(
    "org, filters, subjects",
    [
        ("o1", {}, ["a", "b", "c"]),
        ("o2", {}, ["d"]),
        ("o1", {"topic": "tea"}, ["a", "b"]),
        ("o1", {"topic": "tea", "lang": "en"}, ["a"]),
        ("o1", {"topic": "coffee", "lang": "en"}, []),
        ("o1", {"missing": "x"}, []),
        ("o1", {"a.b": "dot"}, ["b"]),
        ("o1", {'q"k': "quote"}, ["b"]),
        # values other than text match the stored value's JSON text, whatever other rows hold
        ("o1", {"n": 5}, ["a"]),
        ("o1", {"n": "five"}, ["c"]),
        ("o1", {"ok": True}, ["a"]),
        ("o1", {"tags": ["x", "é"]}, ["c"]),
        # a value given as JSON text (with its quotes) is not the stored text
        ("o1", {"topic": '"tea"'}, []),
        ("o3", {"topic": "tea"}, []),
    ],
)
def test_fetch_by_metadata(tagged, org, filters, subjects):
    found = tagged.fetch_by_metadata(org_id=org, filters=filters)
    assert sorted(r["subject"] for r in found) == subjects
    for r in found:
        assert list(r) == ["subject", "predicate", "object", "metadata"]
        assert r["metadata"]["org_id"] == org


def test_fetch_by_metadata_statement_shape(tagged):
    tagged.conn = RecordingConn(tagged.conn)
    tagged.fetch_by_metadata(org_id="o1", filters={"topic": "tea", "lang": "en"})
    sql, params = tagged.conn.statements[-1]
    prefix = "SELECT subject, predicate, obj, metadata FROM facts WHERE "
    assert sql.startswith(prefix)
    assert sql[len(prefix):].split(" AND ") == [
        "org_id = ?",
        "json_extract_string(metadata, ?) = ?",
        "json_extract_string(metadata, ?) = ?",
    ]
    assert params == ["o1", '$."topic"', "tea", '$."lang"', "en"]


def test_fetch_by_metadata_decodes_or_empties_the_metadata(graph):
    graph.upsert_fact("a", "p", "1", {"org_id": "o1", "x": "ü"})
    graph.conn.execute("INSERT INTO facts (id, subject, predicate, obj, org_id, metadata) "
                       "VALUES ('n', 'b', 'p', '2', 'o1', NULL)")
    found = sorted(graph.fetch_by_metadata(org_id="o1", filters={}), key=lambda r: r["subject"])
    assert [r["metadata"] for r in found] == [{"org_id": "o1", "x": "ü"}, None]


def test_fetch_by_metadata_needs_both_keywords(graph):
    with pytest.raises(TypeError, match="filters"):
        graph.fetch_by_metadata(org_id="o1")
    with pytest.raises(TypeError, match="Argument 'filters' has incorrect type"):
        graph.fetch_by_metadata(org_id="o1", filters=[("k", "v")])


# ---------------------------------------------------------------------------
# Neighbourhood walk


def edges(found):
    assert all(list(e) == ["subject", "predicate", "object"] for e in found)
    return collections.Counter((e["subject"], e["object"]) for e in found)


@pytest.mark.parametrize(
    "entity, depth, expected",
    [
        ("a", None, {("a", "b"): 1, ("b", "c"): 1}),
        ("b", None, {("a", "b"): 1, ("b", "c"): 2, ("c", "d"): 1}),
        ("c", None, {("b", "c"): 1, ("c", "d"): 2}),
        ("a", 3, {("a", "b"): 1, ("b", "c"): 1, ("c", "d"): 1}),
        ("a", 1, {("a", "b"): 1}),
        ("a", 0, {("a", "b"): 1}),
        ("a", -4, {("a", "b"): 1}),
        ("a", 2.9, {("a", "b"): 1, ("b", "c"): 1}),
        ("nowhere", 5, {}),
    ],
)
def test_neighbourhood_depth(graph, entity, depth, expected):
    for s, o in [("a", "b"), ("b", "c"), ("c", "d")]:
        graph.upsert_fact(s, "to", o, {})
    found = graph.get_neighbours(entity) if depth is None else graph.get_neighbours(entity, depth=depth)
    assert edges(found) == expected


@pytest.mark.parametrize("depth", [1, 3, 6])
def test_a_cycle_ends_after_depth_hops(graph, depth):
    graph.upsert_fact("x", "to", "y", {})
    graph.upsert_fact("y", "to", "x", {})
    # x starts two paths (as subject and as object); each path adds one fact per hop.
    assert len(graph.get_neighbours("x", depth)) == 2 * depth


def test_neighbourhood_logs_and_checks_its_arguments(graph, caplog):
    with caplog.at_level(logging.DEBUG, logger=FACTWEB):
        graph.get_neighbours(entity="a", depth=4)
    assert caplog.records[-1].getMessage() == "Fetching neighbours for a depth=4"
    with pytest.raises(TypeError, match="Argument 'depth' has incorrect type"):
        graph.get_neighbours("a", "2")
    with pytest.raises(TypeError, match="positional"):
        graph.get_neighbours("a", 2, "u1")


@pytest.fixture
def tenants(graph):
    facts = [
        ("a", "b", "u1", "o1"),  # the user's own
        ("b", "c", "u2", "o1"),  # a colleague's
        ("b", "d", "0", "o1"),  # the organisation's, system user
        ("d", "e", "", "o1"),  # the organisation's, no user
        ("b", "x", "u1", "o2"),  # the same user id in another organisation
        ("b", "g", "", ""),  # global
        ("a", "h", "u1", "global"),  # global, spelled out
    ]
    for s, o, user, org in facts:
        graph.upsert_fact(s, "to", o, {"user_id": user, "org_id": org})
    # Rows written by other means may lack the owner columns: no user is shared, no organisation is global.
    graph.conn.execute("INSERT INTO facts (id, subject, predicate, obj, user_id, org_id) VALUES "
                       "('n1', 'd', 'to', 'n', NULL, 'o1'), ('n2', 'b', 'to', 'z', NULL, NULL)")
    return graph


@pytest.mark.parametrize(
    "entity, scope, expected",
    [
        ("a", {}, {("a", "b"), ("b", "c"), ("b", "d"), ("b", "x"), ("b", "g"), ("b", "z"), ("a", "h"), ("d", "e"),
                   ("d", "n")}),
        ("a", {"user_id": "u1", "org_id": "o1"}, {("a", "b"), ("b", "d"), ("d", "e"), ("d", "n")}),
        ("a", {"org_id": "o1"}, {("a", "b"), ("b", "c"), ("b", "d"), ("d", "e"), ("d", "n")}),
        # another user's fact is no anchor, and the walk does not pass through it
        ("c", {"user_id": "u1", "org_id": "o1"}, set()),
        ("a", {"user_id": "u2", "org_id": "o1"}, set()),
        ("b", {"user_id": "u2", "org_id": "o1"}, {("b", "c"), ("b", "d"), ("d", "e"), ("d", "n")}),
        ("b", {"user_id": "u1", "org_id": "o2"}, {("b", "x")}),
        ("b", {"user_id": "", "org_id": "o1"}, {("b", "d"), ("d", "e"), ("d", "n")}),
        # without an organisation (or "global"): only facts that carry none
        ("b", {"user_id": "u1"}, {("b", "g"), ("b", "z")}),
        ("a", {"org_id": ""}, {("a", "h")}),
        ("a", {"org_id": "global", "user_id": "u9"}, set()),
        ("b", {"org_id": "global"}, {("b", "g"), ("b", "z")}),
    ],
)
def test_neighbourhood_scope(tenants, entity, scope, expected):
    found = tenants.get_neighbours(entity, 3, **scope)
    assert set(edges(found)) == expected


def test_scoped_walk_keeps_paths_and_depth(tenants):
    # b->d is both a starting fact and the forward step from a->b of the same scope.
    tenants.upsert_fact("a", "to", "b", {"user_id": "u1", "org_id": "o1", "again": 1})
    found = tenants.get_neighbours("b", depth=2, user_id="u1", org_id="o1")
    assert edges(found) == {("a", "b"): 1, ("b", "d"): 2, ("d", "e"): 1, ("d", "n"): 1}
    assert edges(tenants.get_neighbours("b", 1, user_id="u1", org_id="o1")) == {("a", "b"): 1, ("b", "d"): 1}


# ---------------------------------------------------------------------------
# Slice deletes and purges


def test_delete_context_removes_the_organisations_slice_only(graph, store, caplog):
    graph.upsert_fact("a", "p", "1", {"org_id": "o1", "graph_slice_id": "s1"})
    graph.upsert_fact("b", "p", "2", {"org_id": "o1", "user_id": "u", "graph_slice_id": "s1"})
    graph.upsert_fact("c", "p", "3", {"org_id": "o1", "graph_slice_id": "s2"})
    graph.upsert_fact("d", "p", "4", {"org_id": "o2", "graph_slice_id": "s1"})
    graph.upsert_fact("e", "p", "5", {"org_id": "o1", "graph_slice_id": 1})
    mirrored = list(store.added)
    with caplog.at_level(logging.INFO, logger=FACTWEB):
        assert graph.delete_context(org_id="o1", graph_slice_id="s1") == 2
    assert caplog.records[-1].getMessage() == "Deleting graph slice s1 for org o1"
    assert [r[0] for r in rows(graph)] == ["c", "d", "e"]
    assert graph.delete_context(org_id="o1", graph_slice_id='"s2"') == 0
    assert graph.delete_context(org_id="o1", graph_slice_id="1") == 1
    assert graph.delete_context(org_id="o9", graph_slice_id="s1") == 0
    assert store.added == mirrored and store.searches == []
    with pytest.raises(TypeError, match="graph_slice_id"):
        graph.delete_context(org_id="o1")


@pytest.mark.parametrize(
    "days, ages, kept",
    [
        (None, {"old": 91, "recent": 89, "new": 0}, ["new", "recent"]),
        (30, {"old": 31, "recent": 29}, ["recent"]),
        (30.9, {"old": 31, "recent": 29}, ["recent"]),
        (0, {"old": 3, "new": 0}, []),
        (-1, {"new": 0}, []),
    ],
)
def test_purge_expired(graph, store, days, ages, kept, caplog):
    for name, age in ages.items():
        graph.upsert_fact(name, "p", "o", {})
        graph.conn.execute(
            "UPDATE facts SET created_at = CAST(current_timestamp AS TIMESTAMP) - "
            f"INTERVAL {age} DAY - INTERVAL 1 HOUR * {1 if age else 0} WHERE subject = ?",
            [name],
        )
    mirrored = list(store.added)
    with caplog.at_level(logging.INFO, logger=FACTWEB):
        assert (graph.purge_expired() if days is None else graph.purge_expired(days)) is None
    assert caplog.records[-1].getMessage() == f"Purging facts older than {90 if days is None else int(days)} days"
    assert [r[0] for r in rows(graph)] == kept
    assert store.added == mirrored


def test_a_rewritten_fact_survives_the_purge(graph):
    graph.upsert_fact("a", "p", "o", {"v": 1})
    age_all(graph, 365)
    graph.upsert_fact("a", "p", "o", {"v": 2})
    graph.purge_expired()
    assert [r[0] for r in rows(graph)] == ["a"]


# ---------------------------------------------------------------------------
# One connection, many threads


def test_threads_share_the_connection_without_interleaving(graph):
    errors = []

    def work(n):
        try:
            for i in range(15):
                graph.upsert_fact(f"t{n}", "p", f"t{n}-{i}", {"user_id": f"u{n}", "org_id": "o"})
                graph.get_neighbours(f"t{n}", 2, user_id=f"u{n}", org_id="o")
                graph.fetch_by_metadata(org_id="o", filters={"user_id": f"u{n}"})
        except Exception as e:  # noqa: BLE001 - collected for the assertion
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert graph.conn.execute("SELECT count(*) FROM facts").fetchone() == (120,)
    assert len(graph.get_neighbours("t3", 1, user_id="u3", org_id="o")) == 15
