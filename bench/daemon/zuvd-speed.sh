#!/bin/sh
# Measures zuvd's start-up time to the first answered HTTP request and its
# idle CPU use, in namespaces of its own (loopback only, private /tmp and
# /run/zuvd) with a media directory under the build tree:
#   bench/daemon/zuvd-speed.sh <build dir> [idle seconds, default 60]
set -eu
build=$(cd "$1" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
run=$(mktemp -d "$build/zuvd-speed-XXXXXX")
trap 'rm -rf "$run"' EXIT
mkdir -p "$run/www" "$run/media/config" "$run/media/logs" "$run/media/tmp"
cp "$build/www/settings.json" "$run/www/"
printf '%s' "$run/media" > "$run/www/media_root.txt"
: > "$run/media/settings"
unshare --net --mount --propagation private /bin/sh -c '
    set -eu
    ip link set lo up
    mount --bind "$2/www" "$1/www"
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mkdir -p /run/zuvd
    mount -t tmpfs -o mode=0777 tmpfs /run/zuvd
    python3 "$3/zuvd_speed.py" "$1/src/zuvd" "$4"
' zuvd-speed "$build" "$run" "$here" "$seconds"
