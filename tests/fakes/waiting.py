"""Polling waits for tests. QM_TEST_TIME_SCALE (a number, default 1) stretches every wait,
for runs where everything is slower (the sanitized build)."""
import os
import time

SCALE = float(os.environ.get("QM_TEST_TIME_SCALE") or 1)


def wait_for(predicate, timeout=15.0, step=0.01):
    """Polls until predicate() is true; fails after timeout seconds (times the scale)."""
    limit = timeout * SCALE
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(step)
    raise AssertionError(f"condition not met within {limit} s")
