"""The installed distribution: type stubs that mypy finds and that match the module, the
supported Python range stated alike everywhere, and the build refusing older Pythons."""
import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tomllib
from pathlib import Path

import pytest

import velmora

ROOT = Path(__file__).resolve().parent.parent
SITE_DIRS = {Path(sysconfig.get_paths()[k]) for k in ("purelib", "platlib")}
STUBS = next((d / "velmora-stubs" / "__init__.pyi" for d in SITE_DIRS
              if (d / "velmora-stubs" / "__init__.pyi").exists()), None)
needs_installed_stubs = pytest.mark.skipif(
    STUBS is None, reason="velmora-stubs is not installed in this environment (make install)")


def run_mypy(args, cwd):
    """Runs mypy (or its stubtest) from this interpreter in `cwd`, outside the source tree."""
    pytest.importorskip("mypy")
    env = dict(os.environ, MYPY_FORCE_COLOR="0")
    env.pop("MYPYPATH", None)
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=600)


@needs_installed_stubs
def test_stubs_match_the_installed_module(tmp_path):
    # Every class, method, property and constructor signature of the runtime module against
    # the stubs; a member added to the module without its stub fails here.
    r = run_mypy(["mypy.stubtest", "velmora"], tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


# file name -> source, expected mypy error code (None: must pass --strict). The examples a
# user copies from (the demo aside, which is a script without annotations) must pass.
TYPED_PROGRAMS = {
    **{p.name: (p.read_text(encoding="utf-8"), None)
       for p in sorted((ROOT / "examples").glob("*.py")) if p.name != "demo.py"},
    "no_none_check.py": ('import velmora\n'
                         'p = velmora.ThriftParser()\n'
                         'p.get_struct("S").serialize({})\n', "union-attr"),
    "bytes_idl.py": ('import velmora\nvelmora.ThriftParser().parse(b"struct S {}")\n', "arg-type"),
    "positional_struct_call.py": ('import velmora\n'
                                  'S = velmora.ThriftParser().get_struct("S")\n'
                                  'assert S is not None\n'
                                  'S(1)\n', "arg-type"),
    "subclass.py": ('import velmora\nclass P(velmora.ThriftParser): ...\n', "misc"),
    "wrong_protocol.py": ('import velmora\n'
                          'S = velmora.ThriftParser().get_struct("S")\n'
                          'assert S is not None\n'
                          'S.serialize_with_protocol({}, velmora.TransportType.Framed)\n', "arg-type"),
}


@needs_installed_stubs
def test_mypy_strict_finds_the_stubs_and_checks_programs_against_them(tmp_path):
    for name, (source, _) in TYPED_PROGRAMS.items():
        (tmp_path / name).write_text(source, encoding="utf-8")
    r = run_mypy(["mypy", "--strict", "--no-error-summary", "--show-error-codes",
                  "--cache-dir", str(tmp_path / ".cache"), *TYPED_PROGRAMS], tmp_path)
    out = r.stdout + r.stderr
    assert "Cannot find implementation or library stub" not in out, out
    errors = {}
    for line in out.splitlines():
        m = re.match(r"(\w+\.py):\d+: error: .*\[([\w-]+)\]$", line)
        if m:
            errors.setdefault(m.group(1), set()).add(m.group(2))
    expected = {name: {code} for name, (_, code) in TYPED_PROGRAMS.items() if code}
    assert errors == expected, out


def versions_stated():
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    cmake = re.search(r"set\(VELMORA_MIN_PYTHON ([\d.]+)\)", (ROOT / "CMakeLists.txt").read_text())
    makefile = (ROOT / "Makefile").read_text()
    return {
        "requires-python": pyproject["requires-python"].removeprefix(">="),
        "CMakeLists.txt": cmake.group(1),
        "Makefile MIN_PYTHON": re.search(r"^MIN_PYTHON := ([\d.]+)$", makefile, re.M).group(1),
        "classifiers": [c.rsplit(" ", 1)[1] for c in pyproject["classifiers"]
                        if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)],
        "Makefile PYTHONS": re.search(r"^PYTHONS \?= (.*)$", makefile, re.M).group(1).split(),
    }


def test_supported_pythons_are_stated_alike():
    v = versions_stated()
    assert v["requires-python"] == v["CMakeLists.txt"] == v["Makefile MIN_PYTHON"], v
    assert v["classifiers"] == v["Makefile PYTHONS"] and v["classifiers"][0] == v["requires-python"], v
    assert sys.version_info[:2] >= tuple(map(int, v["requires-python"].split(".")))


def test_installed_metadata_and_files():
    if Path(velmora.__file__).parent not in SITE_DIRS:
        pytest.skip("velmora is imported from a build folder, not from an installed wheel")
    md = importlib.metadata.metadata("velmora")
    assert md["Requires-Python"] == ">=" + versions_stated()["requires-python"]
    assert md["License"] == "Apache-2.0"
    files = {str(f) for f in importlib.metadata.files("velmora")}
    assert "velmora-stubs/__init__.pyi" in files
    assert any(f.endswith("licenses/LICENSE") for f in files), files


def older_python():
    """An interpreter older than the supported range, from pyenv or PATH, or None."""
    minimum = tuple(map(int, versions_stated()["requires-python"].split(".")))
    candidates = []
    pyenv_root = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv")) / "versions"
    if pyenv_root.is_dir():
        candidates += sorted(pyenv_root.glob("3.*/bin/python3"), reverse=True)
    candidates += [shutil.which("python3.%d" % m) for m in range(minimum[1] - 1, 7, -1)]
    for c in filter(None, candidates):
        r = subprocess.run([str(c), "-c", "import sys; print(*sys.version_info[:2])"],
                           capture_output=True, text=True)
        if r.returncode == 0 and tuple(map(int, r.stdout.split())) < minimum:
            return str(c)
    return None


def test_cmake_stops_on_an_older_python(tmp_path):
    cmake = shutil.which("cmake", path=os.pathsep.join([str(Path(sys.executable).parent),
                                                        os.environ.get("PATH", "")]))
    old = older_python()
    if cmake is None or old is None:
        pytest.skip("needs cmake and a Python older than the supported range")
    r = subprocess.run([cmake, "-S", str(ROOT), "-B", str(tmp_path), "-DPython_EXECUTABLE=" + old],
                       capture_output=True, text=True, timeout=300)
    out = r.stdout + r.stderr
    assert r.returncode != 0, out
    minimum = versions_stated()["requires-python"]
    assert re.search(r"velmora needs Python %s or newer; this build uses\s+Python 3\.\d+" % re.escape(minimum),
                     out), out
