import pytest

from fakes.web_fake import WebFake, allow_loopback, no_network, web  # noqa: F401 (fixtures)


@pytest.fixture
def empty_dynamic_tables():
    """Empties the process's dynamic tool tables for one test and restores them after."""
    from quillmere.agents.tools import latecaller

    tables = (latecaller.dynamic_registry, latecaller.dynamic_info)
    saved = [dict(t) for t in tables]
    for t in tables:
        t.clear()
    yield
    for t, old in zip(tables, saved):
        t.clear()
        t.update(old)


@pytest.fixture
def web2():
    """A second WebFake, on 127.0.0.2."""
    fake = WebFake("127.0.0.2")
    yield fake
    fake.stop()


@pytest.fixture
def config_file(tmp_path, monkeypatch):
    """Writes a TOML configuration for one test: config_file('KEY = "v"')."""
    from quillmere.utils import config as config_mod

    def write(text: str):
        path = tmp_path / "config.toml"
        path.write_text(text)
        monkeypatch.setenv("QM_CONFIG", str(path))
        config_mod._reload()
        return path

    yield write
    monkeypatch.delenv("QM_CONFIG", raising=False)
    config_mod._reload()
