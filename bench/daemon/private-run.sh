# What the daemon benchmarks share, sourced by zuvd-rest.sh, zuvd-speed.sh,
# zuvd-api.sh, zuvd-cmdsock.sh and zuvd-stop.sh:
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

# take_trees <build dir>...: sets $builds to the trees' absolute paths
# (separated by blanks) and $results to a new temporary file, removed on
# exit with the run's directory ($run) when one is left.
take_trees() {
    builds=
    for b in "$@"; do
        builds="$builds $(cd "$b" && pwd)"
    done
    [ -n "$builds" ] || { echo "usage: $0 <build dir> [<build dir>...]" >&2; exit 2; }
    results=$(mktemp)
    run=
    trap 'rm -f "$results"; [ -z "$run" ] || rm -rf "$run"' EXIT
}

# run_rounds <tag> <rounds> <results> <driver> [driver arguments...]: runs
# python3 <driver> <build>/src/zuvd <build> [driver arguments...] in the
# namespaces for each tree of $builds (absolute paths, separated by blanks),
# round by round, each round starting with another tree, so that none is
# always measured last in a round as the load around it drifts. Each run's
# output is appended to <results> and shown on standard error; $run names
# the run's directory while it exists (for the caller's trap).
run_rounds() {
    tag=$1 rounds=$2 results=$3 driver=$4
    shift 4
    count=$(echo $builds | wc -w)
    for round in $(seq 1 "$rounds"); do
        first=$(( (round - 1) % count ))
        order=$(echo $builds | tr ' ' '\n' | awk -v f="$first" -v n="$count" '{ t[NR - 1] = $0 } END { for (i = 0; i < n; i++) print t[(f + i) % n] }')
        for build in $order; do
            echo "round $round: $build" >&2
            run=$(mktemp -d "$build/$tag-XXXXXX")
            make_media "$run" "$build" "$run/media"
            run_private "$build" "$run" "$driver" "$build" "$@" | tee -a "$results" >&2
            rm -rf "$run"
            run=
        done
    done
}
