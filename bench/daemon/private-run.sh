# What the daemon benchmarks share, sourced by zuvd-rest.sh and zuvd-speed.sh:
# a media directory for zuvd under the build tree, and a python3 driver run
# in network and mount namespaces of its own (loopback only, private /tmp,
# /dev/shm and /run/zuvd, the run's www bound over the build tree's).

# make_media <run dir> <build dir> <media dir>: an empty configuration with
# the build tree's settings description.
make_media() {
    mkdir -p "$1/www" "$3/config" "$3/logs" "$3/tmp"
    cp "$2/www/settings.json" "$1/www/"
    printf '%s' "$3" > "$1/www/media_root.txt"
    : > "$3/settings"
}

# run_private <build dir> <run dir> <driver> [driver arguments...]: runs
# python3 <driver> <build>/src/zuvd [driver arguments...] in the namespaces.
run_private() {
    unshare --net --mount --propagation private /bin/sh -c '
        set -eu
        build=$1 run=$2 driver=$3
        shift 3
        ip link set lo up
        # Trees under /tmp (a clone made there) stay reachable through the
        # private /tmp: their top directories are bound back in.
        exec 3</tmp
        mount -t tmpfs -o mode=1777 tmpfs /tmp
        for p in "$build" "$driver"; do
            case "$p" in /tmp/?*)
                top=${p#/tmp/}; top=${top%%/*}
                mkdir -p "/tmp/$top"
                mountpoint -q "/tmp/$top" || mount --no-canonicalize --rbind "/proc/self/fd/3/$top" "/tmp/$top" ;;
            esac
        done
        exec 3<&-
        mount -t tmpfs -o mode=1777 tmpfs /dev/shm
        mount --bind "$run/www" "$build/www"
        mkdir -p /run/zuvd
        mount -t tmpfs -o mode=0777 tmpfs /run/zuvd
        python3 "$driver" "$build/src/zuvd" "$@"
    ' private-run "$@"
}
