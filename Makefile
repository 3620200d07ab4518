# Front door: installs what is missing, configures and builds with CMake/Ninja.
# Packages are checked by `make setup`, `make demo` and `make test`, and once
# per build directory before its first configure (so `make check` and
# `make build` work on a fresh machine too); later builds skip the check.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=
JOBS ?= 2

.PHONY: all setup configure build check demo test unit-test sanitize tsan fuzz fuzz-smoke bench clean

all: build

SETUP_STAMP = $(BUILD)/.packages-checked

setup:
	./scripts/setup.sh
	@mkdir -p $(BUILD) && touch $(SETUP_STAMP)

$(SETUP_STAMP):
	./scripts/setup.sh
	@mkdir -p $(BUILD) && touch $@

configure: $(SETUP_STAMP)
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: setup build
	$(BUILD)/bin/ugen-render examples/demo.json -o $(BUILD)/demo.wav --plot $(BUILD)/demo.png

# The whole suite: unit tests, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, and a
# bounded fuzzing run.
test: setup unit-test sanitize tsan fuzz-smoke

# The everyday loop: build, then the plain tests (a minute or two).
check: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

unit-test: check

sanitize: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUGEN_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Units sharing a buffer lock, and engines on several threads, under ThreadSanitizer.
tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DUGEN_TSAN=ON -DUGEN_TEST_DEPS_ALL=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target sparse power textmeter test_contention
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(TSAN_BUILD)/tests/test_contention

fuzz-smoke:
	WITH_FUZZ=1 ./scripts/setup.sh
	./scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz:
	WITH_FUZZ=1 ./scripts/setup.sh
	./scripts/fuzz.sh $(FUZZ_BUILD) $${FUZZ_SECONDS:-600}

bench: build
	./scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
