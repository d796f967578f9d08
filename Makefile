# The two commands of the quick start:
#   make run   install what building needs, build orvd and orvctl only, start
#              orvd on a local setup under var/
#   make test  install what building and the tests need, build everything,
#              run the whole suite through CTest
#   make build install what building needs, build everything that is wanted
#              (the tests too when GoogleTest is there)
#   make package  build the Debian package into $(PKG_BUILD) (release build, prefix /usr)
#   make bench Release build in build-bench, then the table of figures against their references,
#              the SSH fleet against parallel-ssh, slowhttptest's attacks, the front door's
#              memory under compressed bodies and endless heads (and the exporter's under
#              slowloris), the exporter's scrape of 100 daemons against orvctl list,
#              scripts' output against supervisord, and restarts against supervisord
#   make fuzz  libFuzzer targets under ASan+UBSan (clang, build-fuzz), FUZZ_SECONDS each
# Each installs its own group of packages with scripts/install-deps.
BUILD     ?= build
SANITIZE  ?=
JOBS      ?= $(shell nproc)
CTEST_ARGS ?=
ADDR      ?= 127.0.0.1
PORT      ?= 8086
PKG_BUILD ?= build-pkg

.PHONY: all deps build test run package clean bench fuzz

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DORV_SANITIZE=$(SANITIZE)
	cmake --build $(BUILD) -j $(JOBS)

test:
	@scripts/install-deps test
	cmake -S . -B $(BUILD) -DORV_SANITIZE=$(SANITIZE) -DORV_BUILD_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

run: deps
	cmake -S . -B $(BUILD) -DORV_SANITIZE=$(SANITIZE)
	cmake --build $(BUILD) -j $(JOBS) --target orvd orvctl
	@scripts/local-setup $(abspath $(BUILD))/orvd var
	cd var && exec $(abspath $(BUILD))/orvd -a $(ADDR) -p $(PORT) -s modules -k keys/public_key.pem

# Only the programs and the documents the package holds are built, with
# Debian's hardening flags; cpack then packs what the install rules name.
package:
	@scripts/install-deps package
	DEB_BUILD_MAINT_OPTIONS=hardening=+all; export DEB_BUILD_MAINT_OPTIONS; \
	CXXFLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	LDFLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	cmake -S . -B $(PKG_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DORV_BUILD_TESTS=OFF
	cmake --build $(PKG_BUILD) -j $(JOBS) --target orvd orvctl orv_docs
	cd $(PKG_BUILD) && rm -f orvd_*.deb && cpack -G DEB

bench:
	@scripts/install-deps bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target orvd orvctl orv_bench orv_bare_server
	/usr/bin/python3 bench/run_bench.py build-bench --results bench/RESULTS.md $(BENCH_ARGS)
	/usr/bin/python3 bench/ssh_fleet_bench.py build-bench $(SSH_BENCH_ARGS)
	/usr/bin/python3 bench/slow_attacks.py build-bench
	/usr/bin/python3 bench/front_door_attacks.py build-bench
	/usr/bin/python3 bench/exporter_bench.py build-bench
	/usr/bin/python3 bench/output_bench.py build-bench --journal --results bench/RESULTS.md
	/usr/bin/python3 bench/restart_bench.py build-bench --results bench/RESULTS.md

FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps fuzz
	CC=clang-14 CXX=clang++-14 cmake -S fuzz -B build-fuzz
	cmake --build build-fuzz -j $(JOBS)
	fuzz/run-fuzz build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan $(PKG_BUILD) build-bench build-fuzz
