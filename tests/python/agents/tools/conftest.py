import pytest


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
