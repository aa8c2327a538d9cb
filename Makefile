# Each target does its own set-up on a fresh Debian machine.
BUILD ?= build
JOBS  ?= $(shell nproc)
PKGS  := build-essential cmake ninja-build pkg-config ffmpeg fonts-noto-cjk fonts-liberation2 fonts-dejavu-core fonts-symbola \
         nlohmann-json3-dev libpcre2-dev libutf8proc-dev libssl-dev \
         libcurl4-openssl-dev libpugixml-dev libzip-dev libboost-dev \
         libgtest-dev libgmock-dev libxml2-utils chromium
SUDO  := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DPLINVAR_WERROR=ON
endif

.PHONY: all deps configure build test bench demo clean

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

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Benchmarks build in their own folder (optimised, with the benchmark programs)
# and each one runs in turn, printing its figures.
bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DPLINVAR_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-bench -j $(JOBS)
	@set -e; found=0; for b in $(BUILD)-bench/bench/bench_*; do \
	  [ -x "$$b" ] || continue; found=1; echo "== $$(basename $$b)"; "$$b"; done; \
	  [ $$found = 1 ] || echo "no benchmarks yet"

# Sample footage from lavfi sources, one model-free batch, finished videos in
# $(BUILD)/demo/work. Builds the program only, none of the test programs.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target plinvar
	sh tools/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)
