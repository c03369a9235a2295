# Two entry points: `make run` and `make test`. Both install what is missing,
# build the web UI (when present) and the back end, then run.
BUILD ?= build
JOBS ?= $(shell nproc)
# Optimised, without debug info (it costs build time on small machines).
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
# ccache keys on paths relative to the checkout, so clones elsewhere share it.
export CCACHE_BASEDIR := $(CURDIR)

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
