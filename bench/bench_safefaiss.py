"""SafeFAISS searches against raw FAISS searching the same index, in one run.

1. Organisations taking turns (the table): for each size of --sizes (default 10k and 100k
   documents, 384 dimensions, flat L2 index, k=5) and each organisation count of --orgs
   (default 1, 10, 100, 1,000; the documents dealt out evenly), one scoped search per
   query, the caller's organisation changing every query, against raw FAISS searching the
   same admitted positions through an IDSelectorBatch prepared beforehand for every
   organisation (target <= 1.3 at every size and count). Three scope forms: the
   organisation; the organisation and a user (its own documents and the organisation's
   shared ones); the organisation and a filter on a plain field. Besides the store as it
   runs (selections remembered per scope), for information: the same store made to remember
   none, so every query makes its selection from the organisation's positions (as after every
   write), and raw FAISS over an IDSelectorArray of the positions (the kernel the store hands
   its selections to).
2. The whole index (--docs, default 100k): similarity_search_by_vector against raw
   index.search (target <= 1.2).

Every figure comes from rounds (a warm-up, then --rounds, at least 5): in each round every
query runs on every side, the side that goes first rotating from query to query, and each
side's mean time per query in that round gives the round's ratio; min, median and max of
those ratios are printed. Both sides must return the same documents with the same scores
for every query of every round (checked; a difference stops the run).

    PYTHONPATH=build/dev/stage .venv/bin/python bench/bench_safefaiss.py [--sizes 10000,100000]
        [--orgs 1,10,100,1000] [--forms org,user,filter] [--queries Q] [--rounds R] [--docs N] [--turns-only]
"""
import argparse
import statistics
import time
import warnings

import numpy as np

warnings.filterwarnings("ignore", category=DeprecationWarning)
import faiss  # noqa: E402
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


def rounds(sides, n_queries, n_rounds, check):
    """Per-round mean seconds per query of each side (a dict name -> list). sides maps a
    name to fn(j) -> result; every query j runs on every side, in an order rotating with j
    and the round; check(j, results) compares the sides' results of one query."""
    names = list(sides)
    per_round = {name: [] for name in names}
    for r in range(n_rounds + 1):  # round 0 warms up
        totals = dict.fromkeys(names, 0.0)
        for j in range(n_queries):
            results = {}
            for step in range(len(names)):
                name = names[(j + r + step) % len(names)]
                t = time.perf_counter()
                results[name] = sides[name](j)
                totals[name] += time.perf_counter() - t
            check(j, results)
        if r:
            for name in names:
                per_round[name].append(totals[name] / n_queries)
    return per_round


def spread(ours, base):
    """min / median / max of the per-round ratios."""
    ratios = [o / b for o, b in zip(ours, base)]
    return min(ratios), statistics.median(ratios), max(ratios)


def build(vectors, metas):
    return SafeFAISS.from_embeddings(((f"document {i}", vectors[i]) for i in range(len(vectors))), NoEmbeddings(),
                                     metadatas=metas)


def bench_turns(n_docs, dim, counts, forms, n_queries, n_rounds, k, round_seconds, table):
    rng = np.random.default_rng(11)
    vectors = unit(rng.standard_normal((n_docs, dim)).astype(np.float32))
    queries = unit(rng.standard_normal((max(n_queries, max(counts)), dim)).astype(np.float32))
    rows = [q.reshape(1, -1) for q in queries]
    positions = np.arange(n_docs)
    kind = positions % 7
    for count in counts:
        org = positions % count
        user = (positions // count) % 11  # users 0..9, and 10: the organisation's shared documents
        metas = [{"org_id": f"o{org[i]}", "user_id": f"u{user[i]}" if user[i] < 10 else "0",
                  "kind": f"k{kind[i]}"} for i in range(n_docs)]
        t0 = time.perf_counter()
        store = build(vectors, metas)
        built = time.perf_counter() - t0
        t0 = time.perf_counter()
        store._select(org_id="o0")  # the scope columns, as the first scoped search after a load builds them
        columns = time.perf_counter() - t0
        # The same index, map and docstore, remembering no selection: each search makes its own.
        afresh = SafeFAISS(embedding_function=store.embedding_function, index=store.index,
                           docstore=store.docstore, index_to_docstore_id=store.index_to_docstore_id)
        afresh._selection_bytes = 0
        index, ids = store.index, store.index_to_docstore_id
        print(f"  {n_docs:,} documents, {count:,} organisations (store built in {built:.1f} s; "
              f"scope columns in {columns * 1e3:.0f} ms)", flush=True)
        for form in forms:
            # The scope of query j and the positions it admits.
            def case(j):
                o = j % count
                if form == "org":
                    return dict(org_id=f"o{o}"), None, org == o
                if form == "user":
                    u = (j // count) % 10
                    return dict(org_id=f"o{o}", user_id=f"u{u}"), None, (org == o) & ((user == u) | (user == 10))
                return dict(org_id=f"o{o}"), {"kind": "k2"}, (org == o) & (kind == 2)

            distinct = count * (10 if form == "user" else 1)
            cases = [case(j) for j in range(min(distinct, 10_000))]
            batch = [faiss.SearchParameters(sel=faiss.IDSelectorBatch(positions[m])) for _, _, m in cases]
            array = [faiss.SearchParameters(sel=faiss.IDSelectorArray(positions[m])) for _, _, m in cases]
            # Every organisation takes its turn at least once a round (up to 1,000 of them), and a
            # round lasts long enough (about --round-seconds per side) for a pause of the machine
            # to weigh little.
            t0 = time.perf_counter()
            for j in range(5):
                index.search(rows[j], k, params=batch[j % len(cases)])
            guess = (time.perf_counter() - t0) / 5
            n = max(n_queries, min(len(cases), 1000), min(4000, int(round_seconds / guess)))

            def which(j):
                return j % len(cases)

            sides = {
                "raw": lambda j: index.search(rows[j % len(rows)], k, params=batch[which(j)]),
                "raw_array": lambda j: index.search(rows[j % len(rows)], k, params=array[which(j)]),
                "ours": lambda j: store.similarity_search_with_score_by_vector(
                    queries[j % len(rows)], k=k, filter=cases[which(j)][1], **cases[which(j)][0]),
                "afresh": lambda j: afresh.similarity_search_with_score_by_vector(
                    queries[j % len(rows)], k=k, filter=cases[which(j)][1], **cases[which(j)][0]),
            }

            def check(j, results):
                want = [(ids[int(p)], float(s)) for s, p in zip(*(a[0] for a in results["raw"])) if p >= 0]
                assert len(want) == min(k, int(cases[which(j)][2].sum())), (form, j)
                raw_array = [(ids[int(p)], float(s)) for s, p in zip(*(a[0] for a in results["raw_array"])) if p >= 0]
                for name in ("ours", "afresh"):
                    got = [(d.id, s) for d, s in results[name]]
                    assert got == want, (form, name, j, got, want)
                assert raw_array == want, (form, j)

            t = rounds(sides, n, n_rounds, check)
            lo, med, hi = spread(t["ours"], t["raw"])
            alo, amed, ahi = spread(t["afresh"], t["raw"])
            row = (n_docs, count, form, statistics.median(t["raw"]), statistics.median(t["raw_array"]),
                   statistics.median(t["ours"]), (lo, med, hi), statistics.median(t["afresh"]), (alo, amed, ahi))
            table.append(row)
            print("  " + format_row(row), flush=True)
        del store, afresh


FORM_LABEL = {"org": "organisation", "user": "org + user", "filter": "org + filter"}


def format_row(row):
    n_docs, count, form, raw, raw_array, ours, (lo, med, hi), afresh, (alo, amed, ahi) = row
    return (f"{n_docs:>9,} | {count:>5,} | {FORM_LABEL[form]:12s} | {raw * 1e6:9.1f} | {raw_array * 1e6:9.1f} | "
            f"{ours * 1e6:9.1f} | {lo:4.2f} / {med:4.2f} / {hi:4.2f} | {afresh * 1e6:9.1f} | "
            f"{alo:4.2f} / {amed:4.2f} / {ahi:4.2f}")


HEADER = ("documents | orgs  | scope        | raw Batch | raw Array |  SafeFAISS | ratio min/med/max  |"
          "  made afresh | ratio min/med/max\n"
          "          |       |              |  us/query |  us/query |   us/query |  (target <= 1.3)   |"
          "   us/query  |  (information)")


def bench_whole(n_docs, dim, n_queries, n_rounds, k):
    rng = np.random.default_rng(7)
    vectors = unit(rng.standard_normal((n_docs, dim)).astype(np.float32))
    queries = unit(rng.standard_normal((n_queries, dim)).astype(np.float32))
    store = build(vectors, [{"org_id": f"o{i % 10}", "i": i} for i in range(n_docs)])
    index, ids = store.index, store.index_to_docstore_id
    rows = [q.reshape(1, -1) for q in queries]
    sides = {
        "raw": lambda j: index.search(rows[j], k),
        "ours": lambda j: store.similarity_search_with_score_by_vector(queries[j], k=k),
    }

    def check(j, results):
        want = [(ids[int(p)], float(s)) for s, p in zip(*(a[0] for a in results["raw"]))]
        assert [(d.id, s) for d, s in results["ours"]] == want, (j,)

    t = rounds(sides, n_queries, n_rounds, check)
    lo, med, hi = spread(t["ours"], t["raw"])
    print(f"whole index, {n_docs:,} x {dim}: raw index.search {statistics.median(t['raw']) * 1e3:.3f} ms, "
          f"SafeFAISS {statistics.median(t['ours']) * 1e3:.3f} ms per query (medians); "
          f"ratio min/median/max {lo:.2f} / {med:.2f} / {hi:.2f} (target <= 1.2)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="10000,100000")
    ap.add_argument("--orgs", default="1,10,100,1000")
    ap.add_argument("--forms", default="org,user,filter")
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=40, help="the fewest queries of a round")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--round-seconds", type=float, default=0.3, help="about how long a round of one side lasts")
    ap.add_argument("--k", type=int, default=5)
    ap.add_argument("--docs", type=int, default=100_000, help="documents of the whole-index figure")
    ap.add_argument("--turns-only", action="store_true")
    args = ap.parse_args()
    if args.rounds < 5:
        ap.error("--rounds: at least 5")
    forms = args.forms.split(",")
    counts = [int(x) for x in args.orgs.split(",")]
    table = []
    if args.sizes:
        print("organisations taking turns (one search per query, the organisation changing every query):")
        for n in (int(x) for x in args.sizes.split(",")):
            bench_turns(n, args.dim, counts, forms, args.queries, args.rounds, args.k, args.round_seconds, table)
        print()
        print(HEADER)
        for row in table:
            print(format_row(row))
        print(f"worst median ratio {max(r[6][1] for r in table):.2f} (target <= 1.3); with every selection "
              f"made afresh {max(r[8][1] for r in table):.2f}")
    if not args.turns_only:
        bench_whole(args.docs, args.dim, 200, args.rounds, args.k)


if __name__ == "__main__":
    main()
