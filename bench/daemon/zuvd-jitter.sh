#!/bin/sh
# Frame jitter of the daemon against a bare sendmmsg sender under the same
# policy and load (see zuvd_jitter.py). Needs root and stress-ng.
#   bench/daemon/zuvd-jitter.sh <build dir> [options of zuvd_jitter.py]
# for example: bench/daemon/zuvd-jitter.sh build/rel --fifo 10 --stress-cpus 6 --cores 2-7 --runs 3
#   add --mode alternate --same-core auto to send from one core for both, in turn
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/zuvd_jitter.py" "$@"
