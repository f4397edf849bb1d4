# Entry points: setup, run, test, sanitize, bench. Each builds what it needs first.
JOBS ?= $(shell nproc)
CTEST_ARGS ?=
FUZZ_TARGETS ?= sdp_stream_fuzz sdp_lookup_fuzz frame_decode_fuzz
FUZZ_SECONDS ?= 30

.PHONY: setup build run test sanitize asan tsan bench fuzz clean

setup:
	@./scripts/setup

build: setup
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

run: build
	@./build/apps/demo/ferrow-demo --capture build/ferrow-demo.btsnoop $(ARGS)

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

clean:
	rm -rf build build-asan build-tsan build-fuzz
