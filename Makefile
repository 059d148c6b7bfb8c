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
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

E2E = SELVANE_BIN_DIR=$(abspath $(BUILD_DIR)) /usr/bin/python3 -m pytest -q tests/e2e; rc=$$?; [ $$rc -eq 0 ] || [ $$rc -eq 5 ]
BROWSER = bash tests/browser/run.sh $(BUILD_DIR)

e2e: build
	$(E2E)

browser: build
	$(BROWSER)

# The e2e tests mostly wait on servers and tools, so they run beside the
# browser tests; each one's output is printed whole once both have ended.
test: unit
	@e2e_log=$$(mktemp); browser_log=$$(mktemp); \
	( $(E2E) ) >$$e2e_log 2>&1 & e2e_pid=$$!; \
	( $(BROWSER) ) >$$browser_log 2>&1; browser_rc=$$?; \
	wait $$e2e_pid; e2e_rc=$$?; \
	cat $$e2e_log $$browser_log; rm -f $$e2e_log $$browser_log; \
	[ $$e2e_rc -eq 0 ] && [ $$browser_rc -eq 0 ]

bench: build
	bash bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
