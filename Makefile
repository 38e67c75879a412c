# `make run` and `make test`: thin wrappers over the setup script, CMake and CTest.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= 2

.PHONY: all setup build run test clean bench

all: build

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DTAVRIN_PYTHON=$$(bash scripts/python.sh) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

run: build
	bash scripts/run-local.sh $(abspath $(BUILD))

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

clean:
	rm -rf $(BUILD)

# The side-by-side benchmark: an optimised node against nginx, the floor and the curl tool.
# BENCH_ARGS go to bench/bench.py, e.g. BENCH_ARGS=--matrix for the answer matrix alone.
bench: setup
	@bash bench/setup.sh
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j$(JOBS) --target tavrinnode bench_floor bench_empty bench_empty_linked
	$$(test -x /usr/bin/python3 && echo /usr/bin/python3 || echo python3) bench/bench.py --build build-bench $(BENCH_ARGS)
