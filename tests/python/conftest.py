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
