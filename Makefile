# The two commands of the README: `make demo` and `make test`. Both set up what is missing.
PYTHON ?= python3
PIP_INSTALL = $(PYTHON) -m pip install --no-build-isolation --no-deps --disable-pip-version-check -q
BUILD_DIR = build/py
# clang 19 builds everything (GCC 12 has miscompiled coroutine code here); `make CC=gcc CXX=g++`
# still picks another compiler.
CC = clang-19
CXX = clang++-19
export CC CXX
JOBS ?= $(shell nproc)

.PHONY: setup build test test-cpp test-python test-asan demo bench clean

setup:
	bash scripts/setup.sh

build: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP_INSTALL) .
	$(PYTHON) -c "import orvel_deded"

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
	cp python/orvel_deded/*.py build/asan/extension/_internal*.so $(ASAN_PY)/orvel_deded/
	cd tests/python && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  LD_PRELOAD=$(SANITIZER_PRELOAD) PYTHONPATH=$(CURDIR)/$(ASAN_PY) \
	  $(PYTHON_BIN) -m pytest -q -p no:cacheprovider

demo: build
	$(PYTHON) scripts/demo.py out

bench: build
	$(PYTHON) bench/run.py

clean:
	rm -rf build out
