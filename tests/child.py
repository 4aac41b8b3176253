"""Runs a test case in a fresh interpreter, so that a crash, a hang or runaway memory fails
the test instead of taking the whole suite down."""
import os
import resource
import subprocess
import sys
import textwrap


def _under_asan():
    # AddressSanitizer reserves terabytes of address space for its shadow memory.
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def run_child(code, timeout=30, memory_mb=2048, args=()):
    """Runs `code` (dedented) with `python -c`; returns the CompletedProcess (text output).

    The child may use at most `memory_mb` of address space (not enforced under the address
    sanitizer, which reserves far more up front) and is killed after `timeout` seconds,
    which raises subprocess.TimeoutExpired in the caller.
    """

    def limit():
        if memory_mb and not _under_asan():
            cap = memory_mb * 1024 * 1024
            resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    # The child imports the same velmora as this process, wherever that came from.
    import velmora

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(velmora.__file__), env.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        preexec_fn=limit,
        env=env,
    )
