"""The caching vector provider's hot paths, with a zero-cost embedding:

1. staged add_documents throughput (documents per second; target >= 50k/s), the flush
   thread writing to a provider that does nothing, once with an empty query cache and once
   with a full one (256 cached searches of many scopes, every write scanning them);
2. the shadow index's search over 10k staged 1536-dimension vectors against a NumPy
   dot-product baseline (float32 matrix built beforehand, norms, top 10) in the same run;
3. end to end over the real FAISS provider, embeddings from the loopback OpenAI fake
   (tests/fakes): N documents written through the wrapper in calls of 64 until the flush
   thread has written and saved them, against the same calls made directly on the provider
   plus one save (target <= 1.5x), with the embedding requests each path made;
4. end to end into local Chroma (its own default embedder on both paths, the shadow index
   embedding at zero cost): N documents written through the wrapper (in calls of one
   document, as the memory layers write, and in calls of 64) until its outbox is empty,
   against one direct collection.add of the same documents and ids (target <= 1.5x); a
   warm-up round, then --chroma-rounds, the side that goes first alternating, each round's
   two stores checked to hold the same records; min / median / max of the per-round ratios;
5. write speed into the FAISS provider (--speed N,N): N documents in calls of 64 through the
   wrapper until saved, against the provider's own add_documents calls plus one save, with
   in-process embeddings (one client object on both paths, so the layer's own cost shows;
   target <= 1.5x) and with embeddings over the loopback OpenAI fake (target <= 1.2x); then
   one acknowledged single-document write against the same call on the provider, over the
   fake (target <= 1.3x, median and p99), beside the cost of one fdatasync in the outbox's
   folder. A warm-up round, then --speed-rounds, the side that goes first alternating; each
   round's two stores checked to hold the same documents. The harness's documents and its
   in-process vector table are frozen out of the garbage collector meanwhile (gc.freeze).

Run after a build (scripts/dev-test.sh stages the package):
    PYTHONPATH=build/dev/stage .venv/bin/python bench/bench_stashtier.py [--docs N] [--staged N]
        [--e2e 4000,20000] [--e2e-only] [--chroma 2000] [--chroma-rounds 5] [--chroma-calls 1,64] [--chroma-only]
        [--speed 4000,20000] [--speed-rounds 5] [--singles 300] [--speed-only]
Not run by the test suite.
"""
import argparse
import gc
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAGE = os.environ.get("QM_BENCH_STAGE") or os.path.join(ROOT, "build", "dev", "stage")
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


class EndToEnd:
    """A loopback OpenAI fake, an empty safe FAISS store and the configuration that points
    the FAISS provider at it; torn down with close()."""

    def __init__(self, tmp):
        import shutil
        import textwrap

        sys.path.insert(0, os.path.join(ROOT, "tests"))
        from fakes.fixtures import CL100K_CACHE_KEY, RANKS_FILE
        from fakes.openai_fake import OpenAIFake

        cache = os.path.join(tmp, "tiktoken")
        os.makedirs(cache, exist_ok=True)
        shutil.copyfile(RANKS_FILE, os.path.join(cache, CL100K_CACHE_KEY))
        os.environ["TIKTOKEN_CACHE_DIR"] = cache
        self.fake = OpenAIFake().start()
        os.environ["OPENAI_BASE_URL"] = self.fake.base_url
        os.environ["OPENAI_API_KEY"] = "sk-bench"
        self.tmp = tmp
        self.config = os.path.join(tmp, "config.toml")
        self.round = 0
        self.textwrap = textwrap

    def provider(self):
        """A fresh FAISS provider over a new empty store."""
        import faiss
        from langchain_community.docstore.in_memory import InMemoryDocstore

        from quillmere.utils import config as config_mod
        from quillmere.vectorstores.providers.flatvault import FAISSVectorStoreProvider
        from quillmere.vectorstores.safefaiss import SafeFAISS

        self.round += 1
        index = os.path.join(self.tmp, f"index{self.round}")
        SafeFAISS(embedding_function=lambda text: [0.0] * 1536, index=faiss.IndexFlatL2(1536),
                  docstore=InMemoryDocstore(), index_to_docstore_id={}).save_local(index)
        with open(self.config, "w") as f:
            f.write(self.textwrap.dedent(f"""
                [FAISS]
                INDEX_PATH = "{index}"
            """))
        os.environ["QM_CONFIG"] = self.config
        config_mod._reload()
        FAISSVectorStoreProvider._instance = None
        return FAISSVectorStoreProvider(), index

    def requests(self):
        return len(self.fake.requests_of("embeddings"))

    def close(self):
        self.fake.stop()


def bench_end_to_end(stashtier, env, n_docs, rounds):
    """Best-of-rounds seconds (and embedding requests) of n_docs written in calls of 64:
    through the caching wrapper until flushed and saved, and directly plus one save."""
    from langchain_core.documents import Document

    batch = 64
    docs = lambda: [Document(page_content=f"memory item number {i} about topic {i % 97}",  # noqa: E731
                             metadata={"org_id": f"org{i % 4}", "user_id": f"user{i % 7}", "role_level": i % 3})
                    for i in range(n_docs)]
    best = {"cached": (float("inf"), 0), "direct": (float("inf"), 0)}
    for _ in range(rounds):
        for path in ("direct", "cached"):
            provider, index = env.provider()
            provider.get_store()  # loaded before the clock starts on both paths
            d = docs()
            before = env.requests()
            started = time.perf_counter()
            if path == "direct":
                for start in range(0, n_docs, batch):
                    provider.add_documents(d[start:start + batch])
                provider.get_store().save_local(index)
            else:
                stashtier.CachingVectorProvider._emb = None  # the wrapper's own OpenAI client
                w = stashtier.CachingVectorProvider(provider, cache_dir=os.path.join(env.tmp, f"c{env.round}"))
                for start in range(0, n_docs, batch):
                    w.add_documents(d[start:start + batch])
                staged = time.perf_counter() - started
                w._flusher.close(timeout=600)
            elapsed = time.perf_counter() - started
            assert len(provider.get_store().index_to_docstore_id) == n_docs
            if elapsed < best[path][0]:
                best[path] = (elapsed, env.requests() - before)
                if path == "cached":
                    best["staging"] = staged
    return best


class InProcessEmbedding:
    """Embeddings made in the process at next to no cost: a precomputed vector per text."""

    def __new__(cls, table):
        from langchain_core.embeddings import Embeddings

        class _Table(Embeddings):
            def embed_documents(self, texts):
                return [table[t] for t in texts]

            def embed_query(self, text):
                return table[text]

        return _Table()


def speed_docs(n_docs, tag=""):
    from langchain_core.documents import Document

    return [Document(page_content=f"memory item number {i}{tag} about topic {i % 97}",
                     metadata={"org_id": f"org{i % 4}", "user_id": f"user{i % 7}", "role_level": i % 3})
            for i in range(n_docs)]


def stored_docs(provider):
    """What a FAISS provider's store holds: (text, caller metadata) of every document, sorted."""
    store = provider.get_store()
    out = []
    for doc_id in store.index_to_docstore_id.values():
        d = store.docstore.search(doc_id)
        out.append((d.page_content, tuple(sorted((k, d.metadata.get(k)) for k in ("org_id", "user_id", "role_level")))))
    assert len(out) == store.index.ntotal
    return sorted(out)


def speed_round(stashtier, env, side, docs, emb):
    """Seconds of docs written in calls of 64 on one side (the wrapper until saved, or the
    provider directly plus one save), and the provider, a fresh one over an empty index."""
    batch = 64
    provider, index = env.provider()
    store = provider.get_store()  # loaded before the clock starts on both paths
    if emb is not None:
        store.embedding_function = emb
    stashtier.CachingVectorProvider._emb = emb  # None: the wrapper's own OpenAI client
    if side == "cached":
        w = stashtier.CachingVectorProvider(provider, cache_dir=os.path.join(env.tmp, f"c{env.round}"))
    started = time.perf_counter()
    if side == "direct":
        for start in range(0, len(docs), batch):
            provider.add_documents(docs[start:start + batch])
        store.save_local(index)
    else:
        for start in range(0, len(docs), batch):
            w.add_documents(docs[start:start + batch])
        w._flusher.close(timeout=600)
        assert not w._outbox_count()
    return time.perf_counter() - started, provider


def bench_speed(stashtier, env, n_docs, rounds, in_process):
    """Per-round seconds of both sides (see speed_round): a warm-up round, then `rounds`, the
    side that goes first alternating; both sides' stores must hold the same documents."""
    docs = speed_docs(n_docs)
    emb = None
    if in_process:
        rng = np.random.default_rng(3)
        emb = InProcessEmbedding({d.page_content: rng.standard_normal(DIM).astype("float32").tolist() for d in docs})
    # The harness's own data (the documents, and the in-process table of 1536 floats per
    # text as Python lists) is kept out of the garbage collector: a full collection walking
    # those millions of references costs about 0.15 s, half a direct round, and lands on
    # either side at random. Both sides' own objects are collected as usual.
    gc.collect()
    gc.freeze()
    out = {"cached": [], "direct": []}
    try:
        for r in range(rounds + 1):
            held = {}
            for side in (("direct", "cached") if r % 2 else ("cached", "direct")):
                elapsed, provider = speed_round(stashtier, env, side, docs, emb)
                held[side] = stored_docs(provider)
                if r:
                    out[side].append(elapsed)
            assert len(held["cached"]) == n_docs and held["cached"] == held["direct"]
    finally:
        gc.unfreeze()
    return out


def bench_single(stashtier, env, n_calls, rounds):
    """Seconds of each acknowledged single-document write, over the loopback fake: through the
    wrapper (staged, in the outbox on disk) and on the provider directly, in blocks of
    n_calls // rounds calls, the side that goes first alternating."""
    docs = speed_docs(n_calls, tag=" written alone")
    out = {"cached": [], "direct": []}
    provider, _ = env.provider()
    provider.get_store()
    stashtier.CachingVectorProvider._emb = None
    w = stashtier.CachingVectorProvider(provider, cache_dir=os.path.join(env.tmp, f"single{env.round}"))
    provider.add_documents(speed_docs(1, tag=" warm"))
    w.add_documents(speed_docs(1, tag=" warm too"))
    block = max(1, n_calls // rounds)
    for r, start in enumerate(range(0, n_calls, block)):
        for side in (("direct", "cached") if r % 2 else ("cached", "direct")):
            call = provider.add_documents if side == "direct" else w.add_documents
            for d in docs[start:start + block]:
                d = type(d)(page_content=d.page_content + " " + side, metadata=d.metadata)
                started = time.perf_counter()
                call([d])
                out[side].append(time.perf_counter() - started)
    w._flusher.close(timeout=60)
    return out


def fdatasync_cost(folder, n=200):
    """Median seconds of one fdatasync of a 4 KiB append in folder."""
    path = os.path.join(folder, "fdatasync-probe")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    times = []
    try:
        for _ in range(n):
            os.write(fd, b"x" * 4096)
            started = time.perf_counter()
            os.fdatasync(fd)
            times.append(time.perf_counter() - started)
    finally:
        os.close(fd)
        os.unlink(path)
    return statistics.median(times)


def p99(values):
    return sorted(values)[min(len(values) - 1, int(round(0.99 * (len(values) - 1))))]


def chroma_direct(folder, texts, ids, metas):
    """Seconds of one direct collection.add of the documents into a fresh local Chroma store,
    and what the collection then holds."""
    import chromadb

    client = chromadb.PersistentClient(path=os.path.join(folder, "direct"))
    collection = client.get_or_create_collection("direct")
    collection.add(ids=["warm"], documents=["the embedder loaded before the clock starts"])
    started = time.perf_counter()
    collection.add(ids=ids, documents=texts, metadatas=metas)
    elapsed = time.perf_counter() - started
    return elapsed, collection.get(ids=ids, include=["documents", "metadatas"])


def chroma_cached(stashtier, folder, texts, ids, metas, per_call):
    """Seconds of the documents written through the wrapper into a fresh local Chroma store
    (in calls of per_call documents) until its outbox is empty, the seconds of the calls, and
    what the collection then holds."""
    from langchain_core.documents import Document

    from quillmere.utils import config as config_mod
    from quillmere.vectorstores.providers.huevault import ChromaVectorStoreProvider
    from quillmere.vectorstores.providers.huewire import ChromaDBClient

    config = os.path.join(folder, "config.toml")
    with open(config, "w") as f:
        f.write(f'CHROMADB_PERSIST_DIR = "{os.path.join(folder, "layer")}"\n')
    os.environ["QM_CONFIG"] = config
    config_mod._reload()
    ChromaDBClient._instance = None
    ChromaDBClient.as_vectorstore.cache_clear()
    ChromaVectorStoreProvider._instance = None
    provider = ChromaVectorStoreProvider()
    provider.add_documents([Document(page_content="the embedder loaded before the clock starts")], ids=["warm"],
                           org_id="acme")
    stashtier.CachingVectorProvider._emb = ConstantEmbedding()
    w = stashtier.CachingVectorProvider(provider, cache_dir=os.path.join(folder, "cache"))
    docs = [Document(page_content=t, metadata=m) for t, m in zip(texts, metas)]
    started = time.perf_counter()
    for start in range(0, len(docs), per_call):
        w.add_documents(docs[start:start + per_call], ids=ids[start:start + per_call], org_id="acme",
                        allow_update=False)
    calls = time.perf_counter() - started
    while w._outbox_count():
        time.sleep(0.005)
    cached = time.perf_counter() - started
    got = provider.get_store("acme")._collection.get(ids=ids, include=["documents", "metadatas"])
    w._flusher.close(timeout=60)
    return cached, calls, got


def same_records(direct, cached):
    """Both stores hold the same ids with the same texts and the caller's metadata (the layer
    adds its own keys, such as the creation time, beside them)."""
    def rows(got, own_keys):
        return {i: (d, {k: v for k, v in m.items() if k in own_keys})
                for i, d, m in zip(got["ids"], got["documents"], got["metadatas"])}

    keys = set().union(*(m.keys() for m in direct["metadatas"]))
    return rows(direct, keys) == rows(cached, keys)


def bench_chroma(stashtier, tmp, n_docs, per_call, rounds):
    """Per-round seconds of n_docs written through the wrapper into local Chroma until its
    outbox is empty (in calls of per_call documents), of the calls alone, and of one direct
    collection.add of them: a warm-up round, then `rounds`, the side that goes first
    alternating; each round's two stores must hold the same records."""
    texts = [f"memory item number {i} about topic {i % 97} and its details" for i in range(n_docs)]
    ids = [f"doc-{i}" for i in range(n_docs)]
    metas = [{"org_id": "acme", "user_id": "0", "role_level": i % 3} for i in range(n_docs)]
    out = {"cached": [], "calls": [], "direct": []}
    for r in range(rounds + 1):  # round 0 warms up
        got = {}
        for side in (("direct", "cached") if r % 2 else ("cached", "direct")):
            folder = tempfile.mkdtemp(dir=tmp)
            if side == "direct":
                direct, got["direct"] = chroma_direct(folder, texts, ids, metas)
            else:
                cached, calls, got["cached"] = chroma_cached(stashtier, folder, texts, ids, metas, per_call)
        assert len(got["cached"]["ids"]) == n_docs and same_records(got["direct"], got["cached"])
        if r:
            out["cached"].append(cached)
            out["calls"].append(calls)
            out["direct"].append(direct)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=50_000, help="documents written per throughput round")
    parser.add_argument("--rounds", type=int, default=5, help="throughput rounds (the best and the median are shown)")
    parser.add_argument("--staged", type=int, default=10_000, help="vectors staged for the search run")
    parser.add_argument("--repeats", type=int, default=30, help="searches timed")
    parser.add_argument("--e2e", default="4000,20000", help="document counts of the end-to-end figure ('' skips it)")
    parser.add_argument("--e2e-rounds", type=int, default=3, help="end-to-end rounds per path (the best is shown)")
    parser.add_argument("--e2e-only", action="store_true", help="only the end-to-end figure")
    parser.add_argument("--chroma", type=int, default=2000, help="documents of the local Chroma figure (0 skips it)")
    parser.add_argument("--chroma-rounds", type=int, default=5, help="local Chroma rounds (at least 5)")
    parser.add_argument("--chroma-only", action="store_true", help="only the local Chroma figure")
    parser.add_argument("--chroma-calls", default="1,64", help="documents per call of the local Chroma figures")
    parser.add_argument("--speed", default="4000,20000", help="document counts of the write-speed figures ('' skips)")
    parser.add_argument("--speed-rounds", type=int, default=5, help="write-speed rounds (at least 5)")
    parser.add_argument("--singles", type=int, default=300, help="single-document writes timed per side (0 skips)")
    parser.add_argument("--speed-only", action="store_true", help="only the write-speed figures")
    args = parser.parse_args()
    if args.speed_rounds < 5:
        parser.error("--speed-rounds: at least 5")
    if args.chroma_rounds < 5:
        parser.error("--chroma-rounds: at least 5")
    os.environ.setdefault("QM_CACHE_FLUSH_S", "0.75")
    from quillmere.cache import stashtier

    with tempfile.TemporaryDirectory(dir=os.environ.get("QM_BENCH_TMP")) as tmp:
        if args.speed or args.singles:
            env = EndToEnd(tmp)
            med = statistics.median
            try:
                for n in (int(x) for x in args.speed.split(",") if x):
                    for in_process, label, target in ((True, "in-process embeddings", 1.5),
                                                      (False, "embeddings over the loopback fake", 1.2)):
                        t = bench_speed(stashtier, env, n, args.speed_rounds, in_process)
                        ratios = [c / d for c, d in zip(t["cached"], t["direct"])]
                        print(f"FAISS writes, {n:,} documents in calls of 64, {label} ({args.speed_rounds} rounds, "
                              f"medians): through the cache until saved {med(t['cached']):.2f} s, direct + one save "
                              f"{med(t['direct']):.2f} s; ratio min/median/max {min(ratios):.2f} / "
                              f"{med(ratios):.2f} / {max(ratios):.2f} (target <= {target})", flush=True)
                if args.singles:
                    t = bench_single(stashtier, env, args.singles, args.speed_rounds)
                    c, d = t["cached"], t["direct"]
                    print(f"one acknowledged single-document write, over the loopback fake ({len(c)} calls a side): "
                          f"through the cache median {med(c) * 1e3:.2f} ms p99 {p99(c) * 1e3:.2f} ms, the provider "
                          f"median {med(d) * 1e3:.2f} ms p99 {p99(d) * 1e3:.2f} ms; ratio median "
                          f"{med(c) / med(d):.2f} p99 {p99(c) / p99(d):.2f} (target <= 1.3); one fdatasync here "
                          f"{fdatasync_cost(tmp) * 1e3:.2f} ms (median)", flush=True)
            finally:
                env.close()
        if args.speed_only:
            return
        if args.chroma:
            for per_call in (int(x) for x in args.chroma_calls.split(",") if x):
                t = bench_chroma(stashtier, tmp, args.chroma, per_call, args.chroma_rounds)
                ratios = [c / d for c, d in zip(t["cached"], t["direct"])]
                med = statistics.median
                print(f"local Chroma, {args.chroma:,} documents in calls of {per_call} ({args.chroma_rounds} rounds, "
                      f"medians): through the cache until the outbox is empty {med(t['cached']):.2f} s (the calls "
                      f"{med(t['calls']):.2f} s), one direct collection.add {med(t['direct']):.2f} s; ratio "
                      f"min/median/max {min(ratios):.2f} / {med(ratios):.2f} / {max(ratios):.2f} (target <= 1.5)")
        if args.chroma_only:
            return
        if args.e2e:
            env = EndToEnd(tmp)
            try:
                for n in (int(x) for x in args.e2e.split(",")):
                    best = bench_end_to_end(stashtier, env, n, args.e2e_rounds)
                    (c, cr), (d, dr) = best["cached"], best["direct"]
                    print(f"end to end, {n:,} documents in calls of 64 (best of {args.e2e_rounds}): "
                          f"through the cache until saved {c:.2f} s (the calls {best['staging']:.2f} s; "
                          f"{cr:,} embedding requests), "
                          f"direct + one save {d:.2f} s ({dr:,} requests); ratio {c / d:.2f} (target <= 1.5)")
            finally:
                env.close()
        if args.e2e_only:
            return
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
