# Front door: installs what is missing, configures and builds with CMake/Ninja.
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all setup configure build demo test bench fuzz sanitize clean

all: build

setup:
	./scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD)

demo: build
	$(BUILD)/bin/ugen-render examples/demo.json -o $(BUILD)/demo.wav --plot $(BUILD)/demo.png

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j2

clean:
	rm -rf $(BUILD)
