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
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(pwd)/tests/tsan.supp"
    ctest --test-dir "$build" -L threads --output-on-failure -j "$jobs"
    exit 0
fi

# Line tables are all that sanitizer stack traces need, at a third less
# compile time than full debug information.
build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DZUV_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

# Fuzz targets: a separate clang tree that builds only the fuzzers (no tests,
# no benchmarks). The fuzzers share one fixed time budget, so adding a target
# does not lengthen the run; each is seeded from fuzz/corpus/<name> when that
# exists; any finding fails the run.
fuzz_build=build/fuzz
fuzz_total=${ZUV_FUZZ_TOTAL_SECONDS:-120}
cmake -S . -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DZUV_BUILD_FUZZ=ON -DZUV_BUILD_TESTS=OFF -DZUV_BUILD_BENCH=OFF \
    -DZUV_SANITIZE=address,undefined
cmake --build "$fuzz_build" -j "$jobs" --target zuv_fuzzers
fuzz_count=0
for fuzzer in "$fuzz_build"/fuzz/*_fuzzer; do
    [ -x "$fuzzer" ] && fuzz_count=$((fuzz_count + 1))
done
fuzz_seconds=$((fuzz_total / (fuzz_count > 0 ? fuzz_count : 1)))
[ "$fuzz_seconds" -ge 1 ] || fuzz_seconds=1
for fuzzer in "$fuzz_build"/fuzz/*_fuzzer; do
    [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer")
    corpus="$fuzz_build/corpus/$name"
    mkdir -p "$corpus"
    seeds=""
    [ -d "fuzz/corpus/$name" ] && seeds="fuzz/corpus/$name"
    echo "Fuzzing $name for ${fuzz_seconds}s"
    # shellcheck disable=SC2086
    "$fuzzer" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 \
        -artifact_prefix="$fuzz_build/" -print_final_stats=1 "$corpus" $seeds
done
