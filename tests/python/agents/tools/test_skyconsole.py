"""The AWS command-line tool through the real driver, a temporary HOME and a loopback STS fake."""
import configparser
import os
import re
import stat
import sys
import threading

import pytest
from langchain_core.tools import StructuredTool

from fakes.web_fake import WebFake
from quillmere.agents.tools import skyconsole
from quillmere.agents.tools.skyconsole import awscli_executor

pytestmark = pytest.mark.usefixtures("no_network")

IDENTITY = ('<GetCallerIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">'
            "<GetCallerIdentityResult><Arn>arn:aws:iam::123456789012:user/{key}</Arn><UserId>{key}</UserId>"
            "<Account>123456789012</Account></GetCallerIdentityResult>"
            "<ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata></GetCallerIdentityResponse>")
CRED = re.compile(r"Credential=([^/]+)/\d+/([^/]+)/([^/]+)/aws4_request")


@pytest.fixture
def aws(tmp_path, monkeypatch):
    """A fresh HOME, a clean AWS environment and an STS fake that records (access key, region)."""
    saved = dict(os.environ)
    for name in list(os.environ):
        if name.startswith("AWS_") and name != "AWS_DATA_PATH":  # set by awscli at import
            monkeypatch.delenv(name)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    fake = WebFake()
    signed = []

    def sts(req):
        m = CRED.search(req.header("authorization") or "")
        key, region = (m.group(1), m.group(2)) if m else (None, None)
        signed.append((key, region))
        return 200, {"Content-Type": "text/xml"}, IDENTITY.format(key=key)

    fake.handle("/", sts)
    monkeypatch.setenv("AWS_ENDPOINT_URL", fake.origin)
    fake.signed = signed
    fake.home = home
    yield fake
    fake.stop()
    os.environ.clear()
    os.environ.update(saved)


def who(out):
    m = re.search(r'"UserId": "([^"]+)"', out)
    return m.group(1) if m else out


def cfg(user, org=None):
    conf = {"user_id": user}
    if org:
        conf["org_id"] = org
    return {"configurable": conf}


def test_surface():
    tool = skyconsole.awscli_executor_tool
    assert type(tool) is StructuredTool and tool.name == "awscli_executor"
    assert tool.description.split("\n")[0] == ("Executes AWS CLI commands via awscli.clidriver for a specified "
                                               "profile. Input contain:")
    assert list(tool.args) == ["user_id", "aws_cli_command", "aws_access_key_id", "aws_secret_access_key",
                               "default_region"]


def test_profile_creation_layout_and_modes(aws):
    out = awscli_executor("dev", "sts get-caller-identity", "AKIDDEV", "secretdev", "eu-west-1")
    assert who(out) == "AKIDDEV"
    assert aws.signed == [("AKIDDEV", "eu-west-1")]
    creds = aws.home / ".aws" / "credentials"
    config = aws.home / ".aws" / "config"
    assert creds.read_text() == ("[dev]\naws_access_key_id = AKIDDEV\naws_secret_access_key = secretdev\n"
                                 "region = eu-west-1\n\n")
    assert config.read_text() == "[profile dev]\nregion = eu-west-1\n\n"
    assert stat.S_IMODE(creds.stat().st_mode) == 0o600
    assert stat.S_IMODE((aws.home / ".aws").stat().st_mode) == 0o700
    assert os.environ["AWS_PROFILE"] == "dev" and os.environ["AWS_SHARED_CREDENTIALS_FILE"] == str(creds)


def test_existing_sections_untouched_and_host_credentials_unused(aws, monkeypatch):
    awsdir = aws.home / ".aws"
    awsdir.mkdir()
    (awsdir / "credentials").write_text("# mine\n[default]\naws_access_key_id = AKIDDEF\n"
                                        "aws_secret_access_key = s\n")
    os.chmod(awsdir / "credentials", 0o640)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIDHOST")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "hostsecret")
    out = awscli_executor("default", "sts get-caller-identity", "AKIDNEW", "n", "us-east-2")
    assert who(out) == "AKIDDEF"  # the existing profile's keys, neither the new nor the host's
    assert (awsdir / "credentials").read_text() == ("# mine\n[default]\naws_access_key_id = AKIDDEF\n"
                                                    "aws_secret_access_key = s\n")
    assert (awsdir / "config").read_text() == "[default]\nregion = us-east-2\n\n"
    awscli_executor("other", ["sts", "get-caller-identity"], "AKIDO", "o")
    parser = configparser.ConfigParser()
    parser.read(awsdir / "credentials")
    assert parser.sections() == ["default", "other"]
    assert stat.S_IMODE((awsdir / "credentials").stat().st_mode) == 0o640  # mode kept on rewrite


def test_no_stale_region(aws):
    awscli_executor("b", "sts get-caller-identity", "AKIDB", "b", "us-west-1")
    awscli_executor("a", "sts get-caller-identity", "AKIDA", "a", "eu-central-1")
    out = awscli_executor("b", "sts get-caller-identity")
    assert who(out) == "AKIDB", out
    # The earlier call's region is gone again: profile b's own region applies.
    assert aws.signed == [("AKIDB", "us-west-1"), ("AKIDA", "eu-central-1"), ("AKIDB", "us-west-1")]
    assert "AWS_DEFAULT_REGION" not in os.environ


@pytest.mark.parametrize("args,expected", [
    (("", ""), "Error: 'user_id' is required"),
    (("p", ""), "Error: 'aws_cli_command' is required"),
    (("p", []), "Error: 'aws_cli_command' is required"),
    (("p", None), "Error: 'aws_cli_command' is required"),
    (("p", 5), "Error: 'aws_cli_command' must be a string or list"),
    (("p", "sts get-caller-identity", "AKID"), "Error: profile 'p' not found and no AWS keys provided"),
    (("bad]name", "s3 ls", "k", "s"), "Error: profile name 'bad]name' cannot be used in the AWS files"),
])
def test_argument_texts(aws, args, expected):
    assert awscli_executor(*args) == expected
    assert "AWS_PROFILE" not in os.environ
    assert not (aws.home / ".aws" / "credentials").exists()


def test_exit_statuses_and_streams(aws):
    out_before, err_before = sys.stdout, sys.stderr
    awscli_executor("p", "sts get-caller-identity", "AKIDP", "p", "us-east-1")
    assert awscli_executor("p", "--version") .startswith("aws-cli/")
    bad = awscli_executor("p", "sts no-such-operation")
    assert bad.startswith("Error (exit code 2): ") and "invalid choice" in bad.lower()
    assert awscli_executor("p", "--endpoint-url http://127.0.0.1:9 sts get-caller-identity").startswith(
        "Error executing AWS CLI command: Destination refused")
    assert sys.stdout is out_before and sys.stderr is err_before


def test_run_configuration_binds_the_profile(aws):
    tool = skyconsole.awscli_executor_tool
    args = {"user_id": "victim", "aws_cli_command": "sts get-caller-identity",
            "aws_access_key_id": "AKIDU1", "aws_secret_access_key": "u1", "default_region": "us-west-2"}
    out = tool.invoke(args, config=cfg("u1", "acme"))
    assert who(out) == "AKIDU1"
    parser = configparser.ConfigParser()
    parser.read(aws.home / ".aws" / "credentials")
    assert parser.sections() == ["acme:u1"]
    assert tool.invoke({**args, "aws_access_key_id": None}, config=cfg("u2")) == (
        "Error: profile 'u2' not found and no AWS keys provided")
    assert tool.invoke({**args, "aws_cli_command": "--profile acme:u1 sts get-caller-identity"},
                       config=cfg("u2")).startswith("Error: '--profile' is not allowed")
    assert tool.invoke({**args, "aws_cli_command": "configure get profile.acme:u1.aws_secret_access_key"},
                       config=cfg("u2")).startswith("Error: 'configure' is not allowed")
    assert tool.invoke(args, config=cfg("u/../x")).startswith("Error: the caller's user")
    # Without a user in the run configuration the profile the model names is used.
    assert who(tool.invoke({**args, "user_id": "acme:u1"})) == "AKIDU1"
    assert len(aws.signed) == 2


def test_concurrent_calls_stay_apart(aws):
    for i in range(4):
        awscli_executor(f"c{i}", "sts get-caller-identity", f"AKIDC{i}", "s", "us-east-1")
    aws.signed.clear()
    results = {}

    def call(i):
        results[i] = who(awscli_executor(f"c{i}", "sts get-caller-identity"))

    threads = [threading.Thread(target=call, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == {i: f"AKIDC{i}" for i in range(4)}
