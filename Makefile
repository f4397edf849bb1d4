# Entry points: setup, run, test, sanitize, bench. Each builds what it needs first.
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: setup build run test sanitize asan tsan bench fuzz clean

setup:
	@./scripts/setup

build: setup
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

run: build
	@./build/apps/demo/ferrow-demo $(ARGS)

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
	@cmake --build --preset fuzz -j $(JOBS)
	@./scripts/run-fuzzers build-fuzz 30

sanitize: asan tsan
	@if [ -x ./scripts/run-fuzzers ]; then $(MAKE) --no-print-directory fuzz; fi

bench: build
	@./scripts/run-benchmarks build

clean:
	rm -rf build build-asan build-tsan build-fuzz
