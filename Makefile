# The two commands of the README:
#   make run    builds the release flavour and starts the program
#   make test   builds the development flavour and runs every test
JOBS ?= $(shell nproc)
WERROR ?= OFF

.PHONY: run test build build-release deps bench fuzz clean

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B build -G Ninja -DTESSARINE_DEV_FLAG=1 -DTESSARINE_WERROR=$(WERROR) \
	  -DTESSARINE_UPDATE_MANIFEST=http://127.0.0.1:9/downloads/tessarine/latest.json >/dev/null
	@cmake --build build -j$(JOBS)

test: build
	@ctest --test-dir build -j$(JOBS) --output-on-failure

build-release: deps
	@cmake -S . -B build-release -G Ninja -DTESSARINE_DEV_FLAG= -DTESSARINE_TESTS=OFF -DTESSARINE_WERROR=$(WERROR) >/dev/null
	@cmake --build build-release -j$(JOBS) --target tessarine

run: build-release
	./build-release/tessarine

bench:
	@bash scripts/deps.sh --bench
	@cmake -S . -B build-bench -G Ninja -DTESSARINE_DEV_FLAG=1 -DTESSARINE_BENCH=ON -DTESSARINE_TESTS=OFF >/dev/null
	@cmake --build build-bench -j$(JOBS)
	@bash bench/run.sh build-bench

# Every fuzz target for FUZZ_SECONDS (default 60) each; crashes are kept in build-fuzz/crashes/<target>/.
fuzz:
	@bash scripts/deps.sh --fuzz
	@cmake -S . -B build-fuzz -G Ninja -DTESSARINE_DEV_FLAG=1 -DTESSARINE_FUZZ=ON -DTESSARINE_TESTS=OFF \
	  -DTESSARINE_UPDATE_MANIFEST=http://127.0.0.1:9/downloads/tessarine/latest.json >/dev/null
	@cmake --build build-fuzz -j$(JOBS) --target fuzz_targets
	@bash fuzz/run.sh build-fuzz "$(FUZZ_SECONDS)"

clean:
	rm -rf build build-release build-bench
