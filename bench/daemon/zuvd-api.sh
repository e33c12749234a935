#!/bin/sh
# The running daemon's HTTP API under load: requests a second and zuvd's CPU
# time per request, measured with wrk (keep-alive clients) on /zuvd/version
# and /zuvd/status at 1, 16 and 64 connections. Each daemon runs alone in
# network and mount namespaces of its own (loopback only, no outputs),
# pinned to two processors; wrk runs on others. Several build trees are
# measured side by side: each round runs every tree in turn, starting with
# another one each round, so that what else loads the machine falls on all
# of them alike. The summary gives the medians over the rounds (and their
# spread) and each tree's ratios to the first tree's.
#   bench/daemon/zuvd-api.sh <build dir> [<build dir>...]
# Environment: ZUV_API_ROUNDS (default 3), ZUV_API_SECONDS (each figure's
# run, default 10), ZUV_API_ZUVD_CPUS (zuvd's processors, default 0,1),
# ZUV_API_WRK_CPUS (wrk's, default 2,3), ZUV_API_PATHS (the paths, comma-
# separated, default /zuvd/version,/zuvd/status).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/private-run.sh"
rounds=${ZUV_API_ROUNDS:-3}
builds=
for b in "$@"; do
    builds="$builds $(cd "$b" && pwd)"
done
[ -n "$builds" ] || { echo "usage: $0 <build dir> [<build dir>...]" >&2; exit 2; }
results=$(mktemp)
run=
trap 'rm -f "$results"; [ -z "$run" ] || rm -rf "$run"' EXIT
count=$(echo $builds | wc -w)
for round in $(seq 1 "$rounds"); do
    # Each round starts with another tree, so that none is always measured
    # last in a round (as the load around it drifts).
    first=$(( (round - 1) % count ))
    order=$(echo $builds | tr ' ' '\n' | awk -v f="$first" -v n="$count" '{ t[NR - 1] = $0 } END { for (i = 0; i < n; i++) print t[(f + i) % n] }')
    for build in $order; do
        echo "round $round: $build" >&2
        run=$(mktemp -d "$build/zuvd-api-XXXXXX")
        make_media "$run" "$build" "$run/media"
        run_private "$build" "$run" "$here/zuvd_api.py" "$build" >> "$results"
        rm -rf "$run"
        run=
    done
done
python3 "$here/zuvd_api.py" --summary "$results" $builds
