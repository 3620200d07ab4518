# Front door: installs what is missing, configures and builds with CMake/Ninja.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=
JOBS ?= 2

.PHONY: all setup configure build demo test unit-test sanitize fuzz fuzz-smoke bench clean

all: build

setup:
	./scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(BUILD)/bin/ugen-render examples/demo.json -o $(BUILD)/demo.wav --plot $(BUILD)/demo.png

# The whole suite: unit tests, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a bounded fuzzing run.
test: unit-test sanitize fuzz-smoke

unit-test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

sanitize: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUGEN_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

fuzz-smoke:
	WITH_FUZZ=1 ./scripts/setup.sh
	./scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz:
	WITH_FUZZ=1 ./scripts/setup.sh
	./scripts/fuzz.sh $(FUZZ_BUILD) $${FUZZ_SECONDS:-600}

bench: build
	./scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
