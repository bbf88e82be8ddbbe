"""The modules' command lines, run through the launcher against the loopback fakes,
with a key and without one."""
import os
import re
import subprocess
import sys

import pytest

LAUNCHER = os.path.join(os.path.dirname(sys.executable), "quillmere")
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}"


@pytest.fixture
def run(tmp_path):
    def run(module, **env):
        full = dict(os.environ, **env)  # the model variables are cleared by the autouse fixture
        return subprocess.run([LAUNCHER, "run", module], capture_output=True, text=True, timeout=120,
                              cwd=tmp_path, env=full)

    return run


@pytest.fixture
def ollama_config(tmp_path, ollama_fake):
    path = tmp_path / "fake-config.toml"
    path.write_text(f'[OLLAMA]\nHOST = "{ollama_fake.base_url}"\n')
    return str(path)


@pytest.mark.parametrize("module", ["quillmere.llm.mindmill", "quillmere.llm.mindsmith"])
def test_factory_self_test(run, module, openai_fake, ollama_fake, ollama_config):
    openai_fake.queue_text("Stars above.")
    ollama_fake.queue_text("Stars below.")
    out = run(module, OPENAI_API_KEY="sk-selftest-key", OPENAI_BASE_URL=openai_fake.base_url,
              QM_CONFIG=ollama_config)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    logged = [re.sub("^" + STAMP + " - ", "", line) for line in lines if re.match(STAMP, line)]
    assert logged == [
        "DEBUG - Getting LLM",
        f"INFO - Loaded configuration (sanitized): {{'OLLAMA': {{'HOST': '{ollama_fake.base_url}'}}}}",
        "INFO - Creating LLM model of type: openai",
        "INFO - Using OpenAI model: o4-mini",
        "DEBUG - Getting LLM",
        "INFO - Creating LLM model of type: ollama",
        "INFO - Using ChatOllama model: gemma3:27b",
    ]
    printed = [line for line in lines if not re.match(STAMP, line)]
    assert printed[0].startswith("OpenAI LLM instance created: ")
    assert printed[1].startswith("OpenAI Generated output: content='Stars above.'")
    assert printed[2].startswith("Ollama LLM instance created: ")
    assert printed[3] == "Ollama Generated output: Stars below."
    assert "sk-selftest-key" not in out.stdout + out.stderr
    assert openai_fake.last_request.json["messages"] == [
        {"role": "user", "content": "Write a short poem about the stars."}]
    assert ollama_fake.last_request.json["model"] == "gemma3:27b"


@pytest.mark.parametrize("module", ["quillmere.llm.mindmill", "quillmere.llm.mindsmith"])
def test_factory_self_test_without_key(run, module, openai_fake):
    out = run(module, OPENAI_BASE_URL=openai_fake.base_url)
    assert out.returncode == 1
    assert out.stderr.rstrip().endswith("ValueError: OPENAI_API_KEY must be provided for OpenAILLM LLM.")
    assert openai_fake.requests == []


def test_ollama_self_test_uses_the_clients_default_address(run, ollama_fake):
    ollama_fake.queue_text("Twinkle twinkle.")
    out = run("quillmere.llm.localmind", OLLAMA_HOST=ollama_fake.base_url)
    assert out.returncode == 0, out.stderr
    assert out.stdout.endswith("Output:\n Twinkle twinkle.\n")
    assert re.search("^" + STAMP + " - DEBUG - ", out.stdout, re.M)  # the root logger writes to stdout
    (req,) = ollama_fake.requests_of("chat")
    assert req.json["model"] == "gemma3:27b"
    assert req.json["messages"] == [{"role": "user", "content": "Write a short poem about the stars."}]


def test_ollama_self_test_fails_with_the_servers_error(run, ollama_fake):
    ollama_fake.queue_error(404, "model 'gemma3:27b' not found")
    out = run("quillmere.llm.localmind", OLLAMA_HOST=ollama_fake.base_url)
    assert out.returncode == 1
    assert "ResponseError: model 'gemma3:27b' not found" in out.stderr


@pytest.mark.parametrize("key_var", ["GEMINI_API_KEY", "GOOGLE_API_KEY"])
def test_gemini_self_test(run, gemini_fake, key_var):
    gemini_fake.queue_text("Agents divide work. They check each other.")
    out = run("quillmere.llm.twinmind", GOOGLE_GEMINI_BASE_URL=gemini_fake.base_url, GEMINI_MODEL="gemini-2.5-flash",
              **{key_var: "g-selftest-key"})
    assert out.returncode == 0, out.stderr
    assert out.stdout == "Gemini output: Agents divide work. They check each other.\n"
    req = gemini_fake.last_request
    assert req.path == "/v1beta/models/gemini-2.5-flash:generateContent"
    assert req.json["contents"][0]["parts"][0]["text"] == (
        "Summarize why agent orchestration is useful in two sentences.")


def test_gemini_self_test_without_key(run, gemini_fake):
    out = run("quillmere.llm.twinmind", GOOGLE_GEMINI_BASE_URL=gemini_fake.base_url)
    assert out.returncode == 1
    assert out.stderr.rstrip().endswith(
        "ValueError: Please set the GEMINI_API_KEY or GOOGLE_API_KEY environment variable.")
    assert gemini_fake.requests == []


def test_grok_text_model_self_test(run, xai_fake, tmp_path):
    # A sitecustomize shows the logger names: run as the program, the module logs as "__main__".
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(
        "import logging\nlogging.basicConfig(level=logging.INFO, format='%(name)s|%(message)s')\n"
        "logging.getLogger('httpx2').setLevel(logging.WARNING)\n")
    xai_fake.queue_text("I told a joke about UDP. You may not get it.")
    out = run("quillmere.llm.quipmind", XAI_API_KEY="xai-selftest-key", XAI_BASE_URL=xai_fake.base_url,
              PYTHONPATH=os.pathsep.join([str(site), os.environ.get("PYTHONPATH", "")]))
    assert out.returncode == 0, out.stderr
    assert out.stdout == "Grok Response: I told a joke about UDP. You may not get it.\n"
    req = xai_fake.last_request
    assert req.json["model"] == "grok-2-1212"
    assert req.json["messages"] == [{"role": "user", "content": "Hello, Grok! Tell me a short joke."}]
    logged = [line for line in out.stderr.splitlines() if line.startswith("__main__|")]
    # The caching layer is installed, so no fallback is announced.
    assert logged[:2] == ["__main__|GrokLLM initialized.", "__main__|Generating text with Grok model: grok-2-1212"]


@pytest.mark.parametrize("env", [{}, {"XAI_API_KEY": ""}], ids=["unset", "empty"])
def test_grok_text_model_self_test_without_key(run, xai_fake, env):
    out = run("quillmere.llm.quipmind", XAI_BASE_URL=xai_fake.base_url, **env)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "XAI_API_KEY not set. Skipping real API test.\n"
    assert xai_fake.requests == []


def test_openai_text_model_self_test(run, openai_fake):
    openai_fake.queue_text("Augustus.")
    out = run("quillmere.llm.opalmind", OPENAI_API_KEY="sk-selftest-key", OPENAI_BASE_URL=openai_fake.base_url)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("Generated output: generations=[[Generation(text='Augustus.'")
    assert openai_fake.last_request.json["model"] == "o3-mini"


def test_openai_text_model_self_test_without_key(run, openai_fake):
    out = run("quillmere.llm.opalmind", OPENAI_BASE_URL=openai_fake.base_url)
    assert out.returncode == 1
    assert out.stderr.rstrip().endswith("ValueError: Please set the OPENAI_API_KEY environment variable.")
    assert openai_fake.requests == []
