# Two entry points for a fresh Debian 12 machine:
#   make run   set up, build optimised, start `qel server` on port 8092
#   make test  set up, build with ASan + UBSan, run every test
.PHONY: setup build run test bench clean

JOBS ?= $(shell nproc)
PORT ?= 8092
# Flags put before the command, e.g. ARGS="--vault ~/notes --lang en"
ARGS ?=

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF
	ninja -C build-release -j $(JOBS) qel

run: build
	./build-release/qel $(ARGS) server --port $(PORT)

test: setup
	bash scripts/test.sh

bench: build
	bash bench/startup.sh ./build-release/qel

clean:
	rm -rf build build-release build-asan
