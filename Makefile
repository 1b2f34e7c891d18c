# The two commands of the README: `make run` and `make test`. The other targets are building blocks.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# A compiler cache, when the machine has one, shares object files between several checkouts.
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache,)

.PHONY: run test deps configure build fuzz tsan asan

deps:
	@tools/setup-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DKELVANE_WERROR=ON $(LAUNCHER) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# A failing test runs once more before the run fails: the end-to-end tests drive real processes and
# windows whose timing a loaded machine stretches. Its first failure stays in the output.
# The tests drive the real program through its test control socket, which only a build configured
# for tests contains; `make run` keeps whatever the build folder was configured with.
test: override CMAKE_FLAGS += -DKELVANE_TEST_HOOKS=ON
# A sanitizer report of the tests named sanitized.* or tsan.* fails the run even when its test
# passed on the second try: the reports are files in the build folder (tests/CMakeLists.txt).
test: build
	@rm -f $(BUILD)/sanitizer-report.*
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --repeat until-pass:2; status=$$?; \
	  for f in sanitizer-report.*; do [ -e "$$f" ] && { echo "== sanitizer output $$f"; cat "$$f"; }; done; \
	  if grep -lqE "$(SANITIZER_FAULT)" sanitizer-report.* 2>/dev/null; then \
	    echo "make test: the sanitizers reported the faults above"; exit 1; \
	  fi; exit $$status
# What in a sanitizer's output is a fault (its other lines are warnings about the run itself).
SANITIZER_FAULT := ERROR: (AddressSanitizer|LeakSanitizer)|WARNING: ThreadSanitizer|runtime error:

# `make run` builds only what it starts (the CMake target kelvane_run_world: the programs, the cloud
# service, the simulated Mac's tools); the tests, fuzz targets and benchmarks wait for `make test`.
# npm's "new version available" notice is not for someone trying the program (it reaches the
# prerequisites' npm runs too).
run: export npm_config_update_notifier = false
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kelvane_run_world
	@tools/run.sh $(BUILD)

# Longer fuzzing (tests/fuzz/README.md): FUZZ_SECONDS of afl-fuzz per target, one after another,
# each run starting from the queue the previous run left.
FUZZ_SECONDS ?= 600
fuzz: build
	@cd $(BUILD) && KELVANE_FUZZ_SECONDS=$(FUZZ_SECONDS) KELVANE_FUZZ_KEEP=1 ctest -R '^fuzz_smoke[.]' --output-on-failure -j 1

# The C++ tests under ThreadSanitizer, in a build folder of their own. `make test` runs only the
# threaded parts that way (the tests named tsan.*, tests/CMakeLists.txt).
# The tests that run the GTK/WebKit desktop program (label e2e) are left out: WebKit's and GTK's
# threads synchronise in code not built for the sanitizer. GLib's allocator is set to plain malloc
# for the same reason; what else is suppressed, and why, is in tests/tsan.supp.
TSAN_BUILD ?= build-tsan
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DKELVANE_WERROR=ON -DKELVANE_SANITIZE=thread $(LAUNCHER) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@cd $(TSAN_BUILD) && G_SLICE=always-malloc \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp $(TSAN_OPTIONS)" \
	  ctest --output-on-failure -j $(JOBS) -LE e2e

# The C++ unit tests (platform, desktop with the updater's archive tests, helper) under
# AddressSanitizer and UBSan, in a build folder of their own; only their programs are built. The
# end-to-end tests (the real programs, GTK and WebKit) are left out: their libraries are not built
# for the sanitizer and their runs are long. Any report fails the run, a leak too; what is
# suppressed, and why, is in tests/lsan.supp.
ASAN_BUILD ?= build-asan
ASAN_ENV = ASAN_OPTIONS="halt_on_error=1 detect_stack_use_after_return=1 $(ASAN_OPTIONS)" \
  LSAN_OPTIONS="suppressions=$(CURDIR)/tests/lsan.supp print_suppressions=0 $(LSAN_OPTIONS)" \
  UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 $(UBSAN_OPTIONS)"
asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DKELVANE_WERROR=ON -DKELVANE_SANITIZE=address,undefined $(LAUNCHER) $(CMAKE_FLAGS) >/dev/null
	@$(ASAN_ENV) cmake --build $(ASAN_BUILD) -j $(JOBS) --target platform_tests desktop_tests helper_tests
	@cd $(ASAN_BUILD) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) -LE 'e2e|web' -E '^(include_order|fuzz_.*|.*_NOT_BUILT)$$'
