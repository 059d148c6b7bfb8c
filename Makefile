BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test unit e2e browser bench clean

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	bash scripts/run.sh $(BUILD_DIR)

unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

e2e: build
	SELVANE_BIN_DIR=$(abspath $(BUILD_DIR)) /usr/bin/python3 -m pytest -q tests/e2e; rc=$$?; [ $$rc -eq 0 ] || [ $$rc -eq 5 ]

browser: build
	bash tests/browser/run.sh $(BUILD_DIR)

# Each suite's time and the total are printed at the end.
test: build
	@MAKE="$(MAKE)" bash scripts/timed-suites.sh unit e2e browser

bench: build
	bash bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
