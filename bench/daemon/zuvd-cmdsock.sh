#!/bin/sh
# The command socket under load: status round trips from one client and
# from eight that ask eight times before reading, with zuvd's CPU time a
# request; how long clients that read wait for their replies beside clients
# that never read, and the main thread's wake-ups meanwhile and at rest; the
# resident memory such clients take and what comes back. Each daemon runs in network
# and mount namespaces of its own (loopback only, private /tmp, /dev/shm and
# /run/zuvd) with a media directory under its build tree. Several build
# trees are measured side by side: each round runs every tree in turn,
# starting with another one each round; the summary gives each figure's
# median over the rounds.
#   bench/daemon/zuvd-cmdsock.sh <build dir> [<build dir>...]
# Environment: ZUV_CMDSOCK_ROUNDS (default 3), ZUV_CMDSOCK_PARTS (of one,
# eight, silent, silent-connected, rest, memory; default all), and the sizes
# ZUV_CMDSOCK_ONE (round trips, 20000), ZUV_CMDSOCK_SILENT and
# ZUV_CMDSOCK_SILENT_REQUESTS (40 clients, 30 each),
# ZUV_CMDSOCK_MEMORY_SOCKETS, ZUV_CMDSOCK_MEMORY_REQUESTS and
# ZUV_CMDSOCK_MEMORY_WORD (500 sockets, 40 requests each of a word of 4000
# bytes, which the daemon keeps with each reply for its log), and
# ZUV_CMDSOCK_REST_SECONDS (30).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/private-run.sh"
rounds=${ZUV_CMDSOCK_ROUNDS:-3}
parts=${ZUV_CMDSOCK_PARTS:-one,eight,silent,silent-connected,rest,memory}
take_trees "$@"
run_rounds zuvd-cmdsock "$rounds" "$results" "$here/zuvd_cmdsock.py" "$parts"
python3 "$here/zuvd_cmdsock.py" --summary "$results" $builds
