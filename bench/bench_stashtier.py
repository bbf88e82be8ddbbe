"""The caching vector provider's two hot paths, with a zero-cost embedding:

1. staged add_documents throughput (documents per second; target >= 50k/s), the flush
   thread writing to a provider that does nothing, once with an empty query cache and once
   with a full one (256 cached searches of many scopes, every write scanning them);
2. the shadow index's search over 10k staged 1536-dimension vectors against a NumPy
   dot-product baseline (float32 matrix built beforehand, norms, top 10) in the same run.

Run after a build (scripts/dev-test.sh stages the package):
    PYTHONPATH=build/dev/stage .venv/bin/python bench/bench_stashtier.py [--docs N] [--staged N]
Not run by the test suite.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAGE = os.path.join(ROOT, "build", "dev", "stage")
if os.path.isdir(STAGE) and STAGE not in sys.path:
    sys.path.insert(0, STAGE)

import numpy as np  # noqa: E402

DIM = 1536


class ConstantEmbedding:
    """Zero cost: the same precomputed vector for every text."""

    def __init__(self):
        self.vector = np.random.default_rng(1).standard_normal(DIM).astype("float32").tolist()

    def embed_query(self, text):
        return self.vector


class TableEmbedding:
    """Zero cost: a precomputed vector per text (a dict lookup)."""

    def __init__(self, table):
        self.table = table

    def embed_query(self, text):
        return self.table[text]


class NullProvider:
    """A provider that accepts every write and finds nothing."""

    def add_documents(self, documents, ids=None, allow_update=False, **kwargs):
        return ids

    def similarity_search(self, query, k=4, **kwargs):
        return []

    def get_store(self, *args, **kwargs):
        return None


def wrapper(stashtier, embedding, cache_dir):
    stashtier.CachingVectorProvider._emb = embedding
    return stashtier.CachingVectorProvider(NullProvider(), cache_dir=cache_dir)


def bench_writes(stashtier, n_docs, cache_dir, full_cache):
    """Documents per second of one round: a fresh wrapper, n_docs written in calls of 1000."""
    from langchain_core.documents import Document

    w = wrapper(stashtier, ConstantEmbedding(), cache_dir)
    if full_cache:
        for i in range(256):
            w._qcache.set((f"org{i % 16}", f"user{i % 7}", str(i % 4), f"query {i}", 5, ""), [])
    batch = 1000
    docs = [Document(page_content=f"memory item number {i}",
                     metadata={"org_id": f"org{i % 16}", "user_id": f"user{i % 7}", "role_level": i % 4,
                               "scope": "org"})
            for i in range(n_docs)]
    started = time.perf_counter()
    for start in range(0, n_docs, batch):
        w.add_documents(docs[start:start + batch], allow_update=False, org_id="org0")
    elapsed = time.perf_counter() - started
    w._flusher.close(timeout=60)
    return n_docs / elapsed


def bench_search(stashtier, n_staged, cache_dir, repeats):
    from langchain_core.documents import Document

    rng = np.random.default_rng(7)
    matrix = rng.standard_normal((n_staged, DIM)).astype("float32")
    texts = [f"staged {i}" for i in range(n_staged)]
    table = {t: matrix[i].tolist() for i, t in enumerate(texts)}
    queries = [f"query {j}" for j in range(repeats)]
    for j, q in enumerate(queries):
        table[q] = (matrix[j * 13 % n_staged] + 0.1 * rng.standard_normal(DIM)).astype("float32").tolist()
    os.environ["QM_CACHE_VS_LOCAL_CAP"] = str(n_staged)
    w = wrapper(stashtier, TableEmbedding(table), cache_dir)
    w.add_documents([Document(page_content=t, metadata={"org_id": "acme", "user_id": f"u{i % 5}"})
                     for i, t in enumerate(texts)], local_only=True)
    scope = ("acme", "u1", "")

    ours = []
    for q in queries:
        started = time.perf_counter()
        hits = w._local_search(q, 10, scope)
        ours.append(time.perf_counter() - started)
        assert hits

    base = []
    for q in queries:
        started = time.perf_counter()
        v = np.asarray(table[q], dtype="float32")
        scores = (matrix @ v) / (np.linalg.norm(matrix, axis=1) * np.linalg.norm(v) + 1e-9)
        top = np.argsort(-scores)[:10]
        base.append(time.perf_counter() - started)
        assert len(top) == 10
    w._flusher.close(timeout=10)
    return statistics.median(ours), statistics.median(base)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=50_000, help="documents written per throughput round")
    parser.add_argument("--rounds", type=int, default=5, help="throughput rounds (the best and the median are shown)")
    parser.add_argument("--staged", type=int, default=10_000, help="vectors staged for the search run")
    parser.add_argument("--repeats", type=int, default=30, help="searches timed")
    args = parser.parse_args()
    os.environ.setdefault("QM_CACHE_FLUSH_S", "0.75")
    from quillmere.cache import stashtier

    with tempfile.TemporaryDirectory() as tmp:
        for full, label in ((False, "empty query cache"), (True, "256 cached searches")):
            rates = [bench_writes(stashtier, args.docs, tmp, full_cache=full) for _ in range(args.rounds)]
            print(f"staged add_documents, {label}: best {max(rates):,.0f}, median {statistics.median(rates):,.0f} "
                  f"documents/s over {args.rounds} rounds (target >= 50,000)")
        ours, base = bench_search(stashtier, args.staged, tmp, args.repeats)
        print(f"shadow index search over {args.staged:,} x {DIM} vectors: {ours * 1e3:.2f} ms (median)")
        print(f"NumPy dot-product baseline (matrix built beforehand): {base * 1e3:.2f} ms (median)")
        print(f"ratio baseline / shadow index: {base / ours:.2f}")


if __name__ == "__main__":
    main()
