"""A memory save tool's invoke against a no-op LangChain tool's invoke, in one run.

The save tool (save_chatledger) reads the caller's identity from the run configuration, writes
its log line and queues the write on the save pool; the write itself (here with an embedding that
takes 50 ms) runs on the pool's threads. The baseline is a LangChain tool of the same shape
(text plus injected run configuration) whose body returns at once. Both are invoked through
LangChain's tool runtime with a run configuration, in alternating blocks so that a change in
machine load hits both alike; pending saves are waited for between blocks, outside the timing.
Prints the best-of-rounds time per call of each side and their ratio (target <= 2).

    PYTHONPATH=build/dev/stage .venv/bin/python bench/bench_recallkit.py [--rounds R] [--calls N]
"""
import argparse
import hashlib
import os
import tempfile
import time


def setup(folder):
    os.environ.setdefault("OPENAI_API_KEY", "unused")  # the thread layer builds its client at import
    path = os.path.join(folder, "config.toml")
    with open(path, "w") as f:
        f.write(f'DATA_DIR = "{folder}/data"\nORG_ID = "bench"\n')
    os.environ["QM_CONFIG"] = path
    from langchain_core.embeddings import Embeddings

    from quillmere.agents.memory.chatledger import ThreadMemory

    class SlowEmbeddings(Embeddings):
        """A 50 ms embedding per call, deterministic vectors."""

        def _vec(self, text):
            digest = hashlib.sha256(text.encode()).digest()
            return [b / 255.0 for b in digest]

        def embed_documents(self, texts):
            time.sleep(0.05)
            return [self._vec(t) for t in texts]

        def embed_query(self, text):
            time.sleep(0.05)
            return self._vec(text)

    ThreadMemory._EMBEDDINGS = SlowEmbeddings()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=100)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        setup(folder)
        from langchain_core.runnables import RunnableConfig
        from langchain_core.tools import tool

        from quillmere.agents.tools import recallkit

        @tool
        def noop(text: str, config: RunnableConfig) -> str:
            """Does nothing."""
            return "ok"

        config = {"configurable": {"user_id": "bench", "thread_id": "t", "org_id": "bench"}}
        counter = iter(range(10**9))

        def block(t, n):
            start = time.perf_counter()
            for _ in range(n):
                t.invoke({"text": f"note {next(counter)}"}, config=config)
            return (time.perf_counter() - start) / n

        assert recallkit.save_chatledger.invoke({"text": "warm-up"}, config=config) == "thread memory saved"
        block(noop, 20)
        recallkit.flush_memory_saves()
        best_save = best_noop = float("inf")
        for r in range(args.rounds):
            pair = [(recallkit.save_chatledger, "save"), (noop, "noop")]
            for t, name in (pair if r % 2 == 0 else pair[::-1]):
                per_call = block(t, args.calls)
                recallkit.flush_memory_saves()
                if name == "save":
                    best_save = min(best_save, per_call)
                else:
                    best_noop = min(best_noop, per_call)
        print(f"save_chatledger invoke: {best_save * 1e6:9.1f} us/call")
        print(f"no-op tool invoke:      {best_noop * 1e6:9.1f} us/call")
        print(f"ratio save/no-op:       {best_save / best_noop:9.2f}  (target <= 2)")


if __name__ == "__main__":
    main()
