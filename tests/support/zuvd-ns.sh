#!/bin/sh
# Runs the built daemon as an installation inside network and mount
# namespaces of its own, so nothing it sends leaves them and its fixed paths
# do not collide with another run:
#   zuvd-ns.sh [--share-net] <build dir> <www dir> [zuvd options...]
# Only loopback exists in the network namespace; with --share-net the daemon
# stays in the caller's, which must be one the test made, and when ZUVD_NETNS
# names a namespace made by the test (with links to peers) it runs in that
# one. /tmp, /dev/shm and /run/zuvd are private; <www dir> (with its own
# media_root.txt) replaces <build>/www. The daemon keeps the process id of
# this script. ZUVD_PRELOAD, when set, is preloaded into the daemon alone.
# ZUVD_PRUSTRINGS, when set, is a directory of PRU compile scripts seen as
# the installation's <build>/src/prustrings; ZUVD_PRU likewise for
# <build>/src/pru. ZUVD_BEFORE, when set, is a shell command run there just
# before the daemon starts (on its private /tmp and /run/zuvd).
set -eu
net=--net
if [ "$1" = "--share-net" ]; then
    net=
    shift
fi
build=$1
www=$2
shift 2
if [ -n "${ZUVD_NETNS:-}" ]; then
    enter="nsenter --net=/var/run/netns/$ZUVD_NETNS unshare --mount --propagation private"
else
    enter="unshare $net --mount --propagation private"
fi
# shellcheck disable=SC2086
exec $enter /bin/sh -c '
    set -eu
    build=$1; www=$2; shift 2
    ip link set lo up
    # A build tree under /tmp (a clone made there) must stay reachable
    # through the private /tmp: keep a handle on the old one and bind the
    # tree'"'"'s top directory back in.
    exec 3</tmp
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    case "$build" in /tmp/?*)
        top=${build#/tmp/}; top=${top%%/*}
        mkdir -p "/tmp/$top"
        mount --no-canonicalize --rbind "/proc/self/fd/3/$top" "/tmp/$top" ;;
    esac
    exec 3<&-
    mount --bind "$www" "$build/www"
    if [ -n "${ZUVD_PRUSTRINGS:-}" ]; then
        mkdir -p "$build/src/prustrings"
        mount --bind "$ZUVD_PRUSTRINGS" "$build/src/prustrings"
    fi
    if [ -n "${ZUVD_PRU:-}" ]; then
        mkdir -p "$build/src/pru"
        mount --bind "$ZUVD_PRU" "$build/src/pru"
    fi
    # Overlay models share memory by fixed names.
    mount -t tmpfs -o mode=1777 tmpfs /dev/shm
    mkdir -p /run/zuvd
    mount -t tmpfs -o mode=0777 tmpfs /run/zuvd
    if [ -n "${ZUVD_BEFORE:-}" ]; then
        /bin/sh -c "$ZUVD_BEFORE"
    fi
    # A library the test preloads into the daemon only (a faked clock).
    if [ -n "${ZUVD_PRELOAD:-}" ]; then
        export LD_PRELOAD="$ZUVD_PRELOAD"
        export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
    fi
    exec "$build/src/zuvd" "$@"
' zuvd-ns "$build" "$www" "$@"
