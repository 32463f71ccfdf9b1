# The commands of the README:
#   make run    builds the release flavour and starts the program
#   make dev    builds the development flavour alone, to try by hand
#   make test   builds the development flavour, instrumented, and runs every test
# Each installs what it needs first (scripts/deps.sh: --run for the first two, the test set for the rest).
JOBS ?= $(shell nproc)
WERROR ?= OFF

.PHONY: run dev test build build-release windows deps bench fuzz clean

deps:
	@bash scripts/deps.sh

# The time-zone data the program carries inside itself: scripts/tzdata.sh fetches Debian's tzdata source once
# into a cache outside the clone and prints its folder last; each build passes that folder to CMake.
TZDATA = tz=$$(bash scripts/tzdata.sh) && tz=$$(printf '%s\n' "$$tz" | tail -n 1) &&

# The tests' build: the development flavour with AddressSanitizer (leaks checked) and UndefinedBehaviorSanitizer
# over the program's code, so the whole suite runs once, instrumented. Every process writes its report under
# build/sanitizer/, the program's and the PDF helper's included (the tests drop their standard error), and any
# report there fails the run. The leak checker does not follow the thread storage of libraries loaded at
# run time (libcurl is, at the first request): with glibc's layout it may take a pointer there for a range and
# crash at exit ("Tracer caught signal 11"), so it is told not to (intercept_tls_get_addr=0).
MANIFEST = -DTESSARINE_UPDATE_MANIFEST=http://127.0.0.1:9/downloads/tessarine/latest.json
# The suite also cross-builds the Windows program and installs it under Wine. Its libraries come from
# scripts/windows-deps.sh, built once into a cache outside the clone (the first time takes a while);
# WINDOWS_DEPS=<prefix> names a prefix of that script, WINDOWS_DEPS=off leaves the program's cases skipped.
WINDOWS_DEPS ?= auto
WINPREFIX = win=$$(bash scripts/windows-deps.sh) && win=$$(printf '%s\n' "$$win" | tail -n 1)
WINDEPS = win='$(WINDOWS_DEPS)' && if [ "$$win" = auto ]; then $(WINPREFIX); elif [ "$$win" = off ]; then win=; fi &&
build: deps
	@$(WINDEPS) $(TZDATA) cmake -S . -B build -G Ninja -DTESSARINE_TZDATA_DIR="$$tz" -DTESSARINE_DEV_FLAG=1 -DTESSARINE_SANITIZE=ON \
	  -DTESSARINE_WERROR=$(WERROR) $(MANIFEST) -DTESSARINE_WINDOWS_DEPS="$$win" >/dev/null
	@cmake --build build -j$(JOBS)

SAN_LOGS = $(CURDIR)/build/sanitizer
test: build
	@rm -rf $(SAN_LOGS) && mkdir -p $(SAN_LOGS)
	@rc=0; ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0:log_path=$(SAN_LOGS)/report UBSAN_OPTIONS=log_path=$(SAN_LOGS)/report:print_stacktrace=1 \
	  ctest --test-dir build -j$(JOBS) --output-on-failure || rc=$$?; \
	  for f in $(SAN_LOGS)/report.*; do [ -e "$$f" ] || continue; echo "== $$f"; cat "$$f"; rc=1; done; \
	  exit $$rc

build-release:
	@bash scripts/deps.sh --run
	@$(TZDATA) cmake -S . -B build-release -G Ninja -DTESSARINE_TZDATA_DIR="$$tz" -DTESSARINE_DEV_FLAG= -DTESSARINE_TESTS=OFF -DTESSARINE_WERROR=$(WERROR) >/dev/null
	@cmake --build build-release -j$(JOBS) --target tessarine

run: build-release
	./build-release/tessarine

# The development flavour without the tests and the sanitizers, in build-dev/: the build to try by hand
# (TESSARINE_DATA_DIR, TESSARINE_URL_FILE).
dev:
	@bash scripts/deps.sh --run
	@$(TZDATA) cmake -S . -B build-dev -G Ninja -DTESSARINE_TZDATA_DIR="$$tz" -DTESSARINE_DEV_FLAG=1 -DTESSARINE_TESTS=OFF -DTESSARINE_WERROR=$(WERROR) >/dev/null
	@cmake --build build-dev -j$(JOBS) --target tessarine

# The Windows program, cross-built with mingw-w64 against the libraries of scripts/windows-deps.sh (built
# once into a cache outside the clone; its last line is the prefix): build-windows/ holds tessarine.exe, the
# PDF helper beside it, the Windows layers' test program and the installer made from the two programs.
# Release flavour, the shipped programs stripped.
windows: deps
	@$(WINPREFIX) && $(TZDATA) \
	  cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DTESSARINE_WINDOWS_DEPS="$$win" -DTESSARINE_TZDATA_DIR="$$tz" -DTESSARINE_DEV_FLAG= -DTESSARINE_WERROR=$(WERROR) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build-windows -j$(JOBS)
	@x86_64-w64-mingw32-strip build-windows/tessarine.exe build-windows/tessarine-pdftext.exe
	@bash scripts/installer.sh build-windows "$$(sed -n 's/^TESSARINE_VERSION:STRING=//p' build-windows/CMakeCache.txt)" >/dev/null
	@ls -l build-windows/tessarine.exe build-windows/tessarine-pdftext.exe build-windows/TessarineAI-Setup-*.exe

bench:
	@bash scripts/deps.sh --bench
	@$(TZDATA) cmake -S . -B build-bench -G Ninja -DTESSARINE_TZDATA_DIR="$$tz" -DTESSARINE_DEV_FLAG=1 -DTESSARINE_BENCH=ON -DTESSARINE_TESTS=OFF >/dev/null
	@cmake --build build-bench -j$(JOBS)
	@bash bench/run.sh build-bench

# Every fuzz target for FUZZ_SECONDS (default 60) each; crashes are kept in build-fuzz/crashes/<target>/.
fuzz:
	@bash scripts/deps.sh --fuzz
	@$(TZDATA) cmake -S . -B build-fuzz -G Ninja -DTESSARINE_TZDATA_DIR="$$tz" -DTESSARINE_DEV_FLAG=1 -DTESSARINE_FUZZ=ON -DTESSARINE_TESTS=OFF \
	  -DTESSARINE_UPDATE_MANIFEST=http://127.0.0.1:9/downloads/tessarine/latest.json >/dev/null
	@cmake --build build-fuzz -j$(JOBS) --target fuzz_targets
	@bash fuzz/run.sh build-fuzz "$(FUZZ_SECONDS)"

clean:
	rm -rf build build-dev build-release build-bench build-fuzz build-windows
