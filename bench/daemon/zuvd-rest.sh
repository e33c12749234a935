#!/bin/sh
# The daemon at rest beside OLA's olad: resident memory, shared libraries
# mapped, threads, time from exec to the first answered HTTP request, and
# the wake-ups and CPU time of each thread while nothing plays. Each daemon
# runs in network and mount namespaces of its own (loopback only, a private
# /tmp). zuvd runs without a schedule, so nothing plays, in one or both of
# two configurations: "bare" (no outputs, no overlay models) and "demo" (the
# demo's: an E1.31 universe, the HTTP preview, one overlay model).
#   bench/daemon/zuvd-rest.sh <build dir> [runs, default 3] [idle seconds, default 30]
#       [configurations: bare, demo or both, default both]
# Pin it away from the timing cores, e.g. taskset -c 2-7 bench/daemon/zuvd-rest.sh build/release
set -eu
build=$(cd "$1" && pwd)
runs=${2:-3}
seconds=${3:-30}
configs=${4:-both}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
run=$(mktemp -d "$build/zuvd-rest-XXXXXX")
trap 'rm -rf "$run"' EXIT
media=$run/media
. "$here/private-run.sh"
make_media "$run" "$build" "$media"
mkdir -p "$run/ola" "$run/demo"
# The demo's files, put into the media directory's config by the driver for
# the demo runs and taken out for the bare ones.
cat > "$run/demo/co-universes.json" <<'JSON'
{"channelOutputs": [{"type": "universes", "enabled": 1, "startChannel": 1, "channelCount": 150,
  "universes": [{"active": 1, "description": "controller", "type": 1, "id": 1,
                 "startChannel": 1, "channelCount": 150, "priority": 100, "address": "127.0.0.2"}]}]}
JSON
cp "$src/demo/virtualdisplaymap" "$run/demo/virtualdisplaymap"
cat > "$run/demo/co-other.json" <<'JSON'
{"channelOutputs": [{"type": "HTTPVirtualDisplay", "enabled": 1,
  "startChannel": 1, "channelCount": 150, "port": 32328}]}
JSON
cat > "$run/demo/model-overlays.json" <<'JSON'
{"models": [{"Name": "Demo", "Type": "Channel", "StartChannel": 1, "ChannelCount": 150,
             "StringCount": 5, "StrandsPerString": 1, "Orientation": "horizontal", "StartCorner": "TL"}]}
JSON
# olad as a controller would run it (the demo's choice): only its E1.31
# plug-in; it refuses to run as root.
for p in artnet dummy espnet ftdidmx gpio karate kinet milinst opendmx openpixelcontrol osc pathport renard \
    sandnet shownet spi stageprofi uartdmx usbdmx usbserial; do
    echo "enabled = false" > "$run/ola/ola-$p.conf"
done
printf 'enabled = true\ninput_ports = 1\noutput_ports = 0\nip = 127.0.0.1\nignore_preview = true\n' \
    > "$run/ola/ola-e131.conf"
chmod 755 "$run"
chown -R nobody:nogroup "$run/ola"
run_private "$build" "$run" "$here/zuvd_rest.py" "$run/ola" "$runs" "$seconds" "$configs" "$run/demo" "$media/config"
