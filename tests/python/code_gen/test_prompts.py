"""The prompt generator: templates, generation through a chat model, errors, the demonstration."""
import logging

import pytest
from langchain_core.messages import AIMessage

from quillmere.code_gen import prompts
from quillmere.code_gen.prompts import PromptGenerator

LOGGER = "quillmere.code_gen.prompts"

INSTRUCTIONS = {
    "refactor": ("You are an expert software engineer. Refactor the following code to improve readability, "
                 "performance, and maintainability while preserving its functionality.", "Refactored Code:"),
    "document": ("You are a technical writer. Generate comprehensive documentation for the following code. "
                 "Explain its functionality, inputs, outputs, and any potential edge cases.", "Documentation:"),
    "summarize": ("Summarize the functionality of the following code in a concise manner.", "Summary:"),
    "unit_tests": ("You are a software tester. Generate a set of unit tests for the following code. Cover typical "
                   "use cases, edge cases, and error handling scenarios.", "Unit Tests:"),
}


def expected_prompt(task, code):
    instruction, label = INSTRUCTIONS[task]
    return f"{instruction}\n\nCode:\n{code}\n\n{label}"


def logs(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


class Replying:
    """A runnable chat model stand-in answering with a fixed object."""

    def __init__(self, reply):
        self.reply, self.prompts = reply, []

    def __call__(self, prompt_value):
        self.prompts.append(prompt_value.to_string())
        return self.reply


def test_module_and_templates():
    assert prompts.__version__ == "1.0" and prompts.__status__ == "Production"
    assert PromptGenerator.__doc__.startswith("Generates code-related prompts using an LLM.")
    gen = PromptGenerator(llm=None)
    assert list(gen.templates) == list(INSTRUCTIONS)
    for task, tmpl in gen.templates.items():
        assert tmpl.input_variables == ["code"]
        assert tmpl.template == expected_prompt(task, "{code}")


@pytest.mark.parametrize("task", list(INSTRUCTIONS))
def test_each_task_reaches_the_model(openai_llm, openai_fake, caplog, task):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    code = "def f(d):\n    return {k: v for k, v in d.items()}\n"
    openai_fake.queue_text("  \n\tline one\n\nline two \n ")
    out = PromptGenerator(openai_llm).generate(task, code)
    assert out == "line one\n\nline two"
    assert openai_fake.last_request.json["messages"] == [{"role": "user", "content": expected_prompt(task, code)}]
    assert logs(caplog) == [
        ("INFO", "Initializing PromptGenerator"),
        ("INFO", f"Generating prompt for task: {task}"),
        ("DEBUG", f"PromptGenerator result for task '{task}': line one\n\nline two"),
    ]


@pytest.mark.parametrize(
    "reply, text",
    [
        (AIMessage(content="   "), ""),
        (AIMessage(content=[{"type": "text", "text": " part one,"}, {"type": "text", "text": " two "}]),
         "part one, two"),
        ("  plain text model answer \n", "plain text model answer"),
    ],
)
def test_reply_forms(reply, text):
    from langchain_core.runnables import RunnableLambda

    model = Replying(reply)
    out = PromptGenerator(RunnableLambda(model)).generate("summarize", code="")
    assert out == text and type(out) is str
    assert model.prompts == [expected_prompt("summarize", "")]


def test_a_reply_without_content_fails():
    from langchain_core.runnables import RunnableLambda

    with pytest.raises(AttributeError):
        PromptGenerator(RunnableLambda(Replying(42))).generate("refactor", "x")


def test_gemini_text_model(llm_factory, monkeypatch, gemini_fake):
    monkeypatch.setenv("GEMINI_API_KEY", "g-test")
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", gemini_fake.base_url)
    gemini_fake.queue_text(" A summary. ")
    llm = llm_factory.get_llm_model("gemini", "gemini-2.5-flash")
    assert PromptGenerator(llm).generate("summarize", "x = 1") == "A summary."
    assert gemini_fake.last_request.json["contents"] == [
        {"role": "user", "parts": [{"text": expected_prompt("summarize", "x = 1")}]}]


@pytest.mark.parametrize("task", ["Refactor", "unit tests", ""])
def test_unsupported_task(openai_llm, openai_fake, caplog, task):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    gen = PromptGenerator(openai_llm)
    with pytest.raises(ValueError) as err:
        gen.generate(task, "x")
    assert str(err.value) == (f"Unsupported task '{task}'. Supported tasks are: "
                              "['refactor', 'document', 'summarize', 'unit_tests']")
    assert logs(caplog)[1:] == [("INFO", f"Generating prompt for task: {task}"),
                                ("ERROR", f"Unsupported task '{task}' requested")]
    assert openai_fake.requests == []


def test_task_list_is_read_at_call_time():
    gen = PromptGenerator(None)
    del gen.templates["document"]
    with pytest.raises(ValueError, match=r"\['refactor', 'summarize', 'unit_tests'\]$"):
        gen.generate("document", "x")


@pytest.mark.parametrize("args, name", [((None, "x"), "task"), (("refactor", None), "code"),
                                        (("refactor", type("S", (str,), {})("x")), "code")])
def test_argument_types(caplog, args, name):
    gen = PromptGenerator(None)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        gen.generate(*args)
    assert logs(caplog) == []


def test_model_errors_propagate(openai_llm, openai_fake, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    openai_fake.queue_error(400, "refused")
    with pytest.raises(Exception, match="refused"):
        PromptGenerator(openai_llm).generate("refactor", "x")
    assert logs(caplog)[1:] == [("INFO", "Generating prompt for task: refactor")]


def test_demonstration(launch_demo, openai_fake):
    for text in ("R", "D", "S", "U"):
        openai_fake.queue_text(f" {text} ")
    out = launch_demo("quillmere.code_gen.prompts", OPENAI_API_KEY="sk-demo", OPENAI_BASE_URL=openai_fake.base_url)
    assert out.returncode == 0, out.stderr
    assert out.stdout == ("=== Refactored Code ===\nR\n\n=== Documentation ===\nD\n\n"
                          "=== Summary ===\nS\n\n=== Unit Tests ===\nU\n")
    sample = "def add(a, b):\n    return a + b"
    sent = [r.json["messages"][0]["content"] for r in openai_fake.requests_of("chat")]
    assert sent == [expected_prompt(t, sample) for t in INSTRUCTIONS]


def test_demonstration_without_key_fails(launch_demo):
    out = launch_demo("quillmere.code_gen.prompts")
    assert out.returncode == 1 and out.stdout == ""
    assert "OPENAI_API_KEY must be provided for OpenAILLM LLM." in out.stderr
