# The two commands of the quick start:
#   make run   install what is missing, build, start orvd on a local setup under var/
#   make test  install what is missing, build, run the whole suite through CTest
#   make bench Release build in build-bench, then the table of figures against their references
#   make fuzz  libFuzzer targets under ASan+UBSan (clang, build-fuzz), FUZZ_SECONDS each
BUILD     ?= build
SANITIZE  ?=
JOBS      ?= $(shell nproc)
CTEST_ARGS ?=
ADDR      ?= 127.0.0.1
PORT      ?= 8086

.PHONY: all deps build test run clean bench fuzz

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DORV_SANITIZE=$(SANITIZE)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

run: build
	@scripts/local-setup $(abspath $(BUILD))/orvd var
	cd var && exec $(abspath $(BUILD))/orvd -a $(ADDR) -p $(PORT) -s modules -k keys/public_key.pem

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS) --target orvd orv_bench orv_bare_server
	/usr/bin/python3 bench/run_bench.py build-bench --results bench/RESULTS.md $(BENCH_ARGS)

FUZZ_SECONDS ?= 60
fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S fuzz -B build-fuzz
	cmake --build build-fuzz -j $(JOBS)
	fuzz/run-fuzz build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
