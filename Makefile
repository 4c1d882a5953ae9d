# ferrowick — build, test, demo and benchmark entry points.
#   make test   install what is missing, build, run the tests, then again under ASan+UBSan
#   make test-tsan  build and run the tests that run threads under ThreadSanitizer
#   make demo   install what is missing, build, run the service on examples/ and stop it
#   make bench  build in release mode and run the benchmarks
#   make soak   build in release mode and run the service for DURATION seconds (default 1800),
#               sampling memory, descriptors, spool and database (not part of `make bench`)
#   make fuzz   build the fuzz targets with clang's libFuzzer and run each for FUZZ_TIME seconds

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# The test folders whose tests run the runtime: its threads, the store's pool and blocking
# workers, the listeners, the sender loop, the collection and the daemon.
TSAN_TESTS ?= outbox;metrics;collect;deliver;control;daemon
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME  ?= 60
FUZZ_JOBS  ?= 1
DURATION   ?= 1800
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
LAUNCHER   := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache,)

.PHONY: all deps build build-asan build-tsan test test-plain test-asan test-tsan demo bench soak fuzz clean

all: build

deps:
	@scripts/install-deps

# The test builds keep line tables only (-g1): enough for backtraces and sanitizer reports, and
# a third less compile time than full debug information; the plain one optimises at -O1, which
# compiles a third faster than -O2 (the release build is made apart, by `make bench`). They treat warnings as errors
# (FW_WERROR; a build directory configured before keeps its setting until it is removed). The
# benchmarks build in build-bench, without it.
$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
	  -DFW_BUILD_BENCH=OFF -DFW_WERROR=ON $(LAUNCHER) $(CMAKE_ARGS)

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DFW_SANITIZE=ON \
	  -DFW_BUILD_BENCH=OFF -DFW_WERROR=ON $(LAUNCHER) $(CMAKE_ARGS)

$(TSAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFW_TSAN=ON -DFW_BUILD_BENCH=OFF \
	  "-DFW_TEST_DIRS=$(TSAN_TESTS)" $(LAUNCHER) $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test: test-plain test-asan

build-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS)

# A race report stops the process that finds it, a test or a ferrowick process a test started,
# and is written to $(TSAN_BUILD)/tsan-reports/; any report there fails the run, also from a
# process whose end no test looked at.
test-tsan: build-tsan
	rm -rf $(TSAN_BUILD)/tsan-reports && mkdir -p $(TSAN_BUILD)/tsan-reports
	status=0; TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp \
	  log_path=$(abspath $(TSAN_BUILD))/tsan-reports/report" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) || status=$$?; \
	if [ -n "$$(ls $(TSAN_BUILD)/tsan-reports)" ]; then \
	  cat $(TSAN_BUILD)/tsan-reports/*; echo "test-tsan: ThreadSanitizer reports above" >&2; exit 1; fi; \
	exit $$status

demo: build
	scripts/demo $(BUILD)/ferrowick

bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_BUILD_TESTS=OFF $(LAUNCHER) $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	scripts/bench $(BENCH_BUILD)

soak: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_BUILD_TESTS=OFF $(LAUNCHER) $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target ferrowick
	bench/soak/soak.py --binary $(BENCH_BUILD)/ferrowick --duration $(DURATION)

# FUZZ_TIME: seconds per target; FUZZ_JOBS: targets run at once; FUZZ_TARGETS: a subset.
fuzz:
	@scripts/install-deps fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DFW_FUZZ=ON -DFW_BUILD_TESTS=OFF \
	  -DFW_BUILD_BENCH=OFF $(LAUNCHER) $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(if $(FUZZ_TARGETS),$(addprefix fuzz_,$(FUZZ_TARGETS)),fuzz_all)
	scripts/fuzz $(FUZZ_BUILD) $(FUZZ_TIME) $(FUZZ_JOBS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
