"""SafeFAISS scoped searches through the native scope columns and a FAISS selector give
exactly what the search that checks each candidate's metadata gives (documents, order,
scores), while the columns follow adds, deletes, re-adds, merges and a save/load."""
import random
import warnings

import numpy as np
import pytest
from langchain_core.embeddings import Embeddings

warnings.filterwarnings("ignore", category=DeprecationWarning)

from quillmere.vectorstores.safefaiss import SafeFAISS  # noqa: E402

DIM = 8
MISSING = object()

ORGS = [MISSING, None, "acme", "globex", "", "global", "None", 7, ["acme"]]
USERS = [MISSING, None, "u1", "u2", "0", "", 0, 3, {"id": "u1"}]
ROLES = [MISSING, None, 0, 1, 2, 3, -1, "2", " 3 ", "x", "", True, False, 2.5, 1.0, -0.5, 10**30, -10**30,
         "123456789012345678901", [1]]
KINDS = [MISSING, None, "a", "b", 1, 2.0, True, ["a"]]  # a list: filters on "kind" take the Python path
TAGS = [MISSING, None, "a", "b", "B", "é", "", 1, 2, 2.0, -0.5, True, False, 0, 2**53]

SCOPE_ORGS = [MISSING, None, "acme", "globex", "global", "", "None", "nobody", 7]
SCOPE_USERS = [MISSING, None, "u1", "u2", "0", "", 3, "nobody"]
SCOPE_ROLES = [MISSING, None, 0, 1, 2, 3, -1, "2", 2.7, 10**30, -10**30]
FILTERS = [
    None, {}, {"kind": "a"}, {"kind": {"$in": ["a", 1]}}, {"n": {"$gt": 3}},
    {"$or": [{"kind": "b"}, {"n": {"$lte": 1}}]}, {"kind": {"$ne": "a"}}, {"n": {"$bogus": 1}},
    {"tag": "a"}, {"tag": 2}, {"tag": True}, {"tag": 1}, {"tag": None}, {"tag": {"$ne": None}},
    {"tag": {"$in": ["a", 2, False]}}, {"tag": {"$nin": ["b", 1]}}, {"tag": {"$gt": "B"}},
    {"tag": {"$lte": 1.5}}, {"tag": {"$gte": -1, "$lt": 2}}, {"tag": {"$gt": 2**60 - 1}}, {"tag": "nowhere"},
    {"$not": {"tag": "a"}}, {"$and": [{"tag": {"$ne": "b"}}, {"n": {"$in": [1, 2, 3]}}]},
    {"$or": [{"tag": "é"}, {"org_id": "acme"}]}, {"role_level": 2}, {"role_level": {"$lte": "2"}},
    {"role_level": {"$gt": 1}}, {"user_id": {"$in": ["u1", 0]}}, {"tag": {"$contains": "a"}}, {"tag": [1]},
    {"tag": "a", "n": {"$lt": 4}}, {"$or": []}, {"$and": []}, {"missing": {"$nin": [1]}},
]


class Vectors(Embeddings):
    """Each text's vector is looked up in a table filled by the test."""

    def __init__(self):
        self.table = {}

    def embed_documents(self, texts):
        return [self.table[t] for t in texts]

    def embed_query(self, text):
        return self.table[text]


def random_metadata(rng):
    md = {}
    for key, choices in (("org_id", ORGS), ("user_id", USERS), ("role_level", ROLES), ("kind", KINDS),
                         ("tag", TAGS)):
        v = rng.choice(choices)
        if v is not MISSING:
            md[key] = v
    if rng.random() < 0.8:
        md["n"] = rng.randrange(6)
    return md


def random_scope(rng):
    kw = {}
    for key, choices in (("org_id", SCOPE_ORGS), ("user_id", SCOPE_USERS), ("caller_role_level", SCOPE_ROLES)):
        v = rng.choice(choices)
        if v is not MISSING:
            kw[key] = v
    return kw


def outcome(native, store, method, *args, **kwargs):
    store._native_selection = native
    try:
        return as_rows(getattr(store, method)(*args, **kwargs))
    except (TypeError, ValueError) as exc:  # refused arguments
        return type(exc), str(exc)
    finally:
        store._native_selection = True


def as_rows(result):
    rows = []
    for item in result:
        doc, score = item if isinstance(item, tuple) else (item, None)
        rows.append((doc.id, doc.page_content, doc.metadata, score))
    return rows


class Model:
    def __init__(self, seed, tmp_path):
        self.rng = random.Random(seed)
        self.nrng = np.random.default_rng(seed)
        self.emb = Vectors()
        self.tmp_path = tmp_path
        self.store = None
        self.held = []
        self.deleted = []
        self.count = 0

    def vector(self, text):
        v = self.nrng.standard_normal(DIM).astype("float32").tolist()
        self.emb.table[text] = v
        return v

    def new_texts(self, n):
        out = []
        for _ in range(n):
            self.count += 1
            text = f"text {self.count}"
            if out and self.rng.random() < 0.15:  # the same vector again: ties in distance
                self.emb.table[text] = self.emb.table[self.rng.choice(out)]
            else:
                self.vector(text)
            out.append(text)
        return out

    def add(self, n, reuse=False):
        texts = self.new_texts(n)
        if reuse and self.deleted:
            ids = [self.deleted.pop() for _ in range(min(n, len(self.deleted)))]
            ids += [f"id{self.count}-{i}" for i in range(n - len(ids))]
        else:
            ids = [f"id{self.count}-{i}" for i in range(n)]
        metas = [random_metadata(self.rng) for _ in range(n)]
        if self.store is None:
            self.store = SafeFAISS.from_texts(texts, self.emb, metadatas=metas, ids=ids)
        else:
            self.store.add_texts(texts, metadatas=metas, ids=ids)
        self.held += ids

    def delete(self, n):
        gone = self.rng.sample(self.held, min(n, len(self.held)))
        self.store.delete(gone)
        self.held = [i for i in self.held if i not in gone]
        self.deleted += gone

    def merge(self, n):
        texts = self.new_texts(n)
        ids = [f"m{self.count}-{i}" for i in range(n)]
        other = SafeFAISS.from_texts(texts, self.emb, metadatas=[random_metadata(self.rng) for _ in range(n)], ids=ids)
        self.store.merge_from(other)
        self.held += ids

    def reload(self):
        folder = str(self.tmp_path / f"saved{self.count}")
        self.store.save_local(folder)
        self.store = SafeFAISS.load_local(folder, self.emb)

    def check_searches(self, rounds):
        admitted_most = len(self.held)
        for _ in range(rounds):
            query = self.vector(f"query {self.rng.random()}")
            scope = random_scope(self.rng)
            flt = self.rng.choice(FILTERS)
            k = self.rng.choice([1, 2, 5, 17, admitted_most + 3])
            extra = {}
            if self.rng.random() < 0.2:
                extra["score_threshold"] = self.rng.choice([4.0, 8.0, 12.0])
            for method in ("similarity_search_with_score_by_vector", "similarity_search_by_vector"):
                args = (self.store, method, query)
                kwargs = dict(k=k, filter=flt, **scope, **extra)
                assert outcome(True, *args, **kwargs) == outcome(False, *args, **kwargs), (
                    method, scope, flt, k, extra)
            # MMR takes no scope; its filter goes through the same selection.
            args = (self.store, "max_marginal_relevance_search_with_score_by_vector", query)
            kwargs = dict(k=min(k, 6), fetch_k=self.rng.choice([3, 10, 40]), filter=flt)
            assert outcome(True, *args, **kwargs) == outcome(False, *args, **kwargs), (flt, kwargs)


@pytest.mark.parametrize("seed", range(6))
def test_selection_searches_match_the_checked_searches(seed, tmp_path):
    m = Model(seed, tmp_path)
    m.add(60)
    m.check_searches(40)
    # The native paths were taken: the scope alone, a filter alone, both.
    assert m.store._select(org_id="acme") is not None
    assert m.store._select({"tag": {"$in": ["a", 1]}}) is not None
    assert m.store._select({"tag": "a"}, org_id="acme")[1] is True
    m.add(25)                # kept in step by an add
    m.check_searches(20)
    m.delete(20)             # ... a delete
    m.check_searches(20)
    m.add(15, reuse=True)    # ... ids deleted and added again
    m.check_searches(20)
    m.reload()               # ... rebuilt after a load
    m.check_searches(20)
    m.merge(30)              # ... a merge
    m.delete(5)
    m.check_searches(30)
    m.store.delete(list(m.held))  # an empty store
    m.held = []
    m.check_searches(5)


def test_parts_replaced_around_the_store_are_noticed(tmp_path):
    m = Model(99, tmp_path)
    m.add(40)
    m.check_searches(10)
    # A map rebuilt by hand (same positions, other documents behind two of them).
    mapping = dict(m.store.index_to_docstore_id)
    mapping[0], mapping[1] = mapping[1], mapping[0]
    m.store.index_to_docstore_id = mapping
    m.check_searches(20)
    # Vectors added to the index directly, with their documents put in by hand.
    m.add(5)
    m.check_searches(20)


def test_filters_the_columns_cannot_answer_take_the_python_path(tmp_path):
    m = Model(3, tmp_path)
    m.add(30)
    m.store.add_texts(m.new_texts(1), metadatas=[{"kind": ["a", "b"], "tag": 2**60}], ids=["listed"])
    assert m.store._select({"kind": "a"}) is None           # a list in the column
    assert m.store._select({"tag": 1}) is None              # an integer beyond 2**53
    assert m.store._select({"n": {"$contains": 1}}) is None  # an operator without a plan
    assert m.store._select({"kind": "a"}, org_id="acme") == (m.store._select(org_id="acme")[0], False)
    m.store.delete(["listed"])  # the column follows the delete: the plan answers again
    assert m.store._select({"tag": 1}) is not None
    m.check_searches(30)


# ---------------------------------------------------------------------------
# Many organisations taking turns: each scoped search's selection is made from that
# organisation's own positions, kept as documents come and go, and remembered per scope.
# Reference: the scope rule applied by hand to every held document, the admitted positions
# then ranked by FAISS itself through an IDSelectorBatch.

class Tenants(Model):
    """A store of many organisations' documents (plain metadata values) and a record of it."""

    USERS = [MISSING, None, "0", "", "u1", "u2", "u3"]

    def __init__(self, seed, n_orgs, tmp_path):
        super().__init__(seed, tmp_path)
        self.orgs = [f"org{i}" for i in range(n_orgs)]
        self.meta = {}  # id -> metadata of every document held

    def metadata(self, org=None):
        md = {}
        org = org or (self.rng.choice(self.orgs) if self.rng.random() < 0.9 else self.rng.choice([MISSING, None, "global"]))
        if org is not MISSING:
            md["org_id"] = org
        user = self.rng.choice(self.USERS)
        if user is not MISSING:
            md["user_id"] = user
        if self.rng.random() < 0.7:
            md["role_level"] = self.rng.randrange(3)
        return md

    def documents(self, n, org=None):
        texts = self.new_texts(n)
        ids = [f"t{self.count}-{i}" for i in range(n)]
        metas = [self.metadata(org) for _ in range(n)]
        return texts, ids, metas

    def add(self, n, org=None):
        texts, ids, metas = self.documents(n, org)
        if self.store is None:
            self.store = SafeFAISS.from_texts(texts, self.emb, metadatas=metas, ids=ids)
        else:
            self.store.add_texts(texts, metadatas=metas, ids=ids)
        self.meta.update(zip(ids, metas))

    def delete(self, ids):
        self.store.delete(ids)
        for i in ids:
            del self.meta[i]

    def merge(self, n):
        texts, ids, metas = self.documents(n)
        self.store.merge_from(SafeFAISS.from_texts(texts, self.emb, metadatas=metas, ids=ids))
        self.meta.update(zip(ids, metas))

    def admitted(self, org=None, user=None, role=None):
        """The ids the scope rule admits, by hand."""
        out = set()
        for i, md in self.meta.items():
            if md.get("org_id") not in ((org,) if org else (None, "global")):
                continue
            if user is not None and md.get("user_id") not in (None, "", "0", user):
                continue
            if role is not None and md.get("role_level", 0) > role:
                continue
            out.add(i)
        return out

    def scopes(self):
        """One scope per organisation in turn, in each form, then the global layer's."""
        for n, org in enumerate(self.orgs + [None]):
            user = self.USERS[4 + n % 3]
            yield dict(org_id=org)
            yield dict(org_id=org, user_id=user)
            yield dict(org_id=org, user_id=user, caller_role_level=n % 3)

    def expected(self, query, k, scope):
        import faiss

        admitted = self.admitted(scope["org_id"], scope.get("user_id"), scope.get("caller_role_level"))
        positions = np.array(sorted(p for p, i in self.store.index_to_docstore_id.items() if i in admitted),
                             dtype="int64")
        if not len(positions):
            return admitted, []
        params = faiss.SearchParameters(sel=faiss.IDSelectorBatch(positions))
        scores, labels = self.store.index.search(np.array([query], dtype="float32"), k, params=params)
        return admitted, [(self.store.index_to_docstore_id[int(p)], float(s))
                          for p, s in zip(labels[0], scores[0]) if p >= 0]

    def check_turns(self, k=5):
        assert self.store.index.ntotal == len(self.meta)
        for scope in self.scopes():
            query = self.nrng.standard_normal(DIM).astype("float32").tolist()
            admitted, want = self.expected(query, k, scope)
            got = [(d.id, s) for d, s in self.store.similarity_search_with_score_by_vector(query, k=k, **scope)]
            assert got == want, scope
            assert self.store._select(**scope) == (len(admitted), False), scope


@pytest.mark.parametrize("n_orgs, seed, selection_bytes", [
    (1, 0, None),
    (12, 1, None),
    (60, 2, None),
    (250, 3, None),
    (60, 4, 20_000),  # room for a few selections at a time: the least recently used go
    (60, 5, 0),       # room for none: each search makes its own
])
def test_organisations_taking_turns_match_the_scope_rule_by_hand(n_orgs, seed, selection_bytes, tmp_path):
    t = Tenants(seed, n_orgs, tmp_path)
    t.add(300)
    if selection_bytes is not None:
        t.store._selection_bytes = selection_bytes
    t.check_turns()
    t.check_turns(k=40)           # asked again: the remembered selections
    t.add(80)                     # kept in step by an add ...
    t.check_turns()
    t.delete(t.rng.sample(sorted(t.meta), 90))  # ... a delete, which moves later positions down
    t.check_turns()
    t.add(30, org=t.orgs[-1])     # ... an add to one organisation
    t.delete([i for i, md in t.meta.items() if md.get("org_id") == t.orgs[0]])  # ... one emptied
    t.check_turns()
    t.reload()                    # ... built afresh after a load
    if selection_bytes is not None:
        t.store._selection_bytes = selection_bytes
    t.check_turns()
    t.merge(50)                   # ... a merge
    t.check_turns()


def test_organisations_taking_turns_beside_writes(tmp_path):
    """Searches rotating over organisations while another thread adds and deletes documents
    of those organisations: each search returns only the asked organisation's documents,
    and the store ends in step with the rule applied by hand."""
    import threading

    t = Tenants(7, 40, tmp_path)
    t.add(200)
    lasting = {md.get("org_id") for md in t.meta.values()}  # organisations whose documents stay
    batches = [t.documents(6) for _ in range(60)]
    stop = threading.Event()
    errors = []

    def writer():
        try:
            for texts, ids, metas in batches:
                t.store.add_texts(texts, metadatas=metas, ids=ids)
                t.store.delete(ids[:4])
        except Exception as e:  # pragma: no cover
            errors.append(e)
        finally:
            stop.set()

    def reader(seed):
        rng = np.random.default_rng(seed)
        try:
            n = 0
            while not stop.is_set() or n < len(t.orgs):
                org = t.orgs[n % len(t.orgs)]
                n += 1
                got = t.store.similarity_search_by_vector(rng.standard_normal(DIM).tolist(), k=5, org_id=org)
                assert all(d.metadata.get("org_id") == org for d in got), org
                assert got or org not in lasting, org
        except Exception as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader, args=(s,)) for s in (1, 2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=120)
    assert not errors, errors[0]
    for texts, ids, metas in batches:
        t.meta.update(zip(ids[4:], metas[4:]))
    t.check_turns()


def test_a_flat_index_of_another_metric_is_selected_by_bitmap(tmp_path):
    """FAISS tests each position of an L1 index against the selector, so the store hands it a
    bitmap rather than a list; the answers are the checked search's all the same."""
    import faiss
    from langchain_community.docstore.in_memory import InMemoryDocstore

    t = Tenants(8, 15, tmp_path)
    t.store = SafeFAISS(embedding_function=t.emb, index=faiss.IndexFlat(DIM, faiss.METRIC_L1),
                        docstore=InMemoryDocstore(), index_to_docstore_id={})
    t.add(120)
    for scope in t.scopes():
        query = t.nrng.standard_normal(DIM).astype("float32").tolist()
        method = (t.store, "similarity_search_with_score_by_vector", query)
        assert outcome(True, *method, k=5, **scope) == outcome(False, *method, k=5, **scope), scope
        assert t.store._select(**scope) == (len(t.admitted(scope["org_id"], scope.get("user_id"),
                                                            scope.get("caller_role_level"))), False)
