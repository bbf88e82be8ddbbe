import os
import sys

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)

# Test-only extension modules (built by scripts/test.sh).
_TESTMODS = os.environ.get("QM_TESTMODS") or os.path.join(os.path.dirname(TESTS_DIR), "build", "tests", "pkg")
if os.path.isdir(_TESTMODS) and _TESTMODS not in sys.path:
    sys.path.insert(0, _TESTMODS)

# The loopback fakes and server fixtures (tests/fakes/fixtures.py) are loaded as a
# plugin from pyproject.toml.
