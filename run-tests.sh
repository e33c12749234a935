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

# One clang tree builds the product once for the tests, the benchmarks
# (built so none rots, not run) and the fuzz targets; a warning fails the
# build, so none lands unseen. Line tables are all
# that sanitizer stack traces need; clang compiles this code in about half
# the time GCC takes, and lld links its hundred-odd programs and plug-ins in
# well under half the time of the default linker.
build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
    -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld \
    -DZUV_SANITIZE=address,undefined -DZUV_BUILD_FUZZ=ON \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only"
# The compiler spends about a fifth of its time in page faults on its heap's
# small pages (in a virtual machine each one costs the hypervisor as well):
# on transparent huge pages the build takes about a quarter less processor
# time. Only the allocator's paging changes, never what is built.
GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1 cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# Most tests spend their time waiting on daemons, peers and clocks (about
# 0.3 of a core for each second they run), so three times as many run as
# there are cores; the header check runs in parts beside them.
ctest --test-dir "$build" --output-on-failure -j "$((jobs * 3))"

# The fuzzers share one fixed budget of processor time, so adding a target
# does not lengthen the run; each is seeded from fuzz/corpus/<name> when that
# exists; any finding fails the run. They run side by side in lanes, one a
# core, each lane for an equal share of the budget, split among its fuzzers
# (where they do not divide evenly among the lanes, a lane of fewer fuzzers
# gives each a little longer rather than finishing early and leaving its
# core idle); a fuzzer's log is kept in <build>/fuzz-logs and shown whole
# when it finds something.
fuzz_build=$build
fuzz_total=${ZUV_FUZZ_TOTAL_SECONDS:-120}
fuzz_count=0
for fuzzer in "$fuzz_build"/fuzz/*_fuzzer; do
    [ -x "$fuzzer" ] && fuzz_count=$((fuzz_count + 1))
done
fuzz_lanes=$((fuzz_count < jobs ? fuzz_count : jobs))
[ "$fuzz_lanes" -ge 1 ] || fuzz_lanes=1
fuzz_logs="$fuzz_build/fuzz-logs"
rm -rf "$fuzz_logs"
mkdir -p "$fuzz_logs"
fuzz_one() {
    fuzzer=$1
    fuzz_seconds=$2
    name=$(basename "$fuzzer")
    corpus="$fuzz_build/corpus/$name"
    mkdir -p "$corpus"
    seeds=""
    [ -d "fuzz/corpus/$name" ] && seeds="fuzz/corpus/$name"
    # shellcheck disable=SC2086
    if "$fuzzer" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 \
        -artifact_prefix="$fuzz_build/" -print_final_stats=1 "$corpus" $seeds \
        >"$fuzz_logs/$name.log" 2>&1; then
        echo "Fuzzed $name for ${fuzz_seconds}s:" \
            "$(grep -h 'stat::number_of_executed_units' "$fuzz_logs/$name.log" | tr -s ' ')"
    else
        cat "$fuzz_logs/$name.log"
        echo "Fuzzing $name FAILED" >&2
        return 1
    fi
}
# Fuzzer i runs in lane i mod lanes; a lane's fuzzers run one after another.
lane=0
lane_pids=""
while [ "$lane" -lt "$fuzz_lanes" ]; do
    (
        in_lane=$(((fuzz_count - lane + fuzz_lanes - 1) / fuzz_lanes))
        seconds=$((fuzz_total / fuzz_lanes / (in_lane > 0 ? in_lane : 1)))
        [ "$seconds" -ge 1 ] || seconds=1
        i=0
        for fuzzer in "$fuzz_build"/fuzz/*_fuzzer; do
            [ -x "$fuzzer" ] || continue
            if [ $((i % fuzz_lanes)) -eq "$lane" ]; then
                fuzz_one "$fuzzer" "$seconds" || exit 1
            fi
            i=$((i + 1))
        done
    ) &
    lane_pids="$lane_pids $!"
    lane=$((lane + 1))
done
fuzz_failed=0
for pid in $lane_pids; do
    wait "$pid" || fuzz_failed=1
done
exit "$fuzz_failed"
