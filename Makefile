# Two entry points: `make run` and `make test`. Both install what is missing,
# build the web UI (when present) and the back end, then run.
BUILD ?= build
# The Windows build (mingw-w64, tests under Wine) has a folder of its own.
WINDOWS_BUILD ?= $(BUILD)-windows
JOBS ?= $(shell nproc)
# Optimised, without debug info (it costs build time on small machines).
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
# ccache keys on paths relative to the checkout, so clones elsewhere share it.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: all deps ui configure build test run clean windows-configure windows-build windows-test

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
	@$(MAKE) --no-print-directory windows-test

# The Windows build embeds the web UI with the build machine's asset
# generator, taken from the Linux build folder.
windows-configure: ui configure
	@cmake --build $(BUILD) -j $(JOBS) --target ravo_asset_gen >/dev/null
	@cmake -S . -B $(WINDOWS_BUILD) -G Ninja $(CMAKE_FLAGS) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DRAVO_ASSET_GEN=$(abspath $(BUILD))/src/shell/ravo_asset_gen \
	  -DRAVO_WEBVIEW2_SDK=$$(bash scripts/install-webview2-sdk --prefix) >/dev/null

windows-build: windows-configure
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)

windows-test: windows-build
	@bash tests/windows/run $(WINDOWS_BUILD) $(JOBS)

run: build
	@./$(BUILD)/ravo-desktop-client

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD) dist
