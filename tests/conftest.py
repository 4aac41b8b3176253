"""Shared helpers of the test suites."""
import os
import subprocess
import sys
import textwrap

import pytest

import velmora


def _limit_memory(limit_bytes):
    def apply():
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))
    return apply


@pytest.fixture
def run_child():
    """Runs Python source in a child interpreter that imports this same velmora, under a
    timeout and an address-space limit, so that a crash, a hang or runaway memory fails the
    test instead of the suite. Returns the CompletedProcess."""
    module_dir = os.path.dirname(velmora.__file__)

    def run(source, timeout=120, memory=2 << 30):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
        # AddressSanitizer reserves terabytes of address space for its shadow memory: under
        # it the child runs with the timeout alone.
        sanitized = "libasan" in env.get("LD_PRELOAD", "")
        return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], env=env,
                              capture_output=True, text=True, timeout=timeout,
                              preexec_fn=None if sanitized else _limit_memory(memory))
    return run
