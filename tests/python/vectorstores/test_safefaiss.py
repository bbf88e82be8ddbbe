"""SafeFAISS: LangChain's FAISS store saved as data, searched under the shared filter and scope rule."""
import asyncio
import datetime
import json
import logging
import math
import os
import re
import subprocess
import sys
import threading
import time
import warnings

import pytest
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings

warnings.filterwarnings("ignore", category=DeprecationWarning)
from langchain_community.vectorstores import FAISS  # noqa: E402

from quillmere.vectorstores.safefaiss import PickleFormatError, SafeFAISS  # noqa: E402

THIS_FILE = os.path.abspath(__file__)
LAUNCHER = os.path.join(os.path.dirname(sys.executable), "quillmere")
MODULE = "quillmere.vectorstores.safefaiss"
FILTER_LOGGER = "quillmere.vectorstores.filtering"


class LineEmbeddings(Embeddings):
    """Places a text on a line by the last number in it ("doc 7" -> 7.0): nearness is predictable."""

    dim = 4

    def vector(self, text):
        nums = re.findall(r"-?\d+(?:\.\d+)?", text)
        x = float(nums[-1]) if nums else float(sum(map(ord, text)) % 97)
        return [x, 1.0, 0.0, 0.0]

    def embed_documents(self, texts):
        return [self.vector(t) for t in texts]

    def embed_query(self, text):
        return self.vector(text)


EMB = LineEmbeddings()


def make_store(n=20, meta=None, cls=SafeFAISS):
    texts = [f"doc {i}" for i in range(n)]
    metas = [meta(i) if meta else {"i": i} for i in range(n)]
    return cls.from_texts(texts, EMB, metadatas=metas, ids=[f"d{i}" for i in range(n)])


def ids(docs):
    return [d.id if isinstance(d, Document) else d[0].id for d in docs]


def run_cli(*args, **kw):
    return subprocess.run([LAUNCHER, "run", MODULE, *args], capture_output=True, text=True, timeout=120, **kw)


def run_python(code, *args):
    prelude = (
        "import importlib.util, sys, warnings\n"
        "warnings.simplefilter('ignore')\n"
        f"spec = importlib.util.spec_from_file_location('safefaiss_testmod', {THIS_FILE!r})\n"
        "t = importlib.util.module_from_spec(spec); spec.loader.exec_module(t)\n"
    )
    out = subprocess.run([sys.executable, "-c", prelude + code, *args], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


# --- class and round trip ------------------------------------------------

def test_constructors_give_safe_stores():
    assert issubclass(SafeFAISS, FAISS)
    docs = [Document(page_content=f"doc {i}", metadata={"i": i}, id=f"x{i}") for i in range(3)]
    for store in (
        make_store(3),
        SafeFAISS.from_documents(docs, EMB),
        SafeFAISS.from_embeddings([(f"doc {i}", EMB.vector(f"doc {i}")) for i in range(3)], EMB),
    ):
        assert type(store) is SafeFAISS
        assert store.index.ntotal == 3
    store = SafeFAISS.from_documents(docs, EMB)
    assert store.add_documents([Document(page_content="doc 9", metadata={"i": 9}, id="x9")]) == ["x9"]
    assert ids(store.similarity_search("9", k=1)) == ["x9"]
    assert store.add_texts([]) == []


def test_round_trip_through_a_new_process(tmp_path):
    store = make_store(30, meta=lambda i: {"user_id": f"u{i % 3}", "i": i, "pair": (i, "x"), "nested": {"a": [1, 2]}})
    store.add_texts(["doc 100"], metadatas=[{"user_id": "u1", "i": 100}], ids=["late"])
    store.delete(["d10", "d11"])
    assert ids(store.similarity_search("10.1", k=3)) == ["d9", "d12", "d8"]
    assert ids(store.similarity_search("10.1", k=2, filter={"user_id": "u1"})) == ["d13", "d7"]
    folder = str(tmp_path / "store")
    store.save_local(folder)

    out = run_python(
        "import json\n"
        "from quillmere.vectorstores.safefaiss import SafeFAISS\n"
        "s = SafeFAISS.load_local(sys.argv[1], t.LineEmbeddings(), allow_dangerous_deserialization=True)\n"
        "r = {'type': type(s).__name__, 'n': s.index.ntotal,\n"
        "     'near': [d.id for d in s.similarity_search('10.1', k=3)],\n"
        "     'u1': [d.id for d in s.similarity_search('10.1', k=2, filter={'user_id': 'u1'})],\n"
        "     'late': [d.metadata for d in s.get_by_ids(['late'])],\n"
        "     'meta': s.get_by_ids(['d4'])[0].metadata}\n"
        "s.delete(['d4']); s.add_texts(['doc 4.5'], metadatas=[{'user_id': 'u0'}], ids=['new'])\n"
        "s.save_local(sys.argv[1])\n"
        "print(json.dumps(r))\n",
        folder,
    )
    r = json.loads(out)
    assert r["type"] == "SafeFAISS" and r["n"] == 29
    assert r["near"] == ["d9", "d12", "d8"]
    assert r["u1"] == ["d13", "d7"]
    assert r["late"] == [{"user_id": "u1", "i": 100}]
    # tuples come back as lists; the rest as stored
    assert r["meta"] == {"user_id": "u1", "i": 4, "pair": [4, "x"], "nested": {"a": [1, 2]}}

    again = SafeFAISS.load_local(folder, EMB)
    assert again.index.ntotal == 29 and len(again.index_to_docstore_id) == 29
    assert ids(again.similarity_search("4.4", k=2)) == ["new", "d5"]
    assert again.get_by_ids(["d4"]) == []


def test_saved_folder_holds_data_only(tmp_path):
    folder = tmp_path / "s"
    make_store(5).save_local(str(folder))
    make_store(6).save_local(folder)  # path-like accepted; the older generation goes
    names = sorted(p.name for p in folder.iterdir())
    manifest = json.loads((folder / "index.manifest.json").read_text())
    assert names == sorted([".index.lock", "index.manifest.json", manifest["index"], manifest["docstore"]])
    assert manifest["format"] == "quillmere.faiss" and manifest["documents"] == 6 and manifest["dimension"] == 4
    docstore = json.loads((folder / manifest["docstore"]).read_text())
    assert docstore["documents"][0] == {"id": "d0", "page_content": "doc 0", "metadata": {"i": 0}}
    assert docstore["index_to_docstore_id"][:2] == [[0, "d0"], [1, "d1"]]
    import faiss

    assert faiss.read_index(str(folder / manifest["index"])).ntotal == 6
    assert not list(folder.glob("*.pkl"))


def test_saved_settings_come_back_and_keywords_win(tmp_path):
    store = SafeFAISS.from_texts(["doc 1", "doc 2"], EMB, normalize_L2=True)
    store.save_local(str(tmp_path), index_name="norm")
    loaded = SafeFAISS.load_local(str(tmp_path), EMB, index_name="norm")
    assert loaded._normalize_L2 is True
    assert SafeFAISS.load_local(str(tmp_path), EMB, index_name="norm", normalize_L2=False)._normalize_L2 is False


def test_plain_callable_embeddings_are_accepted(tmp_path):
    make_store(5).save_local(str(tmp_path))
    store = SafeFAISS.load_local(str(tmp_path), EMB.vector)
    assert ids(store.similarity_search("3", k=1)) == ["d3"]


def test_bytes_image_round_trip_and_pickle_bytes_refused():
    store = make_store(5, meta=lambda i: {"t": (i,)})
    image = store.serialize_to_bytes()
    assert b"pickle" not in image[:64]
    back = SafeFAISS.deserialize_from_bytes(image, EMB)
    assert type(back) is SafeFAISS and back.get_by_ids(["d2"])[0].metadata == {"t": [2]}
    pickled = make_store(2, cls=FAISS).serialize_to_bytes()
    with pytest.raises(ValueError, match="pickled images are never loaded"):
        SafeFAISS.deserialize_from_bytes(pickled, EMB, allow_dangerous_deserialization=True)


@pytest.mark.parametrize(
    "value, words",
    [
        (datetime.date(2024, 1, 1), "type datetime.date"),
        ({"a", "b"}, "type set"),
        (float("nan"), "nan"),
        ([1, object()], "type object"),
        ({"inner": {1: "x"}}, "not text"),
        (b"raw", "type bytes"),
    ],
)
def test_metadata_json_cannot_hold_is_refused_at_add_and_at_save(tmp_path, value, words):
    folder = str(tmp_path)
    store = make_store(3)
    store.save_local(folder)
    before = sorted(os.listdir(folder))
    # Refused before anything is written: the store stays savable.
    with pytest.raises(ValueError) as info:
        store.add_texts(["doc 5"], metadatas=[{"ok": 1, "bad": value}], ids=["odd"])
    message = str(info.value)
    assert "'odd'" in message and "'bad'" in message and words in message
    assert store.index.ntotal == 3 and "odd" not in store.index_to_docstore_id.values()
    # Metadata changed in place after the add is caught at save, and the earlier save stays.
    store.docstore.search(store.index_to_docstore_id[0]).metadata["bad"] = value
    with pytest.raises(ValueError, match="'bad'"):
        store.save_local(folder)
    assert sorted(os.listdir(folder)) == before
    assert SafeFAISS.load_local(folder, EMB).index.ntotal == 3


def test_metadata_key_that_is_not_text_is_refused(tmp_path):
    store = make_store(1)
    with pytest.raises(ValueError, match="'intkey'.*key 1 is not text"):
        store.add_texts(["doc 2"], metadatas=[{1: "one"}], ids=["intkey"])
    with pytest.raises(ValueError, match="'#0'.*key 1 is not text"):
        store.add_embeddings([("doc 2", [0.0] * store.index.d)], metadatas=[{1: "one"}])
    store.save_local(str(tmp_path))


@pytest.mark.parametrize("name", ["", "..", "a/b", "../up"])
def test_index_name_must_be_a_plain_file_name(tmp_path, name):
    with pytest.raises(ValueError, match="plain file name"):
        make_store(1).save_local(str(tmp_path), index_name=name)
    with pytest.raises(ValueError, match="plain file name"):
        SafeFAISS.load_local(str(tmp_path), EMB, index_name=name)


def test_manifest_naming_files_elsewhere_is_refused(tmp_path):
    make_store(2).save_local(str(tmp_path))
    manifest_path = tmp_path / "index.manifest.json"
    manifest = json.loads(manifest_path.read_text())
    manifest["docstore"] = "../../etc/passwd"
    manifest_path.write_text(json.dumps(manifest))
    with pytest.raises(ValueError, match="unexpected docstore file"):
        SafeFAISS.load_local(str(tmp_path), EMB)


def test_missing_store_or_files_are_a_clear_file_not_found(tmp_path):
    with pytest.raises(FileNotFoundError, match="no FAISS store named 'index'"):
        SafeFAISS.load_local(str(tmp_path / "nowhere"), EMB)
    make_store(2).save_local(str(tmp_path))
    manifest = json.loads((tmp_path / "index.manifest.json").read_text())
    os.unlink(tmp_path / manifest["docstore"])
    with pytest.raises(FileNotFoundError, match="names files that are missing"):
        SafeFAISS.load_local(str(tmp_path), EMB)


# --- search --------------------------------------------------------------

def tenant_meta(i):
    # the even documents belong to org "a", the odd ones to org "b"; every fourth is user u1's
    return {"org_id": "a" if i % 2 == 0 else "b", "user_id": "u1" if i % 4 < 2 else "u2", "role_level": str(i % 3), "i": i}


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(k=3), ["d10", "d9", "d11"]),
        (dict(k=3, filter={"org_id": "b"}), ["d9", "d11", "d7"]),
        (dict(k=2, filter={"i": {"$in": [0, 19, 5.0]}}), ["d5", "d19"]),
        (dict(k=3, filter={"$or": [{"i": 2}, {"i": 18}], "org_id": "a"}), ["d2", "d18"]),
        (dict(k=2, filter={"$not": {"org_id": "a"}, "i": {"$gt": 14}}), ["d15", "d17"]),
        (dict(k=2, filter={"role_level": {"$lte": 0}}), ["d9", "d12"]),  # text role levels as integers
        (dict(k=2, filter={"i": "10"}), []),  # text never equals a number
        (dict(k=3, where={"org_id": "b"}), ["d9", "d11", "d7"]),  # `where` stands in for a missing filter
        (dict(k=2, org_id="a"), ["d10", "d8"]),
        (dict(k=2, org_id="a", user_id="u2"), ["d10", "d6"]),
        (dict(k=2, org_id="a", caller_role_level=0), ["d12", "d6"]),
        (dict(k=2, org_id=None), []),  # no organisation: only documents without one
        (dict(k=2, org_id="a", filter={"i": {"$lt": 9}}, fetch_k=1), ["d8", "d6"]),
        (dict(k=1, filter={"i": 19}, fetch_k=1), ["d19"]),  # widening reaches the far end
        (dict(k=50, filter={"org_id": "b"}), ["d9", "d11", "d7", "d13", "d5", "d15", "d3", "d17", "d1", "d19"]),
        (dict(k=3, score_threshold=1.0), ["d10", "d9", "d11"]),
        (dict(k=5, score_threshold=1.0), ["d10", "d9", "d11"]),  # squared L2 distance <= 1
        (dict(k=0), []),
    ],
)
def test_search_applies_filter_and_scope_before_the_k_cut(kwargs, expected):
    store = make_store(20, meta=tenant_meta)
    assert ids(store.similarity_search("10", **kwargs)) == expected
    assert ids(store.similarity_search_with_score("10", **kwargs)) == expected
    vec = EMB.embed_query("10")
    assert ids(store.similarity_search_by_vector(vec, **kwargs)) == expected
    assert ids(store.similarity_search_with_score_by_vector(vec, **kwargs)) == expected


def test_other_tenants_closer_items_never_hide_the_callers_own():
    # 200 documents of org "x" sit right at the query; org "mine" has two far away.
    store = SafeFAISS.from_texts(
        [f"doc {50 + i / 1000}" for i in range(200)] + ["doc 0", "doc 99"],
        EMB,
        metadatas=[{"org_id": "x"}] * 200 + [{"org_id": "mine"}, {"org_id": "mine"}],
        ids=[f"x{i}" for i in range(200)] + ["m0", "m99"],
    )
    got = store.similarity_search_with_score("50", k=4, org_id="mine", fetch_k=20)
    assert ids(got) == ["m99", "m0"]
    assert got[0][1] == pytest.approx(49.0**2) and isinstance(got[0][1], float)
    assert ids(store.similarity_search("50", k=2, filter={"org_id": "mine"}, fetch_k=1)) == ["m99", "m0"]


def test_unknown_operator_matches_nothing_and_is_logged(caplog):
    store = make_store(5)
    with caplog.at_level(logging.WARNING, logger=FILTER_LOGGER):
        assert store.similarity_search("1", k=3, filter={"i": {"$regex": "1"}}) == []
        assert store.max_marginal_relevance_search("1", k=2, filter={"$not": {"i": {"$bogus": 1}}}) == []
    messages = [r.getMessage() for r in caplog.records if r.name == FILTER_LOGGER]
    assert any("$regex" in m for m in messages) and any("$bogus" in m for m in messages)


@pytest.mark.parametrize("bad", ["i = 1", [{"i": 1}], lambda md: True])
def test_filter_that_is_not_a_mapping_is_refused(bad):
    store = make_store(3)
    for call in (
        lambda: store.similarity_search("1", filter=bad),
        lambda: store.similarity_search_with_score("1", filter=bad),
        lambda: store.similarity_search_by_vector(EMB.embed_query("1"), filter=bad),
        lambda: store.similarity_search_with_score_by_vector(EMB.embed_query("1"), filter=bad),
        lambda: store.max_marginal_relevance_search("1", filter=bad),
    ):
        with pytest.raises(TypeError, match="must be a mapping"):
            call()


def test_mmr_search_uses_the_shared_evaluator():
    store = make_store(10, meta=lambda i: {"score": i, "flag": i == 3})
    got = store.max_marginal_relevance_search("3", k=2, fetch_k=10, filter={"flag": True})
    assert ids(got) == ["d3"]
    # LangChain's own filter would call 1 == True a match; ours does not.
    assert store.max_marginal_relevance_search("1", k=2, fetch_k=10, filter={"score": True}) == []


def brute_force_mmr(store, query, k, fetch_k, lambda_mult, keep):
    """Maximal marginal relevance written out: the fetch_k nearest documents that `keep`
    admits, then greedy selection by cosine similarity; (id, squared distance) pairs."""
    import numpy as np

    q = np.array(query, dtype=np.float64)
    if store._normalize_L2:
        q = q / np.linalg.norm(q)
    candidates = []
    for pos, ident in store.index_to_docstore_id.items():
        if keep(store.docstore.search(ident).metadata):
            v = store.index.reconstruct(pos).astype(np.float64)
            candidates.append((float(((v - q) ** 2).sum()), ident, v))
    candidates = sorted(candidates, key=lambda c: c[0])[:fetch_k]

    def cos(a, b):
        return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))

    chosen = []
    while len(chosen) < min(k, len(candidates)):
        def gain(i):
            redundancy = max((cos(candidates[i][2], candidates[j][2]) for j in chosen), default=0.0)
            return lambda_mult * cos(q, candidates[i][2]) - (1 - lambda_mult) * redundancy
        chosen.append(max((i for i in range(len(candidates)) if i not in chosen), key=gain))
    return [(candidates[i][1], candidates[i][0]) for i in chosen]


@pytest.mark.parametrize("normalize", [False, True])
@pytest.mark.parametrize("flt, keep", [
    (None, lambda md: True),
    ({"even": True}, lambda md: md["even"] is True),
    ({"i": {"$gte": 9}}, lambda md: md["i"] >= 9),
])
def test_mmr_pairs_each_document_with_its_own_score(normalize, flt, keep):
    import random

    rng = random.Random(7)
    pairs = [(f"v{i}", [rng.uniform(-1, 1) for _ in range(4)]) for i in range(24)]
    store = SafeFAISS.from_embeddings(pairs, EMB, metadatas=[{"i": i, "even": i % 2 == 0} for i in range(24)],
                                      ids=[f"v{i}" for i in range(24)], normalize_L2=normalize)
    query = [3.0, -1.0, 0.5, 2.0]  # far from unit length: normalising it matters
    got = store.max_marginal_relevance_search_with_score_by_vector(query, k=4, fetch_k=8, lambda_mult=0.4,
                                                                   filter=flt)
    expected = brute_force_mmr(store, query, 4, 8, 0.4, keep)
    assert [d.id for d, _ in got] == [i for i, _ in expected]
    assert [float(s) for _, s in got] == pytest.approx([s for _, s in expected], rel=1e-4, abs=1e-4)


def test_async_paths():
    store = make_store(5)

    async def go():
        added = await store.aadd_texts(["doc 7"], metadatas=[{"i": 7}], ids=["a7"])
        found = await store.asimilarity_search("7", k=1, filter={"i": 7})
        return added, ids(found)

    assert asyncio.run(go()) == (["a7"], ["a7"])


def test_delete_keeps_langchains_contract():
    store = make_store(4)
    assert store.delete(["d1"]) is True
    with pytest.raises(ValueError, match="Some specified ids do not exist"):
        store.delete(["d1"])
    assert ids(store.similarity_search("1", k=2)) == ["d0", "d2"]


# --- writes keep index, map and docstore in step ---------------------------

def check_in_step(store, folder, expected):
    """Index, map and docstore agree, each document is found by its own text, and a saved
    folder gives the same documents back."""
    assert store.index.ntotal == len(store.index_to_docstore_id) == len(store.docstore._dict) == len(expected)
    for ident, text in expected.items():
        hit, score = store.similarity_search_with_score(text, k=1)[0]
        assert (hit.id, hit.page_content, score) == (ident, text, 0.0)
    store.save_local(str(folder))
    again = SafeFAISS.load_local(str(folder), EMB)
    assert {d.id: d.page_content for d in again.docstore._dict.values()} == expected


def fail_docstore_add(store):
    def refuse(_docs):
        raise RuntimeError("docstore is full")

    store.docstore.add = refuse
    return store.add_texts(["doc 50"], ids=["n50"])


@pytest.mark.parametrize("write, error, words", [
    (lambda s: s.add_texts(["doc 50"], ids=["d1"]), ValueError, "already exist"),
    (lambda s: s.add_texts(["doc 50", "doc 51"], ids=["n50", "d2"]), ValueError, "already exist"),
    (lambda s: s.add_embeddings([("doc 50", EMB.vector("doc 50"))], ids=["d1"]), ValueError, "already exist"),
    (lambda s: s.add_documents([Document("doc 50", id="d0")]), ValueError, "already exist"),
    (lambda s: asyncio.run(s.aadd_texts(["doc 50"], ids=["d2"])), ValueError, "already exist"),
    (lambda s: s.add_texts(["doc 50", "doc 51"], ids=["n50", "n50"]), ValueError, "Duplicate ids"),
    (lambda s: s.add_texts(["doc 50"], ids=[50]), TypeError, "must be text"),
    (lambda s: s.add_texts(["doc 50", "doc 51"], ids=["n50"]), ValueError, "equal length"),
    (lambda s: s.add_embeddings([("doc 50", [1.0, 2.0])], ids=["n50"]), ValueError, "dimension 4"),
    (lambda s: s.merge_from(make_store(2)), ValueError, "already exist"),
    (lambda s: s.merge_from(s), ValueError, "into itself"),
    (fail_docstore_add, RuntimeError, "docstore is full"),
], ids=["held", "one-held", "embeddings", "documents", "async", "repeated", "not-text", "lengths", "dimension",
        "merge", "self-merge", "failing-docstore"])
def test_a_refused_or_failed_add_leaves_the_store_as_it_was(tmp_path, write, error, words):
    store = make_store(3)
    with pytest.raises(error, match=words):
        write(store)
    check_in_step(store, tmp_path / "s", {"d0": "doc 0", "d1": "doc 1", "d2": "doc 2"})
    # and the store takes the next good write
    vars(store.docstore).pop("add", None)
    assert store.add_texts(["doc 50"], ids=["n50"]) == ["n50"]
    assert store.similarity_search("50", k=1)[0].id == "n50"


def test_documents_without_an_id_get_fresh_ones(tmp_path):
    import uuid

    store = make_store(1)
    got = store.add_documents([Document("doc 7", id="foo"), Document("doc 8"), Document("doc 9", id=None)])
    assert got[0] == "foo" and len(set(got)) == 3
    assert all(uuid.UUID(i) for i in got[1:])
    check_in_step(store, tmp_path / "s", {"d0": "doc 0", "foo": "doc 7", got[1]: "doc 8", got[2]: "doc 9"})


def test_a_folder_saved_by_an_earlier_build_still_loads(tmp_path):
    import shutil

    folder = tmp_path / "v1"
    shutil.copytree(os.path.join(os.path.dirname(THIS_FILE), "data", "safefaiss_v1"), folder)
    store = SafeFAISS.load_local(str(folder), EMB)
    assert {d.id: (d.page_content, d.metadata) for d in store.docstore._dict.values()} == {
        "d0": ("doc 0", {"i": 0, "org_id": "acme"}), "d1": ("doc 1", {"i": 1, "tags": ["a", "b"]}),
        "d2": ("doc 2", {"i": 2})}
    assert store.add_texts(["doc 7"], ids=["d7"]) == ["d7"]
    check_in_step(store, tmp_path / "again", {"d0": "doc 0", "d1": "doc 1", "d2": "doc 2", "d7": "doc 7"})


def test_hostile_search_arguments_raise_or_answer_as_python_would():
    store = make_store(6, meta=lambda i: {"i": i, "role_level": 2**62 if i == 5 else 1})
    deep = {"i": 1}
    for _ in range(100_000):
        deep = {"$not": deep}
    for search in (store.similarity_search, store.max_marginal_relevance_search):
        with pytest.raises(RecursionError):
            search("3", k=2, filter=deep)
    assert sorted(ids(store.similarity_search("3", k=2**70, fetch_k=2**70, caller_role_level=2**70))) == [
        f"d{i}" for i in range(6)]
    assert len(store.similarity_search("3", k=2**70, caller_role_level=2**61)) == 5
    assert store.similarity_search("3", k=4, caller_role_level=-(2**70)) == []
    assert len(store.max_marginal_relevance_search("3", k=2**70, fetch_k=2**70)) == 6


def test_writes_are_counted():
    store = make_store(2)
    before = store._qm_write_count
    store.add_texts(["doc 5"], ids=["n5"])
    store.delete(["n5"])
    with pytest.raises(ValueError):
        store.add_texts(["doc 1"], ids=["d1"])
    assert store._qm_write_count == before + 2


# --- concurrency ---------------------------------------------------------

def consistent_version(store):
    """Every document of a saved version carries the same (writer, version) tag."""
    tags = {(d.metadata["writer"], d.metadata["version"]) for d in store.docstore._dict.values()}
    assert len(tags) == 1, tags
    writer, version = tags.pop()
    assert store.index.ntotal == len(store.index_to_docstore_id) == version % 7 + 1
    return writer, version


SAVER = (
    "from quillmere.vectorstores.safefaiss import SafeFAISS\n"
    "folder, writer = sys.argv[1], sys.argv[2]\n"
    "for v in range(40):\n"
    "    n = v % 7 + 1\n"
    "    SafeFAISS.from_texts([f'doc {j}' for j in range(n)], t.EMB,\n"
    "        metadatas=[{'writer': writer, 'version': v}] * n).save_local(folder)\n"
)


def test_concurrent_saves_never_leave_a_folder_a_reader_cannot_load(tmp_path):
    folder = str(tmp_path / "shared")
    errors, seen = [], set()

    def thread_saver(name):
        try:
            for v in range(40):
                n = v % 7 + 1
                SafeFAISS.from_texts(
                    [f"doc {j}" for j in range(n)], EMB, metadatas=[{"writer": name, "version": v}] * n
                ).save_local(folder)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    SafeFAISS.from_texts(["doc 0"], EMB, metadatas=[{"writer": "seed", "version": 0}]).save_local(folder)
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", "import importlib.util, sys, warnings\nwarnings.simplefilter('ignore')\n"
             f"spec = importlib.util.spec_from_file_location('m', {THIS_FILE!r})\n"
             "t = importlib.util.module_from_spec(spec); spec.loader.exec_module(t)\n" + SAVER, folder, f"p{i}"],
            stderr=subprocess.PIPE,
            text=True,
        )
        for i in range(2)
    ]
    threads = [threading.Thread(target=thread_saver, args=(f"t{i}",)) for i in range(3)]
    for th in threads:
        th.start()
    loads = 0
    deadline = time.monotonic() + 120
    while (any(th.is_alive() for th in threads) or any(p.poll() is None for p in procs)) and time.monotonic() < deadline:
        seen.add(consistent_version(SafeFAISS.load_local(folder, EMB)))
        loads += 1
    for th in threads:
        th.join()
    for p in procs:
        assert p.wait(timeout=60) == 0, p.stderr.read()
    assert not errors
    assert loads > 0 and len({w for w, _ in seen}) >= 1
    final = SafeFAISS.load_local(folder, EMB)
    consistent_version(final)
    # only the last generation's files remain
    leftover = [n for n in os.listdir(folder) if n.startswith("index.") and n != "index.manifest.json"]
    assert len(leftover) == 2, leftover
    assert not [n for n in os.listdir(folder) if n.endswith(".tmp")]


def test_searches_and_saves_run_safely_beside_writes(tmp_path):
    store = make_store(50, meta=lambda i: {"i": i})
    stop = threading.Event()
    errors = []

    def writer():
        try:
            for round_ in range(150):
                new = [f"w{round_}-{j}" for j in range(3)]
                store.add_texts([f"doc {j}" for j in range(3)], metadatas=[{"i": -1}] * 3, ids=new)
                store.delete(new[:2])
        except Exception as e:  # pragma: no cover
            errors.append(e)
        finally:
            stop.set()

    def reader():
        try:
            while not stop.is_set():
                got = store.similarity_search_with_score("25", k=5, filter={"i": {"$gte": 0}})
                assert [d.metadata["i"] for d, _ in got][:1] == [25]
        except Exception as e:  # pragma: no cover
            errors.append(e)

    def saver():
        try:
            while not stop.is_set():
                store.save_local(str(tmp_path))
                loaded = SafeFAISS.load_local(str(tmp_path), EMB)
                assert loaded.index.ntotal == len(loaded.index_to_docstore_id)
        except Exception as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=f) for f in (writer, reader, reader, saver)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=120)
    assert not errors, errors[0]
    assert store.index.ntotal == 50 + 150



def named_store(prefix, n, first=0):
    return SafeFAISS.from_texts([f"doc {i}" for i in range(first, first + n)], EMB,
                                ids=[f"{prefix}{i}" for i in range(first, first + n)])


def test_merge_copies_the_target_and_leaves_it_whole(tmp_path):
    store, target = make_store(3), named_store("t", 2, first=10)
    store.merge_from(target)
    check_in_step(store, tmp_path / "s", {"d0": "doc 0", "d1": "doc 1", "d2": "doc 2", "t10": "doc 10", "t11": "doc 11"})
    check_in_step(target, tmp_path / "t", {"t10": "doc 10", "t11": "doc 11"})


def test_merges_beside_writes_to_their_target_stay_consistent():
    target = named_store("t", 100)
    stop = threading.Event()
    errors = []

    def writer():
        try:
            round_ = 0
            while not stop.is_set():
                new = [f"w{round_}-{j}" for j in range(4)]
                target.add_texts([f"doc {j}" for j in range(4)], ids=new)
                target.delete(new[:2])
                round_ += 1
        except Exception as e:  # pragma: no cover
            errors.append(e)

    th = threading.Thread(target=writer)
    th.start()
    try:
        for r in range(40):
            store = named_store(f"s{r}-", 3)
            store.merge_from(target)
            assert store.index.ntotal == len(store.index_to_docstore_id) == len(store.docstore._dict) >= 103
            assert set(store.index_to_docstore_id.values()) == set(store.docstore._dict)
    finally:
        stop.set()
        th.join(timeout=120)
    assert not errors, errors[0]
    assert target.index.ntotal == len(target.index_to_docstore_id) == len(target.docstore._dict)


def test_opposite_merges_neither_deadlock_nor_both_succeed():
    for _ in range(20):
        a, b = named_store("a", 30), named_store("b", 30)
        start = threading.Barrier(2)
        outcomes = []

        def merge(into, other):
            start.wait()
            try:
                into.merge_from(other)
                outcomes.append("merged")
            except ValueError as e:
                outcomes.append("refused" if "already exist" in str(e) else repr(e))

        threads = [threading.Thread(target=merge, args=pair) for pair in ((a, b), (b, a))]
        for th in threads:
            th.start()
        for th in threads:
            th.join(timeout=60)
        assert not any(th.is_alive() for th in threads), "opposite merges wait on each other"
        assert sorted(outcomes) == ["merged", "refused"]
        for s in (a, b):
            assert s.index.ntotal == len(s.index_to_docstore_id) == len(s.docstore._dict)


# --- pickle-format folders, convert and create ---------------------------

class _Trap:
    """Unpickling this creates a marker file: proof that a pickle was read."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (open, (self.marker, "w"))


def pickle_folder(tmp_path, name="index", n=6):
    folder = tmp_path / "lc"
    store = make_store(n, meta=lambda i: {"user_id": f"u{i % 2}", "i": i}, cls=FAISS)
    store.save_local(str(folder), index_name=name)
    return folder, store


def test_pickle_folder_is_never_read(tmp_path):
    folder, _ = pickle_folder(tmp_path)
    marker = tmp_path / "unpickled"
    import pickle

    (folder / "index.pkl").write_bytes(pickle.dumps(_Trap(str(marker))))
    with pytest.raises(PickleFormatError) as info:
        SafeFAISS.load_local(str(folder), EMB, allow_dangerous_deserialization=True)
    assert isinstance(info.value, ValueError)
    message = str(info.value)
    assert "pickle format" in message and f"quillmere run {MODULE} convert {folder}" in message
    assert not marker.exists()


def test_convert_command_turns_a_pickle_folder_into_the_safe_format(tmp_path):
    folder, original = pickle_folder(tmp_path, name="mem")
    out = run_cli("convert", str(folder), "--index-name", "mem")
    assert out.returncode == 0, out.stderr
    assert out.stderr.count("\n") == 1 and "unpickles" in out.stderr and "trust" in out.stderr
    assert "6 documents" in out.stdout
    names = sorted(os.listdir(folder))
    assert "mem.pkl" not in names and "mem.faiss" not in names
    aside = [n for n in names if ".pickle-aside-" in n]
    assert sorted(n.split(".pickle-aside-")[0] for n in aside) == ["mem.faiss", "mem.pkl"]
    store = SafeFAISS.load_local(str(folder), EMB, index_name="mem")
    assert ids(store.similarity_search("3", k=3)) == ids(original.similarity_search("3", k=3))
    assert ids(store.similarity_search("3", k=2, filter={"user_id": "u0"})) == ["d2", "d4"]
    assert store.get_by_ids(["d5"])[0].metadata == {"user_id": "u1", "i": 5}
    # a second conversion finds the safe store already there
    again = run_cli("convert", str(folder), "--index-name", "mem")
    assert again.returncode == 1 and again.stderr.startswith("safefaiss: error: ") and again.stderr.count("\n") == 1


@pytest.mark.parametrize(
    "args, rc, err",
    [
        (["convert"], 2, "usage:"),
        (["bogus", "x"], 2, "usage:"),
        (["create", "{tmp}/c"], 2, "--dim"),
        (["create", "{tmp}/c", "--dim", "0"], 2, "--dim must be a positive integer"),
        (["create", "{tmp}/c", "--dim", "4", "--metric", "manhattan"], 2, "invalid choice"),
        (["convert", "{tmp}/empty"], 1, "safefaiss: error: "),
        (["create", "{tmp}/c", "--dim", "4", "--index-name", "a/b"], 1, "safefaiss: error: "),
    ],
)
def test_command_line_failures(tmp_path, args, rc, err):
    out = run_cli(*[a.format(tmp=tmp_path) for a in args])
    assert out.returncode == rc
    assert err in out.stderr
    if rc == 1:
        assert out.stderr.count("\n") == 1


@pytest.mark.parametrize("metric, normalised", [("cosine", True), ("l2", False)])
def test_create_command_makes_an_empty_loadable_store(tmp_path, metric, normalised):
    folder = tmp_path / "new"
    out = run_cli("create", str(folder), "--dim", "4", "--metric", metric)
    assert out.returncode == 0, out.stderr
    store = SafeFAISS.load_local(str(folder), EMB)
    assert store.index.ntotal == 0 and store.index.d == 4 and store._normalize_L2 is normalised
    assert store.similarity_search("1", k=2) == []
    store.add_texts(["doc 1", "doc 2"], ids=["a", "b"])
    assert ids(store.similarity_search("2", k=1)) == ["b"]
    again = run_cli("create", str(folder), "--dim", "4")
    assert again.returncode == 1 and "already holds a store" in again.stderr


def test_create_refuses_a_pickle_folder(tmp_path):
    folder, _ = pickle_folder(tmp_path)
    out = run_cli("create", str(folder), "--dim", "4")
    assert out.returncode == 1 and "convert" in out.stderr
    assert (folder / "index.pkl").exists()


def test_move_aside_pickle(tmp_path):
    folder, _ = pickle_folder(tmp_path)
    pkl_bytes = (folder / "index.pkl").read_bytes()
    assert SafeFAISS.move_aside_pickle(str(tmp_path / "nothing-here")) == []
    moved = SafeFAISS.move_aside_pickle(str(folder))
    assert sorted(os.path.basename(p).split(".pickle-aside-")[0] for p in moved) == ["index.faiss", "index.pkl"]
    assert all(os.path.dirname(p) == str(folder) for p in moved)
    assert [open(p, "rb").read() for p in moved if ".pkl." in p] == [pkl_bytes]  # moved, not read or changed
    with pytest.raises(FileNotFoundError):
        SafeFAISS.load_local(str(folder), EMB)
    make_store(2).save_local(str(folder))  # a new store over the same folder
    assert SafeFAISS.load_local(str(folder), EMB).index.ntotal == 2
    # a second move-aside in the same second does not overwrite the first
    pickle_folder(tmp_path)
    second = SafeFAISS.move_aside_pickle(folder)
    assert len(second) == 2 and not set(second) & set(moved)
    assert all(os.path.exists(p) for p in moved + second)
