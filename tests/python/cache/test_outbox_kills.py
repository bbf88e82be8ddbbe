"""Acknowledged writes across SIGKILLs at random moments: several processes in a row over one
data folder, each killed while it writes (or while it replays what the last one left), then a
last process that finds every acknowledged add, no acknowledged delete and no duplicate — for
the user, organisation and global layers, for two tenants writing the same ids, and for two
wrappers (two providers) sharing one cache folder in one process."""
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from fakes.outbox_world import PRELUDE, make_world

# Everything a child process writes through. Targets of the memory layers name items by
# their text (the layer derives the id); wrapper targets write ids of their own, in versions.
CHILD = PRELUDE + """
import json
from langchain_core.documents import Document
from quillmere.agents.memory.commonledger import GlobalMemory
from quillmere.agents.memory.guildledger import OrgMemory
from quillmere.agents.memory.patronledger import UserMemory
from quillmere.vectorstores.providers.huevault import ChromaVectorStoreProvider

org, glob, user = OrgMemory("acme"), GlobalMemory(), UserMemory("u1", "acme")
main = org.vs_provider
if type(provider).__name__.startswith("Chroma"):
    chroma = main
else:
    # A second wrapper, over another provider, in the same cache folder.
    chroma = stashtier.CachingVectorProvider(ChromaVectorStoreProvider())
wrappers = {"main": main, "chroma": chroma}

def layer_item(target, key):
    return {"org": (org, "acme", None), "global": (glob, None, None), "user": (user, "acme", "u1")}[target]

def item_text(target, key):
    return f"{target} note {key}"

def apply(op):
    target, kind, key, version = op
    if target in ("org", "global", "user"):
        mem, org_id, user_id = layer_item(target, key)
        text = item_text(target, key)
        if kind == "add":
            if target == "global":
                mem.add_document(text)
            elif target == "user":
                mem.add_semantic_item(text)
            else:
                mem.add_semantic_item(text)
        else:
            scope = {} if org_id is None else {"org_id": org_id}
            if user_id:
                scope["user_id"] = user_id
            mem.vs_provider.delete(ids=[mem._item_id(text)], **scope)
        return
    wrapper, org_id = target.split(":")
    w = wrappers[wrapper]
    if kind == "add":
        w.add_documents([Document(page_content=f"{target} {key} v{version}", metadata={"org_id": org_id})],
                        ids=[key], org_id=org_id, allow_update=True)
    else:
        w.delete(ids=[key], org_id=org_id)

def outbox_of(w):
    return w._outbox_count()
"""

WRITER = """
print("ready", flush=True)
for n, op in enumerate(json.loads(os.environ["OPS"])):
    apply(op)
    print("ack", n, flush=True)
time.sleep(30)
"""

REPLAYER = """
print("ready", flush=True)
time.sleep(30)
"""

CHECKER = """
deadline = time.monotonic() + 120
while any(outbox_of(w) for w in wrappers.values()) and time.monotonic() < deadline:
    time.sleep(0.05)
print("left", sum(outbox_of(w) for w in wrappers.values()), flush=True)

def texts_of(prov, org_id):
    store = prov.get_store(org_id)
    if hasattr(store, "index_to_docstore_id"):
        return {i: store.docstore.search(i).page_content for i in set(store.index_to_docstore_id.values())}
    got = store._collection.get()
    return dict(zip(got["ids"], got["documents"]))

state = {}
for name, w in wrappers.items():
    for org_id in (None, "acme", "beta"):
        state[f"{name}|{org_id}"] = texts_of(w.remote, org_id)
ids = {f"{t}|{k}": layer_item(t, k)[0]._item_id(item_text(t, k)) for t in ("org", "global", "user") for k in range(6)}
print("state", json.dumps({"stores": state, "ids": ids}), flush=True)
"""


def targets(kind):
    wrapper_targets = ["main:acme", "main:beta"] if kind == "chroma" else ["main:acme", "chroma:acme"]
    return ["org", "global", "user"] + wrapper_targets


def make_ops(rng, kind, count, versions):
    ops = []
    for _ in range(count):
        target = rng.choice(targets(kind))
        key = rng.randrange(6) if target in ("org", "global", "user") else f"k{rng.randrange(6)}"
        kind_ = "add" if rng.random() < 0.65 else "delete"
        versions[0] += 1
        ops.append([target, kind_, key, versions[0]])
    return ops


def expected_after(model, op):
    target, kind, key, version = op
    model[(target, str(key))] = None if kind == "delete" else version


def spawn(code, env, cwd):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def kill_after(proc, wanted_acks, rng):
    """Reads the child's lines until `wanted_acks` acknowledgements (or a short random moment
    after "ready" for 0), SIGKILLs it, and returns every acknowledgement it printed."""
    acks = []
    assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
    if wanted_acks == 0:
        time.sleep(rng.uniform(0.0, 0.4))
    while len(acks) < wanted_acks:
        line = proc.stdout.readline()
        if not line:
            break
        if line.startswith("ack "):
            acks.append(int(line.split()[1]))
    proc.send_signal(signal.SIGKILL)
    out, err = proc.communicate(timeout=60)
    acks += [int(line.split()[1]) for line in out.splitlines() if line.startswith("ack ")]
    assert proc.returncode == -signal.SIGKILL, err[-3000:]
    return acks


@pytest.mark.parametrize("kind", ["faiss", "chroma"])
def test_every_acknowledged_write_survives_sigkills_at_random_moments(kind, tmp_path):
    tmp_path, env = make_world(kind, tmp_path)
    env = dict(env, QM_CACHE_FLUSH_S="0.05", CHROMADB_PERSIST_DIR=str(tmp_path / "chroma"))
    rng = random.Random(4100 + len(kind))
    model, uncertain, versions = {}, {}, [0]
    kills = 0
    for round_no in range(15):
        if round_no % 5 == 4:
            # Killed while it replays what the last process left.
            kill_after(spawn(CHILD + REPLAYER, env, tmp_path), 0, rng)
            kills += 1
            continue
        ops = make_ops(rng, kind, 30, versions)
        acks = kill_after(spawn(CHILD + WRITER, dict(env, OPS=json.dumps(ops)), tmp_path),
                          rng.randrange(1, len(ops)), rng)
        kills += 1
        done = max(acks) + 1 if acks else 0
        for op in ops[:done]:
            expected_after(model, op)
            uncertain.pop((op[0], str(op[2])), None)
        if done < len(ops):
            # The write under way at the kill was not acknowledged: either outcome stands.
            op = ops[done]
            uncertain.setdefault((op[0], str(op[2])), set()).update(
                {model.get((op[0], str(op[2]))), None if op[1] == "delete" else op[3]})
    assert kills >= 15

    check = subprocess.run([sys.executable, "-c", CHILD + CHECKER], cwd=tmp_path, env=env, capture_output=True,
                           text=True, timeout=300)
    assert check.returncode == 0, check.stderr[-3000:]
    lines = dict(line.split(" ", 1) for line in check.stdout.splitlines() if " " in line)
    assert lines["left"] == "0"
    got = json.loads(lines["state"])
    stores, layer_ids = got["stores"], got["ids"]

    def found(target, key):
        """The version (wrapper targets) or presence (layers) of the item now stored."""
        if target in ("org", "global", "user"):
            item = layer_ids[f"{target}|{key}"]
            store = {"org": "main|acme", "user": "main|acme", "global": "main|None"}[target]
            if kind == "faiss":
                store = "main|None"  # one index for every organisation
            hits = [t for i, t in stores[store].items() if i == item]
            assert all(t == f"{target} note {key}" for t in hits)
            return 1 if hits else None
        wrapper, org_id = target.split(":")
        texts = stores[f"{wrapper}|{org_id}"] if kind == "chroma" or wrapper == "chroma" else stores["main|None"]
        text = texts.get(key)
        if text is None or not text.startswith(f"{target} "):
            return None
        return int(text.rsplit("v", 1)[1])

    wrong = []
    for target in targets(kind):
        for k in range(6):
            key = str(k) if target in ("org", "global", "user") else f"k{k}"
            want = model.get((target, key))
            if target in ("org", "global", "user") and want is not None:
                want = 1
            allowed = {want} | {(1 if v is not None and target in ("org", "global", "user") else v)
                                for v in uncertain.get((target, key), set())}
            have = found(target, key)
            if have not in allowed:
                wrong.append((target, key, want, sorted(allowed, key=str), have))
    assert wrong == []
    # No duplicates: each text at most once in each store.
    for name, texts in stores.items():
        values = list(texts.values())
        assert len(values) == len(set(values)), name
