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
take_trees "$@"
run_rounds zuvd-api "$rounds" "$results" "$here/zuvd_api.py"
python3 "$here/zuvd_api.py" --summary "$results" $builds
