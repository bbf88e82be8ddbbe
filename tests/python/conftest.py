import json
import os
import sys

import pytest

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)

# Test-only extension modules (built by scripts/test.sh).
_TESTMODS = os.environ.get("QM_TESTMODS") or os.path.join(os.path.dirname(TESTS_DIR), "build", "tests", "pkg")
if os.path.isdir(_TESTMODS) and _TESTMODS not in sys.path:
    sys.path.insert(0, _TESTMODS)

# The loopback fakes and server fixtures (tests/fakes/fixtures.py) are loaded as a
# plugin from pyproject.toml.


# Variables that choose and reach a chat model; tests of model users start without them.
MODEL_VARS = ["LLM_PROVIDER", "OPENAI_API_KEY", "OPENAI_MODEL", "OPENAI_BASE_URL", "OPENAI_API_BASE",
              "GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL", "QM_CONFIG"]


@pytest.fixture
def llm_factory(monkeypatch, tmp_path):
    """LLMFactory with an empty cache, over a clean model environment (no configuration file)."""
    from quillmere.llm import mindmill
    from quillmere.utils import config as config_mod

    for var in MODEL_VARS:
        monkeypatch.delenv(var, raising=False)
    monkeypatch.chdir(tmp_path)
    config_mod._reload()
    cls = mindmill.LLMFactory
    monkeypatch.setattr(cls, "_CACHE", {})
    monkeypatch.setattr(cls, "_LOGGED_CONFIG_ONCE", False)
    monkeypatch.setattr(cls, "_instance", None)
    yield cls
    config_mod._reload()


@pytest.fixture
def openai_llm(llm_factory, monkeypatch, openai_fake):
    """The factory's default chat model, pointed at the loopback OpenAI fake."""
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    monkeypatch.setenv("OPENAI_BASE_URL", openai_fake.base_url)
    return llm_factory.get_llm_model()


@pytest.fixture
def launch_demo(tmp_path):
    """launch_demo(module, **env): `quillmere run <module>` in tmp_path, without the model variables of
    the outer environment (env supplies the ones a test wants)."""
    import subprocess

    launcher = os.path.join(os.path.dirname(sys.executable), "quillmere")

    def launch(module, **env):
        full = {k: v for k, v in os.environ.items() if k not in MODEL_VARS}
        full.update(env)
        return subprocess.run([launcher, "run", module], capture_output=True, text=True, timeout=120,
                              cwd=tmp_path, env=full)

    return launch


# --------------------------------------------------------------------------- the Chroma client
# The configuration file, a fresh process-wide client, and the client's two modes (a local
# directory, or the session's Chroma server).

def _toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    return json.dumps(value)


def _toml(values, prefix=""):
    scalars = [f"{k} = {_toml_value(v)}" for k, v in values.items() if not isinstance(v, dict)]
    out = []
    if scalars:
        out += ([f"[{prefix}]"] if prefix else []) + scalars + [""]
    for key, sub in values.items():
        if isinstance(sub, dict):
            out.append(_toml(sub, f"{prefix}.{key}" if prefix else key))
    return "\n".join(out)


@pytest.fixture
def configure(tmp_path, monkeypatch):
    """configure(CHROMA={"URL": ...}, CHROMADB_PERSIST_DIR=...) writes the configuration file
    (sections as TOML tables) and makes the next Config() read it; the environment variables the
    Chroma modules read are cleared for the test."""
    for var in ("QM_CONFIG", "CHROMADB_PERSIST_DIR", "CHROMA_COLLECTION_NAME"):
        monkeypatch.delenv(var, raising=False)
    work = tmp_path / "cwd"
    work.mkdir()
    monkeypatch.chdir(work)
    path = tmp_path / "qm-config.toml"

    def write(**values):
        path.write_text(_toml(values))
        monkeypatch.setenv("QM_CONFIG", str(path))
        _config()._reload()

    _config()._reload()
    yield write
    _config()._reload()


@pytest.fixture
def client_cls():
    """ChromaDBClient with no instance and an empty store memo, before and after the test."""
    from quillmere.vectorstores.providers.huewire import ChromaDBClient

    def reset():
        ChromaDBClient._instance = None
        ChromaDBClient.as_vectorstore.cache_clear()

    reset()
    yield ChromaDBClient
    reset()


def wipe(server):
    client = server.http_client()
    for collection in client.list_collections():
        client.delete_collection(collection.name)


@pytest.fixture(params=["local", "remote"])
def chroma_mode(request, configure, client_cls, tmp_path):
    """Configures the client for a fresh local directory, or for the session's server with every
    collection removed first; yields the mode's name."""
    if request.param == "local":
        configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    else:
        server = request.getfixturevalue("chroma_server")
        wipe(server)
        configure(CHROMA={"URL": server.url})
    return request.param


def _config():
    from quillmere.utils import config as config_mod

    return config_mod
