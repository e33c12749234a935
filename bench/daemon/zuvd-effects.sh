#!/bin/sh
# An overlay effect's step inside a running daemon, for every effect on a
# 255 x 255 model, beside effectmodes_bench's frame of the same mode in the
# same run: the CPU the effect thread spends per step (its scheduler
# statistics over windows of steady stepping, see zuvd_effects.py). The
# daemon runs in network and mount namespaces of its own (loopback only,
# private /tmp, /dev/shm and /run/zuvd), with the model sent out by E1.31 to
# loopback at the default 20 frames a second. Build the tree with
# CMAKE_BUILD_TYPE=Release.
#   bench/daemon/zuvd-effects.sh <build dir> [seconds a window, default 4] [windows, default 2] [effect regex]
# for example: taskset -c 2-7 bench/daemon/zuvd-effects.sh build/rel 8 3 'Canopy|Noise Flow|Color Fade|Bars'
# ZUV_EFFECTS_PERF=<dir>: each effect's last window is also recorded with
# perf record -g on the effect thread (<dir>/<effect>.data).
set -eu
build=$(cd "$1" && pwd)
seconds=${2:-4}
windows=${3:-2}
filter=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
run=$(mktemp -d "$build/zuvd-effects-XXXXXX")
trap 'rm -rf "$run"' EXIT
media=$run/media
. "$here/private-run.sh"
make_media "$run" "$build" "$media"
# 255 x 255 RGB: 195,075 channels, 383 universes of 510.
python3 - "$media/config" <<'PY'
import json, sys
side, per = 255, 510
count = side * side * 3
universes = [{"active": 1, "description": "", "type": 1, "id": u + 1, "startChannel": u * per + 1,
              "channelCount": min(per, count - u * per), "priority": 100, "address": "127.0.0.2"}
             for u in range((count + per - 1) // per)]
with open(sys.argv[1] + "/co-universes.json", "w") as f:
    json.dump({"channelOutputs": [{"type": "universes", "enabled": 1, "startChannel": 1, "channelCount": count,
                                   "universes": universes}]}, f)
with open(sys.argv[1] + "/model-overlays.json", "w") as f:
    json.dump({"models": [{"Name": "Matrix", "Type": "Channel", "StartChannel": 1, "ChannelCount": count,
                           "StringCount": side, "StrandsPerString": 1, "Orientation": "horizontal",
                           "StartCorner": "TL"}]}, f)
PY
perf_dir=${ZUV_EFFECTS_PERF:-}
if [ -n "$perf_dir" ]; then
    mkdir -p "$perf_dir"
    perf_dir=$(cd "$perf_dir" && pwd)
fi
run_private "$build" "$run" "$here/zuvd_effects.py" "$build/bench/effectmodes_bench" "$seconds" "$windows" \
    "$filter" "$perf_dir"
