"""The tools package body: run-configuration parameter lookup."""
import pytest

from quillmere.agents.tools import get_config_param


@pytest.mark.parametrize(
    "config, key, expected",
    [
        ({"configurable": {"user_id": "u1", "org_id": "o"}}, "user_id", "u1"),
        ({"configurable": {"user_id": "u1"}}, "org_id", None),
        ({"configurable": None}, "user_id", None),
        ({}, "user_id", None),
        (None, "user_id", None),
        ("not a mapping", "user_id", None),
        ({"configurable": {"llm": {"model": "m"}}}, "llm", {"model": "m"}),
    ],
)
def test_get_config_param(config, key, expected):
    assert get_config_param(config, key) == expected


def test_package_exports_only_the_lookup():
    import types

    import quillmere.agents.tools as tools

    # Tool modules imported elsewhere in the run appear as attributes of the package.
    public = [n for n, v in vars(tools).items() if not n.startswith("__") and not isinstance(v, types.ModuleType)]
    assert public == ["get_config_param"]
