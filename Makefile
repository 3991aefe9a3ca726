# Quarn: the commands a newcomer uses.  `make demo` and `make test` work on a
# fresh Debian machine in one command (they run `make deps` first).
#
#   make deps    check for and install (as root) what building and testing needs
#   make build   plain debug build in build/debug
#   make format  formats the C and C++ files with clang-format 14
#   make test    format check, the library's include graph against the layers
#                of docs/ARCHITECTURE.md, clang's thread-safety check of the library,
#                ASan+UBSan build of everything and the whole ctest suite,
#                then the concurrency tests under ThreadSanitizer
#   make lint-threads  clang -Wthread-safety -Werror compile of the library, each
#                part against the headers of the parts it links alone
#   make bench   Release build; runs every bench/bench_* program
#   make bench-compare  Release build; Quarn and the system's libldap side by
#                side on one private slapd (bench/compare), ratios Quarn/peer
#   make fuzz    clang + libFuzzer build; runs every fuzz target FUZZ_SECONDS
#                (60), FUZZ_JOBS (the cores) at once, then a table; exit 1
#                when anything was found
#   make fuzz-merge     minimises what make fuzz grew into tests/fuzz/corpus/
#   make fuzz-coverage  llvm-cov report of what the corpora reach of each
#                fuzz target's parsers
#   make demo    generates the PKI, starts a fixture slapd, shows it, stops it
#   make install builds a release and installs it under PREFIX (default
#                /usr/local), below DESTDIR when that is set
#   make deb     builds the Debian packages into build/deb
#   make deb-lint  make deb, then lintian: any error or warning fails (but
#                the missing copyright file, see tools/deb_lint.sh)
#   make deb-check  make deb-lint, then installs the packages into a fresh
#                minimal Debian root (debootstrap; needs root and the Debian
#                mirror) and runs quarn there; make test does not run it
#   make real-programs  fetches the Debian sources of curl and monitoring-
#                plugins (once, into build/real-programs), builds their LDAP
#                programs against libquarnldap and the system's libldap and
#                compares them on a fixture slapd; make test runs that
#                comparison too (it fetches the sources when it can;
#                QUARN_REAL_PROGRAMS=0 skips it)
#   make clean   removes build/
SHELL := /bin/bash
.SHELLFLAGS := -eo pipefail -c

BUILD_ROOT   ?= build
JOBS         ?= $(shell nproc)
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= $(shell nproc)
# Seconds one test may take before CTest ends it: a hang fails fast.
TEST_TIMEOUT ?= 300
CMAKE        ?= cmake
CTEST        ?= ctest
# Extra arguments for every configure step (-DCMAKE_CXX_COMPILER=..., ...).
CMAKE_ARGS   ?=

DEBUG_DIR := $(BUILD_ROOT)/debug
ASAN_DIR  := $(BUILD_ROOT)/asan
TSAN_DIR  := $(BUILD_ROOT)/tsan
TSA_DIR   := $(BUILD_ROOT)/tsa
BENCH_DIR := $(BUILD_ROOT)/release
FUZZ_DIR  := $(BUILD_ROOT)/fuzz
FUZZ_COV_DIR := $(BUILD_ROOT)/fuzz-coverage
INSTALL_BUILD_DIR := $(BUILD_ROOT)/install
DEB_DIR   := $(BUILD_ROOT)/deb
PREFIX    ?= /usr/local
DESTDIR   ?=

# Any sanitizer report fails the run.
UBSAN_OPTIONS_MAKE := halt_on_error=1:print_stacktrace=1
TSAN_OPTIONS_MAKE  := halt_on_error=1:second_deadlock_stack=1

.PHONY: all deps build format lint-threads test test-asan test-tsan bench bench-compare fuzz-build fuzz fuzz-merge fuzz-coverage demo install deb deb-lint deb-check real-programs clean

all: build

deps:
	@tools/deps.sh

# Formats every C and C++ file of the tree with clang-format 14, the version
# make test checks with (tools/check_format.sh).
format:
	tools/check_format.sh --fix

build:
	$(CMAKE) -S . -B $(DEBUG_DIR) -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	$(CMAKE) --build $(DEBUG_DIR) -j$(JOBS)

# Both halves run even when the first fails, so one run reports everything.
test: deps
	@rc=0; \
	tools/check_format.sh || rc=1; \
	tools/check_layers.sh || rc=1; \
	$(MAKE) --no-print-directory lint-threads || rc=1; \
	$(MAKE) --no-print-directory test-asan || rc=1; \
	$(MAKE) --no-print-directory test-tsan || rc=1; \
	if [[ $$rc != 0 ]]; then echo "make test: FAILED (see above)"; fi; \
	exit $$rc

# clang checks the library's locking annotations; compile only, no tests.
# Each part is compiled against include roots of the parts it links alone,
# so an include of a part it may not use does not compile either.
lint-threads:
	CC=clang CXX=clang++ $(CMAKE) -S . -B $(TSA_DIR) -DCMAKE_BUILD_TYPE=Debug -DQUARN_BUILD_TESTS=OFF -DQUARN_THREAD_SAFETY=ON -DQUARN_PART_ROOTS=ON $(CMAKE_ARGS)
	$(CMAKE) --build $(TSA_DIR) --target quarn_library_parts -j$(JOBS)

test-asan:
	$(CMAKE) -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=address,undefined $(CMAKE_ARGS)
	$(CMAKE) --build $(ASAN_DIR) -j$(JOBS)
	leaks=$$(tools/lsan_probe.sh); \
	[[ $$leaks == 1 ]] || echo "note: LeakSanitizer does not work here; leak detection is off"; \
	ASAN_OPTIONS=halt_on_error=1:detect_leaks=$$leaks:abort_on_error=0:check_initialization_order=1 \
	UBSAN_OPTIONS=$(UBSAN_OPTIONS_MAKE) \
	$(CTEST) --test-dir $(ASAN_DIR) --output-on-failure --timeout $(TEST_TIMEOUT) -j$(JOBS)

# Only what carries the concurrency label is built and run here; a tree
# without such tests yet passes.
test-tsan:
	$(CMAKE) -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=thread $(CMAKE_ARGS)
	$(CMAKE) --build $(TSAN_DIR) --target quarn_concurrency_tests -j$(JOBS)
	TSAN_OPTIONS=$(TSAN_OPTIONS_MAKE) \
	$(CTEST) --test-dir $(TSAN_DIR) -L concurrency --no-tests=ignore --output-on-failure --timeout $(TEST_TIMEOUT) -j$(JOBS)

bench:
	$(CMAKE) -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_BENCH=ON $(CMAKE_ARGS)
	$(CMAKE) --build $(BENCH_DIR) --target quarn_benchmarks -j$(JOBS)
	shopt -s nullglob; ran=0; \
	for b in $(BENCH_DIR)/bench/bench_*; do \
	  [[ -x $$b && -f $$b ]] || continue; \
	  echo "== $$b"; LD_LIBRARY_PATH=$(abspath $(BENCH_DIR))/host$${LD_LIBRARY_PATH:+:$$LD_LIBRARY_PATH} $$b; \
	  ran=$$((ran + 1)); \
	done; \
	echo "bench: ran $$ran benchmark programs"

# One C program built against libquarnldap and against the system's libldap,
# run in interleaved pairs on one private slapd; BENCH_PAIRS (default 5).  The
# large revocation list is fetched through the plug-in as well.
BENCH_PAIRS ?= 5
bench-compare:
	$(CMAKE) -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_BENCH=ON $(CMAKE_ARGS)
	$(CMAKE) --build $(BENCH_DIR) --target compare_quarn compare_peer compare_driver \
	  compare_plugin compare_hostpeer quarn -j$(JOBS)
	BENCH_PAIRS=$(BENCH_PAIRS) BENCH_PLUGIN=$(abspath $(BENCH_DIR))/quarn/libquarn.so \
	  $(BENCH_DIR)/bench/compare/compare_driver \
	  $(BENCH_DIR)/bench/compare/compare_quarn $(BENCH_DIR)/bench/compare/compare_peer \
	  $(BENCH_DIR)/bench-compare-state

# Every fuzz target FUZZ_SECONDS, FUZZ_JOBS at once, whatever one of them
# finds; a table at the end, and the exit status says whether anything was
# found (tools/fuzz.sh).  fuzz-merge keeps what the runs grew: it minimises
# the grown corpora into tests/fuzz/corpus/.
fuzz-build:
	CC=clang CXX=clang++ $(CMAKE) -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_FUZZ=ON $(CMAKE_ARGS)
	$(CMAKE) --build $(FUZZ_DIR) --target quarn_fuzzers -j$(JOBS)

fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) tools/fuzz.sh run $(FUZZ_DIR)

fuzz-merge: fuzz-build
	tools/fuzz.sh merge $(FUZZ_DIR)

# What the committed corpora reach of each target's parsers, with llvm-cov:
# a table, and the annotated sources in build/fuzz-coverage/fuzz-coverage/.
fuzz-coverage:
	@tools/deps.sh coverage
	CC=clang CXX=clang++ $(CMAKE) -S . -B $(FUZZ_COV_DIR) -DCMAKE_BUILD_TYPE=Debug -DQUARN_FUZZ_COVERAGE=ON $(CMAKE_ARGS)
	$(CMAKE) --build $(FUZZ_COV_DIR) --target quarn_fuzzers -j$(JOBS)
	tools/fuzz.sh coverage $(FUZZ_COV_DIR)

demo: deps
	$(CMAKE) -S . -B $(DEBUG_DIR) -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	$(CMAKE) --build $(DEBUG_DIR) --target quarn_demo_programs -j$(JOBS)
	QUARN_BUILD_DIR=$(DEBUG_DIR) tools/demo.sh

# A release build without the tests, installed under PREFIX (below DESTDIR).
install:
	$(CMAKE) -S . -B $(INSTALL_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_ARGS)
	$(CMAKE) --build $(INSTALL_BUILD_DIR) -j$(JOBS)
	DESTDIR=$(DESTDIR) $(CMAKE) --install $(INSTALL_BUILD_DIR)

# libquarnldap5, libquarnldap-dev, quarn-plugin, quarn and (with Cyrus SASL's
# headers) quarn-sasl .deb files in build/deb, for /usr.  DEB_MAINTAINER
# ("Name <mail>") names the packages' maintainer.
DEB_MAINTAINER ?=
deb:
	$(CMAKE) -S . -B $(DEB_DIR) -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr -DQUARN_DEB_LAYOUT=ON \
	  $(if $(DEB_MAINTAINER),"-DQUARN_DEB_MAINTAINER=$(DEB_MAINTAINER)") $(CMAKE_ARGS)
	$(CMAKE) --build $(DEB_DIR) -j$(JOBS)
	cd $(DEB_DIR) && cpack -G DEB
	ls -l $(DEB_DIR)/*.deb

# lintian on the packages (installed by tools/deps.sh deb-check, for these
# two targets only).
deb-lint: deb
	@tools/deps.sh deb-check
	BUILD_ROOT=$(BUILD_ROOT) tools/deb_lint.sh

# The packages checked with lintian, installed with apt-get into a fresh
# root of Debian bookworm, their dependencies from the mirror, and the
# command run there; the root is made once and kept under build/deb-check.
# Minutes, network: not in test.
deb-check:
	@tools/deps.sh deb-check
	BUILD_ROOT=$(BUILD_ROOT) JOBS=$(JOBS) tools/deb_check.sh

# Minutes on a first run (network: the Debian mirror); skipped with the
# reason when the sources cannot be had.
real-programs: deps
	$(CMAKE) -S . -B $(DEBUG_DIR) -DCMAKE_BUILD_TYPE=Debug \
	  -DQUARN_REAL_PROGRAMS_CACHE=$(abspath $(BUILD_ROOT))/real-programs $(CMAKE_ARGS)
	$(CMAKE) --build $(DEBUG_DIR) -j$(JOBS)
	QUARN_REAL_PROGRAMS=1 $(CTEST) --test-dir $(DEBUG_DIR) -L realprograms --output-on-failure \
	  --timeout 1200

clean:
	rm -rf $(BUILD_ROOT)
