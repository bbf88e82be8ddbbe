"""The query vector a SafeFAISS search hands FAISS: every form a caller may pass (lists,
arrays of any float type or layout) gives exactly the distances and order FAISS gives for
numpy's float32 conversion of it, and a malformed query is refused as FAISS refuses it."""
import warnings

import numpy as np
import pytest
from langchain_core.embeddings import Embeddings

warnings.filterwarnings("ignore", category=DeprecationWarning)
from langchain_community.vectorstores.utils import DistanceStrategy  # noqa: E402

from quillmere.vectorstores.safefaiss import SafeFAISS  # noqa: E402

DIM = 8


class NoEmbeddings(Embeddings):
    def embed_documents(self, texts):
        raise AssertionError("not used")

    def embed_query(self, text):
        raise AssertionError("not used")


@pytest.fixture(params=["l2", "ip-normalized"], scope="module")
def store(request):
    rng = np.random.default_rng(5)
    rows = rng.standard_normal((60, DIM))
    kwargs = {}
    if request.param == "ip-normalized":
        kwargs = {"distance_strategy": DistanceStrategy.MAX_INNER_PRODUCT, "normalize_L2": True}
    return SafeFAISS.from_embeddings([(f"t{i}", rows[i].tolist()) for i in range(60)], NoEmbeddings(),
                                     metadatas=[{"org_id": "o1" if i % 3 else "o2"} for i in range(60)],
                                     ids=[f"d{i}" for i in range(60)], **kwargs)


def expected(store, query, k, admitted=None):
    """FAISS's own answer for numpy's float32 form of the query (normalised as the store does)."""
    x = np.array((query,), dtype=np.float32)
    if store._normalize_L2:
        import faiss

        faiss.normalize_L2(x)
    D, I = store.index.search(x, store.index.ntotal)
    out = [(store.index_to_docstore_id[int(i)], float(d)) for d, i in zip(D[0], I[0])
           if admitted is None or admitted(store.index_to_docstore_id[int(i)])]
    return out[:k]


rng = np.random.default_rng(9)
BASE = rng.standard_normal(DIM)
QUERIES = {
    "list of floats": BASE.tolist(),
    "float32 array": BASE.astype(np.float32),
    "float64 array": BASE,
    "float16 array": BASE.astype(np.float16),
    "strided float32 view": np.repeat(BASE.astype(np.float32), 2)[::2],
    "list with an int": [3] + BASE.tolist()[1:],
    "list of numpy scalars": [np.float32(v) for v in BASE],
    "tuple": tuple(BASE.tolist()),
}


@pytest.mark.parametrize("form", list(QUERIES))
def test_every_query_form_ranks_as_faiss_does(store, form):
    query = QUERIES[form]
    snapshot = np.array(query, copy=True)
    got = [(d.id, s) for d, s in store.similarity_search_with_score_by_vector(query, k=7)]
    assert got == expected(store, query, 7)
    scoped = [(d.id, s) for d, s in store.similarity_search_with_score_by_vector(query, k=7, org_id="o2")]
    assert scoped == expected(store, query, 7, lambda i: int(i[1:]) % 3 == 0)
    np.testing.assert_array_equal(np.array(query), snapshot)  # the caller's query is not normalised in place


@pytest.mark.parametrize("query, error", [
    ([0.5] * (DIM - 1), AssertionError),           # narrower than the index
    (np.ones(DIM + 1, dtype=np.float32), AssertionError),
    ([], AssertionError),
    (np.ones((1, DIM), dtype=np.float32), ValueError),  # a matrix, not a vector
    (["x"] * DIM, ValueError),
])
def test_malformed_query_is_refused(store, query, error):
    with pytest.raises(error):
        store.similarity_search_by_vector(query, k=3)
    with pytest.raises(error):
        store.similarity_search_by_vector(query, k=3, org_id="o1")
