"""The date and time tool: records, zones, tool calls, errors and its self-test."""
import datetime
import logging
import os
import subprocess
import sys
import time

import pytest
from langchain_core.tools import StructuredTool
from pydantic import BaseModel

from quillmere.agents.tools import clockface
from quillmere.agents.tools.clockface import get_current_date_time

DOC = (
    "\n"
    "    Retrieves the current date and time, formatted according to the specified format and the specified "
    "timezone\n"
    "\n"
    "    Args:\n"
    "        format (str, optional): The format for the date and time string, using Python's strftime directives\n"
    + " " * 31 + "(e.g., '%Y-%m-%d %H:%M:%S' for '2025-05-08 14:30:45'). Defaults to '%Y-%m-%d %H:%M:%S'.\n"
    "        timezone (str, optional): The timezone to use for the current date and time. Defaults to 'UTC'.\n"
    "\n"
    "    Returns:\n"
    "        Dict: A dictionary containing:\n"
    "            - 'datetime': The formatted date and time string.\n"
    "            - 'timestamp': The Unix timestamp (seconds since epoch).\n"
    "\n"
    "    Example:\n"
    "        result = get_current_date_time(format=\"%Y-%m-%d %H:%M:%S\", timezone=\"America/New_York\")\n"
    "        Returns: {'datetime': '2025-05-08 14:30:45', 'timestamp': 1741522245.0}\n"
    "    ")


def test_module_surface():
    tool = clockface.clockface
    assert type(tool) is StructuredTool and tool.name == "clockface"
    assert tool.description == DOC == get_current_date_time.__doc__
    assert len(DOC.split("\n")) == 17
    assert tool.args_schema is clockface.DateTimeInput and issubclass(clockface.DateTimeInput, BaseModel)
    props = clockface.DateTimeInput.model_json_schema()["properties"]
    assert list(props) == ["format"] and props["format"]["default"] == "%Y-%m-%d %H:%M:%S"
    # What the model is offered: the format alone.
    from langchain_core.utils.function_calling import convert_to_openai_tool
    assert list(convert_to_openai_tool(tool)["function"]["parameters"]["properties"]) == ["format"]
    assert clockface.logger.name == "quillmere.agents.tools.clockface"


def test_default_call_is_utc_now():
    before = time.time()
    rec = get_current_date_time()
    assert list(rec) == ["datetime", "timestamp"]
    assert isinstance(rec["timestamp"], float) and before - 1 <= rec["timestamp"] <= time.time() + 1
    parsed = datetime.datetime.strptime(rec["datetime"], "%Y-%m-%d %H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    assert len(rec["datetime"]) == 19 and abs(parsed.timestamp() - rec["timestamp"]) < 2


def test_zone_changes_wall_clock_not_timestamp():
    ny = get_current_date_time("%Y-%m-%d %H:%M %z", "America/New_York")
    utc = get_current_date_time("%Y-%m-%d %H:%M %z")
    assert abs(ny["timestamp"] - utc["timestamp"]) < 2
    assert ny["datetime"][-5:] in ("-0500", "-0400") and utc["datetime"].endswith("+0000")


def test_pattern_with_literal_text():
    rec = get_current_date_time("at %H:%M sharp")
    assert rec["datetime"].startswith("at ") and rec["datetime"].endswith(" sharp") and len(rec["datetime"]) == 14


@pytest.mark.parametrize(
    "args, shown",
    [
        ({"format": "%z"}, "+0000"),
        ({"format": "%z %Z"}, "+0000 UTC"),
        # A zone among the tool call's arguments is not part of the schema: still UTC.
        ({"format": "%z", "timezone": "Asia/Kolkata"}, "+0000"),
        ({"format": "%z", "timezone": "Mars/Olympus"}, "+0000"),
        ({"timezone": "America/New_York"}, None),  # the default pattern, in UTC
    ],
)
def test_tool_calls_answer_in_utc(args, shown):
    rec = clockface.clockface.invoke(args)
    assert list(rec) == ["datetime", "timestamp"]
    if shown is not None:
        assert rec["datetime"] == shown
    else:
        parsed = datetime.datetime.strptime(rec["datetime"], "%Y-%m-%d %H:%M:%S")
        assert abs(parsed.replace(tzinfo=datetime.timezone.utc).timestamp() - rec["timestamp"]) < 2


def test_unknown_zone_is_logged_and_raised(caplog):
    import pytz
    with caplog.at_level(logging.INFO, logger="quillmere.agents.tools.clockface"):
        with pytest.raises(pytz.UnknownTimeZoneError):
            get_current_date_time("%H", "Mars/Olympus")
    msgs = [r.getMessage() for r in caplog.records]
    assert msgs[0] == "Retrieving current date and time with format: %H Mars/Olympus"
    assert msgs[1].startswith("Error retrieving current date and time: ") and caplog.records[1].levelname == "ERROR"


@pytest.mark.parametrize("args", [(None,), ("%H", None), (5,)])
def test_argument_types(args, caplog):
    with caplog.at_level(logging.INFO), pytest.raises(TypeError, match="has incorrect type"):
        get_current_date_time(*args)
    assert not caplog.records


def test_self_test_through_the_launcher():
    launcher = os.path.join(os.path.dirname(sys.executable), "quillmere")
    out = subprocess.run([launcher, "run", "quillmere.agents.tools.clockface"], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert out.stdout.startswith("get_current_date_time description: " + DOC + "\n")
    assert any(line.startswith("Current date and time with no timezone specified: {'datetime': ") for line in lines)
    assert any(line.startswith("Current date and time for America/New_York: {'datetime': ") for line in lines)
    assert lines[-1] == "Smoke test passed!"
