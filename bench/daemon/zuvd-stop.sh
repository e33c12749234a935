#!/bin/sh
# How long the running daemon takes to stop: at rest, and beside commands
# whose scripts never end (in their process groups and out of them: setsid,
# setsid -f, a double fork, a group of their own, nohup, one deaf to
# SIGTERM), which the stop gives up on after its limit and ends. Also counts
# the scripts' processes left after each stop. Each daemon runs alone in
# network and mount namespaces of its own (loopback only); several build
# trees are measured side by side, round by round, each round starting with
# another tree. The summary gives the medians over the rounds (and their
# spread).
#   bench/daemon/zuvd-stop.sh <build dir> [<build dir>...]
# Environment: ZUV_STOP_ROUNDS (default 3).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/private-run.sh"
rounds=${ZUV_STOP_ROUNDS:-3}
take_trees "$@"
run_rounds zuvd-stop "$rounds" "$results" "$here/zuvd_stop.py"
python3 "$here/zuvd_stop.py" --summary "$results" $builds
