# Two entry points: `make run` and `make test`. Both install what is missing,
# build the web UI (when present) and the back end, then run.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps ui configure build test run clean

all: build

deps:
	@bash scripts/install-deps

ui: deps
	@if [ -f ui/package.json ]; then cd ui && npm run build --silent; fi

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: ui configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: build
	@./$(BUILD)/ravo-desktop-client

clean:
	rm -rf $(BUILD) dist
