# Each target does its own set-up on a fresh Debian machine.
BUILD ?= build
JOBS  ?= $(shell nproc)
PKGS  := build-essential cmake ninja-build pkg-config ffmpeg fonts-noto-cjk fonts-liberation2 fonts-dejavu-core fonts-symbola \
         nlohmann-json3-dev libpcre2-dev libutf8proc-dev libssl-dev \
         libcurl4-openssl-dev libpugixml-dev libzip-dev libboost-dev libfontconfig-dev \
         libavformat-dev libavcodec-dev libavutil-dev \
         libgtest-dev libgmock-dev libxml2-utils chromium clang-format
SUDO  := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DPLINVAR_WERROR=ON
endif

.PHONY: all deps configure build test format-check bench sanitize tsan demo clean

all: build

deps:
	@missing=""; for p in $(PKGS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The run ends with its ten slowest tests and the count of the run.
test: format-check build
	cd $(BUILD) && rm -f junit.xml && rc=0 && { ctest --output-on-failure -j $(JOBS) --output-junit junit.xml || rc=$$?; } && \
	  { sh $(CURDIR)/tools/slowest_tests.sh junit.xml || true; } && exit $$rc

# Every C++ source follows .clang-format; a file laid out otherwise fails the
# test run, naming the file (run `clang-format -i` on it). Violations are
# only warnings, so a failed run (a .clang-format it cannot read, no
# clang-format at all) reports no file: its exit status fails the check.
format-check: deps
	@out=$$(find src tests bench \( -name '*.cpp' -o -name '*.hpp' \) -print0 | \
	  xargs -0 -P $(JOBS) -n 16 clang-format --dry-run 2>&1); rc=$$?; \
	bad=$$(printf '%s\n' "$$out" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: .*-Wclang-format-violations.*/\1/p' | sort -u); \
	if [ -n "$$bad" ]; then echo "not laid out as .clang-format says:" $$bad; echo "fix: clang-format -i" $$bad; exit 1; fi; \
	if [ $$rc != 0 ]; then echo "format-check: clang-format failed (exit $$rc):"; \
	  printf '%s\n' "$$out" | awk '!seen[$$0]++' | head -n 20; exit 1; fi; \
	echo "format-check: every source follows .clang-format"

# Benchmarks build in their own folder (optimised, with the benchmark programs)
# and each one runs in turn, printing its figures.
bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DPLINVAR_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-bench -j $(JOBS)
	@set -e; found=0; for b in $(BUILD)-bench/bench/bench_*; do \
	  [ -x "$$b" ] || continue; found=1; echo "== $$(basename $$b)"; "$$b"; done; \
	  [ $$found = 1 ] || echo "no benchmarks yet"

# Sanitizer builds, each in its own folder. The suppression files name only
# findings outside the project's code.
SAN := $(CURDIR)/tools/sanitizers
SAN_UB := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# AddressSanitizer and UndefinedBehaviorSanitizer over the whole suite.
sanitize: deps
	cmake -S . -B $(BUILD)-asan -G Ninja -DPLINVAR_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(SAN)/lsan.supp $(SAN_UB) \
	  ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over every test program: work runs on pools, job threads,
# server threads and watchers all over the program, so no filter can say
# which tests are threaded. A report fails its test (halt_on_error). The
# instrumented picture code runs ten to thirty times slower, so a real batch
# takes far longer than ctest's usual 25-minute limit a test.
tsan: deps
	cmake -S . -B $(BUILD)-tsan -G Ninja -DPLINVAR_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(BUILD)-tsan -j $(JOBS)
	cd $(BUILD)-tsan && rm -f junit.xml && rc=0 && \
	  { TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(SAN)/tsan.supp" \
	    ctest --output-on-failure -j $(JOBS) --timeout 7200 --output-junit junit.xml || rc=$$?; } && \
	  { sh $(CURDIR)/tools/slowest_tests.sh junit.xml || true; } && exit $$rc

# Sample footage from lavfi sources, one model-free batch, finished videos in
# $(BUILD)/demo/work. Builds the program only, none of the test programs.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target plinvar
	sh tools/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)
