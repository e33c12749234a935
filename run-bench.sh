#!/bin/sh
# Builds an optimised tree and runs every benchmark program in bench/.
set -eu
cd "$(dirname "$0")"
./setup.sh
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUV_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
for b in "$build"/bench/*; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" "$@"
done
