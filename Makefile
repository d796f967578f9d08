# The two commands of the quick start:
#   make run   install what is missing, build, start orvd on a local setup under var/
#   make test  install what is missing, build, run the whole suite through CTest
BUILD     ?= build
SANITIZE  ?=
JOBS      ?= $(shell nproc)
CTEST_ARGS ?=
ADDR      ?= 127.0.0.1
PORT      ?= 8086

.PHONY: all deps build test run clean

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

clean:
	rm -rf build build-asan build-tsan
