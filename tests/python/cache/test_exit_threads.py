"""No crash at exit, whatever a thread is doing: flush threads stopped at any moment, a graph
write longer than the exit wait (left to the outbox and written by the next process), and a
host daemon thread writing memory when the process calls sys.exit. Each child process must end
with its own status, never a signal."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import duckdb
import pytest
from fakes.outbox_world import make_world

TESTS = Path(__file__).resolve().parents[2]
CRASH_MARKS = ("Fatal Python error", "terminate called", "exception not rethrown", "Segmentation fault")


def run_all(scripts, env=None, cwd=None, parallel=5, timeout=180):
    """Runs children given as (code, argv) or (code, argv, env, cwd), `parallel` at a time;
    returns (status, stdout, stderr) of each."""
    results, queue = [], [tuple(item) + (env, cwd)[len(item) - 2:] for item in scripts]
    while queue:
        batch, queue = queue[:parallel], queue[parallel:]
        procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, argv)], env=e, cwd=c,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for code, argv, e, c in batch]
        for p in procs:
            try:
                out, err = p.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                out, err = p.communicate()
            results.append((p.returncode, out, err))
    return results


def assert_clean(results, statuses):
    for (code, _, err), want in zip(results, statuses):
        assert code == want and not any(m in err for m in CRASH_MARKS), (code, err[-3000:])


# ---------------------------------------------------------------------------
# A flush thread stopped as the process ends

STOP_THEN_EXIT = """
import random, sys, time
from quillmere.cache.stashtier import _FlushThread

rng = random.Random(int(sys.argv[1]))

def flush(batch):
    sum(i * i for i in range(rng.randint(0, 40000)))  # Python work inside the flush
    time.sleep(rng.random() * 0.01)

t = _FlushThread(name="T", fn_flush_batch=flush, interval_s=0.005, batch_size=3)
t.start()
for i in range(rng.randint(0, 40)):
    t.enqueue(i)
    if rng.random() < 0.3:
        time.sleep(0.001)
time.sleep(rng.random() * 0.03)
t.stop()
sys.exit(int(sys.argv[2]))
"""


def test_a_flush_thread_stopped_at_any_moment_lets_the_process_end_with_its_own_status():
    runs = [(STOP_THEN_EXIT, (seed, 3 * (seed % 2))) for seed in range(20)]
    assert_clean(run_all(runs), [3 * (seed % 2) for seed in range(20)])


# ---------------------------------------------------------------------------
# A graph write longer than the exit wait

SLOW_GRAPH = """
import sys, time
import duckdb
from quillmere.cache.stashtier import CachingKGraph, _FlushThread

_FlushThread.exit_timeout_s = 0.3
cache_dir, record, how, delay = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])

class SlowGraph:
    def upsert_fact(self, subject, predicate, obj, meta):
        if how == "sleep":
            time.sleep(1.0)
        else:  # a native statement, run without the GIL
            con = duckdb.connect(config={"threads": 1})
            con.execute("SELECT sum(range * range) FROM range(40000000)").fetchall()
        with open(record, "a") as f:
            f.write(subject + "\\n")

kg = CachingKGraph(SlowGraph(), cache_dir=cache_dir)
for i in range(3):
    kg.upsert_fact(f"s{i}", "p", "o", {"user_id": "u", "org_id": "o"})
time.sleep(delay)
"""

REPLAY = """
import sys, time
from quillmere.cache.stashtier import CachingKGraph

class Graph:
    def __init__(self, record):
        self.record = record

    def upsert_fact(self, subject, predicate, obj, meta):
        with open(self.record, "a") as f:
            f.write(subject + "\\n")

def left(w):
    with w._db_lock:
        return w._db.execute("SELECT count(*) FROM outbox").fetchone()[0]

wrappers = [CachingKGraph(Graph(r), cache_dir=c) for c, r in zip(sys.argv[1::2], sys.argv[2::2])]
deadline = time.monotonic() + 60
while any(left(w) for w in wrappers) and time.monotonic() < deadline:
    time.sleep(0.02)
"""


def outbox_subjects(cache_dir):
    con = duckdb.connect(str(cache_dir / "kg" / "outbox.duckdb"))
    try:
        return [s for (s,) in con.execute("SELECT subject FROM outbox ORDER BY id").fetchall()]
    finally:
        con.close()


def recorded(path):
    return path.read_text().split() if path.exists() else []


def test_a_graph_write_longer_than_the_exit_wait_ends_cleanly_and_the_next_process_writes_the_rest(tmp_path):
    runs = []
    for i in range(15):
        how, delay = ("sleep", "duckdb")[i % 2], (0.0, 0.5, 1.2)[i % 3]
        runs.append((SLOW_GRAPH, (tmp_path / f"c{i}", tmp_path / f"r{i}", how, delay)))
    assert_clean(run_all(runs), [0] * 15)
    left_over = 0
    for i in range(15):
        written, waiting = recorded(tmp_path / f"r{i}"), outbox_subjects(tmp_path / f"c{i}")
        # The write under way was finished, not cut off; the rest waits in the outbox.
        assert written and sorted(written + waiting) == ["s0", "s1", "s2"], (i, written, waiting)
        left_over += len(waiting)
    assert left_over > 0
    argv = [str(p) for i in range(15) for p in (tmp_path / f"c{i}", tmp_path / f"r{i}")]
    assert_clean(run_all([(REPLAY, argv)]), [0])
    for i in range(15):
        assert sorted(recorded(tmp_path / f"r{i}")) == ["s0", "s1", "s2"]
        assert outbox_subjects(tmp_path / f"c{i}") == []


# ---------------------------------------------------------------------------
# A host daemon thread writing memory when the process exits

HOST_WRITER = """
import random, sys, threading, time

layer, seed = sys.argv[1], int(sys.argv[2])
if layer == "user":
    from quillmere.agents.memory.patronledger import UserMemory
    mem = UserMemory("u1", org_id="acme")
else:
    from quillmere.agents.memory.guildledger import OrgMemory
    mem = OrgMemory("acme")
writing = threading.Event()

def writer():
    i = 0
    while True:
        mem.add_semantic_item(f"note {seed} {i}")
        writing.set()
        i += 1

threading.Thread(target=writer, daemon=True).start()
assert writing.wait(60)
time.sleep(random.Random(seed).random() * 0.2)
sys.exit(0)
"""


@pytest.fixture(params=["faiss", "chroma"])
def store_world(request, tmp_path, openai_fake, tiktoken_offline):
    """world(name): the folder and environment of one child process, the FAISS provider (its
    index made empty) or the local Chroma provider, embedding through the loopback fake."""

    def make(name):
        root = tmp_path / name
        root.mkdir()
        return make_world(request.param, root, dim=1536, base_url=openai_fake.base_url, flush_s="0.05",
                          drop=("ORG_ID",))

    return make


@pytest.mark.parametrize("layer", ["user", "organisation"])
def test_a_host_thread_writing_memory_at_sys_exit_lets_the_process_end_with_status_0(store_world, layer):
    runs = [(HOST_WRITER, (layer, seed), *store_world(f"run{seed}")[::-1]) for seed in range(5)]
    assert_clean(run_all(runs), [0] * 5)
