# `make run` and `make test`: thin wrappers over the setup script, CMake and CTest.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= 2

.PHONY: all setup build run test clean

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
