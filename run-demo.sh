#!/bin/sh
# Installs what is needed, builds the programs and runs the demo show.
set -eu
# Started in the background by a non-interactive shell, a script ignores
# SIGINT from the start and cannot trap it; so SIGINT reaches the trap below
# however the demo was started, the default action is restored first.
if [ -z "${ZUV_DEMO_SIGNALS_RESET:-}" ]; then
    ZUV_DEMO_SIGNALS_RESET=1 exec perl -e '$SIG{INT} = $SIG{QUIT} = "DEFAULT"; exec @ARGV or die "$!\n"' -- /bin/sh "$0" "$@"
fi
cd "$(dirname "$0")"
./setup.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUV_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

if [ ! -x "$build/src/zuvd" ]; then
    echo "Built the programs, libraries and benchmarks in $build."
    echo "The daemon does not exist yet, so there is no demo show to run."
    exit 0
fi

# The show runs as the build tree's installation with a www and a media
# directory of its own. zuvd lives in the network namespace zuv-demo-show,
# with private mounts: the demo's www over the build tree's and a private
# /run whose /run/zuvd is the demo's run directory, so its command socket is
# reachable from this machine as build/release/demo-show/run/ZUVD and nothing
# is left in this machine's /run. A controller namespace zuv-demo-ctl sits
# behind a veth pair (10.77.0.1 <-> 10.77.0.2), so nothing the daemon sends
# reaches this machine's network. socat makes the API port and the preview
# stream reachable on this machine's 127.0.0.1:32322 and 127.0.0.1:32328.
build=$(cd "$build" && pwd)
show=zuv-demo-show
ctl=zuv-demo-ctl
demo=$build/demo-show
media=$demo/media
www=$demo/www
run=$demo/run
api_port=${ZUV_DEMO_PORT:-32322}
preview_port=${ZUV_DEMO_PREVIEW_PORT:-32328}

mkdir -p "$media/config" "$media/logs" "$media/tmp" "$media/sequences" "$media/playlists" "$media/effects" \
    "$media/plugins" "$www" "$run"
[ -f "$media/settings" ] || : > "$media/settings"
cp "$build/www/settings.json" "$www/settings.json"
printf '%s' "$media" > "$www/media_root.txt"
"$build/demo/make-demo-sequence" "$media/sequences/demo.vseq"
# The show is a playlist that plays the demo sequence, then ten seconds of
# an effect-engine effect on the overlay model, on repeat.
cat > "$media/playlists/demo.json" <<'JSON'
{
    "name": "demo",
    "desc": "The demo sequence and an engine effect on repeat",
    "repeat": 1,
    "loopCount": 0,
    "mainPlaylist": [
        { "type": "sequence", "enabled": 1, "playOnce": 0, "sequenceName": "demo.vseq" },
        { "type": "command", "enabled": 1, "playOnce": 0, "command": "Overlay Model Effect",
          "args": ["Demo", "Enabled", "WLED - Rainbow Flow", "Horizontal", "128", "160", "32", "Default",
                   "#FF0000", "#0000FF", "#000000"] },
        { "type": "pause", "enabled": 1, "playOnce": 0, "duration": 10 },
        { "type": "command", "enabled": 1, "playOnce": 0, "command": "Overlay Model Effect",
          "args": ["Demo", "Enabled", "Stop Effects"] }
    ]
}
JSON
# The scheduler starts the show: every day from an hour before the demo
# started until eleven hours after, so the daemon finds itself inside the
# window and starts the playlist at once.
start_time=$(date -d '-1 hour' +%H:%M:%S)
end_time=$(date -d '+11 hours' +%H:%M:%S)
cat > "$media/config/schedule.json" <<JSON
[
    {"enabled": 1, "playlist": "demo", "day": 7, "startTime": "$start_time", "endTime": "$end_time",
     "repeat": 1, "stopType": 0}
]
JSON

# The output: E1.31 universe 1 (unicast, the sequence's 150 channels) from
# the player's veth to the controller.
cat > "$media/config/co-universes.json" <<'JSON'
{"channelOutputs": [{"type": "universes", "enabled": 1, "interface": "zuvdemo0",
  "startChannel": 1, "channelCount": 150,
  "universes": [{"active": 1, "description": "demo controller", "type": 1, "id": 1,
                 "startChannel": 1, "channelCount": 150, "priority": 100,
                 "address": "10.77.0.2"}]}]}
JSON
# The preview: the same 150 channels streamed to browsers on port 32328, the
# pixels placed on a ring by the demo's pixel map; demo/preview.html draws it.
cp demo/virtualdisplaymap "$media/config/virtualdisplaymap"
cat > "$media/config/co-other.json" <<'JSON'
{"channelOutputs": [{"type": "HTTPVirtualDisplay", "enabled": 1,
  "startChannel": 1, "channelCount": 150, "port": 32328}]}
JSON

# One overlay model over the show's 50 pixels, laid out as 5 rows of 10, for
# pictures, text and effects drawn over the sequence.
cat > "$media/config/model-overlays.json" <<'JSON'
{"models": [{"Name": "Demo", "Type": "Channel", "StartChannel": 1, "ChannelCount": 150,
             "StringCount": 5, "StrandsPerString": 1, "Orientation": "horizontal", "StartCorner": "TL"}]}
JSON

tmp_link_existed=no
[ -L /tmp/ZUVD ] && tmp_link_existed=yes
zuvd_pid=""
socat_pid=""
preview_socat_pid=""
cleanup() {
    trap - INT TERM EXIT
    [ -n "$socat_pid" ] && kill "$socat_pid" 2>/dev/null || true
    [ -n "$preview_socat_pid" ] && kill "$preview_socat_pid" 2>/dev/null || true
    if [ -n "$zuvd_pid" ] && kill -0 "$zuvd_pid" 2>/dev/null; then
        kill -TERM "$zuvd_pid" 2>/dev/null || true
        wait "$zuvd_pid" 2>/dev/null || true
    fi
    ip netns del "$show" 2>/dev/null || true
    ip netns del "$ctl" 2>/dev/null || true
    # The daemon links /tmp/ZUVD to its socket; drop the link it left.
    if [ "$tmp_link_existed" = no ] && [ -L /tmp/ZUVD ]; then
        rm -f /tmp/ZUVD
    fi
    echo "Demo stopped; namespaces and port forwarding removed."
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Left over from an interrupted run.
ip netns del "$show" 2>/dev/null || true
ip netns del "$ctl" 2>/dev/null || true
ip netns add "$show"
ip netns add "$ctl"
ip link add zuvdemo0 netns "$show" type veth peer name zuvdemo1 netns "$ctl"
ip -n "$show" addr add 10.77.0.1/24 dev zuvdemo0
ip -n "$ctl" addr add 10.77.0.2/24 dev zuvdemo1
for ns in "$show" "$ctl"; do
    ip -n "$ns" link set lo up
done
ip -n "$show" link set zuvdemo0 up
ip -n "$ctl" link set zuvdemo1 up

socat TCP-LISTEN:"$api_port",bind=127.0.0.1,reuseaddr,fork \
    EXEC:"ip netns exec $show socat STDIO TCP\:127.0.0.1\:32322" &
socat_pid=$!
socat TCP-LISTEN:"$preview_port",bind=127.0.0.1,reuseaddr,fork \
    EXEC:"ip netns exec $show socat STDIO TCP\:127.0.0.1\:32328" &
preview_socat_pid=$!

echo "Starting zuvd in namespace $show (Ctrl-C stops the show)."
echo "Playlist: $media/playlists/demo.json (sequence $media/sequences/demo.vseq)"
echo "Watch it:  curl -s http://127.0.0.1:$api_port/zuvd/status | jq ."
page="file://$(pwd)/demo/preview.html"
[ "$preview_port" = 32328 ] || page="$page?stream=http://127.0.0.1:$preview_port/"
echo "See it:    open $page in a browser"
echo "Command socket: $run/ZUVD"
ip netns exec "$show" unshare --mount --propagation private /bin/sh -c '
    set -eu
    mount --bind "$2" "$1/www"
    mount -t tmpfs -o mode=0755 tmpfs /run
    mkdir /run/zuvd
    mount --bind "$3" /run/zuvd
    exec "$1/src/zuvd" -f
' zuvd-demo "$build" "$www" "$run" &
zuvd_pid=$!
echo "Schedule: $media/config/schedule.json (playlist 'demo' from $start_time to $end_time)"
wait "$zuvd_pid" || true
zuvd_pid=""
