# make run   : set up, build and start the program
# make test  : set up (with the test packages), build and run the whole test suite
# make test SANITIZE=1 : the same under AddressSanitizer and UndefinedBehaviorSanitizer
# make fuzz  : build the libFuzzer harnesses with clang 14 and run each briefly
# make bench : build the benchmarks (and the vector benches' FAISS peer, built for
#              this machine, once, under ~/.cache/parlevox-bench)
# Parallel jobs: as many as there are processors, but no more than the memory
# available holds. Measured on this tree with a cold compiler cache (-O2 -g1,
# 15 jobs): the heaviest compiles (the engine's compaction and vector-index tests,
# its scanner) peak at 1.31-1.34 GB resident, the mean is 0.55 GB, so a job is
# given 1.5 GB; the largest link (the engine's test executable) peaks at 1.2 GB,
# and links run in a pool of their own sized so that they hold at most half of the
# memory available. JOBS=N and LINK_JOBS=N override both.
NPROC := $(shell nproc)
MEM_AVAILABLE_MB := $(shell awk '/^MemAvailable:/ { print int($$2 / 1024) }' /proc/meminfo)
JOB_MB := 1500
LINK_MB := 1500
JOBS ?= $(shell awk -v n=$(NPROC) -v m=$(MEM_AVAILABLE_MB) -v j=$(JOB_MB) \
  'BEGIN { k = int(m / j); if (k > n) k = n; if (k < 1) k = 1; print k }')
LINK_JOBS ?= $(shell awk -v m=$(MEM_AVAILABLE_MB) -v l=$(LINK_MB) -v jobs=$(JOBS) \
  'BEGIN { k = int(m / l / 2); if (k > jobs) k = jobs; if (k < 1) k = 1; print k }')
# Compiler caches hit across checkouts of the tree (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
# Debug information names the build folder; leave it out of the cache key so
# other checkouts hit too.
export CCACHE_NOHASHDIR := 1
CMAKE_ARGS ?=
CMAKE_ARGS += -DPV_LINK_JOBS=$(LINK_JOBS)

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
	  -DPV_FUZZ=ON -DPV_TESTS=OFF -DPV_SANITIZE=address,undefined -DPV_LINK_JOBS=$(LINK_JOBS) > /dev/null
	@cmake --build build-fuzz -j $(JOBS) --target pv_fuzz_all
	@scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

bench: setup-test
	@bench/vector/build-faiss-native.sh --jobs $(JOBS)
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPV_BENCH=ON -DPV_TESTS=OFF -DPV_LINK_JOBS=$(LINK_JOBS) > /dev/null
	@cmake --build build-bench -j $(JOBS)

format:
	@git ls-files '*.cc' '*.h' | xargs clang-format -i
