"""The vector-store registry: registration, lookup, the configured provider and module loading."""
import logging
import subprocess
import sys
import textwrap

import pytest

from quillmere.utils import config as config_mod
from quillmere.vectorstores.base import VectorStore
from quillmere.vectorstores.factory import VectorStoreFactory

LOGGER = "quillmere.vectorstores.factory"


@pytest.fixture
def registry():
    """The registry's table, restored after the test."""
    saved = dict(VectorStoreFactory._providers)
    yield VectorStoreFactory._providers
    VectorStoreFactory._providers.clear()
    VectorStoreFactory._providers.update(saved)


def singleton(name):
    """A minimal provider class with the providers' one-instance rule and a recorded store call."""

    class Provider(VectorStore):
        _instance = None

        def __new__(cls, *args, **kwargs):
            if cls._instance is None:
                cls._instance = super().__new__(cls)
            return cls._instance

        def get_store(self, org_id=None, **kwargs):
            return (name, org_id)

    Provider.__name__ = Provider.__qualname__ = f"Provider_{name}"
    return Provider


@pytest.fixture
def no_config(tmp_path, monkeypatch):
    monkeypatch.delenv("VECTORSTORE_PROVIDER", raising=False)
    monkeypatch.delenv("QM_CONFIG", raising=False)
    monkeypatch.chdir(tmp_path)
    config_mod._reload()
    yield tmp_path
    config_mod._reload()


def test_register_returns_the_class_and_lookup_finds_it(registry):
    cls = singleton("alpha")
    assert VectorStoreFactory.register_provider("t-alpha")(cls) is cls
    assert VectorStoreFactory.get_provider_cls("t-alpha") is cls
    assert VectorStoreFactory.get_provider_cls("t-missing") is None
    provider = VectorStoreFactory.get_provider("t-alpha")
    assert isinstance(provider, cls) and VectorStoreFactory.get_provider("t-alpha") is provider


def test_second_registration_replaces_the_first_with_a_warning(registry, caplog):
    first, second = singleton("one"), singleton("two")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        VectorStoreFactory.register_provider("t-dup")(first)
        VectorStoreFactory.register_provider("t-dup")(first)  # the same class again: quiet
        assert not caplog.records
        VectorStoreFactory.register_provider("t-dup")(second)
    assert VectorStoreFactory.get_provider_cls("t-dup") is second
    [record] = caplog.records
    assert record.levelname == "WARNING" and "'t-dup'" in record.getMessage()
    assert "Provider_two" in record.getMessage() and "Provider_one" in record.getMessage()


@pytest.mark.parametrize("name", ["t-nosuch", "", "FAISS"])
def test_unknown_name_raises_value_error_naming_it(registry, name):
    with pytest.raises(ValueError) as err:
        VectorStoreFactory.get_provider(name)
    assert f"Unknown vector store provider: {name!r}" in str(err.value)
    assert "registered providers:" in str(err.value)


def test_register_provider_takes_text_names_only():
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        VectorStoreFactory.register_provider(3)


@pytest.mark.parametrize(
    "env, toml, expected",
    [
        (None, None, "chroma"),  # the default, as the summarizer's
        ("t-beta", None, "t-beta"),
        ("  t-beta  ", None, "t-beta"),
        ("", None, "chroma"),
        (None, 'VECTORSTORE_PROVIDER = "t-beta"\n', "t-beta"),
        ("t-alpha", 'VECTORSTORE_PROVIDER = "t-beta"\n', "t-alpha"),  # the environment wins
    ],
)
def test_get_provider_without_name_returns_the_configured_one(registry, no_config, monkeypatch, env, toml,
                                                              expected):
    classes = {"chroma": singleton("chroma"), "t-alpha": singleton("alpha"), "t-beta": singleton("beta")}
    registry.update(classes)
    if env is not None:
        monkeypatch.setenv("VECTORSTORE_PROVIDER", env)
    if toml is not None:
        (no_config / "config.toml").write_text(toml)
        config_mod._reload()
    assert type(VectorStoreFactory.get_provider()) is classes[expected]
    assert type(VectorStoreFactory.get_provider(None)) is classes[expected]


def test_get_store_is_the_configured_providers_global_store(registry, no_config, monkeypatch):
    registry["t-gamma"] = singleton("gamma")
    monkeypatch.setenv("VECTORSTORE_PROVIDER", "t-gamma")
    assert VectorStoreFactory.get_store() == ("gamma", None)


def test_configured_provider_that_is_not_registered_is_named(registry, no_config, monkeypatch):
    monkeypatch.setenv("VECTORSTORE_PROVIDER", "t-absent")
    with pytest.raises(ValueError, match="'t-absent'"):
        VectorStoreFactory.get_provider()


def test_faiss_is_registered_by_loading_the_registry():
    from quillmere.vectorstores.providers.flatvault import FAISSVectorStoreProvider

    assert VectorStoreFactory.get_provider_cls("faiss") is FAISSVectorStoreProvider


def run_python(code, env_extra=None):
    import os

    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=120)


@pytest.mark.parametrize(
    "first",
    ["quillmere.vectorstores.factory", "quillmere.vectorstores.providers.flatvault", "quillmere.vectorstores.base"],
)
def test_import_cycle_registers_each_provider_once(first):
    """Whichever module comes first, the factory and the provider see one copy of each other."""
    proc = run_python(f"""
        import logging, sys
        records = []
        class Keep(logging.Handler):
            def emit(self, record): records.append(record.getMessage())
        logging.getLogger("quillmere").addHandler(Keep())
        import {first}
        from quillmere.vectorstores.factory import VectorStoreFactory as F
        from quillmere.vectorstores.providers import flatvault
        assert F.get_provider_cls("faiss") is flatvault.FAISSVectorStoreProvider
        assert sys.modules["quillmere.vectorstores.factory"].VectorStoreFactory is F
        assert not [r for r in records if "registered again" in r], records
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_missing_provider_modules_and_libraries_are_logged_and_left_out():
    """Milvus and Chroma modules missing, FAISS's libraries missing: the registry still loads,
    FAISS registers, and asking for a missing provider names the reason."""
    proc = run_python("""
        import logging, sys
        records = []
        class Keep(logging.Handler):
            def emit(self, record): records.append((record.levelname, record.getMessage()))
        logging.getLogger("quillmere").addHandler(Keep())
        logging.getLogger("quillmere").setLevel(logging.DEBUG)
        for name in ("quillmere.vectorstores.providers.vaultmill", "quillmere.vectorstores.providers.huevault",
                     "langchain_openai", "langchain_community", "faiss", "quillmere.vectorstores.safefaiss"):
            sys.modules[name] = None  # import of these raises ImportError
        from quillmere.vectorstores.factory import VectorStoreFactory as F
        assert F.get_provider_cls("faiss") is not None
        assert F.get_provider_cls("milvus") is None and F.get_provider_cls("chroma") is None
        warned = {m.split("'")[1] for lvl, m in records if lvl == "WARNING" and "unavailable" in m}
        assert warned == {"milvus", "chroma"}, records
        try:
            F.get_provider("chroma")
        except ValueError as e:
            assert "'chroma'" in str(e) and "failed to load" in str(e), e
        else:
            raise AssertionError("no error")
        try:
            F.get_provider("faiss")  # the store class and the embedding client load only now
        except ImportError as e:
            print("construction: ImportError")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "construction: ImportError"



def test_milvus_provider_without_its_extra_names_the_extra():
    """pymilvus missing: importing the provider fails with one line naming the milvus extra,
    and the registry leaves the provider out with that line as the reason."""
    proc = run_python("""
        import sys
        sys.modules["pymilvus"] = None  # as if the milvus extra were not installed
        try:
            import quillmere.vectorstores.providers.vaultmill
        except ModuleNotFoundError as e:
            print(e.name, "|", e)
        sys.modules.pop("quillmere.vectorstores.providers.vaultmill", None)
        from quillmere.vectorstores.factory import VectorStoreFactory as F
        try:
            F.get_provider("milvus")
        except ValueError as e:
            print(e)
    """)
    assert proc.returncode == 0, proc.stderr
    first, second = proc.stdout.splitlines()
    line = ("quillmere.vectorstores.providers.vaultmill needs pymilvus, which the 'milvus' extra installs: "
            "pip install 'quillmere[milvus]'")
    assert first == "pymilvus | " + line
    assert second.startswith("Unknown vector store provider: 'milvus' (its module failed to load: "
                             "ModuleNotFoundError: " + line + ")")

def test_loading_the_registry_loads_no_store_library():
    proc = run_python("""
        import sys
        # Only the FAISS provider is under test here: the other providers' own libraries are theirs.
        sys.modules["quillmere.vectorstores.providers.vaultmill"] = None
        sys.modules["quillmere.vectorstores.providers.huevault"] = None
        import quillmere.vectorstores.factory
        heavy = [m for m in ("langchain_openai", "langchain_community", "faiss", "quillmere.vectorstores.safefaiss")
                 if m in sys.modules]
        print(heavy)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "[]"
