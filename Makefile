# Two entry points: `make run` and `make test`. Both install what is missing,
# build the web UI (when present) and the back end, then run.
BUILD ?= build
# The Windows build (mingw-w64, tests under Wine) has a folder of its own.
WINDOWS_BUILD ?= $(BUILD)-windows
JOBS ?= $(shell nproc)
# Optimised, without debug info (it costs build time on small machines).
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
# ccache keys on paths relative to the checkout, so clones elsewhere share it;
# the folder compiled in is left out of the key of objects with debug info
# too (the fuzz targets'), whose debug info then names the first clone's.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps ui configure build test run clean windows-configure windows-build windows-test

all: build

# What scripts/install-deps installs: everything by default, the Linux build
# and its tests for `make build`, the Linux app alone for `make run`. `make
# test` gets the Windows part through `make windows-test`.
deps:
	@bash scripts/install-deps $(DEPS_FLAGS)

# The web UI's build writes every file of dist/ anew, which re-embeds the
# assets and relinks the programs: it runs only when the UI's sources, its
# settings or its installed packages are newer than dist/index.html. The
# folders are listed too, so that a removed file counts as a change.
UI_INPUTS := $(shell find ui/src ui/public 2>/dev/null) \
	$(wildcard ui/index.html ui/package.json ui/package-lock.json ui/tsconfig.json ui/vite.config.ts \
	ui/node_modules/.install-stamp)
ui: deps
ifneq ($(wildcard ui/package.json),)
ui: dist/index.html
dist/index.html: $(UI_INPUTS) | deps
	@cd ui && npm run build --silent
endif

# Configures a fresh build folder, or one whose flags changed; otherwise the
# build itself reconfigures when a CMakeLists.txt changed.
CONFIGURE_ARGS = -G Ninja $(CMAKE_FLAGS) -DRAVO_BUILD_TESTS=ON
configure: deps
	@if [ "$$(cat $(BUILD)/.make-configure 2>/dev/null)" != '$(CONFIGURE_ARGS)' ] || [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) $(CONFIGURE_ARGS) >/dev/null && echo '$(CONFIGURE_ARGS)' >$(BUILD)/.make-configure; \
	fi

build: DEPS_FLAGS = --linux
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

# The application alone: a fresh build folder is configured without the
# tests; one that has them keeps them, and only the application is built.
run: DEPS_FLAGS = --app
run: ui deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DRAVO_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target ravo-desktop-client
	@./$(BUILD)/ravo-desktop-client

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD) dist
