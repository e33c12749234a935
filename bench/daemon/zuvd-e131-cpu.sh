#!/bin/sh
# CPU of the daemon's E1.31 output per universe-frame against a bare
# sendmmsg sender at the same rate, 3 runs, min/median/max (see
# zuvd_e131_cpu.py). Needs root; build the tree with CMAKE_BUILD_TYPE=Release.
#   bench/daemon/zuvd-e131-cpu.sh <build dir> [options of zuvd_e131_cpu.py]
# for example: bench/daemon/zuvd-e131-cpu.sh build/rel --universes 256,512,1000 --runs 3 --cores 2-7
# On a virtual machine compare on one core in the same minute:
#   ... --alternate 4 --same-core auto   (the output thread and the sender share a core, in turn)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/zuvd_e131_cpu.py" "$@"
