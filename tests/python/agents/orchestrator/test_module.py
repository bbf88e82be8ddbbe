"""Loading the orchestrator module, and its example run through the launcher against the fake."""
import os
import socket
import subprocess
import sys
import textwrap

import pytest

MODEL_VARS = ["LLM_PROVIDER", "OPENAI_API_KEY", "OPENAI_MODEL", "OPENAI_BASE_URL", "OPENAI_API_BASE", "QM_CONFIG",
              "CHROMADB_PERSIST_DIR", "VECTORSTORE_PROVIDER", "ORG_ID", "DATA_DIR"]


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in MODEL_VARS}
    env.update(extra)
    return env


def python(code, cwd, **env):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120, cwd=cwd, env=clean_env(**env))


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_load_with_the_chroma_server_down(tmp_path):
    (tmp_path / "config.toml").write_text(f'[CHROMA]\nURL = "http://127.0.0.1:{closed_port()}"\n')
    out = python("""
        import logging, warnings
        logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s")
        import quillmere.agents.orchestrator as o
        assert o.recall_vector_store is None
        assert o.logger.name == "quillmere.agents.orchestrator"
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("default")
            warnings.filters.insert(0, [f for f in o.warnings.filters if f[1] and "underscore" in f[1].pattern][0])
            warnings.warn("Fields may not start with an underscore, ignoring '_x'", RuntimeWarning)
            warnings.warn("another runtime warning", RuntimeWarning)
        assert [str(w.message) for w in seen] == ["another runtime warning"], seen
        print("loaded", o.__version__, o.__status__)
        """, tmp_path, QM_CONFIG=str(tmp_path / "config.toml"))
    assert out.returncode == 0, out.stderr
    assert out.stdout == "loaded 1.0 Production\n"
    assert "INFO Default vector store unavailable: " in out.stderr


def test_import_without_a_key_writes_one_line(tmp_path):
    out = python("import quillmere.agents.orchestrator", tmp_path)
    assert out.returncode == 0, out.stderr
    (line,) = out.stderr.splitlines()
    assert line.startswith("OpenAI embeddings unavailable; falling back to simple hash embeddings for ThreadMemory: "
                           "OpenAIError: Missing credentials.")


def test_without_the_agent_factory_the_module_still_loads(tmp_path):
    out = python("""
        import langchain.agents
        del langchain.agents.create_agent
        import quillmere.agents.orchestrator as o
        try:
            o._create_langchain_agent(model=None)
        except NotImplementedError as e:
            print(e)
        """, tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "langchain.agents.create_agent is unavailable in this environment.\n"


def test_import_prints_nothing_and_sets_no_handler(tmp_path):
    out = python("""
        import logging
        before = list(logging.getLogger().handlers)
        import quillmere.agents.orchestrator
        assert logging.getLogger().handlers == before
        """, tmp_path)
    assert out.returncode == 0 and out.stdout == ""


@pytest.fixture
def example(tmp_path, openai_fake):
    """run(): `quillmere run quillmere.agents.orchestrator` in a fresh folder whose
    ../tallywick/data holds the solicitation PDF, against the fake."""
    import pymupdf

    data = tmp_path / "tallywick" / "data"
    data.mkdir(parents=True)
    doc = pymupdf.open()
    doc.new_page().insert_text((72, 72), "Solicitation: 12 standing desks")
    doc.save(str(data / "rfq_solicitation.pdf"))
    work = tmp_path / "work"
    work.mkdir()
    launcher = os.path.join(os.path.dirname(sys.executable), "quillmere")

    def run():
        env = clean_env(OPENAI_API_KEY="sk-test", OPENAI_BASE_URL=openai_fake.base_url, DATA_DIR=str(work / "data"),
                        CHROMADB_PERSIST_DIR=str(work / "chroma"))
        return subprocess.run([launcher, "run", "quillmere.agents.orchestrator"], capture_output=True, text=True,
                              timeout=240, cwd=work, env=env)

    return run


FIXED_ID = "file-7Qm2Zx9Lp4Tn8Vb3Hc6Wd1"


def index_fixed_file_when_the_store_appears(fake, stop):
    """The run asks about a fixed file id, not the one it uploads: the service indexes it in the
    run's new store a moment after the store is made (its wait lists the store until it is there)."""
    import time

    while not stop.is_set():
        with fake._lock:
            stores = list(fake.vector_stores.values())
        if stores:
            time.sleep(0.5)
            with fake._lock:
                stores[0]["files"][FIXED_ID] = 99
            return
        time.sleep(0.05)


def test_example_run(example, openai_fake):
    import threading

    openai_fake.queue_text("I do not know your favourite colour yet.")
    openai_fake.queue_text("I will remember that.")
    openai_fake.queue_text("Your favourite colour is PURPLE.")
    openai_fake.queue_text("The solicitation asks for 12 standing desks.", on="responses")
    stop = threading.Event()
    indexer = threading.Thread(target=index_fixed_file_when_the_store_appears, args=(openai_fake, stop))
    indexer.start()
    try:
        out = example()
    finally:
        stop.set()
        indexer.join()
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "Starting..."
    assert "Chat 2 Response: Your favourite colour is PURPLE." in lines
    assert "Smoke test passed: Memory successfully saved and recalled." in lines
    assert "Chat 3 Response: The solicitation asks for 12 standing desks." in lines
    assert "RFQ File Summary Response: The solicitation asks for 12 standing desks." in lines
    assert any(l.startswith("File id: file-") and ", filename: rfq_solicitation.pdf, vector_store_id: vs_" in l
               for l in lines)
    assert any(" - root " in l and "Available tools: [" in l for l in lines)
    # the fixed file id is waited for until the store lists it, then the question searches the store
    (body,) = [r.json for r in openai_fake.requests_of("responses")]
    (store,) = openai_fake.vector_stores
    assert body["tools"] == [{"type": "file_search", "vector_store_ids": [store]}]


def test_example_run_without_recall_fails(example, openai_fake):
    openai_fake.default_text = "no idea"
    out = example()
    assert out.returncode == 1
    assert out.stdout.splitlines()[-1].startswith("ERROR (example harness): ")
