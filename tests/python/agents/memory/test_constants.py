"""The memory scope constants."""
import pytest

from quillmere.agents.memory import constants


def test_seven_constants_in_order():
    public = [n for n in vars(constants) if n.isupper()]
    assert public == ["SYSTEM_USER_ID", "SCOPE_GLOBAL", "SCOPE_ORG", "SCOPE_USER", "SCOPE_THREAD",
                      "ROLE_LEVEL_DEFAULT", "DEFAULT_K"]


@pytest.mark.parametrize("name, value", [
    ("SYSTEM_USER_ID", "0"),
    ("SCOPE_GLOBAL", "global"),
    ("SCOPE_ORG", "org"),
    ("SCOPE_USER", "user"),
    ("SCOPE_THREAD", "thread"),
    ("ROLE_LEVEL_DEFAULT", 0),
    ("DEFAULT_K", 5),
])
def test_values_and_types(name, value):
    got = getattr(constants, name)
    assert got == value and type(got) is type(value)


def test_system_user_is_text_not_number():
    assert constants.SYSTEM_USER_ID != 0
