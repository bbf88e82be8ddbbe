"""The Chroma provider's keyword search in any letter case against the exact-case search, in one run.

One collection of N stored texts (20 words each, a fifth of them capitalised) in a fresh local
store, or on a Chroma server given by --url. Each query runs the provider's similarity_search,
whose passes ask the collection for {"$regex": "(?i)<token>"}; the baseline sends the very same
requests (tokens, limits, includes) with {"$contains": "<token>"}, the exact-case form. Queries
cover a common word (a page of k hits at once), a rare one (one hit, the whole collection
searched) and an absent one; the two sides run in alternating blocks so that a change in machine
load hits both alike. Prints the best-of-rounds time per search of each side and their ratio
(target <= 1.5: letter case may cost little next to the request itself).

    PYTHONPATH=build/dev/stage .venv/bin/python bench/bench_huevault_keyword.py [--docs N] [--rounds R] [--url URL]
"""
import argparse
import os
import random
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


def exact_case_search(collection, tokens, k):
    """The same requests the provider makes, one pass per token, with "$contains"."""
    found = []
    for token in tokens:
        result = collection.get(where=None, where_document={"$contains": token}, limit=k,
                                include=["documents", "metadatas"])
        found.extend(i for i in result["ids"] if i not in found)
        if len(found) >= k:
            break
    return found[:k]


def timed(fn, reps):
    t0 = time.perf_counter()
    for _ in range(reps):
        fn()
    return (time.perf_counter() - t0) / reps


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reps", type=int, default=20)
    parser.add_argument("--url", default="")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        provider = setup(folder, args.url)
        texts, common = make_texts(args.docs)
        collection = fill(provider, texts)
        print(f"{len(texts)} texts, {'server ' + args.url if args.url else 'local store'}")
        for name, query in [("common", common), ("rare", "zanzibarish"), ("absent", "qqqqqqq")]:
            k = 5
            ours = lambda: provider.similarity_search(query, k=k)  # noqa: E731
            base = lambda: exact_case_search(collection, [query], k)  # noqa: E731
            best_ours = best_base = float("inf")
            for r in range(args.rounds):
                pair = [("ours", ours), ("base", base)] if r % 2 else [("base", base), ("ours", ours)]
                for side, fn in pair:
                    t = timed(fn, args.reps)
                    if side == "ours":
                        best_ours = min(best_ours, t)
                    else:
                        best_base = min(best_base, t)
            hits = len(provider.similarity_search(query, k=k))
            print(f"{name:7s} any case {best_ours * 1e3:7.2f} ms ({hits} hits)  exact case "
                  f"{best_base * 1e3:7.2f} ms ({len(base())} hits)  ratio {best_ours / best_base:5.2f}")


if __name__ == "__main__":
    main()
