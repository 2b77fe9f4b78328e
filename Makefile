# Tarven's front door: set-up, build, tests, demo and benchmarks on a Debian machine.
BUILD      := $(abspath build)
HOST_BUILD := $(BUILD)/host
WIN_BUILD  := $(BUILD)/win
PREFIX_DIR := $(BUILD)/wine
# zstd cross-built from Debian's source package: the launcher's decoder and the Windows packer's.
ZSTD_WINDOWS := $(BUILD)/zstd-windows
JOBS       := $(shell nproc 2>/dev/null || echo 2)
PREFIX     ?= /usr/local
# ON makes every compiler warning an error (.ci/run sets it).
TARVEN_WARNINGS_AS_ERRORS ?= OFF
WINE_TOOLS := scripts/with-wineserver $(PREFIX_DIR)

.PHONY: all setup build prefix test demo bench fuzz install dist clean

all: build

setup:
	@scripts/setup-machine

build: setup
	@cmake -S . -B $(HOST_BUILD) -DCMAKE_BUILD_TYPE=Release -DTARVEN_OUTPUT_DIR=$(BUILD) \
	    -DTARVEN_WARNINGS_AS_ERRORS=$(TARVEN_WARNINGS_AS_ERRORS) >/dev/null
	@cmake --build $(HOST_BUILD) -j $(JOBS) -- --no-print-directory
	@scripts/build-zstd-windows $(ZSTD_WINDOWS)
	@cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	    -DCMAKE_BUILD_TYPE=MinSizeRel -DTARVEN_OUTPUT_DIR=$(BUILD) -DTARVEN_WINEPREFIX=$(PREFIX_DIR) \
	    -DTARVEN_ZSTD_WINDOWS=$(ZSTD_WINDOWS) \
	    -DTARVEN_PACK=$(BUILD)/bin/tarven-pack -DTARVEN_WARNINGS_AS_ERRORS=$(TARVEN_WARNINGS_AS_ERRORS) >/dev/null
	@cmake --build $(WIN_BUILD) -j $(JOBS) -- --no-print-directory

prefix: setup
	@scripts/wine-prefix $(PREFIX_DIR)

test: build prefix
	@$(WINE_TOOLS) scripts/run-tests $(HOST_BUILD) $(WIN_BUILD) $(JOBS) -- --no-print-directory

demo: build prefix
	@$(WINE_TOOLS) scripts/demo $(BUILD)

bench: build prefix
	@scripts/setup-machine bench
	@cmake --build $(WIN_BUILD) -j $(JOBS) --target tarven_bench_programs -- --no-print-directory
	@$(WINE_TOOLS) benchmarks/run-bench $(BUILD)

# The packer's libFuzzer targets, each for FUZZ_SECONDS, side by side; the corpus grows in build/fuzz.
FUZZ_SECONDS ?= 180
fuzz: build
	@. $(HOST_BUILD)/fuzz.env && TARVEN_FUZZ_SEED_FILES="$$seed_files" \
	    scripts/run-fuzzers "$$fuzzers" "$$write_seeds" $(BUILD)/fuzz $(FUZZ_SECONDS)

# A relocatable toolkit: PREFIX/bin/tarven-pack, PREFIX/lib/tarven, PREFIX/lib/cmake/Tarven.
install: build
	@cmake --install $(HOST_BUILD) --prefix "$(PREFIX)"
	@cmake --install $(WIN_BUILD) --prefix "$(PREFIX)"

# One archive of the toolkit for Linux and Windows hosts: build/tarven-VERSION.zip.
dist: build
	@scripts/make-dist $(HOST_BUILD) $(WIN_BUILD) $(BUILD)

clean:
	rm -rf $(BUILD)
