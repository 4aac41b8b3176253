"""Shared helpers of the test suites."""
import pytest

import child


@pytest.fixture
def run_child():
    """Runs Python source in a child interpreter that imports this same velmora, under a
    timeout and an address-space limit (see child.run_child). Returns the CompletedProcess."""

    def run(source, timeout=120, memory=2 << 30):
        return child.run_child(source, timeout=timeout, memory_mb=memory >> 20)

    return run
