"""SafeFAISS.similarity_search_by_vector against a raw FAISS search of the same index.

100k documents, 384 dimensions, precomputed normalised vectors, k=5. Both sides search the
same faiss index object with the same query vectors, interleaved in one run; the script prints
the per-query times and the ratio (target <= 1.2).

    PYTHONPATH=build/dev/stage .venv/bin/python bench/bench_safefaiss.py [--docs N] [--queries Q]
"""
import argparse
import statistics
import time
import warnings

import numpy as np

warnings.filterwarnings("ignore", category=DeprecationWarning)
from langchain_core.embeddings import Embeddings  # noqa: E402

from quillmere.vectorstores.safefaiss import SafeFAISS  # noqa: E402


class NoEmbeddings(Embeddings):
    """The bench passes vectors; nothing is embedded."""

    def embed_documents(self, texts):
        raise AssertionError("not used")

    def embed_query(self, text):
        raise AssertionError("not used")


def unit(rows):
    return rows / np.linalg.norm(rows, axis=1, keepdims=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--k", type=int, default=5)
    args = ap.parse_args()

    rng = np.random.default_rng(7)
    vectors = unit(rng.standard_normal((args.docs, args.dim)).astype(np.float32))
    queries = unit(rng.standard_normal((args.queries, args.dim)).astype(np.float32))
    t0 = time.perf_counter()
    store = SafeFAISS.from_embeddings(
        ((f"document {i}", vectors[i]) for i in range(args.docs)),
        NoEmbeddings(),
        metadatas=[{"org_id": f"o{i % 10}", "i": i} for i in range(args.docs)],
    )
    print(f"built {args.docs} x {args.dim} store in {time.perf_counter() - t0:.1f}s")
    index, k = store.index, args.k
    rows = [q.reshape(1, -1) for q in queries]

    # Same answers first.
    for q, row in zip(queries[:20], rows[:20]):
        _, labels = index.search(row, k)
        want = [store.index_to_docstore_id[int(i)] for i in labels[0]]
        got = [d.id for d in store.similarity_search_by_vector(q, k=k)]
        assert got == want, (got, want)

    calls = [
        lambda q, row: index.search(row, k),
        lambda q, row: store.similarity_search_by_vector(q, k=k),
        lambda q, row: store.similarity_search_by_vector(q, k=k, filter={"org_id": "o3"}),
    ]

    def round_():
        # Interleaved query by query, in rotating order, so all sides see the same load.
        totals = [0.0] * len(calls)
        for n, (q, row) in enumerate(zip(queries, rows)):
            for j in range(len(calls)):
                which = (n + j) % len(calls)
                t = time.perf_counter()
                calls[which](q, row)
                totals[which] += time.perf_counter() - t
        return [x / args.queries for x in totals]

    round_()  # warm up
    rounds = [round_() for _ in range(args.rounds)]
    r, s, f = zip(*rounds)
    raw_t, safe_t, filt_t = statistics.median(r), statistics.median(s), statistics.median(f)
    print(f"raw faiss search           {raw_t * 1e3:8.3f} ms/query")
    print(f"SafeFAISS by vector        {safe_t * 1e3:8.3f} ms/query")
    print(f"SafeFAISS by vector+filter {filt_t * 1e3:8.3f} ms/query (1 in 10 documents pass; informational)")
    print(f"ratio {safe_t / raw_t:.3f} (target <= 1.2)")


if __name__ == "__main__":
    main()
