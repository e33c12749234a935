#!/bin/sh
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test. Any sanitizer report fails.
#   ./run-tests.sh           the suite CI runs
#   ./run-tests.sh --tsan    the threaded tests under ThreadSanitizer
set -eu
cd "$(dirname "$0")"
./setup.sh

jobs=$(nproc)
mode=${1:-}

if [ "$mode" = "--tsan" ]; then
    build=build/tsan
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZUV_SANITIZE=thread -DZUV_BUILD_BENCH=OFF
    cmake --build "$build" -j "$jobs"
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
    ctest --test-dir "$build" -L threads --output-on-failure -j "$jobs"
    exit 0
fi

build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DZUV_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
