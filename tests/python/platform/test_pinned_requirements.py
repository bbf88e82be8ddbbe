"""The requirement files agree with each other, with the package's declared dependencies and
with the venv the tests run in."""

import re
import sys
import tomllib
from importlib.metadata import PackageNotFoundError, distributions, version
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
REQ = REPO / "requirements"
PIN = re.compile(r"^([A-Za-z0-9][A-Za-z0-9._-]*)(?:\[[^\]]*\])?==([^\s;#]+)")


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


def test_provisioned_packages_match_the_provision_command():
    from quillmere.provision import NO_DEPS_PACKAGES

    assert set(NO_DEPS_PACKAGES) == {"requests-html", "pyppeteer"}
    for pkg, pinned in NO_DEPS_PACKAGES.items():
        assert version(pkg) == pinned, pkg
        assert _norm(pkg) not in CONSTRAINTS  # pip would have to resolve their stale pins


def _declared():
    """pyproject's dependencies and extras: {name: (extra or None, Requirement)}."""
    from packaging.requirements import Requirement

    project = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]
    groups = {None: project["dependencies"], **project["optional-dependencies"]}
    declared = {}
    for extra, lines in groups.items():
        for line in lines:
            req = Requirement(line)
            assert _norm(req.name) not in declared, f"{req.name} declared twice"
            declared[_norm(req.name)] = (extra, req)
    return declared


def test_declared_dependencies_are_the_runtime_pins_as_ranges():
    """Every runtime pin is a dependency or an extra's, and nothing else is; each range starts
    at the pin, admits it, and has no exact pin a host could not resolve against its own."""
    runtime_lines = [l.split("#")[0].strip() for l in (REQ / "runtime.txt").read_text().splitlines()]
    runtime = {_norm(PIN.match(l)[1]): (PIN.match(l)[2], l) for l in runtime_lines if l}
    declared = _declared()
    assert set(declared) == set(runtime), (
        f"only in runtime.txt: {sorted(set(runtime) - set(declared))}; "
        f"only in pyproject.toml: {sorted(set(declared) - set(runtime))}")
    for name, (extra, req) in declared.items():
        pinned, line = runtime[name]
        specs = {(s.operator, s.version) for s in req.specifier}
        assert (">=", pinned) in specs, f"{req}: lower bound is not the pin {pinned}"
        assert not any(op in ("==", "===") for op, _ in specs), req
        assert req.specifier.contains(pinned), req
        assert req.extras == set(re.findall(r"\[([^\]]*)\]", line.split("==")[0])), req
        assert req.marker is None, req


def test_no_torch_or_cuda_in_the_runtime_venv():
    names = {_norm(d.metadata["Name"]) for d in distributions()}
    heavy = sorted(n for n in names if n in {"torch", "sentence-transformers", "transformers"}
                   or n.startswith("nvidia-"))
    assert not heavy, f"{sys.prefix} holds {heavy}"
