"""The world of the document outbox's process tests: a data folder configured for the local
Chroma provider or the FAISS provider, child processes that share one set-up (the hash
embeddings in the shadow index and the FAISS store), and a process that holds a folder."""
import contextlib
import os
import subprocess
import sys
import textwrap
from pathlib import Path


DIM = 64
TESTS = Path(__file__).resolve().parents[1]

# Set-up shared by every child process: the configured provider behind the caching layer,
# the shadow index embedding with the deterministic hash embeddings (the FAISS store with
# the same client, so vectors staged in one process are taken as they are by the next).
PRELUDE = """
import os, signal, sys, time
from fakes.embeddings import make_langchain_embeddings
from quillmere.cache import stashtier
emb = make_langchain_embeddings(dim=%(dim)d)
stashtier.CachingVectorProvider._emb = emb
from quillmere.vectorstores.factory import VectorStoreFactory
provider = VectorStoreFactory.get_provider()
if hasattr(provider.get_store(), "index_to_docstore_id"):
    provider.get_store().embedding_function = emb

def outbox_left(w):
    return w._outbox_count()

def drain(w, timeout=120):
    deadline = time.monotonic() + timeout
    while outbox_left(w) and time.monotonic() < deadline:
        time.sleep(0.02)
    return outbox_left(w)

def stored(ids, org_id=None):
    store = provider.get_store(org_id)
    if hasattr(store, "index_to_docstore_id"):
        have = set(store.index_to_docstore_id.values())
        return {i: store.docstore.search(i).page_content for i in ids if i in have}
    got = store._collection.get(ids=list(ids))
    return dict(zip(got["ids"], got["documents"]))
""" % {"dim": DIM}


def run(code, env, cwd, timeout=180):
    return subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout)


def output(proc):
    return dict(line.split(" ", 1) for line in proc.stdout.splitlines() if " " in line)


def make_world(kind, tmp_path, *, dim=DIM, base_url="http://127.0.0.1:9/v1", flush_s="3600", drop=()):
    """A data folder and its configuration for the local Chroma provider or the FAISS
    provider (its index created empty, vectors of `dim`), embedding through `base_url`;
    by default flushes slow enough that writes wait in the queue. `drop` names further
    variables the child must not inherit."""
    lines = [f'DATA_DIR = "{tmp_path / "data"}"', f'CACHE_DIR = "{tmp_path / "cache"}"',
             f'VECTORSTORE_PROVIDER = "{kind}"']
    if kind == "chroma":
        lines.append(f'CHROMADB_PERSIST_DIR = "{tmp_path / "chroma"}"')
    else:
        import faiss
        from langchain_community.docstore.in_memory import InMemoryDocstore

        from quillmere.vectorstores.safefaiss import SafeFAISS

        SafeFAISS(embedding_function=lambda text: [0.0] * dim, index=faiss.IndexFlatL2(dim),
                  docstore=InMemoryDocstore(), index_to_docstore_id={}).save_local(str(tmp_path / "data" / "faiss_index"))
    (tmp_path / "config.toml").write_text("\n".join(lines) + "\n")
    env = {k: v for k, v in os.environ.items()
           if k not in ("DATA_DIR", "CACHE_DIR", "VECTORSTORE_PROVIDER", "QM_CACHE_BATCH", *drop)
           and not k.startswith("CHROMA")}
    env.update({"QM_CONFIG": str(tmp_path / "config.toml"), "OPENAI_API_KEY": "sk-test",
                "OPENAI_BASE_URL": base_url, "QM_CACHE_FLUSH_S": flush_s,
                "PYTHONPATH": os.pathsep.join([str(TESTS), env.get("PYTHONPATH", "")])})
    return tmp_path, env



@contextlib.contextmanager
def holding(tmp_path):
    """A FAISS data folder held by a running process that has a user and an organisation
    layer open; yields (tmp_path, env)."""
    world_ = make_world("faiss", tmp_path)
    holder = subprocess.Popen(
        [sys.executable, "-c", PRELUDE + textwrap.dedent("""
            from quillmere.agents.memory.guildledger import OrgMemory
            from quillmere.agents.memory.patronledger import UserMemory
            OrgMemory("acme"); UserMemory("u1", "acme")
            print("ready", flush=True)
            sys.stdin.readline()
        """)], cwd=tmp_path, env=world_[1], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    try:
        assert holder.stdout.readline().strip() == "ready", holder.stderr.read()
        yield world_
    finally:
        holder.communicate("\n", timeout=60)
