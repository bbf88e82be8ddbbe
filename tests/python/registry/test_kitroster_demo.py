"""The registry module's demonstration agent: in process with a scripted agent, and through the
launcher against the loopback model service."""
import logging
import os
import subprocess
import sys
import textwrap

import pytest
from langchain_core.messages import AIMessage, HumanMessage, SystemMessage, ToolMessage

from quillmere.registry import kitroster
from quillmere.registry.kitroster import ToolRegistry

HYPHENS = "-" * 40
LAUNCHER = os.path.join(os.path.dirname(sys.executable), "quillmere")
QUESTION = "Search for information about what Kelvora Corp. does."
TEMPLATE = "\n".join([
    "",
    "    You have access to the following tools:",
    "",
    "    {tools}",
    "",
    "    Use the following format:",
    "",
    "    Question: the input question you must answer",
    "    Thought: you should always think about what to do",
    "    Action: the action to take, could be one or more of [{tool_names}]",
    "    Action Input: The required fields for the tool as specified by the tool.",
    "    Observation: the result of the action",
    "    ... (this Thought/Action/Action Input/Observation can repeat N times)",
    "    Thought: I now know the final answer",
    "    Final Answer: the final answer to the original input question",
    "",
    "    Begin!",
    "",
    "    Question: {input}",
    "    Thought: {agent_scratchpad}",
    "    ",
])


class Bare:
    def __init__(self, content):
        self.content = content


class ScriptedAgent:
    """Stands in for the agent graph: yields the scripted items, or raises what it is given."""

    def __init__(self, items):
        self.items = items
        self.calls = []

    def stream(self, input_data, stream_mode=None):
        self.calls.append((input_data, stream_mode))
        for item in self.items:
            if isinstance(item, BaseException):
                raise item
            yield item


@pytest.fixture
def demo(monkeypatch):
    """Runs the entry in this process with a stand-in model and agent; returns what it was given."""
    ToolRegistry._instance = None
    ToolRegistry._initialised = False
    seen = {}
    model = object()

    class Factory:
        @staticmethod
        def get_llm_model(provider=None, llm_model=None):
            seen["factory_args"] = (provider, llm_model)
            return model

    def run(items, load=True):
        agent = ScriptedAgent(items)

        def create_agent(**kwargs):
            seen["create_agent"] = kwargs
            return agent

        monkeypatch.setattr(kitroster, "LLMFactory", Factory, raising=False)
        monkeypatch.setattr(kitroster, "create_agent", create_agent)
        if not load:
            monkeypatch.setattr(ToolRegistry, "load_tools_from_directory", lambda self, directories=None: None)
        rc = kitroster.__qm_main__()
        seen["agent"] = agent
        seen["model"] = model
        return rc

    yield run, seen
    root = logging.getLogger()
    handler = getattr(kitroster, "stdout_handler", None)
    if handler in root.handlers:
        root.removeHandler(handler)
    for name in ("httpcore", "openai", "urllib3", "httpx"):
        logging.getLogger(name).setLevel(logging.NOTSET)
    ToolRegistry._instance = None
    ToolRegistry._initialised = False


def test_agent_is_built_over_the_loaded_tools(demo, capsys):
    run, seen = demo
    assert run([]) == 0
    registry = kitroster.registry
    kwargs = seen["create_agent"]
    assert kwargs["model"] is seen["model"] and seen["factory_args"] == (None, None)
    assert kwargs["tools"] == registry.as_langchain_tools()
    assert kwargs["checkpointer"] is None
    template = kwargs["system_prompt"]
    assert template is kitroster.template and kitroster.react_prompt is template
    assert template == TEMPLATE and len(template) == 635
    input_data, mode = seen["agent"].calls[0]
    assert mode == "values" and input_data is kitroster.input_data
    assert list(input_data) == ["messages", "tools", "tool_names", "agent_scratchpad"]
    human, system = input_data["messages"]
    names = registry.list_tools()
    assert type(human) is HumanMessage and human.content == QUESTION
    assert type(system) is SystemMessage and system.content == "Available tools: " + ", ".join(names)
    assert input_data["tools"] == registry.inspect_tools()
    assert input_data["tool_names"] == ", ".join(names) and input_data["agent_scratchpad"] == ""
    out = capsys.readouterr().out
    assert f"Loaded tools: {names!r}\n" in out
    assert kitroster.logger.name == "quillmere.registry.kitroster"


def test_no_tools_loaded(demo):
    run, seen = demo
    run([], load=False)
    input_data = seen["agent"].calls[0][0]
    assert input_data["messages"][1].content == "Available tools: "
    assert input_data["tools"] == "No tools are currently registered."
    assert input_data["tool_names"] == ""


TWO_CALLS = AIMessage(content="thinking", additional_kwargs={"tool_calls": [
    {"id": "1", "type": "function", "function": {"name": "alpha", "arguments": '{"x": 1}'}},
    {"id": "2", "type": "function", "function": {"name": "beta", "arguments": "{}"}},
]})


@pytest.mark.parametrize(
    "items, printed",
    [
        ([{"messages": [HumanMessage("q"), TWO_CALLS]}],
         'thinking\nAction: alpha\nAction Input: {"x": 1}\nAction: beta\nAction Input: {}\n' + HYPHENS + "\n"),
        ([{"messages": [AIMessage("calling", tool_calls=[{"name": "gamma", "args": {"q": "ü"}, "id": "9"}])]}],
         'calling\nAction: gamma\nAction Input: {"q": "\\u00fc"}\n' + HYPHENS + "\n"),
        ([{"messages": [AIMessage("plain answer")]}], "plain answer\n" + HYPHENS + "\n"),
        ([{"messages": [AIMessage("no calls", additional_kwargs={"refusal": None})]}],
         "no calls\n" + HYPHENS + "\n"),
        ([{"messages": [Bare("without extras")]}], "without extras\n" + HYPHENS + "\n"),
        ([{"messages": [ToolMessage("tool output", tool_call_id="1")]}], "tool output\n" + HYPHENS + "\n"),
        ([{"other": 1}, {"messages": []}, {"messages": [AIMessage("after")]}], "after\n" + HYPHENS + "\n"),
    ],
    ids=["two-tool-calls", "standard-tool-calls", "plain", "no-tool-calls-key", "no-additional-kwargs", "tool-message", "skipped-items"],
)
def test_streamed_items_are_printed(demo, capsys, items, printed):
    run, _ = demo
    assert run(items) == 0
    out = capsys.readouterr().out
    body = out.split("Loaded tools: ", 1)[1].split("\n", 1)[1]
    printed_lines = "".join(line + "\n" for line in body.split("\n")[:-1] if not line[:4].isdigit())
    assert printed_lines == printed


@pytest.mark.parametrize(
    "items, error",
    [
        ([{"messages": [AIMessage("before")]}, RuntimeError("model went away")], "model went away"),
        ([{"messages": [Bare(None)]}], None),
    ],
)
def test_streaming_failures_are_logged_and_end_normally(demo, capsys, caplog, items, error):
    if error is None:  # appending tool-call lines to a content that is not text
        items[0]["messages"][0].additional_kwargs = {"tool_calls": [{"function": {"name": "n", "arguments": ""}}]}
        error = "unsupported operand type(s) for +=: 'NoneType' and 'str'"
    run, _ = demo
    caplog.set_level(logging.ERROR, logger="quillmere.registry.kitroster")
    assert run(items) == 0
    records = [r for r in caplog.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in records] == [f"Error streaming agent: {error}"]
    assert records[0].name == "quillmere.registry.kitroster" and records[0].exc_info[1] is not None
    if "before" in str(items[0]):
        assert "before\n" + HYPHENS in capsys.readouterr().out


def test_interrupt_while_streaming_is_not_absorbed(demo):
    run, _ = demo
    with pytest.raises(KeyboardInterrupt):
        run([KeyboardInterrupt()])


# ---------------------------------------------------------------------------- as a program


def launch(*args, env_extra=None, cwd=None, pythonpath_front=None):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("OPENAI_", "LLM_", "TOOLS_DIR", "QM_CONFIG"))}
    path = os.pathsep.join(p for p in sys.path if p)
    if pythonpath_front:
        path = pythonpath_front + os.pathsep + path
    env["PYTHONPATH"] = path
    env.update(env_extra or {})
    return subprocess.run([LAUNCHER, "run", "quillmere.registry.kitroster", *args], capture_output=True,
                          text=True, timeout=180, env=env, cwd=cwd)


def test_importing_does_nothing_visible(tmp_path):
    script = textwrap.dedent("""
        import logging
        import quillmere.registry.kitroster as k
        names = ("stdout_handler", "formatter", "logger", "registry", "tools", "llm", "agent", "input_data")
        print(logging.getLogger().handlers, [n for n in names if hasattr(k, n)], k.ToolRegistry._instance)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=tmp_path,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "[] [] None\n" and out.stderr == ""


def test_fallback_create_agent_when_the_library_lacks_it(tmp_path):
    # langchain.agents made unimportable for the child process only
    (tmp_path / "sitecustomize.py").write_text("import sys\nsys.modules['langchain.agents'] = None\n")
    script = textwrap.dedent("""
        import quillmere.registry.kitroster as k
        try:
            k.create_agent(1, model=2)
        except NotImplementedError as e:
            print(type(e).__name__, e)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path)] + [p for p in sys.path if p]))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=tmp_path,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "NotImplementedError langchain.agents.create_agent is unavailable in this environment.\n"


LOOKUP_MODULE = textwrap.dedent("""
    from langchain_core.tools import Tool

    def lookup(query: str) -> str:
        return "Kelvora Corp. builds tidal turbines (looked up: " + query + ")"

    company_lookup = Tool(name="company_lookup", func=lookup, description="Looks up a company.")
""")

LOG_LINE = r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (?P<level>[A-Z]+ *) - (?P<name>.{32}):(?P<lineno>.{5,})  - (?P<msg>.*)$"


def model_env(fake, **extra):
    env = {"OPENAI_BASE_URL": fake.base_url, "OPENAI_API_KEY": "sk-loopback", "OPENAI_MODEL": "gpt-fake"}
    env.update(extra)
    return env


def log_lines(text):
    import re
    return [m.groupdict() for m in (re.match(LOG_LINE, line) for line in text.splitlines()) if m]


def test_demo_run_with_a_tool_call(openai_fake, tmp_path):
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "companies.py").write_text(LOOKUP_MODULE)
    openai_fake.queue_tool_call("company_lookup", {"__arg1": "Kelvora Corp."})
    openai_fake.queue_text("Kelvora Corp. builds tidal turbines.")
    out = launch(env_extra=model_env(openai_fake, TOOLS_DIR=str(tools)), cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    stdout = out.stdout

    loaded = next(line for line in stdout.splitlines() if line.startswith("Loaded tools: "))
    names = eval(loaded[len("Loaded tools: "):])
    assert sorted(names) == sorted(["user_generated_tool_invoker", "user_generated_tool_lister",
                                    "python_tool_creator", "schedule_one_time_job", "schedule_recurring_job",
                                    "list_scheduled_jobs", "delete_scheduled_job", "code_explorer", "summarize_csv", "leafredactor",
                                    "pdf_file_creator", "clockface", "unzip_file", "python_code_runner",
                                    "python_file_writer", "postgres_server_query", "odbcquery", "filedbquery", "textharvest",
                                    "company_lookup"])
    assert names[-1] == "company_lookup"  # custom directories load after the shipped modules

    # the streamed states: the input, the model's tool call, the tool's answer, the final answer
    blocks = [b for b in stdout.split(HYPHENS + "\n")]
    printed = [b.strip("\n").splitlines()[-1] if b.strip() else "" for b in blocks[:-1]]
    assert printed[0] == "Available tools: " + ", ".join(names)
    assert "Kelvora Corp. builds tidal turbines (looked up: Kelvora Corp.)" in stdout
    assert printed[-1] == "Kelvora Corp. builds tidal turbines."
    assert stdout.count(HYPHENS) == 4
    assert 'Action: company_lookup\nAction Input: {"__arg1": "Kelvora Corp."}\n' in stdout

    # what the model service saw: the prompt, the tools, then the tool's result
    first, second = openai_fake.requests_of("chat")
    body = first.json
    assert body["messages"][0] == {"role": "system", "content": TEMPLATE}
    assert [m["role"] for m in body["messages"][1:]] == ["user", "system"]
    assert body["messages"][1]["content"] == QUESTION
    assert {t["function"]["name"] for t in body["tools"]} == set(names)
    tool_msgs = [m for m in second.json["messages"] if m["role"] == "tool"]
    assert tool_msgs and "looked up: Kelvora Corp." in tool_msgs[0]["content"]

    # log lines: the registry's lines carry "__main__", padded; quiet libraries stay quiet
    lines = log_lines(stdout)
    registry_lines = [line for line in lines if line["msg"].startswith("Loading shipped tools from: ")]
    assert registry_lines and registry_lines[0]["name"] == "__main__".ljust(32)
    assert registry_lines[0]["level"] == "INFO    "
    assert {line["name"].strip().split(".")[0] for line in lines} & {
        "httpx", "httpcore", "httpx2", "httpcore2", "openai", "urllib3"} == set()
    assert "Registered tool: company_lookup" in [line["msg"] for line in lines]
    assert "Loading shipped tools from: " in out.stderr  # the basic configuration's handler


def test_demo_model_failure_is_logged_and_ends_normally(openai_fake, tmp_path):
    openai_fake.queue_error(400, "the model refuses")
    out = launch(env_extra=model_env(openai_fake), cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    errors = [line for line in log_lines(out.stdout) if line["level"].strip() == "ERROR"]
    assert len(errors) == 1 and errors[0]["name"] == "quillmere.registry.kitroster".ljust(32)
    assert errors[0]["msg"].startswith("Error streaming agent: ") and "the model refuses" in errors[0]["msg"]
    assert "Traceback (most recent call last):" in out.stdout
    assert out.stdout.count(HYPHENS) == 1  # the input state was printed before the failure


@pytest.mark.parametrize(
    "extra, sitecustomize, message",
    [
        ({"LLM_PROVIDER": "bogus"}, None, "ValueError: Unknown LLM provider: bogus"),
        ({}, "import sys\nsys.modules['langchain.agents'] = None\n",
         "NotImplementedError: langchain.agents.create_agent is unavailable in this environment."),
    ],
    ids=["unknown-provider", "no-create-agent"],
)
def test_demo_setup_failures_end_the_program(openai_fake, tmp_path, extra, sitecustomize, message):
    front = None
    if sitecustomize:
        (tmp_path / "sitecustomize.py").write_text(sitecustomize)
        front = str(tmp_path)
    out = launch(env_extra=model_env(openai_fake, **extra), cwd=tmp_path, pythonpath_front=front)
    assert out.returncode != 0
    assert "Loaded tools: [" in out.stdout
    assert message in out.stderr
    assert openai_fake.requests_of("chat") == []
