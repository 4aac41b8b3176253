"""Programs a user or contributor runs: every example in examples/ runs to its end without an
error (each checks its own results), and the IDL bench survives a file that fails."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = sorted((Path(__file__).resolve().parent.parent / "examples").glob("*.py"))


@pytest.mark.parametrize("path", EXAMPLES, ids=[p.name for p in EXAMPLES])
def test_example_runs(path, tmp_path):
    r = subprocess.run([sys.executable, str(path)], cwd=tmp_path, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Traceback" not in r.stderr, r.stderr


def test_idl_bench_reports_a_failing_file_and_goes_on(tmp_path):
    # A corpus of one file that parses and one that does not: the bench lists the failure,
    # still times the good file and exits 0.
    (tmp_path / "good.thrift").write_text("struct Point { 1: i32 x, 2: i32 y }\n")
    (tmp_path / "bad.thrift").write_text("struct Broken {\n")
    bench = Path(__file__).resolve().parent.parent / "bench" / "bench_idl.py"
    r = subprocess.run([sys.executable, str(bench), "--quick"], capture_output=True, text=True,
                       timeout=300, env={**os.environ, "VELMORA_IDL_CORPUS": str(tmp_path)})
    assert r.returncode == 0, r.stdout + r.stderr
    assert "velmora fails on bad.thrift: Parse error: End of input" in r.stdout, r.stdout
    assert re.search(r"^good\.thrift +\d+ +[\d.]+ (us|ms)", r.stdout, re.M), r.stdout


def test_readme_example_is_the_quickstart_example():
    # The README shows examples/quickstart.py, which this suite runs and type-checks.
    root = Path(__file__).resolve().parent.parent
    shown = re.search(r"```python\n(.*?)```", (root / "README.md").read_text(encoding="utf-8"), re.S).group(1)
    program = (root / "examples" / "quickstart.py").read_text(encoding="utf-8")
    assert program.split("\n", 1)[1] == shown  # the program less its docstring line
