# Entry points: setup, run, test, sanitize, bench. Each builds what it needs first.
JOBS ?= $(shell nproc)
CTEST_ARGS ?=
FUZZ_TARGETS ?= sdp_stream_fuzz sdp_lookup_fuzz frame_decode_fuzz sequence_fuzz
FUZZ_SECONDS ?= 30
SOAK_SECONDS ?= 120
SOAK_PRESET ?= default
SOAK_SCALE ?= 4
SOAK_MESSAGES ?= 10000000

# A compiler cache when the machine has one, keyed on paths inside the checkout, so that another
# clone of the same sources reuses what was compiled (debug information keeps the first clone's
# paths).
ifneq ($(shell command -v ccache 2>/dev/null),)
export CMAKE_CXX_COMPILER_LAUNCHER ?= ccache
export CMAKE_C_COMPILER_LAUNCHER ?= ccache
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
endif

.PHONY: setup build run marlix test sanitize asan tsan bench fuzz soak soak-memory clean

setup:
	@./scripts/setup

build: setup
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

run: build
	@./build/apps/demo/ferrow-demo --capture build/ferrow-demo.btsnoop $(ARGS)

# Marlix on the computer of a running ferrowd (ARGS="--socket PATH" for another one).
marlix: build
	@./build/marlix/marlix $(ARGS)

test: build
	@ctest --preset default -j $(JOBS) $(CTEST_ARGS)

asan: setup
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS) $(CTEST_ARGS)

tsan: setup
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS) $(CTEST_ARGS)

fuzz: setup
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	@./scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

sanitize: asan tsan fuzz

bench: build
	@./scripts/run-benchmarks build

# The stress tests in a loop with fresh seeds (SOAK_PRESET=asan or tsan for the sanitizers).
soak: setup
	@cmake --preset $(SOAK_PRESET) >/dev/null
	@cmake --build --preset $(SOAK_PRESET) -j $(JOBS)
	@./scripts/run-soak $(SOAK_PRESET) $(SOAK_SECONDS) $(SOAK_SCALE)

# Resident memory after SOAK_MESSAGES echoed messages against after the first hundred thousand.
soak-memory: build
	@./build/bench/ferrow_memory_check $(SOAK_MESSAGES)

clean:
	rm -rf build build-asan build-tsan build-fuzz
