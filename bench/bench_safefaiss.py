"""SafeFAISS.similarity_search_by_vector against a raw FAISS search of the same index.

100k documents, 384 dimensions, precomputed normalised vectors, k=5. Both sides search the
same faiss index object with the same query vectors, interleaved in one run; the script prints
the per-query times and the ratio (target <= 1.2).

Then, for each size of --scoped-sizes (default 10k, 100k and 1M documents, 384 dimensions),
scoped searches against raw faiss searching the same admitted positions through an
IDSelectorBatch built beforehand (target <= 1.3): the organisation (1 in 10 admitted), the
organisation and a user (1 in 100), and the organisation with a one-field filter; also the
time to compute a selection from the scope columns and to build the columns after a load.

    PYTHONPATH=build/dev/stage .venv/bin/python bench/bench_safefaiss.py [--docs N] [--queries Q]
        [--scoped-sizes 10000,100000,1000000] [--scoped-only]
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


def interleaved(calls, queries, rows, n_rounds):
    """Mean seconds per query of each call: every query is run by every call in rotating order,
    n_rounds times, and each (call, query) keeps its fastest run, so a pause of the machine
    during one run does not count against either side."""
    best = [[float("inf")] * len(queries) for _ in calls]
    for r in range(n_rounds + 1):  # the first round warms up
        for n, (q, row) in enumerate(zip(queries, rows)):
            for j in range(len(calls)):
                which = (n + j + r) % len(calls)
                t = time.perf_counter()
                calls[which](q, row)
                took = time.perf_counter() - t
                if r:
                    best[which][n] = min(best[which][n], took)
    return [sum(b) / len(b) for b in best]


def bench_scoped(n_docs, dim, n_queries, n_rounds, k):
    import faiss

    rng = np.random.default_rng(11)
    vectors = unit(rng.standard_normal((n_docs, dim)).astype(np.float32))
    queries = unit(rng.standard_normal((n_queries, dim)).astype(np.float32))
    rows = [q.reshape(1, -1) for q in queries]
    metas = [{"org_id": f"o{i % 10}", "user_id": f"u{i % 100}", "role_level": i % 3, "kind": f"k{i % 7}"}
             for i in range(n_docs)]
    t0 = time.perf_counter()
    store = SafeFAISS.from_embeddings(((f"document {i}", vectors[i]) for i in range(n_docs)), NoEmbeddings(),
                                      metadatas=metas)
    built = time.perf_counter() - t0
    del vectors
    t0 = time.perf_counter()
    store._select(org_id="o3")  # the columns, as the first scoped search after a load builds them
    columns = time.perf_counter() - t0
    index = store.index

    cases = [
        ("scope: organisation (1 in 10)", {"org_id": "o3"}, None, lambda i: i % 10 == 3),
        ("scope: organisation + user (1 in 100)", {"org_id": "o3", "user_id": "u13"}, None,
         lambda i: i % 100 == 13),
        ("scope: organisation + filter kind (1 in 70)", {"org_id": "o3"}, {"kind": "k2"},
         lambda i: i % 10 == 3 and i % 7 == 2),
    ]
    print(f"{n_docs:,} documents x {dim} (store built in {built:.1f} s; scope columns built in "
          f"{columns * 1e3:.1f} ms)")
    for label, scope, flt, admitted in cases:
        positions = np.array([i for i in range(n_docs) if admitted(i)], dtype="int64")
        params = faiss.SearchParameters(sel=faiss.IDSelectorBatch(positions))
        bitmap = np.zeros((n_docs + 7) // 8, dtype="uint8")
        np.bitwise_or.at(bitmap, positions >> 3, (1 << (positions & 7)).astype("uint8"))
        params_bitmap = faiss.SearchParameters(sel=faiss.IDSelectorBitmap(bitmap))
        # Same answers first.
        for q, row in zip(queries[:5], rows[:5]):
            _, labels = index.search(row, k, params=params)
            want = [store.index_to_docstore_id[int(i)] for i in labels[0] if i >= 0]
            got = [d.id for d in store.similarity_search_by_vector(q, k=k, filter=flt, **scope)]
            assert got == want, (label, got, want)
        store._select(flt, **scope)  # a filter's field columns are built when a filter first names it
        # A selection made afresh (ten organisations in turn: more than the store keeps made).
        t0 = time.perf_counter()
        reps = 20
        for r in range(reps):
            store._select(flt, **dict(scope, org_id=f"o{r % 10}"))
        select = (time.perf_counter() - t0) / reps
        raw, raw_bitmap, ours = interleaved([
            lambda q, row: index.search(row, k, params=params),
            lambda q, row: index.search(row, k, params=params_bitmap),
            lambda q, row: store.similarity_search_by_vector(q, k=k, filter=flt, **scope),
        ], queries, rows, n_rounds)
        print(f"  {label:44s} SafeFAISS {ours * 1e3:8.3f} ms | raw faiss + IDSelectorBatch {raw * 1e3:8.3f} ms "
              f"(IDSelectorBitmap {raw_bitmap * 1e3:8.3f} ms) | ratio {ours / raw:5.2f} (target <= 1.3) | "
              f"selection made afresh {select * 1e3:.3f} ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--k", type=int, default=5)
    ap.add_argument("--scoped-sizes", default="10000,100000,1000000")
    ap.add_argument("--scoped-queries", type=int, default=30, help="queries per scoped round")
    ap.add_argument("--scoped-only", action="store_true")
    args = ap.parse_args()
    if args.scoped_sizes:
        for n in (int(x) for x in args.scoped_sizes.split(",")):
            bench_scoped(n, args.dim, args.scoped_queries, args.rounds, args.k)
    if args.scoped_only:
        return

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
