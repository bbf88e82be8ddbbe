"""The graph factory: the shared factory, backend choice, the graph cache."""
import logging
import os
import threading

import pytest

from quillmere.kgraph import factory as factory_mod
from quillmere.kgraph.factory import KGraphFactory, get_graph
from quillmere.utils import config as config_mod

LOGGER = "quillmere.kgraph.factory"


@pytest.fixture
def configure(tmp_path, monkeypatch, graph_cls, store):
    """Writes the configuration file (TOML text) and starts from no shared factory or graph."""
    monkeypatch.setattr(KGraphFactory, "_instance", None)
    monkeypatch.delenv("DATA_DIR", raising=False)
    monkeypatch.delenv("KGRAPH", raising=False)

    def write(text=""):
        path = tmp_path / "config.toml"
        path.write_text(text)
        monkeypatch.setenv("QM_CONFIG", str(path))
        config_mod._reload()

    write()
    yield write
    config_mod._reload()


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_shared_factory_is_made_once(configure, caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        first = KGraphFactory.get_instance()
        assert messages(caplog) == [
            ("DEBUG", "KGraphFactory.get_instance called"),
            ("DEBUG", "Creating KGraphFactory singleton instance."),
            ("DEBUG", "KGraphFactory initialized."),
        ]
        caplog.clear()
        assert KGraphFactory.get_instance() is first
        assert messages(caplog) == [("DEBUG", "KGraphFactory.get_instance called")]
    assert first._providers == {}
    assert type(first._config).__name__ == "Config"


def test_direct_construction_is_independent(configure):
    own = KGraphFactory()
    assert own._providers == {}
    assert KGraphFactory._instance is None
    assert KGraphFactory.get_instance() is not own


def test_concurrent_first_calls_share_one_factory(configure):
    seen = []
    threads = [threading.Thread(target=lambda: seen.append(KGraphFactory.get_instance())) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({id(f) for f in seen}) == 1 and len(seen) == 8


def test_failed_creation_leaves_no_shared_factory(configure, monkeypatch):
    monkeypatch.setenv("QM_CONFIG", "/nonexistent/config.toml")
    config_mod._reload()
    with pytest.raises(FileNotFoundError):
        KGraphFactory.get_instance()
    assert KGraphFactory._instance is None
    configure()
    assert KGraphFactory.get_instance() is KGraphFactory._instance
    assert not KGraphFactory._lock.locked()


@pytest.mark.parametrize(
    "configured, override, outcome",
    [
        ("", None, "duckdb_sqlite"),
        ("", {}, "duckdb_sqlite"),
        ('[KGRAPH]\nBACKEND = "duckdb_sqlite"\n', None, "duckdb_sqlite"),
        ('[KGRAPH]\nBACKEND = "neo"\n', {"KGRAPH.BACKEND": "duckdb_sqlite"}, "duckdb_sqlite"),
        ('[KGRAPH]\nBACKEND = "neo"\n', {"KGRAPH.BACKEND": ""}, "Unknown kgraph backend: neo"),
        ('[KGRAPH]\nBACKEND = "neo"\n', {"KGRAPH.BACKEND": None}, "Unknown kgraph backend: neo"),
        ('[KGRAPH]\nBACKEND = "neo"\n', {"KGRAPH": {"BACKEND": "duckdb_sqlite"}}, "Unknown kgraph backend: neo"),
        ('[KGRAPH]\nBACKEND = ""\n', None, "Unknown kgraph backend: "),
        ("", {"KGRAPH.BACKEND": "sqlite"}, "Unknown kgraph backend: sqlite"),
    ],
)
def test_backend_choice(configure, tmp_path, monkeypatch, caplog, configured, override, outcome):
    configure(configured)
    monkeypatch.setenv("DATA_DIR", str(tmp_path / "kg"))
    over = None if override is None else dict(override, DATA_DIR=str(tmp_path / "kg"))
    f = KGraphFactory.get_instance()
    if outcome == "duckdb_sqlite":
        graph = f.get_kgraph(over)
        assert type(graph).__name__ == "DuckSqliteGraph"
        assert f._providers == {"duckdb_sqlite": graph}
        return
    backend = outcome.split(": ", 1)[1]
    for _ in range(2):  # nothing is cached: every call logs and fails the same way
        caplog.clear()
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            with pytest.raises(ValueError) as err:
                f.get_kgraph(over)
        assert str(err.value) == outcome
        assert messages(caplog) == [
            ("DEBUG", f"get_kgraph called backend={backend} overrides={over}"),
            ("INFO", f"Instantiating new KGraph provider for backend '{backend}'"),
        ]
    assert f._providers == {}


def test_first_folder_wins_and_later_calls_hit_the_cache(configure, tmp_path, caplog):
    f = KGraphFactory.get_instance()
    first = f.get_kgraph({"DATA_DIR": str(tmp_path / "one")})
    assert os.path.isfile(tmp_path / "one" / "kgraph.duckdb")
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        again = f.get_kgraph(config_override={"DATA_DIR": str(tmp_path / "two")})
    assert again is first
    assert not (tmp_path / "two").exists()
    assert messages(caplog)[-1] == ("DEBUG", "Returning cached KGraph provider for backend 'duckdb_sqlite'")
    # Even a separate factory hands out the one graph of the process.
    assert KGraphFactory().get_kgraph({"DATA_DIR": str(tmp_path / "three")}) is first
    assert get_graph() is first is KGraphFactory.get_instance().get_kgraph()


@pytest.mark.parametrize("override", [None, {"DATA_DIR": ""}, {"DATA_DIR": None}, {"OTHER": "x"}])
def test_configured_data_dir_is_the_fallback(configure, tmp_path, monkeypatch, override):
    monkeypatch.setenv("DATA_DIR", str(tmp_path / "configured"))
    graph = KGraphFactory.get_instance().get_kgraph(override)
    assert graph.db_path == os.path.join(str(tmp_path / "configured"), "kgraph.duckdb")


def test_no_data_dir_fails_until_one_is_given(configure, tmp_path, caplog):
    f = KGraphFactory.get_instance()
    with pytest.raises(TypeError, match="Argument 'persist_path' has incorrect type"):
        f.get_kgraph()
    assert f._providers == {}
    with caplog.at_level(logging.INFO, logger=LOGGER):
        graph = f.get_kgraph({"DATA_DIR": str(tmp_path / "later")})
    assert graph.db_path == os.path.join(str(tmp_path / "later"), "kgraph.duckdb")
    assert ("INFO", "Instantiating new KGraph provider for backend 'duckdb_sqlite'") in messages(caplog)


def test_failed_graph_construction_is_not_cached(configure, store, tmp_path):
    store.registry.fail = RuntimeError("no vector store")
    f = KGraphFactory.get_instance()
    with pytest.raises(RuntimeError, match="no vector store"):
        f.get_kgraph({"DATA_DIR": str(tmp_path)})
    assert f._providers == {}
    store.registry.fail = None
    assert f.get_kgraph({"DATA_DIR": str(tmp_path)}).vector_store is store


@pytest.mark.parametrize("override", [["DATA_DIR", "x"], "DATA_DIR=x", 3])
def test_override_of_another_kind_is_refused_before_logging(configure, caplog, override):
    f = KGraphFactory.get_instance()
    for call in (lambda: f.get_kgraph(override), lambda: get_graph(config_override=override)):
        caplog.clear()
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            with pytest.raises(TypeError) as err:
                call()
        assert str(err.value) == (
            f"Argument 'config_override' has incorrect type (expected dict, got {type(override).__name__})"
        )
        assert [m for m in messages(caplog) if "get_kgraph" in m[1] or "Instantiating" in m[1]] == []


def test_class_documentation():
    assert KGraphFactory.__doc__ == "\n    Singleton factory to return kgraph provider instances.\n    "
    assert factory_mod.get_graph.__doc__
