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
    # Trees under /tmp (a clone made there) stay reachable through the
    # private /tmp: their top directories are bound back in.
    exec 3</tmp
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    for p in "$1" "$3"; do
        case "$p" in /tmp/?*)
            top=${p#/tmp/}; top=${top%%/*}
            mkdir -p "/tmp/$top"
            mountpoint -q "/tmp/$top" || mount --no-canonicalize --rbind "/proc/self/fd/3/$top" "/tmp/$top" ;;
        esac
    done
    exec 3<&-
    mount --bind "$2/www" "$1/www"
    mkdir -p /run/zuvd
    mount -t tmpfs -o mode=0777 tmpfs /run/zuvd
    python3 "$3/zuvd_speed.py" "$1/src/zuvd" "$4"
' zuvd-speed "$build" "$run" "$here" "$seconds"
