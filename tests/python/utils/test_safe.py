"""safe_call: results, logged failures, the template, what passes through, argument checks."""
import asyncio
import logging

import pytest

from quillmere.utils.safe import safe_call

LOG = "qm.test.safe"


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOG)
    return caplog


def records(caplog):
    return [r for r in caplog.records if r.name == LOG]


def boom(exc=ValueError("bad value")):
    def fn():
        raise exc
    return fn


@pytest.mark.parametrize("result", [42, None, "", [1, 2]])
def test_result_passes_through_unlogged(log, result):
    assert safe_call(lambda: result, logging.getLogger(LOG), "failed: {e}") is result
    assert records(log) == []


@pytest.mark.parametrize(
    "template, exc_info, message, with_trace",
    [
        ("failed: {e}", False, "failed: bad value", False),
        ("failed: {e}", True, "failed: bad value", True),
        ("failed: {e}", 7, "failed: bad value", True),  # any true value
        ("failed: {e}", "", "failed: bad value", False),
        ("{e} / {e}", False, "bad value / bad value", False),
        ("plain text", False, "plain text", False),
        ("{{literal}} {e}", False, "{literal} bad value", False),
    ],
)
def test_failure_logs_one_error(log, template, exc_info, message, with_trace):
    assert safe_call(boom(), logging.getLogger(LOG), template, exc_info=exc_info) is None
    (rec,) = records(log)
    assert rec.levelno == logging.ERROR and rec.getMessage() == message
    if with_trace:
        assert rec.exc_info[0] is ValueError and str(rec.exc_info[1]) == "bad value"
        assert rec.exc_info[2] is not None
        assert "ValueError: bad value" in log.text
    else:
        assert not rec.exc_info


def test_logger_receives_strict_bool_and_the_caught_exception_is_current():
    import sys

    seen = []

    class Recorder:
        def error(self, msg, exc_info):
            seen.append((msg, exc_info, sys.exc_info()[1]))

    exc = KeyError("k")
    assert safe_call(boom(exc), Recorder(), "got {e}", exc_info=[0]) is None
    assert seen == [("got 'k'", True, exc)]
    # Nothing stays "being handled" after the call.
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("template", ["{other}", "{0}", "stray { brace"])
def test_template_failure_propagates_with_context(log, template):
    caught = ValueError("bad value")
    with pytest.raises((KeyError, IndexError, ValueError)) as err:
        safe_call(boom(caught), logging.getLogger(LOG), template)
    assert err.value is not caught and err.value.__context__ is caught
    assert records(log) == []


def test_logger_failure_propagates_with_context():
    caught = ValueError("bad value")

    class Broken:
        def error(self, msg, exc_info):
            raise RuntimeError("logger down")

    with pytest.raises(RuntimeError, match="logger down") as err:
        safe_call(boom(caught), Broken(), "{e}")
    assert err.value.__context__ is caught


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), asyncio.CancelledError()])
def test_non_ordinary_failures_pass_untouched(log, exc):
    with pytest.raises(type(exc)) as err:
        safe_call(boom(exc), logging.getLogger(LOG), "{e}", exc_info=True)
    assert err.value is exc
    assert records(log) == []


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        (dict(msg_template=None), TypeError, "Argument 'msg_template' has incorrect type"),
        (dict(msg_template=b"{e}"), TypeError, "Argument 'msg_template' has incorrect type"),
        (dict(msg_template=type("S", (str,), {})("{e}")), TypeError, "Argument 'msg_template'"),
        # the truth of exc_info is taken before the template is checked
        (dict(msg_template=None, exc_info=BadTruth()), ZeroDivisionError, "no truth"),
        (dict(msg_template="{e}", extra=1), TypeError, "unexpected keyword argument 'extra'"),
    ],
)
def test_argument_errors_before_fn_runs(kwargs, error, match):
    calls = []
    with pytest.raises(error, match=match):
        safe_call(lambda: calls.append(1), logging.getLogger(LOG), **kwargs)
    assert calls == []


def test_exc_info_is_keyword_only():
    with pytest.raises(TypeError, match="positional argument"):
        safe_call(lambda: 1, logging.getLogger(LOG), "{e}", True)
