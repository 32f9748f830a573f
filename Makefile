# The two commands of the README: `make demo` and `make test`. Both set up what is missing.
PYTHON ?= python3
PIP_INSTALL = $(PYTHON) -m pip install --no-build-isolation --no-deps --disable-pip-version-check
BUILD_DIR = build/py
# The C++ tests are compiled only by the targets that run them (`make test` turns them on).
BUILD_TESTS = OFF
# clang 19 builds everything (GCC 12 has miscompiled coroutine code here); `make CC=gcc CXX=g++`
# still picks another compiler.
CC = clang-19
CXX = clang++-19
export CC CXX
JOBS ?= $(shell nproc)
# ccache hashes paths inside the repository relative to the build directory, so its entries serve
# every clone of it (CI's, and the one of check-clean-install) wherever the clone lies.
CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_BASEDIR

.PHONY: setup build test test-cpp test-python test-asan fuzz demo bench clean

setup:
	bash scripts/setup.sh

# pip's -v shows the build as it goes: the compiler chosen, then one [done/total] line a file.
# pip writes that output to stderr; it is progress, not trouble (a file such as
# zarr/src/reader/error.cpp is no error), so it goes to stdout with pip's own lines.
build: setup
	@echo "build: compiling orvel_deded into $(BUILD_DIR) (C++ tests $(BUILD_TESTS)); a fresh tree takes several minutes"
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP_INSTALL) -v \
	  --config-settings=cmake.define.ORVEL_BUILD_TESTS=$(BUILD_TESTS) . 2>&1
	$(PYTHON) -c "import orvel_deded"

test: BUILD_TESTS = ON
test: build test-cpp test-python

test-cpp:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-python:
	cd tests/python && $(PYTHON) -m pytest -q -p no:cacheprovider

# The C++ tests (GPU suites aside) and the Python tests under AddressSanitizer and
# UndefinedBehaviorSanitizer; the Python run loads a sanitizer build of the module.
ASAN_PY = build/asan/pkg
PYTHON_BIN = $(shell $(PYTHON) -c 'import sys; print(sys.executable)')
# The interpreter itself is not instrumented: the sanitizer runtime of the compiler that built
# the module is preloaded into it.
ifneq ($(findstring clang,$(CC)),)
SANITIZER_PRELOAD = $(shell $(CC) -print-file-name=libclang_rt.asan-x86_64.so)
else
SANITIZER_PRELOAD = $(shell $(CC) -print-file-name=libasan.so):$(shell $(CC) -print-file-name=libstdc++.so.6)
endif

test-asan: setup
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEL_SANITIZE=ON \
	  -DPython_EXECUTABLE=$(PYTHON_BIN)
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build/asan --output-on-failure -j $(JOBS) -E 'Gpu'
	rm -rf $(ASAN_PY) && mkdir -p $(ASAN_PY)/orvel_deded
	cp python/orvel_deded/*.py python/orvel_deded/*.pyi python/orvel_deded/py.typed \
	  build/asan/extension/_internal*.so $(ASAN_PY)/orvel_deded/
	cd tests/python && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  LD_PRELOAD=$(SANITIZER_PRELOAD) PYTHONPATH=$(CURDIR)/$(ASAN_PY) \
	  $(PYTHON_BIN) -m pytest -q -p no:cacheprovider

# Each libFuzzer target of tests/fuzz runs FUZZ_SECONDS over its seed corpus (new inputs are kept
# in build/fuzz/corpus, never in the repository's seeds); a finding stops the run.
FUZZ_SECONDS ?= 60
# 0 lets each run draw its own seed; CI fixes one so that a run can be repeated exactly.
FUZZ_SEED ?= 0
FUZZERS = request_reader zarr_metadata zarr_codecs fonts lz_string path_commands

fuzz: setup
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_BUILD_FUZZERS=ON \
	  -DORVEL_BUILD_TESTS=OFF -DORVEL_BUILD_EXTENSION=OFF -DPython_EXECUTABLE=$(PYTHON_BIN)
	cmake --build build/fuzz -j $(JOBS)
	for f in $(FUZZERS); do \
	  mkdir -p build/fuzz/corpus/$$f build/fuzz/findings && \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	    build/fuzz/tests/fuzz/fuzz_$$f -max_total_time=$(FUZZ_SECONDS) -seed=$(FUZZ_SEED) -timeout=30 \
	    -rss_limit_mb=4096 -artifact_prefix=build/fuzz/findings/$$f- -print_final_stats=1 \
	    build/fuzz/corpus/$$f tests/fuzz/corpus/$$f || exit 1; \
	done

# A fresh clone installed with plain pip into a new virtual environment builds with clang 19 and
# compiles no C++ test (what a user gets without make).
.PHONY: check-clean-install
check-clean-install:
	bash scripts/check_clean_install.sh

# Mixed hostile requests (hosts that never answer, answer late or wrongly, time-outs, cancellations),
# one process per seed under PYTHONMALLOC=debug, the five at once: a few minutes.
.PHONY: stress
stress: build
	$(PYTHON) tests/stress/stress_requests.py --seeds 1 2 3 4 5 --requests 2000

demo: build
	$(PYTHON) scripts/demo.py out

bench: build
	$(PYTHON) bench/run.py

clean:
	rm -rf build out
