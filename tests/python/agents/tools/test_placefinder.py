"""The IP location tool against a loopback IP-information service."""
import logging

import pytest
import requests
from langchain_core.tools import StructuredTool
from pydantic import ValidationError

from quillmere.agents.tools import placefinder
from quillmere.agents.tools.placefinder import GeoLocationResult, get_geo_location

pytestmark = pytest.mark.usefixtures("no_network")
LOG = "quillmere.agents.tools.placefinder"
ANSWER = {"ip": "203.0.113.7", "city": "Springfield", "region": "Oregon", "country": "US",
          "loc": "44.0462,-123.0220", "postal": "97477", "timezone": "America/Los_Angeles",
          "org": "AS64500 Example Net"}


@pytest.fixture
def service(web, monkeypatch):
    monkeypatch.setenv("GEO_IP_BASE_URL", web.origin + "/")
    return web


def test_surface():
    tool = placefinder.geo_location_tool
    assert type(tool) is StructuredTool and tool.name == "geo_location_tool"
    assert tool.description == ("Determines the geographic location of the current machine based on its "
                                "public IP address.")
    assert placefinder.GeoLocationInput.model_json_schema()["properties"] == {}
    assert list(GeoLocationResult.model_fields) == list(ANSWER)


def test_answer_becomes_record_and_extra_members_drop(service, caplog):
    service.add("/json", json={**ANSWER, "hostname": "h.example", "anycast": True})
    caplog.set_level(logging.INFO, LOG)
    rec = placefinder.geo_location_tool.invoke({})
    assert isinstance(rec, GeoLocationResult) and rec.model_dump() == ANSWER
    assert rec.loc == "44.0462,-123.0220"
    assert caplog.messages == ["Fetching geolocation for current machine"]
    get_geo_location()
    assert service.paths() == ["/json", "/json"]  # nothing cached


@pytest.mark.parametrize("setup,exc", [
    (lambda s: s.add("/json", json={k: v for k, v in ANSWER.items() if k != "postal"}), ValidationError),
    (lambda s: s.add("/json", json={**ANSWER, "postal": 97477}), ValidationError),
    (lambda s: s.add("/json", "slow down", status=429), requests.HTTPError),
    (lambda s: s.add("/json", "<html>", content_type="text/html"), requests.JSONDecodeError),
    (lambda s: s.add("/json", json=[1, 2]), TypeError),
])
def test_failures_log_then_raise_unchanged(service, caplog, setup, exc):
    setup(service)
    caplog.set_level(logging.INFO, LOG)
    with pytest.raises(exc) as info:
        get_geo_location()
    assert caplog.messages[0] == "Fetching geolocation for current machine"
    assert caplog.messages[1] == f"Error fetching geo location: {info.value}"
    assert caplog.records[1].levelno == logging.ERROR
