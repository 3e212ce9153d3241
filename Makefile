# Development entry points. CMake + Ninja do the work; `make deps` prepares the machine.
PYTHON      ?= python3
VENV        := $(CURDIR)/.venv
VPY         := $(VENV)/bin/python
BUILD       := $(CURDIR)/build
BUILD_ASAN  := $(CURDIR)/build-asan
BUILD_TSAN  := $(CURDIR)/build-tsan
BUILD_FUZZ  := $(CURDIR)/build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX    ?= clang++
BUILD_TYPE  ?= RelWithDebInfo
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)

DEB_PACKAGES := g++ cmake ninja-build ccache libssl-dev libgtest-dev libbenchmark-dev python3-dev python3-venv pkg-config
PY_PACKAGES  := pytest hypothesis orjson tiktoken mypy

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps deps-build build test test-asan test-tsan bench demo clean configure fuzz fuzz-deps fuzz-smoke soak

all: build

# What building the module needs: the Debian packages and a virtual environment of the
# machine's python3, which the build compiles against. The demo needs no more; `deps`
# adds the Python tools of the tests and benchmarks.
deps-build:
	@missing=""; for p in $(DEB_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
	@command -v $(PYTHON) >/dev/null || { $(SUDO) apt-get update -qq && $(SUDO) apt-get install -y -qq python3 python3-venv python3-dev; }
	@[ -x $(VPY) ] || $(PYTHON) -m venv $(VENV) || { \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq python3-venv python3-dev && $(PYTHON) -m venv $(VENV); }

deps: deps-build $(VENV)/.stamp

$(VENV)/.stamp: Makefile | deps-build
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q $(PY_PACKAGES)
	@touch $@

$(BUILD)/build.ninja: CMakeLists.txt | deps-build
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DPython3_EXECUTABLE=$(VPY)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKERNEL_SANITIZE=ON -DPython3_EXECUTABLE=$(VPY)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over many threads at once. The core, the module and a C++ stress driver are
# instrumented; the driver is a whole instrumented program (its threads run kernels, the text
# bridges and concurrent readers of one kernel). The Python stress test then loads the
# instrumented module into the ordinary interpreter with the runtime preloaded: the
# interpreter's own memory is not watched, but its lock hand-overs go through the pthread
# calls the runtime intercepts, so the module's work on either side of the lock is ordered
# and every race between threads in the module or the core is reported. No suppressions.
TSAN_STRESS_THREADS ?= 8
TSAN_STRESS_ROUNDS  ?= 2
test-tsan: deps
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKERNEL_TSAN=ON -DKERNEL_TESTS=OFF \
	  -DKERNEL_BENCH=OFF -DPython3_EXECUTABLE=$(VPY)
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target _kernel thread_stress
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(BUILD_TSAN)/thread_stress $(TSAN_STRESS_THREADS) $(TSAN_STRESS_ROUNDS)
	LD_PRELOAD="$$($(CXX) -print-file-name=libtsan.so)" TSAN_OPTIONS="halt_on_error=1" PYTHONPATH=$(BUILD_TSAN)/python \
	  $(VPY) tests/thread_stress.py $(TSAN_STRESS_ROUNDS) $(TSAN_STRESS_THREADS)

# The peers the JSON and token benchmarks compare with, when the package index has them;
# a failed install only drops their rows.
BENCH_PEERS := pysimdjson quicktok-v1 toktok-rs riptoken bpe-openai

bench: build
	-@for p in $(BENCH_PEERS); do $(VPY) -m pip install -q $$p >/dev/null 2>&1 || echo "benchmark peer $$p not installable: its rows are skipped"; done
	cmake --build $(BUILD) -j $(JOBS) --target benches
	@# A benchmark with a script of its name (bench/<name>.py) is run by that script only.
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && [ -f "$$b" ] && [ ! -f bench/$$(basename $$b).py ] && \
	  { echo "== $$(basename $$b)"; "$$b"; }; done; true
	@for s in bench/[!_]*.py; do [ -f "$$s" ] && { echo "== $$s"; PYTHONPATH=$(BUILD)/python $(VPY) $$s; }; done; true

# The demo needs the module alone: the test binaries are built by `make build` and `make test`,
# the Python tools installed by `make deps`.
demo: deps-build configure
	cmake --build $(BUILD) -j $(JOBS) --target _kernel
	PYTHONPATH=$(BUILD)/python $(VPY) examples/demo_host.py

# The randomized host with many more operations than the test run draws.
SOAK_EXAMPLES ?= 5000
soak: build
	cd $(BUILD) && KERNEL_SOAK_EXAMPLES=$(SOAK_EXAMPLES) PYTHONPATH=$(BUILD)/python $(VPY) -m pytest -q -p no:cacheprovider \
	  $(CURDIR)/tests/test_random_host.py $(CURDIR)/tests/test_random_workflow_host.py

# libFuzzer needs clang and its runtime; only these targets install them, `make test` runs
# every fuzz target over its seed corpus with the usual compiler instead.
fuzz-deps: deps
	@command -v $(FUZZ_CXX) >/dev/null || { $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq clang; }
	@[ -f "$$($(FUZZ_CXX) -print-runtime-dir)/libclang_rt.fuzzer-x86_64.a" ] || { v=$$($(FUZZ_CXX) -dumpversion | cut -d. -f1); \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq libclang-rt-$$v-dev; }

# Each fuzz target runs FUZZ_SECONDS under AddressSanitizer and UndefinedBehaviorSanitizer,
# starting from its seed corpus; new inputs go to build-fuzz/corpus/<target>, crashes to
# build-fuzz/crashes/<target>.
fuzz: fuzz-deps
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DKERNEL_FUZZ=ON -DKERNEL_SANITIZE=ON -DKERNEL_TESTS=OFF -DKERNEL_BENCH=OFF -DKERNEL_WERROR=OFF \
	  -DPython3_EXECUTABLE=$(VPY)
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzzers
	@status=0; for f in $(BUILD_FUZZ)/fuzz/*; do [ -x "$$f" ] || continue; t=$$(basename $$f); \
	  mkdir -p $(BUILD_FUZZ)/corpus/$$t $(BUILD_FUZZ)/crashes/$$t $(BUILD_FUZZ)/logs; echo "== $$t ($(FUZZ_SECONDS) s)"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -artifact_prefix=$(BUILD_FUZZ)/crashes/$$t/ \
	    $(BUILD_FUZZ)/corpus/$$t fuzz/corpus/$$t > $(BUILD_FUZZ)/logs/$$t.log 2>&1 || status=1; \
	  grep -E "DONE|stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|ERROR|contract broken|SUMMARY|Test unit written" \
	    $(BUILD_FUZZ)/logs/$$t.log; done; exit $$status

fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=5

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_FUZZ)
