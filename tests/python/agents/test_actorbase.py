"""BaseAgent: abstract refusals, construction, api_info forms and masking, entry checks."""
import abc
import logging

import pytest

from quillmere.agents import actorbase
from quillmere.agents.actorbase import BaseAgent


class Agent(BaseAgent):
    def run_task(self, task, *args, **kwargs):
        return ("ran", task, args, kwargs)

    def chat(self, messages, config=None, additional=False):
        return "reply"


class BaseCalls(BaseAgent):
    """Reaches the base class's own run_task and chat."""

    def run_task(self, task, *args, **kwargs):
        return super().run_task(task, *args, **kwargs)

    def chat(self, messages, config=None, additional=False):
        return super().chat(messages, config, additional)


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.INFO)
    return caplog


def lines(caplog, name):
    return [r.getMessage() for r in caplog.records if r.name == name]


def test_module_and_class_shape():
    assert actorbase.__version__ == "1.0" and actorbase.__status__ == "Production"
    assert issubclass(BaseAgent, abc.ABC) and type(BaseAgent) is abc.ABCMeta
    assert BaseAgent.__abstractmethods__ == frozenset({"run_task", "chat"})
    assert BaseAgent.__doc__ == (
        "Abstract base class for agents in Quillmere.\n"
        "Each agent should implement the run_task method to perform its designated operations."
    )


class OnlyRun(BaseAgent):
    def run_task(self, task, *args, **kwargs):
        return task


class OnlyChat(BaseAgent):
    def chat(self, messages, config=None, additional=False):
        return None


@pytest.mark.parametrize("cls", [BaseAgent, OnlyRun, OnlyChat])
def test_abstract_classes_are_refused_before_init(log, cls):
    with pytest.raises(TypeError, match="abstract"):
        cls()
    assert not any("initialized" in r.getMessage() for r in log.records)


@pytest.mark.parametrize("args", [(), (None,), ({},)], ids=["none given", "None", "empty"])
def test_empty_api_info_becomes_a_new_mapping(log, args):
    given = args[0] if args else None
    agent = Agent(*args)
    assert agent.api_info == {} and type(agent.api_info) is dict
    assert agent.api_info is not given
    assert isinstance(agent.logger, logging.Logger) and agent.logger.name == "Agent"
    assert lines(log, "Agent") == ["Agent initialized with API info: {}"]
    assert str(agent) == "Agent(api_info={})"


def test_given_mapping_is_kept_and_secrets_are_masked_when_shown(log):
    info = {
        "endpoint": "https://user:pw@api.example.com/v1",
        "api_key": "sk-live-123",
        "nested": {"client_secret": "s3", "region": "eu"},
        "items": [{"Token": "t"}],
    }
    agent = Agent(api_info=info)
    assert agent.api_info is info and info["api_key"] == "sk-live-123"
    (line,) = lines(log, "Agent")
    shown = str(agent)
    for text in (line, shown):
        assert "sk-live-123" not in text and "s3" not in text and "pw@" not in text and "'t'" not in text
        assert "'region': 'eu'" in text and "api.example.com" in text
    assert shown.startswith("Agent(api_info={") and shown.endswith("})")
    assert line == "Agent initialized with API info: " + shown[len("Agent(api_info="):-1]


@pytest.mark.parametrize("bad", [[("k", "v")], "key=v", 0, type("D", (dict,), {})(a=1)])
def test_api_info_other_than_dict_or_none_is_refused(log, bad):
    with pytest.raises(TypeError, match="Argument 'api_info' has incorrect type"):
        Agent(bad)
    assert lines(log, "Agent") == []


def test_logger_follows_the_concrete_class_and_str_the_current_mapping():
    class Orchestrator(Agent):
        pass

    agent = Orchestrator({"a": 1})
    assert agent.logger is logging.getLogger("Orchestrator")
    agent.api_info = {"b": 2}
    assert str(agent) == "Orchestrator(api_info={'b': 2})"


def test_subclass_methods_and_base_behaviour():
    agent = BaseCalls()
    with pytest.raises(NotImplementedError, match=r"^Subclasses must implement the run_task method\.$"):
        agent.run_task("do it", 1, x=2)
    assert agent.chat([{"role": "user", "content": "hi"}]) is None
    assert agent.chat([], None, additional=object()) is None
    assert Agent().run_task("t", 1, k=2) == ("ran", "t", (1,), {"k": 2})


@pytest.mark.parametrize(
    "call, match",
    [
        (lambda a: a.run_task(None), "Argument 'task'"),
        (lambda a: a.run_task(b"task"), "Argument 'task'"),
        (lambda a: a.chat(None), "Argument 'messages'"),
        (lambda a: a.chat(({"role": "user"},)), "Argument 'messages'"),
        (lambda a: a.chat([], "cfg"), "Argument 'config'"),
    ],
)
def test_base_entry_checks(call, match):
    with pytest.raises(TypeError, match=match):
        call(BaseCalls())


def test_failing_truth_of_additional_propagates():
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError, match="no truth"):
        BaseCalls().chat([], {}, NoTruth())
