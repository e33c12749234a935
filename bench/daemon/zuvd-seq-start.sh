#!/bin/sh
# From the start of a sequence to its first frame at an E1.31 receiver,
# and the frames of each start that arrived twice (see zuvd_seq_start.py).
# Needs root (network namespaces).
#   bench/daemon/zuvd-seq-start.sh <build dir> [options of zuvd_seq_start.py]
# for example: bench/daemon/zuvd-seq-start.sh build/rel --starts 9 --breakdown
#   add --always-transmit to start while idle frames flow, --mode master for the sync packets
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/zuvd_seq_start.py" "$@"
