# Quick start:
#   make demo    set everything up, build what the bundle needs (the wheel and
#                the starter), assemble the bundle and run it
#   make test    set everything up, build, and run every test
#
# CI's further checks (.ci/run), each installing what it needs:
#   make test-sanitize  the C++ tests and the Python suite again, with
#                       everything built with AddressSanitizer and
#                       UndefinedBehaviorSanitizer (under build/sanitize)
#   make test-arm64     the C++ tests and the digest comparison for 64-bit Arm
#   make test-clang     Debian's clang with warnings as errors
#   make test-macos     the macOS arm64 cross-compile with zig, and the dylib
#                       checks
#
# The documentation (Sphinx sources under docs/):
#   make docs        the site in build/docs: the reference generated from the
#                    stubs, quantities.toml and docs/reference/functions.toml
#                    (each formula checked against its function), the gallery
#                    drawn by the package, every Python example run on its own
#                    and its output checked against the page; warnings are
#                    errors. Its own environment (build/venv/docs) gets the
#                    built wheel.
#   make docs-check  looks at the site `make docs` built, served over HTTP on
#                    127.0.0.1, in headless Chromium (installed by this target
#                    alone): the start page, a reference page, the gallery and
#                    two guides must show text, load every image and lay out
#                    every formula, each root as a root; the gallery's pictures
#                    link to themselves and have the code that drew them beside
#                    them, folded; every changelog entry is dated; a search
#                    shows an excerpt of each page it finds; a copy button
#                    copies code without prompts and output; every function
#                    and chain entry point has its own page, titled by its
#                    name, with an example and a See also, and a search for its
#                    name lists that page first;
#                    screenshots in build/docs-check. It first proves that it
#                    fails a page with a broken image link and a search
#                    without excerpts.
#   make docs-serve  serves the built site on 127.0.0.1 (DOCS_PORT, else a
#                    free port) and prints its address: the site's search
#                    shows excerpts only when the pages come over HTTP.
#
# After `make demo` or `make test`:
#   make extras      adds pandas, Polars, PyArrow and DuckDB, pinned, from
#                    wheels, to the Python of build/venv/main, without
#                    building anything again.
#
# A Python 3.12 or later is found by tools/find-python; override it with
# PYTHON=/path/to/python3.12.

BUILD := build
VENV := $(BUILD)/venv/main

.PHONY: demo test test-sanitize test-arm64 test-clang test-macos bench deps venv wheel dev-tree starter cxx extras docs docs-check docs-serve clean

# Runs a long step and prints a line every 5 s that it stays silent: Ninja
# prints a step only when it ends once its output is piped, ctest a test
# only when it has run, and a compile or a test may take longer than that.
# With --show it prints the step's command first, as make would. On a
# terminal the step runs as it would alone.
HEARTBEAT = "$$(tools/find-python)" tools/heartbeat

# The bundle's runtime is a Python 3.12 (RUNTIME_PYTHON, else PYTHON when it
# is a 3.12, else one found); it is looked for before anything is built. The
# demo builds the wheel and the starter alone, none of the C++ tests.
demo:
	@tools/find-python --runtime >/dev/null
	@$(MAKE) --no-print-directory wheel starter
	@build=$$(tools/find-python) && runtime=$$(tools/find-python --runtime) && \
	if [ "$$(realpath "$$build")" = "$$(realpath "$$runtime")" ]; then venv=$(VENV); \
	else venv=$(BUILD)/venv/runtime; tools/venv $$venv "$$runtime" tools/requirements-runtime.txt; fi && \
	echo "demo: assembling the bundle with $$("$$runtime" --version) as its runtime" && \
	$$venv/bin/python tools/assemble_bundle.py --build $(BUILD) --run
	@echo "demo: $(VENV)/bin/python -P is a Python with strikeline installed; \
	\`make extras\` adds pandas, Polars, PyArrow and DuckDB to it"

test: wheel cxx
	@$(HEARTBEAT) --show ctest ctest --test-dir $(BUILD)/dev --output-on-failure
	@$(HEARTBEAT) --show test-python tools/test-python

test-sanitize: venv
	tools/test-sanitize

# The C++ tests cross-built for 64-bit Arm and run under qemu, and the
# digest of the core's results compared with this machine's (equal) and with
# that of an Arm build without -ffp-contract=off (different). CI runs it
# after `make test`; it installs its own system packages.
ARM64_CMAKE := -G Ninja -DCMAKE_BUILD_TYPE=Release --no-warn-unused-cli \
	-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake

test-arm64: cxx
	tools/system-deps arm64
	cmake -S . -B $(BUILD)/arm64-contracting $(ARM64_CMAKE) \
		-DSTRIKELINE_DIGEST_WITHOUT_FP_CONTRACT_OFF=ON >/dev/null
	cmake --build $(BUILD)/arm64-contracting
	cmake -S . -B $(BUILD)/arm64 $(ARM64_CMAKE) \
		-DSTRIKELINE_HOST_DIGEST=$(CURDIR)/$(BUILD)/dev/tests/digest/core_digest \
		-DSTRIKELINE_CONTRACTING_DIGEST=$(CURDIR)/$(BUILD)/arm64-contracting/tests/digest/core_digest \
		>/dev/null
	cmake --build $(BUILD)/arm64
	ctest --test-dir $(BUILD)/arm64 --output-on-failure -j2
	@ctest --test-dir $(BUILD)/arm64 -L digest_comparison -FS . -V \
		| sed -n 's/^[0-9]*: -- /digest: /p'

bench: wheel cxx
	$(VENV)/bin/python -m pip install -q -r tools/requirements-bench.txt
	$(VENV)/bin/python -P bench/run.py --loops $(BUILD)/dev/bench/core_loops \
	    --floor $(BUILD)/dev/bench/chain_floor
	$(VENV)/bin/python -P bench/dask_scaling.py

# The interpreter is looked for first: without one nothing else is done.
deps:
	@tools/find-python >/dev/null
	@tools/system-deps

venv: deps
	@python=$$(tools/find-python) && tools/venv $(VENV) "$$python" tools/requirements-build.txt

# The one wheel that every interpreter from 3.12 on is tested with. It is
# installed into the build environment too, whose Python (started with -P,
# so that the checkout's source folder strikeline/ does not shadow the
# package) is the one the README's tour runs in.
wheel: venv
	@$(HEARTBEAT) wheel tools/build-wheel $(VENV) $(BUILD)/dist
	@echo "wheel: installing it into $(VENV)"
	@$(VENV)/bin/python -m pip install -q --disable-pip-version-check --no-deps --force-reinstall \
	    $(BUILD)/dist/strikeline-*.whl

# The CMake tree of the starter, the C++ unit tests and the benchmark loop,
# configured: `make starter` builds the starter in it alone (what the demo
# needs), `make cxx` everything. CI adds STRIKELINE_WERROR=ON (warnings as
# errors).
STRIKELINE_WERROR ?= OFF
# The tree is configured anew when the interpreter changes: the embedding
# test program links that interpreter's library, which CMake would keep.
dev-tree: deps
	@python=$$(tools/find-python) && stamp=$(BUILD)/dev/.python && \
	if [ -f $$stamp ] && [ "$$(cat $$stamp)" != "$$python" ]; then \
	    echo "dev-tree: configuring $(BUILD)/dev anew for $$python"; rm -f $(BUILD)/dev/CMakeCache.txt; fi && \
	$(HEARTBEAT) --quiet dev-tree cmake -S . -B $(BUILD)/dev -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DSTRIKELINE_WERROR=$(STRIKELINE_WERROR) -DPython_EXECUTABLE="$$python" && \
	echo "$$python" > $$stamp

starter: dev-tree
	@$(HEARTBEAT) --show starter cmake --build $(BUILD)/dev --target starter

cxx: dev-tree
	@$(HEARTBEAT) --show cxx cmake --build $(BUILD)/dev

# The table libraries (the pandas, polars and pyarrow extras, and DuckDB),
# pinned in tools/requirements-tables.txt at the versions the tests use,
# added to the environment that `make demo` and `make test` made. Wheels
# only; the package itself is left as it is, so nothing is built.
extras:
	@if ! [ -x $(VENV)/bin/python ]; then \
	    echo "extras: no $(VENV) yet: run \`make demo\` or \`make test\` first" >&2; exit 1; fi
	@echo "extras: installing pandas, Polars, PyArrow and DuckDB into $(VENV) (wheels only)"
	@$(HEARTBEAT) extras $(VENV)/bin/python -m pip install -q --disable-pip-version-check \
	    --only-binary=:all: -r tools/requirements-tables.txt
	@$(VENV)/bin/python -P -c 'import duckdb, pandas, polars, pyarrow; \
	    print("extras: pandas", pandas.__version__, "| polars", polars.__version__, \
	          "| pyarrow", pyarrow.__version__, "| duckdb", duckdb.__version__)'

# CI's further builds (.ci/run), apart from a newcomer's `make test`.
# Debian's clang with warnings as errors: the module, the starter, the C++
# tests and the benchmark loop, then the C++ tests.
test-clang: venv
	tools/system-deps base ci
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/clang -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DSTRIKELINE_WERROR=ON -DSTRIKELINE_MODULE=ON -DPython_EXECUTABLE=$(abspath $(VENV))/bin/python >/dev/null
	cmake --build $(BUILD)/clang
	ctest --test-dir $(BUILD)/clang --output-on-failure

# The macOS arm64 cross-compile with zig: the module linked as a Mach-O
# dylib and checked, every core header, the starter's entry. zig builds its
# C++ runtime for the target on first use (minutes) and keeps it in
# ZIG_GLOBAL_CACHE_DIR.
MACOS := $(BUILD)/macos
MACOS_VENV := $(BUILD)/venv/macos
export ZIG_GLOBAL_CACHE_DIR ?= $(abspath $(BUILD))/zig-cache
test-macos: deps
	tools/system-deps ci
	tools/venv $(MACOS_VENV) "$$(tools/find-python)" tools/requirements-macos.txt
	$(MACOS_VENV)/bin/python tools/fetch_macos_numpy.py $(MACOS)/numpy >/dev/null
	cmake -S . -B $(MACOS) -G Ninja --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/zig-aarch64-macos.cmake -DSTRIKELINE_WERROR=ON \
	    -DZIG_EXECUTABLE="$$($(MACOS_VENV)/bin/python -c 'import ziglang, pathlib; print(pathlib.Path(ziglang.__file__).parent / "zig")')" \
	    -DPython_EXECUTABLE=$(abspath $(MACOS_VENV))/bin/python \
	    -DPython_INCLUDE_DIR="$$($(MACOS_VENV)/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["include"])')" \
	    -DSTRIKELINE_NUMPY_INCLUDE_DIR=$(abspath $(MACOS))/numpy/numpy/_core/include
	cmake --build $(MACOS)
	ctest --test-dir $(MACOS) --output-on-failure
	$(MACOS_VENV)/bin/python tools/check_macos_dylib.py $(MACOS)/strikeline/python/_strikeline.abi3.so \
	    $(MACOS)/strikeline/python/CMakeFiles/_strikeline.dir
	$(MACOS_VENV)/bin/python tools/check_macos_dylib.py $(MACOS)/strikeline/engine/_engine.abi3.so \
	    $(MACOS)/strikeline/engine/CMakeFiles/_engine.dir
	@echo "== macOS arm64: compiled both modules (linked and checked above), every core header"
	@echo "   in one translation unit, and starter/main.cpp. Not compiled: starter/launch.cpp,"
	@echo "   whose upper-casing of environment names calls CoreFoundation, which comes with"
	@echo "   Apple's SDK alone; so the starter is not linked here."

# The site is built afresh every time (-E): every example runs again and every
# picture is drawn again from the wheel just built.
# Sphinx says each page as it reads and writes it, and the gallery each
# picture as it draws it, so that the build is never long silent.
DOCS_VENV := $(BUILD)/venv/docs
docs: wheel
	@tools/venv $(DOCS_VENV) "$$(tools/find-python)" tools/requirements-docs.txt
	@$(DOCS_VENV)/bin/python -m pip install --disable-pip-version-check --no-deps \
	    --force-reinstall $(BUILD)/dist/strikeline-*.whl
	rm -rf $(BUILD)/docs
	$(DOCS_VENV)/bin/python -P -m sphinx -W --keep-going -E -b html \
	    -d $(BUILD)/docs-doctrees docs $(BUILD)/docs
	@echo "docs: the site is in $(BUILD)/docs; read it with \`make docs-serve\`, which serves it over"
	@echo "      HTTP on 127.0.0.1 and prints its address (opened from the files, its search lists"
	@echo "      titles without excerpts)"

# Looks at the site that `make docs` built, as it stands.
DOCS_CHECK_VENV := $(BUILD)/venv/docs-check
docs-check:
	tools/system-deps docs
	@tools/venv $(DOCS_CHECK_VENV) "$$(tools/find-python)" tools/requirements-docs-check.txt
	$(DOCS_CHECK_VENV)/bin/python -P tools/check_docs.py $(BUILD)/docs $(BUILD)/docs-check \
	    --search "implied volatility" --copy guides/getting-started.html --linked gallery.html \
	    --entry-pages --gallery-code gallery.html --dated changelog.html \
	    --roots reference/generated/strikeline.bs_vega.html \
	    index.html reference/bs.html gallery.html:17 guides/getting-started.html guides/tables.html

# Python's http.server on the loopback address alone, at DOCS_PORT or, by
# default, a free port; it prints the address to open. Ctrl-C stops it.
DOCS_PORT ?= 0
docs-serve:
	@if ! [ -f $(BUILD)/docs/index.html ]; then \
	    echo "docs-serve: no site in $(BUILD)/docs: build it with \`make docs\`" >&2; exit 1; fi
	@echo "docs-serve: serving $(BUILD)/docs; Ctrl-C stops it"
	@"$$(tools/find-python)" -u -m http.server --bind 127.0.0.1 --directory $(BUILD)/docs $(DOCS_PORT)

clean:
	rm -rf $(BUILD) docs/reference/generated
