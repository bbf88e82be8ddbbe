"""The Chroma provider's keyword search against the same search made directly on the collection.

One collection of N stored texts (20 words each, a fifth of them capitalised) in a fresh local
store, or on a Chroma server given by --url. Each query runs the provider's similarity_search,
whose pass for a one-word query asks the collection for {"$regex": "(?i)<word>"}: the word in any
letter case. The baseline sends that same request (document filter, limit, includes) straight to
the collection, as a caller of Chroma would, and pages on the same way when more are wanted; so
both sides do the same search and must return the same records (checked on every query; a
difference stops the run). Queries cover a common word asked in capitals (a page of k hits at
once, none of them in the query's letter case), a rare one (one hit, found only in another letter
case, the whole collection searched) and an absent one.

Rounds (a warm-up, then --rounds, at least 5): in each round every query runs --reps times on
both sides, the side that goes first alternating from one run to the next; the round's ratio is
the provider's total time over the baseline's. Prints min / median / max of the per-round
ratios (target <= 1.5: scope checks and the documents built may cost little next to the request).

    PYTHONPATH=build/dev/stage .venv/bin/python bench/bench_huevault_keyword.py [--docs N] [--rounds R] [--url URL]
"""
import argparse
import os
import random
import statistics
import tempfile
import time


def make_texts(count, seed=7):
    rng = random.Random(seed)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(4, 9)))
             for _ in range(3000)]
    texts = [" ".join(w.capitalize() if rng.random() < 0.2 else w for w in rng.choices(words, k=20))
             for _ in range(count)]
    texts[count // 2] += " Zanzibarish"
    return texts, words[0]


def setup(folder, url):
    path = os.path.join(folder, "config.toml")
    with open(path, "w") as f:
        if url:
            f.write(f'[CHROMA]\nURL = "{url}"\n')
        else:
            f.write(f'CHROMADB_PERSIST_DIR = "{folder}/store"\n')
    os.environ["QM_CONFIG"] = path
    os.environ.pop("CHROMADB_PERSIST_DIR", None)
    from quillmere.vectorstores.providers.huevault import ChromaVectorStoreProvider

    return ChromaVectorStoreProvider()


def fill(provider, texts):
    collection = provider.get_store()._collection
    step = 1000
    for start in range(0, len(texts), step):
        part = texts[start:start + step]
        collection.add(ids=[f"b{start + i}" for i in range(len(part))], documents=part,
                       metadatas=[{"bench": True}] * len(part),
                       embeddings=[[1.0, 0.0]] * len(part))
    return collection


def direct_search(collection, token, k):
    """The provider's search of one word, written directly against the collection."""
    found, limit, offset = [], k, 0
    while True:
        result = collection.get(where=None, where_document={"$regex": f"(?i){token}"}, limit=limit,
                                offset=offset or None, include=["documents", "metadatas"])
        found.extend(i for i in result["ids"] if i not in found)
        if len(found) >= k or len(result["ids"]) < limit:
            return found[:k]
        offset += len(result["ids"])
        limit *= 4


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reps", type=int, default=20)
    parser.add_argument("--url", default="")
    args = parser.parse_args()
    if args.rounds < 5:
        parser.error("--rounds: at least 5")
    with tempfile.TemporaryDirectory() as folder:
        provider = setup(folder, args.url)
        texts, common = make_texts(args.docs)
        collection = fill(provider, texts)
        print(f"{len(texts)} texts, {'server ' + args.url if args.url else 'local store'}")
        k = 5
        for name, query in [("common", common.upper()), ("rare", "zanzibarish"), ("absent", "qqqqqqq")]:
            sides = {
                "ours": lambda: [d.metadata["__doc_id__"] for d in provider.similarity_search(query, k=k)],  # noqa: B023
                "base": lambda: direct_search(collection, query.lower(), k),  # noqa: B023
            }
            ratios, totals = [], {"ours": [], "base": []}
            for r in range(args.rounds + 1):  # round 0 warms up
                spent = {"ours": 0.0, "base": 0.0}
                for rep in range(args.reps):
                    got = {}
                    for side in (("ours", "base") if (rep + r) % 2 else ("base", "ours")):
                        t = time.perf_counter()
                        got[side] = sides[side]()
                        spent[side] += time.perf_counter() - t
                    assert got["ours"] == got["base"], (name, got)
                if r:
                    ratios.append(spent["ours"] / spent["base"])
                    for side in spent:
                        totals[side].append(spent[side] / args.reps)
            hits = len(got["ours"])
            print(f"{name:7s} ({hits} hits on both sides)  provider {statistics.median(totals['ours']) * 1e3:7.2f} ms  "
                  f"direct $regex request {statistics.median(totals['base']) * 1e3:7.2f} ms (medians)  "
                  f"ratio min/median/max {min(ratios):.2f} / {statistics.median(ratios):.2f} / {max(ratios):.2f}")


if __name__ == "__main__":
    main()
