# The two everyday commands: `make demo` and `make test`. Both do the whole set-up first:
# the system packages (apt-get, only when missing), a virtual environment in .venv made
# from $(PYTHON), the build and test tools in it, and velmora built and installed there.
#
#   make test                     # with the python3 found on PATH
#   make test PYTHON=python3.12   # with another interpreter (its own .venv is remade)
#   make test-pythons             # every supported pyenv Python, one venv each
#
# Long steps print one line saying what they do; their output goes to build/logs/ and is
# shown only when the step fails. V=1 shows everything.
PYTHON ?= python3
VENV ?= .venv
NINJA_JOBS ?= 2
# Supported Pythons: keep in step with requires-python (pyproject.toml) and
# VELMORA_MIN_PYTHON (CMakeLists.txt).
MIN_PYTHON := 3.11
PYTHONS ?= 3.11 3.12 3.13

APT_PACKAGES := libasio-dev libgtest-dev cmake ninja-build g++
BUILD_TOOLS := scikit-build-core>=0.9 cmake>=3.25 ninja
TEST_TOOLS := pytest hypothesis thriftpy2 thrift msgspec mypy

VENV_ABS := $(abspath $(VENV))
PY := $(VENV_ABS)/bin/python
LOGS := $(CURDIR)/build/logs
# CMake and ninja from the venv when they are there (they are newer than some systems' own).
WITH_VENV_PATH := PATH="$(VENV_ABS)/bin:$$PATH"
CMAKE_PYTHON := -DPython_EXECUTABLE=$(PY)

export PIP_ROOT_USER_ACTION := ignore
export PIP_DISABLE_PIP_VERSION_CHECK := 1
export DEBIAN_FRONTEND := noninteractive

# $(call step,message,log name,command): prints the message, runs the command with its
# output in build/logs/<log name>.log, and prints that log if the command fails.
ifeq ($(V),1)
step = echo "== $(1)"; $(3)
else
step = mkdir -p $(LOGS); echo "== $(1)"; \
  ( $(3) ) >$(LOGS)/$(2).log 2>&1 || { status=$$?; cat $(LOGS)/$(2).log; \
    echo "** failed: $(1) (log: build/logs/$(2).log)"; exit $$status; }
endif
# $(call ctest_summary,build dir,log name): runs ctest, prints its closing lines, and
# everything when a test fails.
ctest_summary = mkdir -p $(LOGS); \
  if $(WITH_VENV_PATH) ctest --test-dir $(1) --output-on-failure -j 2 >$(LOGS)/$(2).log 2>&1; \
  then grep -E 'tests passed|Total Test time' $(LOGS)/$(2).log; \
  else cat $(LOGS)/$(2).log; exit 1; fi
APT_INSTALL = { apt-get update -qq && apt-get install -y -qq -o=Dpkg::Use-Pty=0 $(1); }

# Prints "<major.minor> <ok|old> [dev] [venv]": the version, whether it is supported, and
# which of the C headers and the venv module (Debian ships ensurepip apart) are missing.
define PYTHON_PROBE
import os, sys, sysconfig
try:
    import ensurepip
    venv = ""
except ImportError:
    venv = "venv"
v = sys.version_info
print("%d.%d" % v[:2], "ok" if v[:2] >= tuple(map(int, "$(MIN_PYTHON)".split("."))) else "old",
      "" if os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else "dev", venv)
endef
export PYTHON_PROBE

.PHONY: setup system-deps venv tools install demo test test-python test-cpp test-asan \
        build-dev fuzz-build test-pythons clean

# System packages of the build, and for Debian's own Python its headers and venv module.
system-deps:
	@set -e; \
	if ! dpkg -s $(APT_PACKAGES) >/dev/null 2>&1; then \
	  $(call step,installing system packages: $(APT_PACKAGES),apt,$(call APT_INSTALL,$(APT_PACKAGES))); \
	fi; \
	if ! command -v $(PYTHON) >/dev/null 2>&1; then \
	  if [ "$(PYTHON)" = python3 ]; then \
	    $(call step,installing python3 python3-dev python3-venv,apt-python,$(call APT_INSTALL,python3 python3-dev python3-venv)); \
	  else echo "** $(PYTHON) not found"; exit 1; fi; \
	fi; \
	set -- $$($(PYTHON) -c "$$PYTHON_PROBE"); ver=$$1; supported=$$2; shift 2; \
	if [ "$$supported" != ok ]; then \
	  echo "** velmora needs Python $(MIN_PYTHON) or newer; $(PYTHON) is Python $$ver." \
	       "Run with PYTHON=python3.11 (or newer)."; exit 1; fi; \
	if [ $$# -gt 0 ]; then \
	  exe=$$($(PYTHON) -c 'import os, sys; print(os.path.realpath(sys.executable))'); \
	  if ! dpkg -S "$$exe" >/dev/null 2>&1; then \
	    echo "** $(PYTHON) ($$exe) lacks:$$(for m in "$$@"; do [ $$m = dev ] && printf ' its C headers (Python.h)'; [ $$m = venv ] && printf ' the ensurepip module'; done)."; \
	    echo "   Install them for this interpreter, or run with PYTHON= set to one that has them."; exit 1; fi; \
	  if [ "$$ver" = "$$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" ]; \
	  then base=python3; else base=python$$ver; fi; \
	  pkgs=$$(for m in "$$@"; do printf '%s ' "$$base-$$m"; done); \
	  $(call step,installing $$pkgs(Debian's $(PYTHON) lacks them),apt-python,$(call APT_INSTALL,$$pkgs)); \
	fi

# The project's virtual environment, made again when $(PYTHON) is another interpreter than
# the one it was made from.
venv: system-deps
	@set -e; \
	want=$$($(PYTHON) -c 'import sys; print(sys.base_prefix, sys.version)'); \
	if [ -x $(PY) ] && [ "$$($(PY) -c 'import sys; print(sys.base_prefix, sys.version)')" = "$$want" ]; then exit 0; fi; \
	rm -rf $(VENV_ABS); \
	$(call step,creating the virtual environment $(VENV) from $(PYTHON),venv,$(PYTHON) -m venv $(VENV_ABS))

# Build and test tools, installed again when this list changes.
tools: venv
	@set -e; want='$(BUILD_TOOLS) $(TEST_TOOLS)'; \
	if [ "$$(cat $(VENV_ABS)/.tools 2>/dev/null)" != "$$want" ]; then \
	  $(call step,installing the build and test tools into $(VENV): $(BUILD_TOOLS) $(TEST_TOOLS),pip-tools,\
	    $(PY) -m pip install $(foreach t,$(BUILD_TOOLS) $(TEST_TOOLS),"$(t)")); \
	  echo "$$want" >$(VENV_ABS)/.tools; \
	fi

install: tools
	@$(call step,building velmora and installing it into $(VENV) (about a minute the first time),pip-install,\
	  $(PY) -m pip install --no-build-isolation --force-reinstall --no-deps .)

setup: install

demo: setup
	@echo "== running examples/demo.py"
	@$(PY) examples/demo.py

test: setup test-cpp test-python

test-python:
	@echo "== running the Python tests with $(VENV)"
	cd tests && $(PY) -m pytest -q -p no:cacheprovider .

test-cpp: tools
	@$(call step,configuring and building the C++ unit tests in build/cpp,cpp-build,\
	  $(WITH_VENV_PATH) cmake -S . -B build/cpp -G Ninja $(CMAKE_PYTHON) -DVELMORA_MODULE=OFF -DVELMORA_CPP_TESTS=ON -DCMAKE_BUILD_TYPE=Release && \
	  $(WITH_VENV_PATH) ninja -C build/cpp -j $(NINJA_JOBS))
	@echo "== running the C++ unit tests and corpus replays (ctest)"
	@$(call ctest_summary,build/cpp,cpp-ctest)

# Development build of the module in build/dev (import it with PYTHONPATH=build/dev and the
# interpreter of $(VENV)).
build-dev: tools
	@$(call step,building the module in build/dev,dev-build,\
	  $(WITH_VENV_PATH) cmake -S . -B build/dev -G Ninja $(CMAKE_PYTHON) -DCMAKE_BUILD_TYPE=Release && \
	  $(WITH_VENV_PATH) ninja -C build/dev -j $(NINJA_JOBS))

# The module and the C++ tests built with AddressSanitizer + UndefinedBehaviorSanitizer,
# and the Python suite run against that module.
test-asan: tools
	@$(call step,building the module and C++ tests with ASan + UBSan in build/asan,asan-build,\
	  $(WITH_VENV_PATH) cmake -S . -B build/asan -G Ninja $(CMAKE_PYTHON) -DVELMORA_SANITIZE=ON -DVELMORA_CPP_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo && \
	  $(WITH_VENV_PATH) ninja -C build/asan -j $(NINJA_JOBS))
	@echo "== running the C++ unit tests and corpus replays under the sanitizers (ctest)"
	@$(call ctest_summary,build/asan,asan-ctest)
	@echo "== running the Python tests against build/asan"
	cd tests && PYTHONPATH=$(CURDIR)/build/asan LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 $(PY) -m pytest -q -p no:cacheprovider .

# libFuzzer harnesses (clang); see fuzz/README.md for running them.
fuzz-build: tools
	@if ! dpkg -s clang libclang-rt-14-dev >/dev/null 2>&1; then \
	  $(call step,installing clang for the fuzzers,apt-clang,$(call APT_INSTALL,clang libclang-rt-14-dev)); fi
	@$(call step,building the fuzz harnesses in build/fuzz,fuzz-build,\
	  CXX=clang++ $(WITH_VENV_PATH) cmake -S . -B build/fuzz -G Ninja $(CMAKE_PYTHON) -DVELMORA_MODULE=OFF -DVELMORA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo && \
	  $(WITH_VENV_PATH) ninja -C build/fuzz -j $(NINJA_JOBS))

# Builds and tests the module with each Python of $(PYTHONS) that pyenv (or PATH) has, in a
# venv of its own (.venv-3.12, ...). Not part of `make test`: see HACKING.md for its time.
test-pythons:
	@set -e; tested=""; \
	for v in $(PYTHONS); do \
	  py=""; \
	  if command -v pyenv >/dev/null 2>&1 && full=$$(pyenv latest $$v 2>/dev/null); then \
	    py="$$(pyenv root)/versions/$$full/bin/python$$v"; fi; \
	  [ -x "$$py" ] || py=$$(command -v python$$v 2>/dev/null || true); \
	  if [ -z "$$py" ] || ! "$$py" -c pass 2>/dev/null; then echo "== Python $$v: not installed, skipped"; continue; fi; \
	  echo "== Python $$v: $$py"; \
	  $(MAKE) --no-print-directory install test-python PYTHON="$$py" VENV=.venv-$$v; \
	  tested="$$tested $$v"; \
	done; \
	[ -n "$$tested" ] || { echo "** none of $(PYTHONS) found"; exit 1; }; \
	echo "== tested with Python$$tested"

clean:
	rm -rf build
