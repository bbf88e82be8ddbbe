"""Memory tools at exit: a process that queues saves and ends at once loses none of them; the
next process finds every text through the search tools."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

SAVE = textwrap.dedent("""
    from quillmere.agents.tools import recallkit as rk
    c = {"configurable": {"user_id": "alice", "thread_id": "t1", "org_id": "acme"}}
    for n in range(20):
        rk.save_patronledger.invoke({"text": f"user fact number {n}"}, config=c)
    rk.save_chatledger.invoke({"text": "thread fact"}, config=c)
    rk.save_guildledger.invoke({"text": "org fact"}, config=c)
    rk.save_commonledger.invoke({"text": "global fact"})
""")

SEARCH = textwrap.dedent("""
    import json
    from quillmere.agents.tools import recallkit as rk
    c = {"configurable": {"user_id": "alice", "thread_id": "t1", "org_id": "acme"}}
    print(json.dumps({
        "user": rk.search_patronledger.invoke({"query": "user fact number", "k": 20}, config=c),
        "thread": rk.search_chatledger.invoke({"query": "thread fact"}, config=c),
        "org": rk.search_guildledger.invoke({"query": "org fact", "k": 1}, config=c),
        "global": rk.search_commonledger.invoke({"query": "global fact"}),
    }))
""")


def toml(settings):
    flat = [f"{k} = {json.dumps(v)}" for k, v in settings.items() if not isinstance(v, dict)]
    tables = [f"[{k}]\n" + "".join(f"{n} = {json.dumps(x)}\n" for n, x in v.items())
              for k, v in settings.items() if isinstance(v, dict)]
    return "\n".join(flat) + "\n" + "\n".join(tables)


def empty_index(path):
    """The FAISS provider starts from an index saved in its folder."""
    import faiss
    from langchain_community.docstore.in_memory import InMemoryDocstore

    from quillmere.vectorstores.safefaiss import SafeFAISS

    dim = 1536
    SafeFAISS(embedding_function=lambda text: [0.0] * dim, index=faiss.IndexFlatL2(dim), docstore=InMemoryDocstore(),
              index_to_docstore_id={}).save_local(str(path))


@pytest.mark.parametrize("store", ["faiss-index-path", "faiss-default", "chroma"])
def test_saves_queued_just_before_exit_are_kept(tmp_path, openai_fake, tiktoken_offline, store):
    settings = {"DATA_DIR": str(tmp_path / "data"), "CACHE_DIR": str(tmp_path / "cache")}
    if store == "chroma":
        settings.update(VECTORSTORE_PROVIDER="chroma", CHROMADB_PERSIST_DIR=str(tmp_path / "chroma"))
    else:
        settings["VECTORSTORE_PROVIDER"] = "faiss"
        index = tmp_path / "data" / "faiss_index"  # the provider's default folder
        if store == "faiss-index-path":
            index = tmp_path / "faiss_index"
            settings["FAISS"] = {"INDEX_PATH": str(index)}
        empty_index(index)
    (tmp_path / "config.toml").write_text(toml(settings))
    env = dict(os.environ, QM_CONFIG=str(tmp_path / "config.toml"), OPENAI_BASE_URL=openai_fake.base_url,
               OPENAI_API_KEY="sk-test", QM_CACHE_FLUSH_S="3600")
    for name in ("ORG_ID", "DATA_DIR", "VECTORSTORE_PROVIDER", "CHROMADB_PERSIST_DIR"):
        env.pop(name, None)
    run = dict(cwd=tmp_path, env=env, capture_output=True, text=True, timeout=240)
    child = subprocess.run([sys.executable, "-c", SAVE], **run)
    assert child.returncode == 0, child.stderr
    assert "Background save_" not in child.stderr
    after = subprocess.run([sys.executable, "-c", SEARCH], **run)
    assert after.returncode == 0, after.stderr
    found = json.loads(after.stdout.strip().splitlines()[-1])
    assert sorted(found["user"]) == sorted(f"user fact number {n}" for n in range(20))
    assert found["thread"] == ["thread fact"]
    assert found["org"] == ["org fact"]
    assert found["global"] == ["global fact"]
