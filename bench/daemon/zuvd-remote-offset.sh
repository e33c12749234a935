#!/bin/sh
# How closely a remote daemon sends its frames beside its master: both in
# namespaces of their own on one bridged segment, both sending E1.31 to a
# receiver in the hub namespace (see zuvd_remote_offset.py). Needs root.
#   bench/daemon/zuvd-remote-offset.sh <build dir> [options of zuvd_remote_offset.py]
# Pin it away from the CI cores, for example: taskset -c 2-7 bench/daemon/zuvd-remote-offset.sh build/rel --runs 3
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/zuvd_remote_offset.py" "$@"
