"""The caching vector provider's settings and set-up, deterministic ids and the scope rule."""
import hashlib
import json
import logging
import os
import subprocess
import sys
import textwrap

import pytest

from quillmere.cache import stashtier
from quillmere.cache.stashtier import CachingVectorProvider as CVP

MODULE = "quillmere.cache.stashtier"


class Remote:
    """Any object can be wrapped; construction calls none of its operations."""

    def __getattr__(self, name):
        raise AssertionError(f"construction used remote.{name}")


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


# ---------------------------------------------------------------------------
# Loading and construction


def test_loading_the_module_creates_nothing(tmp_path):
    code = textwrap.dedent("""
        import atexit, os, threading
        # What the module needs at load comes first; then only the module itself is watched.
        import logging, duckdb, numpy, langchain_core.documents, quillmere.utils.config, quillmere.agents.memory.types
        before, hooks = threading.active_count(), atexit._ncallbacks()
        from quillmere.cache import stashtier as s
        assert threading.active_count() == before, threading.enumerate()
        assert atexit._ncallbacks() == hooks
        assert os.listdir(".") == []
        assert s.CachingVectorProvider._INSTANCES == {} and s.CachingKGraph._INSTANCES == {}
        assert s.CachingVectorProvider._emb is None
        assert s.logger.name == "quillmere.cache.stashtier"
        print("ok")
    """)
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                          env={**os.environ, "QM_CONFIG": ""})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_defaults(wrap, tmp_path):
    w = wrap(Remote())
    assert w.cache_dir == os.path.join(str(tmp_path / "cache"), "vs") and os.path.isdir(w.cache_dir)
    assert w._local_cap == 1000 and (w._qcache.cap, w._qcache.ttl) == (256, 30)
    assert w._flusher.name == "VSFlush" and w._flusher.is_alive() and w._flusher.daemon
    assert (w._flusher.batch_size, w._flusher.interval_s) == (64, 0.05)
    assert w._local == [] and w._doc_index == {} and w._initialized is True


def test_one_wrapper_per_provider_object(wrap, tmp_path, caplog):
    remote = Remote()
    first = wrap(remote)
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        again = wrap(remote, cache_dir=str(tmp_path / "other"))
    assert again is first and caplog.records == []
    assert not (tmp_path / "other").exists()
    second = wrap(Remote())
    assert second is not first and second._flusher is not first._flusher
    assert second._qcache is not first._qcache and second.emb is first.emb
    assert second._flusher.name == "VSFlush"


def test_cache_dir_argument_kinds(wrap):
    earlier = wrap(Remote())
    with pytest.raises(TypeError, match=r"Argument 'cache_dir' has incorrect type \(expected str, got int\)"):
        CVP(Remote(), cache_dir=3)
    with pytest.raises(TypeError):
        CVP(Remote(), "positional")
    assert list(CVP._INSTANCES.values()) == [earlier]  # the refused calls registered nothing


@pytest.mark.parametrize("given", [None, ""])
def test_cache_dir_from_the_configuration(settings, emb, closer, tmp_path, given):
    settings.chdir(tmp_path)
    settings.delenv("CACHE_DIR", raising=False)
    w = CVP(Remote(), cache_dir=given)
    closer(w._flusher)
    assert w.cache_dir == os.path.join("./data/cache", "vs") and (tmp_path / "data" / "cache" / "vs").is_dir()
    settings.setenv("CACHE_DIR", str(tmp_path / "elsewhere"))
    w2 = CVP(Remote(), cache_dir=given)
    closer(w2._flusher)
    assert w2.cache_dir == os.path.join(str(tmp_path / "elsewhere"), "vs")


@pytest.mark.parametrize(
    "env, attribute, value",
    [
        ({"QM_CACHE_BATCH": "10"}, "batch", 10),
        ({"QM_CACHE_BATCH": " 64 "}, "batch", 64),
        ({"QM_CACHE_FLUSH_S": "2"}, "interval", 2.0),
        ({"QM_CACHE_FLUSH_S": " 1.5e-1 "}, "interval", 0.15),
        ({"QM_CACHE_VS_LOCAL_CAP": "3"}, "local_cap", 3),
        ({"QM_CACHE_Q_CAP": "-2"}, "qcap", -2),
        ({"QM_CACHE_Q_TTL": "+7"}, "ttl", 7),
    ],
)
def test_settings(wrap, settings, env, attribute, value):
    for name, text in env.items():
        settings.setenv(name, text)
    w = wrap(Remote())
    got = {"batch": w._flusher.batch_size, "interval": w._flusher.interval_s, "local_cap": w._local_cap,
           "qcap": w._qcache.cap, "ttl": w._qcache.ttl}[attribute]
    assert got == value


@pytest.mark.parametrize(
    "name, text",
    [
        ("QM_CACHE_Q_TTL", "2.5"),
        ("QM_CACHE_Q_TTL", "0.5"),
        ("QM_CACHE_VS_LOCAL_CAP", ""),
        ("QM_CACHE_BATCH", "abc"),
        ("QM_CACHE_Q_CAP", "1_000"),
        ("QM_CACHE_FLUSH_S", "fast"),
        ("QM_CACHE_FLUSH_S", "inf"),
        ("QM_CACHE_FLUSH_S", ""),
    ],
)
def test_a_setting_that_does_not_parse_fails_the_set_up_until_it_is_mended(wrap, settings, tmp_path, name, text):
    remote = Remote()
    settings.setenv(name, text)
    with pytest.raises(ValueError, match=name):
        wrap(remote)
    failed = CVP._INSTANCES[id(remote)]
    assert failed._initialized is False and not hasattr(failed, "_flusher")
    assert os.path.isdir(failed.cache_dir)  # work done before the bad read stays done
    settings.delenv(name)
    assert wrap(remote) is failed and failed._initialized is True


def test_a_later_wrapper_reads_the_settings_afresh_an_earlier_one_keeps_its_own(wrap, settings):
    remote = Remote()
    first = wrap(remote)
    settings.setenv("QM_CACHE_BATCH", "7")
    assert wrap(remote)._flusher.batch_size == 64
    assert wrap(Remote())._flusher.batch_size == 7


def test_each_wrapper_registers_one_exit_hook(wrap):
    import atexit

    stashtier._FlushThread("T", lambda batch: None, 1.0, 1)  # the module's own hook comes with its first thread
    before = atexit._ncallbacks()
    w = wrap(Remote())
    wrap(w.remote)  # no second hook
    assert atexit._ncallbacks() == before + 1


def test_embeddings_client_is_made_once_from_openai(settings, closer, tmp_path, openai_fake, monkeypatch, Doc):
    monkeypatch.setattr(CVP, "_emb", None)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    monkeypatch.setenv("OPENAI_BASE_URL", openai_fake.base_url)
    first = CVP(Remote(), cache_dir=str(tmp_path))
    closer(first._flusher)
    second = CVP(Remote(), cache_dir=str(tmp_path))
    closer(second._flusher)
    from langchain_openai import OpenAIEmbeddings

    assert isinstance(CVP._emb, OpenAIEmbeddings) and first.emb is CVP._emb and second.emb is CVP._emb
    first._stage_local("a", Doc("the shadow index embeds through the service"))
    assert len(first._local) == 1 and first._local[0].emb.shape == (1536,)
    assert first._local[0].emb.dtype.name == "float32"
    assert len(openai_fake.requests_of("embeddings")) == 1


def test_without_an_embeddings_client_the_wrapper_carries_on(settings, closer, tmp_path, monkeypatch, caplog):
    monkeypatch.setattr(CVP, "_emb", None)
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    with caplog.at_level(logging.WARNING, logger=MODULE):
        w = CVP(Remote(), cache_dir=str(tmp_path))
        closer(w._flusher)
        w2 = CVP(Remote(), cache_dir=str(tmp_path))
        closer(w2._flusher)
    assert w.emb is None and CVP._emb is None
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 2 and not warnings[0].exc_info
    assert warnings[0].getMessage().startswith("CachingVectorProvider: local embeddings unavailable: ")


# ---------------------------------------------------------------------------
# Deterministic ids


@pytest.mark.parametrize(
    "text, meta, hashed",
    [
        ("abc", {"user_id": "u1", "org_id": "o1"}, 'abc{"org_id": "o1", "user_id": "u1"}'),
        ("abc", None, "abc"),
        ("abc", {}, "abc"),
        ("", {"a": 1}, '{"a": 1}'),
        ("é", {"k": "é"}, 'é{"k": "\\u00e9"}'),
        ("x", {"b": {"z": 1, "a": [1.0, None, True]}, "a": 1e16},
         'x{"a": 1e+16, "b": {"a": [1.0, null, true], "z": 1}}'),
        ("x", {7: "n", 2: "m"}, 'x{"2": "m", "7": "n"}'),
    ],
)
def test_det_id(text, meta, hashed):
    assert CVP._det_id(text, meta) == sha(hashed)


def test_det_id_does_not_depend_on_insertion_order_and_falls_back_for_values_without_json():
    a = {"x": {"p": 1, "q": 2}, "y": 3}
    b = {"y": 3, "x": {"q": 2, "p": 1}}
    assert CVP._det_id("t", a) == CVP._det_id("t", b)
    odd = {"when": {1, 2}}
    assert CVP._det_id("t", odd) == sha("t" + repr(odd))
    mixed = {1: "a", "b": 2}  # keys that cannot be sorted together
    assert CVP._det_id("t", mixed) == sha("t" + repr(mixed))
    with pytest.raises(TypeError, match=r"Argument 'text' has incorrect type \(expected str, got NoneType\)"):
        CVP._det_id(None, {})


# ---------------------------------------------------------------------------
# Scope keys and the scope rule


@pytest.mark.parametrize(
    "mapping, scope_kwargs, scope_meta",
    [
        ({}, ("", "", ""), ("", "", "")),
        ({"org_id": None, "user_id": 0, "caller_role_level": 3, "role_level": 2.0},
         ("None", "0", "3"), ("None", "0", "2.0")),
        ({"org_id": "o1", "user_id": "u1", "caller_role_level": True, "role_level": "5"},
         ("o1", "u1", "True"), ("o1", "u1", "5")),
    ],
)
def test_scope_keys(mapping, scope_kwargs, scope_meta):
    assert CVP._scope_from_kwargs(mapping) == scope_kwargs
    assert CVP._scope_key(mapping) == scope_meta


IN_SCOPE = [
    # metadata, scope, visible
    ({}, ("", "", ""), True),
    ({"org_id": "o1"}, ("", "", ""), False),          # a search without organisation sees global items only
    ({"org_id": "o1"}, ("None", "", ""), False),
    ({"org_id": "o1"}, ("global", "", ""), False),
    ({"scope": "global"}, ("global", "", ""), True),
    ({"org_id": "global"}, ("", "", ""), True),
    ({}, ("o1", "", ""), False),                      # without organisation, against one that names it
    ({"org_id": "o1"}, ("o1", "", ""), True),
    ({"org_id": "O1"}, ("o1", "", ""), False),
    ({"org_id": "o1", "user_id": "u1"}, ("o1", "u1", ""), True),
    ({"org_id": "o1", "user_id": "u2"}, ("o1", "u1", ""), False),
    ({"org_id": "o1", "user_id": "0"}, ("o1", "u1", ""), True),   # the organisation's shared items
    ({"org_id": "o1"}, ("o1", "u1", ""), True),
    ({"org_id": "o1", "user_id": "u2"}, ("o1", "", ""), True),    # no user in the scope: no restriction
    ({"org_id": "o1", "user_id": 0}, ("o1", "0", ""), True),
    ({"role_level": 2}, ("", "", "2"), True),
    ({"role_level": "2"}, ("", "", "2"), True),
    ({}, ("", "", "2"), True),
    ({"role_level": 3}, ("", "", "2"), False),
    ({"role_level": None}, ("", "", "2"), False),     # only a missing level counts as 0
    ({"role_level": None}, ("", "", ""), True),       # no role part: no role check
    ({"role_level": "abc"}, ("", "", "2"), False),
    ({"role_level": "2.5"}, ("", "", "2"), False),
    ({"role_level": 1}, ("", "", "2.0"), False),      # a role part that is not an integer admits nothing
    ({"role_level": 5}, ("", "", ""), True),
    (None, ("", "", ""), True),
]


@pytest.mark.parametrize("meta, scope, visible", IN_SCOPE)
def test_in_scope(meta, scope, visible):
    assert CVP._in_scope(meta, scope) is visible


@pytest.mark.parametrize("scope, error", [(["", "", ""], TypeError), (("", ""), ValueError), (None, TypeError)])
def test_in_scope_wants_a_scope_key(scope, error):
    with pytest.raises(error):
        CVP._in_scope({}, scope)
