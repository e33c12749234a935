#!/bin/sh
# Installs what is needed, builds the programs and runs the demo show.
set -eu
cd "$(dirname "$0")"
./setup.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUV_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

if [ ! -x "$build/src/zuvd" ]; then
    echo "Built the programs, libraries and benchmarks in $build."
    echo "The daemon does not exist yet, so there is no demo show to run."
    exit 0
fi
