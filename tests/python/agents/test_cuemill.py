"""The prompt store."""
import pytest

PREAMBLE_START = "You are called 'Zennick' and you are developed by the Tavrin team."


@pytest.fixture
def store(monkeypatch):
    from quillmere.agents import cuemill

    monkeypatch.setattr(cuemill.PromptFactory, "_instance", None)
    return cuemill


def test_prompts(store):
    from quillmere.agents.orchestrator import single_agent_prompt

    pf = store.PromptFactory()
    assert pf.get_prompt("u", "o", "gpt") == single_agent_prompt
    pf.update_prompt("u", "o", "gpt", "Be kind.")
    stored = pf.get_prompt("u", "o", "gpt")
    preamble = stored[: -len("Be kind.")]
    assert stored.startswith(PREAMBLE_START) and len(preamble) == 921 and preamble.count("\n") == 6
    assert preamble.endswith("to return an actual file\n") and "STORE AWS Credentials" in preamble
    assert pf.get_prompt("u", "o", "other") == single_agent_prompt
    assert pf.get_prompt("U", "o", "gpt") == single_agent_prompt  # letter case counts
    pf.update_prompt("u", "o", "gpt", "")
    assert pf.get_prompt("u", "o", "gpt") == preamble
    pf.update_prompt("u", "o", "gpt", "second")
    assert pf.get_prompt("u", "o", "gpt") == preamble + "second"
    pf.update_prompt("u", "o", "gpt", pf.get_prompt("u", "o", "gpt"))
    assert pf.get_prompt("u", "o", "gpt") == preamble + preamble + "second"


def test_singleton(store):
    first = store.PromptFactory()
    first.update_prompt("u", "o", "t", "kept")
    second = store.PromptFactory()
    assert second is first and second.get_prompt("u", "o", "t").endswith("kept")


def test_construction_with_arguments_is_refused(store):
    with pytest.raises(TypeError):
        store.PromptFactory("x")
    with pytest.raises(TypeError):
        store.PromptFactory(user_id="x")
    pf = store.PromptFactory()
    assert pf._initialized is True and pf._prompts == {}


@pytest.mark.parametrize("args, bad", [
    ((None, "o", "t"), "user_id"), (("u", 1, "t"), "org_id"), (("u", "o", None), "llm_type"),
    ((type("S", (str,), {})("u"), None, "t"), "user_id")])
def test_argument_checks(store, args, bad):
    pf = store.PromptFactory()
    with pytest.raises(TypeError, match=f"'{bad}'"):
        pf.get_prompt(*args)
    with pytest.raises(TypeError, match=f"'{bad}'"):
        pf.update_prompt(*args, "p")
    with pytest.raises(TypeError, match="'prompt'"):
        pf.update_prompt("u", "o", "t", None)
    assert pf._prompts == {}
