# make run   : set up, build and start the program
# make test  : set up (with the test packages), build and run the whole test suite
# make test SANITIZE=1 : the same under AddressSanitizer and UndefinedBehaviorSanitizer
# make fuzz  : build the libFuzzer harnesses with clang 14 and run each briefly
# make bench : build the benchmarks
JOBS ?= $(shell nproc)
# Compiler caches hit across checkouts of the tree (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
# Debug information names the build folder; leave it out of the cache key so
# other checkouts hit too.
export CCACHE_NOHASHDIR := 1
CMAKE_ARGS ?=

ifeq ($(SANITIZE),1)
BUILD ?= build-asan
CMAKE_ARGS += -DPV_SANITIZE=address,undefined
export LSAN_OPTIONS := suppressions=$(CURDIR)/scripts/lsan.supp
else
BUILD ?= build
endif

.PHONY: all setup setup-test configure build run test fuzz bench format

all: build

setup:
	@scripts/setup

setup-test:
	@scripts/setup --test

configure:
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) > /dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: setup build
	$(BUILD)/src/app/parlevox

test: setup-test build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

fuzz: setup-test
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DPV_FUZZ=ON -DPV_TESTS=OFF -DPV_SANITIZE=address,undefined > /dev/null
	@cmake --build build-fuzz -j $(JOBS) --target pv_fuzz_all
	@scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

bench: setup-test
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPV_BENCH=ON -DPV_TESTS=OFF > /dev/null
	@cmake --build build-bench -j $(JOBS)

format:
	@git ls-files '*.cc' '*.h' | xargs clang-format -i
