#!/bin/sh
# Measures zuvd's start-up time to the first answered HTTP request and its
# idle CPU use, in namespaces of its own (loopback only, private /tmp,
# /dev/shm and /run/zuvd) with a media directory under the build tree:
#   bench/daemon/zuvd-speed.sh <build dir> [idle seconds, default 60]
set -eu
build=$(cd "$1" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
run=$(mktemp -d "$build/zuvd-speed-XXXXXX")
trap 'rm -rf "$run"' EXIT
. "$here/private-run.sh"
make_media "$run" "$build" "$run/media"
run_private "$build" "$run" "$here/zuvd_speed.py" "$seconds"
