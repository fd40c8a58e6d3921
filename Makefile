# Front door. Each target installs what it needs first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
# The shipped programs alone, without the tests: what the demo runs and the
# package holds.
APP_BUILD ?= build-app
CMAKE_FLAGS ?=

.PHONY: deps deps-packaging build app-build package test format-check test-fast test-asan test-tsan fuzz demo bench format lint clean

deps:
	@scripts/install-deps

# lintian and mandoc too: the package and its check need them, the demo not.
deps-packaging:
	@scripts/install-deps --packaging

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(APP_BUILD)/build.ninja:
	cmake -S . -B $(APP_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTWK_TESTS=OFF $(CMAKE_FLAGS)

app-build: $(APP_BUILD)/build.ninja
	cmake --build $(APP_BUILD) -j $(JOBS) --target tarnwick tarnwick-agent twk_package_files

# tarnwick_<version>_amd64.deb in $(APP_BUILD); tests/package checks it.
# Each commit's package has a name of its own: the older ones go first, so
# that one .deb is left.
package: deps-packaging app-build
	rm -f $(APP_BUILD)/tarnwick_*_amd64.deb
	cd $(APP_BUILD) && cpack -G DEB
	@ls -l $(APP_BUILD)/tarnwick_*_amd64.deb

# Fails on any difference from .clang-format; `make format` fixes it.
format-check: deps
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
	@echo "format-check: every C++ file matches .clang-format"

# The plain build's tests.
test-fast: deps-packaging build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same tests under AddressSanitizer + UndefinedBehaviorSanitizer (the
# package is checked once, from the plain build).
test-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTWK_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) -LE 'soak|package'

# The concurrency tests under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTWK_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target concurrency-tests
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L concurrency

# Each fuzz target for a bounded time, under ASan+UBSan (clang, libFuzzer).
fuzz: deps
	scripts/run-fuzz

# The soak tests append their "SOAK ..." figures to this file (one per run).
test: export TWK_SOAK_REPORT := $(abspath $(BUILD))/soak-report-$(shell date +%s).txt
test: format-check test-fast test-asan test-tsan fuzz
	@echo "make test: all suites passed"
	@if [ -s "$$TWK_SOAK_REPORT" ]; then echo "Soak figures:"; cat "$$TWK_SOAK_REPORT"; rm -f "$$TWK_SOAK_REPORT"; fi

# Builds only the two programs (scripts/demo times each step).
demo:
	APP_BUILD=$(APP_BUILD) scripts/demo --build

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTWK_BENCH=ON -DTWK_TESTS=OFF -DTWK_WERROR=OFF
	cmake --build build-bench -j $(JOBS)
	scripts/bench

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

lint: build
	git ls-files 'lib/*.cpp' 'src/*.cpp' | xargs clang-tidy -p $(BUILD) --quiet

clean:
	rm -rf build build-app build-asan build-tsan build-bench build-fuzz
