# Quick start:
#   make demo    set everything up, build, assemble the bundle and run it
#   make test    set everything up, build, and run every test
#
# A Python 3.12 or later is found by tools/find-python; override it with
# PYTHON=/path/to/python3.12.

BUILD := build
VENV := $(BUILD)/venv/main

.PHONY: demo test bench deps venv wheel cxx clean

demo: wheel cxx
	$(VENV)/bin/python tools/assemble_bundle.py --build $(BUILD) --run

test: wheel cxx
	ctest --test-dir $(BUILD)/dev --output-on-failure
	tools/test-python

bench: wheel cxx
	$(VENV)/bin/python -m pip install -q -r tools/requirements-bench.txt
	$(VENV)/bin/python -m pip install -q --no-deps --force-reinstall $(BUILD)/dist/strikeline-*.whl
	$(VENV)/bin/python -P bench/run.py --loops $(BUILD)/dev/bench/core_loops
	$(VENV)/bin/python -P bench/dask_scaling.py

deps:
	tools/system-deps

venv: deps
	tools/venv $(VENV) "$$(tools/find-python)" tools/requirements-build.txt

# The one wheel that every interpreter from 3.12 on is tested with.
wheel: venv
	rm -rf $(BUILD)/dist
	$(VENV)/bin/python -m pip wheel -q --no-build-isolation --no-deps . -w $(BUILD)/dist

# The starter, the C++ unit tests and the benchmark loop.
cxx: deps
	cmake -S . -B $(BUILD)/dev -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD)/dev

clean:
	rm -rf $(BUILD)
