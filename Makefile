BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test lint names unit e2e browser bench clean

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	bash scripts/run.sh $(BUILD_DIR)

# The browser client's lint (ESLint, pinned with the browser tests' packages),
# every stylesheet's blocks closed (a block left open silently swallows
# the rules after it), and no merge conflict block left in a tracked file.
lint: deps
	tests/browser/node_modules/.bin/eslint -c tests/browser/eslint.config.mjs --max-warnings 0 web
	/usr/bin/python3 scripts/check_stylesheets.py web
	/usr/bin/python3 scripts/check_conflict_markers.py .

# The server's type and function names (clang-tidy's naming check, rules in
# .clang-tidy). Only sources whose text or headers changed are parsed again.
names: build
	/usr/bin/python3 scripts/check_names.py $(BUILD_DIR) --jobs $(JOBS)

# One test more than CPUs: many tests wait on an FFmpeg or a timer part of the time.
UNIT_JOBS ?= $(shell echo $$(( $(JOBS) + 1 )))

unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(UNIT_JOBS) --timeout 600

# The e2e tests run side by side (pytest-xdist), E2E_JOBS at once: two per
# CPU this make may use (at most 8), as a test spends much of its time
# waiting on the servers and FFmpeg it started.
E2E_JOBS ?= $(shell n=$$(nproc); n=$$((n * 2)); echo $$((n > 8 ? 8 : n)))

e2e: build
	SELVANE_BIN_DIR=$(abspath $(BUILD_DIR)) /usr/bin/python3 -m pytest -q -n $(E2E_JOBS) tests/e2e; rc=$$?; [ $$rc -eq 0 ] || [ $$rc -eq 5 ]

browser: build
	bash tests/browser/run.sh $(BUILD_DIR)

# The lint first (it is fast); each suite's time and the total are printed at the end.
test: build
	@MAKE="$(MAKE)" bash scripts/timed-suites.sh lint names unit e2e browser

bench: build
	bash bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
