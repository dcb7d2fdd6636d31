# Two entry points for a fresh Debian 12 machine:
#   make run   set up to build and serve, build optimised, start `qel server` on port 8092
#   make test  set up for the tests too, build with ASan + UBSan, run every test
# Each installs only what it needs (scripts/setup.sh run|test|bench).
.PHONY: setup build run test bench clean

JOBS ?= $(shell nproc)
PORT ?= 8092
# Flags put before the command, e.g. ARGS="--vault ~/notes --lang en"
ARGS ?=

# Everything any purpose needs.
setup:
	bash scripts/setup.sh run test bench

build:
	bash scripts/setup.sh run
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF
	ninja -C build-release -j $(JOBS) qel

run: build
	./build-release/qel $(ARGS) server --port $(PORT)

test:
	bash scripts/setup.sh test
	bash scripts/test.sh

bench:
	bash scripts/setup.sh bench
	$(MAKE) build
	bash bench/startup.sh ./build-release/qel

clean:
	rm -rf build build-release build-asan
