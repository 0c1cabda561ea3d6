# make run       — install what is missing, build the programs, start velto (in this network
#                  namespace, where it broadcasts on every local network)
# make install   — install what is missing, build the programs, write the user install folder
#                  (PREFIX, by default ~/.local/opt/velto) and the application menu's entry
# make uninstall — remove the install folder and the entries it wrote
# make test      — install what is missing, build, run every test (plus the sanitizer build and the fuzzers)
# make bench     — build the benchmark programs (in the release tree) and run them

JOBS        ?= $(shell nproc)
BUILD       ?= build/release
SAN_BUILD   ?= build/sanitize
FUZZ_BUILD  ?= build/fuzz
# Modules whose tests also run under AddressSanitizer and UndefinedBehaviorSanitizer: the code that
# reads what peers, other programs and stored files hand it (the wire, discovery, pairing, files,
# clipboard and drag contents, the helper's pipe, layout.json and stored secrets, updates) and the
# runtime that routes it. The local input capture and the lock screen's X11 services stay out (their
# tests would bring the whole program and its window into this build); the helper's command and
# frame readers come in through the helper label.
SAN_LABELS  ?= platform|protocol|transport|discovery|pairing|helper|layout|runtime|file_transfer|clipboard|drag|updater
CMAKE_FLAGS ?=
PREFIX      ?= $(HOME)/.local/opt/velto
# What velto runs: the program and the input helper it installs as a service (the page is built
# into the program).
PROGRAMS     = velto velto-input-helper
# Line tables only: backtraces and sanitizer reports keep file and line, and the builds take about
# a third less processor time than with full debug information.
DEBUG_INFO  ?= -g1
OPT_FLAGS    = -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O2 $(DEBUG_INFO) -DNDEBUG' -DCMAKE_C_FLAGS_RELWITHDEBINFO='-O2 $(DEBUG_INFO) -DNDEBUG'
SAN_OPT_FLAGS = -DCMAKE_CXX_FLAGS_DEBUG='$(DEBUG_INFO)' -DCMAKE_C_FLAGS_DEBUG='$(DEBUG_INFO)'
# ccache hashes paths relative to the tree, so clones and worktrees share one cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps build programs page run install uninstall test test-main test-sanitize test-fuzz san-build san-run \
	fuzz-build fuzz-run bench clean

deps:
	@bash scripts/install-deps

# The release tree also builds the benchmark programs, so every build (and CI) compiles them, and with
# the flags of the programs that ship, so the figures measure what users run.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTO_BENCH=ON $(OPT_FLAGS) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

programs: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)

# The page alone in frontend/dist, for a look in a plain browser; the program builds its own copy
# into the build tree and carries it inside itself.
page: deps
	cd frontend && npm run build

run: programs
	$(BUILD)/bin/velto

# velto-install replaces an existing install folder the way an update does: a new folder beside it,
# then one exchange.
install: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS) velto-install
	$(BUILD)/bin/velto-install install '$(PREFIX)' config/icons/32x32.png $(addprefix $(BUILD)/bin/,$(PROGRAMS))

uninstall: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target velto-install
	$(BUILD)/bin/velto-install uninstall '$(PREFIX)'

# The release tests mostly wait (on displays, namespaces, time-outs), and so do many sanitizer
# tests: the sanitizer tree is built beside the release tests and the fuzz tree beside the
# sanitizer tests, at the lowest priority, so that the tests get the processors whenever they want
# them. The builds' output goes to BESIDE_LOG and is shown if they fail.
BESIDE_LOG = build/builds-beside-the-tests.log

# $(call beside,target,what,command): builds the target at the lowest priority while the command
# runs, then fails with the build's log if it failed, else with the command's status.
beside = nice -n 19 $(MAKE) --no-print-directory $(1) >> $(BESIDE_LOG) 2>&1 & beside=$$!; \
	$(3); tests=$$?; \
	wait $$beside; built=$$?; \
	if [ $$built -ne 0 ]; then tail -n 200 $(BESIDE_LOG); echo "the $(2) build failed"; exit $$built; fi; \
	exit $$tests

test: deps build
	@mkdir -p build && : > $(BESIDE_LOG)
	@echo "building the sanitizer tree beside the release tests (output in $(BESIDE_LOG))"
	@$(call beside,san-build,sanitizer,( cd $(BUILD) && ctest --output-on-failure -j $(JOBS) ))
	@echo "building the fuzz tree beside the sanitizer tests (output in $(BESIDE_LOG))"
	@$(call beside,fuzz-build,fuzz,$(MAKE) --no-print-directory san-run)
	@$(MAKE) --no-print-directory fuzz-run

test-main: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The sanitizer build compiles only the tests of SAN_LABELS and what they need (target velto_tests).
# clang builds it with about two thirds of the processor time GCC takes for the same sanitized code.
test-sanitize: san-build san-run

san-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug $(SAN_OPT_FLAGS) -DVELTO_SANITIZE=ON \
		-DVELTO_TEST_LABELS='$(SAN_LABELS)' -DVELTO_TEST_EXCLUDE_LABELS='interop' $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS) --target velto_tests

san-run:
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) -L '$(SAN_LABELS)' -LE 'interop'

test-fuzz: fuzz-build fuzz-run

fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(OPT_FLAGS) -DVELTO_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target velto_fuzzers

fuzz-run:
	cd $(FUZZ_BUILD) && ctest --output-on-failure -j $(JOBS) -L fuzz

# Builds the benchmark programs and what they start, nothing else, in the release tree (turning
# them on in a tree configured before they were part of it), then runs each.
bench: deps $(BUILD)/build.ninja
	@grep -q '^VELTO_BENCH:BOOL=ON' $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DVELTO_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS) --target velto_benchmarks
	@for b in $(BUILD)/bin/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b" || exit 1; done

clean:
	rm -rf build
