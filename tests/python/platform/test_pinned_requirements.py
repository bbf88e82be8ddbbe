"""The requirement files agree with each other and with the venv the tests run in."""

import re
import sys
from importlib.metadata import PackageNotFoundError, distributions, version
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
REQ = REPO / "requirements"
PIN = re.compile(r"^([A-Za-z0-9][A-Za-z0-9._-]*)==([^\s;#]+)")


def _norm(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def _pins(path: Path) -> dict:
    pins = {}
    for line in path.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        match = PIN.match(line)
        assert match, f"{path.name}: not pinned with ==: {line!r}"
        pins[_norm(match[1])] = match[2]
    return pins


CONSTRAINTS = _pins(REQ / "constraints.txt")


@pytest.mark.parametrize("name", ["build.txt", "runtime.txt", "test.txt"])
def test_top_level_pins_agree_with_constraints(name):
    mismatched = {pkg: (ver, CONSTRAINTS.get(pkg)) for pkg, ver in _pins(REQ / name).items()
                  if CONSTRAINTS.get(pkg) != ver}
    assert not mismatched, f"{name} vs constraints.txt (pin, constraint): {mismatched}"


def test_venv_matches_constraints():
    drift = {}
    for pkg, pinned in CONSTRAINTS.items():
        try:
            installed = version(pkg)
        except PackageNotFoundError:
            installed = None
        if installed != pinned:
            drift[pkg] = (pinned, installed)
    assert not drift, f"venv differs from constraints.txt (pinned, installed): {drift}"


def test_provisioned_packages_match_their_script():
    script = (REPO / "scripts" / "provision.d" / "30-requests-html.sh").read_text()
    for pkg, pinned in re.findall(r"^(requests-html|pyppeteer)==(\S+) ", script, re.M):
        assert version(pkg) == pinned, pkg


def test_no_torch_or_cuda_in_the_runtime_venv():
    names = {_norm(d.metadata["Name"]) for d in distributions()}
    heavy = sorted(n for n in names if n in {"torch", "sentence-transformers", "transformers"}
                   or n.startswith("nvidia-"))
    assert not heavy, f"{sys.prefix} holds {heavy}"
