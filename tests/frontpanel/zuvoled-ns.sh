#!/bin/sh
# Runs a command (normally one that starts zuvoled) in network and mount
# namespaces of its own, where the fixed paths the front panel reads are the
# test's:
#   zuvoled-ns.sh <build dir> <www dir> <stage dir> <command...>
# /home and /sys/bus are replaced by copies of <stage>/home and
# <stage>/sys/bus, /dev/shm is private (the "zuvoled" record), so is
# /run/zuvd (its lock), <www dir> (with its own media_root.txt) replaces
# <build>/www, and only loopback exists.
set -eu
build=$1
www=$2
stage=$3
shift 3
exec unshare --net --mount --propagation private /bin/sh -c '
    set -eu
    build=$1; www=$2; stage=$3; shift 3
    ip link set lo up
    mount -t tmpfs -o mode=0755 tmpfs /home
    cp -a "$stage/home/." /home/
    mount -t tmpfs -o mode=0755 tmpfs /sys/bus
    cp -a "$stage/sys/bus/." /sys/bus/
    mount -t tmpfs -o mode=1777 tmpfs /dev/shm
    mkdir -p /run/zuvd
    mount -t tmpfs -o mode=0777 tmpfs /run/zuvd
    mount --bind "$www" "$build/www"
    exec "$@"
' zuvoled-ns "$build" "$www" "$stage" "$@"
