# The two commands of the README: `make demo` and `make test`. Both set up what is missing.
PYTHON ?= python3
PIP_INSTALL = $(PYTHON) -m pip install --no-build-isolation --no-deps --disable-pip-version-check -q
BUILD_DIR = build/py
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

# C++ reader and core tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: setup
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEL_SANITIZE=ON \
	  -DORVEL_BUILD_EXTENSION=OFF -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build/asan --output-on-failure -j $(JOBS) -E 'Gpu'

demo: build
	$(PYTHON) scripts/demo.py out

bench: build
	$(PYTHON) bench/run.py

clean:
	rm -rf build out
