"""quipmind: the Grok text model and the caching-layer fallback it installs at load."""
import logging
import os
import re
import subprocess
import sys
import textwrap

import pydantic
import pytest
from langchain_core.messages import AIMessage
from langchain_core.outputs import Generation, LLMResult
from langchain_xai import ChatXAI

import quillmere


@pytest.fixture(scope="module")
def quipmind():
    """The module, imported once with the caching layer hidden, so that its fallback loads; the
    module table and search path are put back afterwards so that the fallback registered here
    does not leak into other test modules."""
    saved = {n: sys.modules.get(n) for n in ("quillmere.cache", "quillmere.cache.stashtier")}
    path = list(sys.path)
    sys.modules["quillmere.cache.stashtier"] = None  # the import fails: the layer is absent
    from quillmere.llm import quipmind as mod

    yield mod
    for name, value in saved.items():
        if value is None:
            sys.modules.pop(name, None)
        else:
            sys.modules[name] = value
    sys.path[:] = path



def lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "quillmere.llm.quipmind"]




@pytest.fixture
def stubbed(quipmind, stub_client):
    def make(*replies):
        llm = quipmind.GrokLLM(api_key="xai-k")
        llm.chat_model = stub_client(*replies)
        return llm

    return make


# --------------------------------------------------------------------------- GrokLLM


def test_generate_reaches_the_fake_and_logs_four_lines(quipmind, monkeypatch, xai_fake, caplog):
    monkeypatch.setenv("XAI_BASE_URL", xai_fake.base_url)
    llm = quipmind.GrokLLM(api_key="xai-fake-key")
    xai_fake.queue_text("  Why did the chicken...  ")
    assert llm.invoke("Tell a joke", stop=["chicken"]) == "Why did the chicken..."  # stop has no effect
    req = xai_fake.last_request
    assert req.json["model"] == "grok-2-1212"
    assert req.json["messages"] == [{"role": "user", "content": "Tell a joke"}]
    assert "stop" not in req.json
    assert req.header("authorization") == "Bearer xai-fake-key"
    init, model_line, prompt_line, text_line, done = lines(caplog)
    assert (init, model_line, prompt_line, text_line) == (
        "GrokLLM initialized.", "Generating text with Grok model: grok-2-1212",
        "Calling Grok API with prompt: Tell a joke", "Text generated: Why did the chicken...")
    assert re.fullmatch(r"Generation completed in \d+\.\d+(e-\d+)? seconds\.", done)


def test_service_error_becomes_runtime_error(quipmind, monkeypatch, xai_fake, caplog):
    monkeypatch.setenv("XAI_BASE_URL", xai_fake.base_url)
    llm = quipmind.GrokLLM(api_key="xai-fake-key", max_retries=0)
    xai_fake.queue_error(400, "bad prompt")
    with pytest.raises(RuntimeError, match="^Error calling Grok API: ") as e:
        llm.invoke("x")
    assert e.value.__context__ is not None
    assert lines(caplog)[-2:] == ["Generating text with Grok model: grok-2-1212", "Calling Grok API with prompt: x"]


def test_construction(quipmind, monkeypatch):
    made = []
    monkeypatch.setattr(quipmind, "ChatXAI", lambda **kw: made.append(kw) or "client")
    llm = quipmind.GrokLLM(api_key="k")
    assert llm.chat_model == "client" and made == [{"model": "grok-2-1212", "api_key": "k"}]
    monkeypatch.setenv("XAI_BASE_URL", "http://127.0.0.1:9/v1")
    quipmind.GrokLLM(api_key="k", model="grok-4")
    assert made[-1] == {"model": "grok-4", "api_key": "k", "xai_api_base": "http://127.0.0.1:9/v1"}
    with pytest.raises(TypeError):
        quipmind.GrokLLM("k")
    with pytest.raises(pydantic.ValidationError):
        quipmind.GrokLLM(model="m")
    assert quipmind.GrokLLM._llm_type.fget(None) == "grok"
    assert quipmind.GrokLLM.model_fields["api_key"].description == "Your xAI API key"
    assert "HumanMessage" not in quipmind.GrokLLM.model_fields


def test_real_client_replaces_a_given_one(quipmind):
    llm = quipmind.GrokLLM(api_key="k", chat_model=ChatXAI(api_key="other", model="m"))
    assert isinstance(llm.chat_model, ChatXAI) and llm.chat_model.model_name == "grok-2-1212"


@pytest.mark.parametrize(
    "reply, expected",
    [
        (AIMessage("  hello  "), "hello"),
        (AIMessage("stop words stay"), "stop words stay"),
        (AIMessage([{"type": "text", "text": "part"}]), RuntimeError),
        (type("NoContent", (), {})(), RuntimeError),
        (ValueError("down"), RuntimeError),
    ],
)
def test_call_reply_forms(quipmind, reply, expected, caplog, stubbed):
    llm = stubbed(reply)
    if expected is RuntimeError:
        with pytest.raises(RuntimeError, match="^Error calling Grok API: "):
            llm._call("p", stop=["stop"], run_manager=object())
    else:
        assert llm._call("p", stop=["stop"], run_manager=object()) == expected
    (messages, kw), = llm.chat_model.sent
    assert messages == [{"role": "user", "content": "p"}] and kw == {}


def test_generate_batches(quipmind, caplog, stubbed):
    llm = stubbed(AIMessage("a"), AIMessage("b"), AIMessage("c"))
    caplog.clear()
    assert llm._generate([]) == LLMResult(generations=[])
    assert lines(caplog) == [] and llm.chat_model.sent == []
    result = llm._generate(["1", "2", "3"], stop=["x"])
    assert result.generations == [[Generation(text="a")], [Generation(text="b")], [Generation(text="c")]]
    assert [m[0][0]["content"] for m in llm.chat_model.sent] == ["1", "2", "3"]
    llm.chat_model.replies[:] = [AIMessage("ok"), ValueError("down")]
    caplog.clear()
    with pytest.raises(RuntimeError):
        llm._generate(["1", "2"])
    assert [m.split(":")[0].split(" ")[0] for m in lines(caplog)] == [
        "Generating", "Calling", "Text", "Generation", "Generating", "Calling"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda l: l._call(["p"]), "Argument 'prompt' has incorrect type (expected str, got list)"),
        (lambda l: l._call("p", stop="x"), "Argument 'stop' has incorrect type (expected list, got str)"),
        (lambda l: l._generate("p"), "Argument 'prompts' has incorrect type (expected list, got str)"),
    ],
)
def test_argument_types(quipmind, caplog, call, message, stubbed):
    llm = stubbed()
    caplog.clear()
    with pytest.raises(TypeError) as e:
        call(llm)
    assert message in str(e.value)
    assert lines(caplog) == [] and llm.chat_model.sent == []


# --------------------------------------------------------------------------- fallback module


def test_package_root_goes_first_on_the_search_path(quipmind):
    root = os.path.dirname(os.path.dirname(os.path.abspath(quillmere.__file__)))
    assert os.path.abspath(quipmind.__file__).startswith(root)
    assert root in sys.path  # inserted at position 0 when the module loaded


class Provider:
    def __init__(self):
        self.added = []

    def similarity_search(self, query, k=4, **kw):
        return [("doc", query, k, kw)]

    def add_documents(self, docs, **kw):
        self.added.append((docs, kw))
        return ["id1"]


def test_pass_through_wrappers(quipmind):
    p = Provider()
    a, b = quipmind.CachingVectorProvider(p), quipmind.CachingVectorProvider(provider=p)
    assert a is not b and a._p is p
    assert a.similarity_search("q", k=2, filter={"x": 1}) == p.similarity_search("q", k=2, filter={"x": 1})
    assert a.add_documents(["d"], local_only=True) == ["id1"] and p.added == [(["d"], {"local_only": True})]
    with pytest.raises(AttributeError, match="'Provider' object has no attribute 'remote'"):
        a.remote
    a.note = "on the wrapper"
    assert not hasattr(p, "note")
    g = quipmind.CachingKGraph(kgraph=p)
    assert g._kg is p and g.similarity_search("z")[0][1] == "z"
    for cls in (quipmind.CachingVectorProvider, quipmind.CachingKGraph):
        assert cls.__module__ == "quillmere.llm.quipmind" and cls.__bases__ == (object,)
    with pytest.raises(AttributeError):  # made without its constructor: nothing to forward to
        quipmind.CachingVectorProvider.__new__(quipmind.CachingVectorProvider).anything


@pytest.mark.parametrize(
    "make",
    [
        lambda q: q.CachingVectorProvider(Provider(), cache_dir="/tmp"),
        lambda q: q.CachingVectorProvider(remote_provider=Provider()),
        lambda q: q.CachingVectorProvider(Provider(), Provider()),
        lambda q: q.CachingKGraph(remote=Provider()),
        lambda q: q.CachingKGraph(),
    ],
)
def test_wrapper_constructor_refuses_other_arguments(quipmind, make):
    with pytest.raises(TypeError):
        make(quipmind)


PROBE = """
import logging, sys, types
logging.basicConfig(level=logging.WARNING, format="%(name)s|%(levelname)s|%(message)s", stream=sys.stdout)
{setup}
import quillmere.llm.quipmind as q
st = sys.modules.get("quillmere.cache.stashtier")
pkg = sys.modules.get("quillmere.cache")
print("names", sorted(n for n in ("_cache_pkg", "_stashtier_mod", "CachingVectorProvider", "CachingKGraph",
                                  "_sys", "_types", "_logging", "importlib") if hasattr(q, n)))
print("stashtier", getattr(st, "__name__", st), st is getattr(q, "_stashtier_mod", None))
print("package", "absent" if pkg is None else "new" if pkg is getattr(q, "_cache_pkg", None) else "real",
      hasattr(pkg, "__path__"))
{after}
"""

NAMES_FALLBACK = ("names ['CachingKGraph', 'CachingVectorProvider', '_cache_pkg', '_logging', '_stashtier_mod', "
                  "'_sys', '_types', 'importlib']")
WARNING = "quillmere.llm.quipmind|WARNING|[quipmind] Injecting quillmere.cache.stashtier shim (module not found)"


def run_probe(tmp_path, setup="", after=""):
    code = PROBE.format(setup=textwrap.dedent(setup), after=textwrap.dedent(after))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


HIDE_LAYER = """
    import importlib.abc
    class Hide(importlib.abc.MetaPathFinder):  # the package is there, its caching module is not
        def find_spec(self, name, path, target=None):
            if name == "quillmere.cache.stashtier":
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
    sys.meta_path.insert(0, Hide())
"""


def test_fallback_when_the_caching_layer_is_absent(tmp_path):
    out = run_probe(tmp_path, setup=HIDE_LAYER, after="""
        from quillmere.cache.stashtier import CachingVectorProvider, CachingKGraph
        print("class", CachingVectorProvider.__module__, CachingVectorProvider is q.CachingVectorProvider)
        try:
            from quillmere.cache.stashtier import CachingLayer
        except ImportError as e:
            print("other", type(e).__name__)
    """)
    assert out == [WARNING, NAMES_FALLBACK, "stashtier quillmere.cache.stashtier True",
                   # the real package loaded before its submodule failed, and stays
                   "package real True",
                   "class quillmere.llm.quipmind True", "other ImportError"]


def test_fallback_when_the_caching_layer_fails_inside_its_load(tmp_path):
    broken = tmp_path / "broken"
    broken.mkdir()
    (broken / "stashtier.py").write_text("import qm_missing_duckdb_stand_in\n")
    out = run_probe(tmp_path, setup=f"""
        import quillmere.cache
        quillmere.cache.__path__.insert(0, {str(broken)!r})  # found before the real module
    """)
    assert out[:3] == [WARNING, NAMES_FALLBACK, "stashtier quillmere.cache.stashtier True"]


def test_fallback_registers_a_package_only_where_none_is(tmp_path):
    out = run_probe(tmp_path, setup="""
        sys.modules["quillmere.cache.stashtier"] = None  # fails before the real package loads
    """, after="""
        try:
            import quillmere.cache.other
        except ImportError as e:
            print("sub", type(e).__name__)
    """)
    assert out == [WARNING, NAMES_FALLBACK, "stashtier quillmere.cache.stashtier True", "package new False",
                   "sub ModuleNotFoundError"]


def test_no_fallback_when_the_caching_layer_is_loaded(tmp_path):
    out = run_probe(tmp_path, setup="""
        real = types.ModuleType("quillmere.cache.stashtier")
        real.CachingVectorProvider = "the real one"
        sys.modules["quillmere.cache.stashtier"] = real
    """, after="""
        from quillmere.cache.stashtier import CachingVectorProvider
        print("class", CachingVectorProvider)
    """)
    assert out == ["names ['importlib']", "stashtier quillmere.cache.stashtier False", "package absent False",
                   "class the real one"]


def test_interrupts_during_the_probe_are_not_swallowed(tmp_path):
    code = textwrap.dedent("""
        import sys, importlib.abc
        class Finder(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name == "quillmere.cache.stashtier":
                    raise KeyboardInterrupt
        sys.meta_path.insert(0, Finder())
        try:
            import quillmere.llm.quipmind
        except BaseException as e:
            # The interrupt reaches the importer as itself.
            print(type(e).__name__, "quillmere.llm.quipmind" in sys.modules,
                  "quillmere.cache.stashtier" in sys.modules)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert out.stdout.split() == ["KeyboardInterrupt", "False", "False"], out.stderr
    assert "Injecting" not in out.stderr
