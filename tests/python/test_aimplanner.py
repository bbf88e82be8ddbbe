"""The goal decomposer: the prompt, reply parsing and fallback, errors, the demonstration."""
import logging
import warnings

import pytest

from quillmere import aimplanner
from quillmere.aimplanner import GoalDecomposer

LOGGER = "quillmere.aimplanner"
PROMPT = ("You are a planning assistant. Given the following input, extract a high-level goal and break it down "
          "into clear objectives. \nInput: {input_statement}\n\n"
          "Return a JSON object with keys 'goal' and 'objectives' (a list).")


@pytest.fixture
def llm(openai_llm):
    warnings.simplefilter("ignore")  # LLMChain's deprecation notices (restored after each test)
    return openai_llm


def logs(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_module_and_construction(llm, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert aimplanner.__version__ == "1.0" and aimplanner.__status__ == "Production"
    assert GoalDecomposer.__doc__ is None
    d = GoalDecomposer(llm=llm)
    assert d.llm is llm and d.template.input_variables == ["input_statement"]
    assert d.template.template == PROMPT
    assert d.chain.llm is llm and d.chain.prompt is d.template
    assert logs(caplog) == [("INFO", "Initializing GoalDecomposer")]


@pytest.mark.parametrize(
    "reply, result",
    [
        ('{"goal": "Get fit", "objectives": ["run", "eat well"]}', {"goal": "Get fit", "objectives": ["run", "eat well"]}),
        ('{"objectives": "text", "goal": 1, "extra": null}', {"objectives": "text", "goal": 1, "extra": None}),
        (' \n\t{"goal": "g"}\n ', {"goal": "g"}),
        ("null", None),
    ],
)
def test_parsed_replies(llm, openai_fake, caplog, reply, result):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    openai_fake.queue_text(reply)
    got = GoalDecomposer(llm).decompose("Stay healthy")
    assert got == result and (got is None or list(got) == list(result))
    assert openai_fake.last_request.json["messages"] == [
        {"role": "user", "content": PROMPT.replace("{input_statement}", "Stay healthy")}]
    assert logs(caplog)[1:] == [("INFO", "Decomposing goal from statement: Stay healthy"),
                                ("DEBUG", f"Raw decomposition response: {reply}"),
                                ("INFO", f"Decomposition result: {result}")]


@pytest.mark.parametrize(
    "reply",
    [
        'Here is the plan: {"goal": "g", "objectives": []}',
        # A fence around valid JSON is not looked through: the whole reply, fence included,
        # becomes the goal.
        '```json\n{"goal": "fenced", "objectives": []}\n```',
        '\n```\n{"goal": "bare fence"}\n```\n',
        '```json\n{"goal": broken}\n```',
        '```json\n{"goal": "g"}\n```\nHope this helps.',
        "",
    ],
)
def test_unparsable_replies_fall_back(llm, openai_fake, caplog, reply):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    openai_fake.queue_text(reply)
    got = GoalDecomposer(llm).decompose("Stay healthy")
    assert got == {"goal": reply, "objectives": []} and type(got["goal"]) is str
    warnings_logged = [m for lvl, m in logs(caplog) if lvl == "WARNING"]
    assert len(warnings_logged) == 1 and warnings_logged[0].startswith("Failed to parse decomposition JSON: ")


def test_other_json_values_raise_after_the_result_line(llm, openai_fake, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    openai_fake.queue_text("[1, 2]")
    with pytest.raises(TypeError, match="Expected dict, got list"):
        GoalDecomposer(llm).decompose("x")
    assert logs(caplog)[-1] == ("INFO", "Decomposition result: [1, 2]")


def test_every_call_asks_the_model(llm, openai_fake):
    d = GoalDecomposer(llm)
    d.decompose("same")
    d.decompose("same")
    assert len(openai_fake.requests_of("chat")) == 2


@pytest.mark.parametrize("bad", [None, 3, type("S", (str,), {})("x")])
def test_statement_must_be_text(llm, caplog, bad):
    d = GoalDecomposer(llm)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(TypeError, match="Argument 'input_statement' has incorrect type"):
        d.decompose(bad)
    assert logs(caplog) == []


def test_model_errors_propagate(llm, openai_fake, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    openai_fake.queue_error(400, "refused")
    with pytest.raises(Exception, match="refused"):
        GoalDecomposer(llm).decompose("x")
    assert logs(caplog)[1:] == [("INFO", "Decomposing goal from statement: x")]


def test_demonstration(launch_demo, openai_fake):
    openai_fake.queue_text('{"goal": "Be healthier", "objectives": ["Exercise", "Eat better"]}')
    out = launch_demo("quillmere.aimplanner", OPENAI_API_KEY="sk-demo", OPENAI_BASE_URL=openai_fake.base_url)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "Decomposed Goal: Be healthier\nObjectives: ['Exercise', 'Eat better']\n"
    sent = openai_fake.last_request.json["messages"][0]["content"]
    assert "Input: I want to improve my health by exercising more and eating better.\n" in sent


def test_demonstration_on_null_reply_fails(launch_demo, openai_fake):
    openai_fake.queue_text("null")
    out = launch_demo("quillmere.aimplanner", OPENAI_API_KEY="sk-demo", OPENAI_BASE_URL=openai_fake.base_url)
    assert out.returncode == 1 and out.stdout == "" and "AttributeError" in out.stderr
