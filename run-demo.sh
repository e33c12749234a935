#!/bin/sh
# Installs what is needed, builds the programs and runs the demo show.
#
# Optional settings from the environment (the defaults suit a first run):
#   ZUV_DEMO_PORT          this machine's port for the daemon's API (32322)
#   ZUV_DEMO_PREVIEW_PORT  this machine's port for the preview stream (32328)
#   ZUV_DEMO_OLA_PORT      this machine's port for OLA's web pages (9090)
#   ZUV_DEMO_NAME          names the demo's namespaces and its lock (zuv-demo);
#                          demos of different names and ports can run together
#   ZUV_DEMO_BUILD         the build tree (build/release)
#   ZUV_DEMO_DIR           the show's media, www and run directories
#                          (<build>/demo-show)
#   ZUV_DEMO_JOBS          build jobs (all cores)
#   ZUV_DEMO_NO_BUILD=1    install and build nothing: run the build tree as it is
set -eu
# Started in the background by a non-interactive shell, a script ignores
# SIGINT from the start and cannot trap it; so SIGINT reaches the trap below
# however the demo was started, the default action is restored first.
if [ -z "${ZUV_DEMO_SIGNALS_RESET:-}" ]; then
    ZUV_DEMO_SIGNALS_RESET=1 exec perl -e '$SIG{INT} = $SIG{QUIT} = "DEFAULT"; exec @ARGV or die "$!\n"' -- /bin/sh "$0" "$@"
fi
cd "$(dirname "$0")"

fail() {
    echo "run-demo.sh: $*" >&2
    exit 1
}

name=${ZUV_DEMO_NAME:-zuv-demo}
api_port=${ZUV_DEMO_PORT:-32322}
preview_port=${ZUV_DEMO_PREVIEW_PORT:-32328}
ola_port=${ZUV_DEMO_OLA_PORT:-9090}
build=${ZUV_DEMO_BUILD:-build/release}
jobs=${ZUV_DEMO_JOBS:-$(nproc)}
case "$name" in
    *[!A-Za-z0-9-]* | "" | -*) fail "ZUV_DEMO_NAME may hold only letters, digits and '-': '$name'" ;;
esac
for port in "$api_port" "$preview_port" "$ola_port"; do
    case "$port" in
        *[!0-9]* | "") fail "not a port number: '$port'" ;;
    esac
    [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || fail "not a port number: '$port'"
done
[ "$(id -u)" -eq 0 ] || fail "must run as root (it installs packages and makes network namespaces)"

# One demo of a name at a time: a second one would take over the first one's
# namespaces, files and ports. The lock is held by this script and every
# process it starts, so it stays taken while anything of the demo runs.
mkdir -p /run/lock
lock=/run/lock/$name.lock
exec 9>>"$lock"
if ! flock -n 9; then
    fail "the demo '$name' is already running (it holds $lock); stop it first with Ctrl-C in its terminal. Nothing was changed."
fi

if [ "${ZUV_DEMO_NO_BUILD:-}" != 1 ]; then
    ./setup.sh
    # Only the programs: no tests, benchmarks or fuzzers to wait for.
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DZUV_BUILD_TESTS=OFF -DZUV_BUILD_BENCH=OFF -DZUV_BUILD_FUZZ=OFF
    cmake --build "$build" -j "$jobs"
fi
[ -x "$build/src/zuvd" ] || fail "no daemon in $build/src: the build failed or ZUV_DEMO_BUILD names no build tree"

# The show runs as the build tree's installation with a www and a media
# directory of its own. zuvd lives in the network namespace <name>-show,
# with private mounts: the demo's www over the build tree's, a private /tmp
# and /dev/shm, and a private /run whose /run/zuvd is the demo's run
# directory, so its command socket is reachable from this machine as
# <demo>/run/ZUVD and nothing is left in this machine's /tmp or /run. A
# controller namespace <name>-ctl sits behind a veth pair (10.77.0.1 <->
# 10.77.0.2), so nothing the daemon sends reaches this machine's network;
# there olad receives the show's E1.31. socat makes the API port, the preview
# stream and OLA's web pages reachable on this machine's 127.0.0.1.
build=$(cd "$build" && pwd)
show=$name-show
ctl=$name-ctl
demo=${ZUV_DEMO_DIR:-$build/demo-show}
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
# A demo of another name must not rewrite the files this one plays either.
exec 8>>"$demo/lock"
if ! flock -n 8; then
    fail "another demo runs from $demo; ZUV_DEMO_DIR chooses another directory. Nothing was changed."
fi
media=$demo/media
www=$demo/www
run=$demo/run
universe=1
rt_priority=10

mkdir -p "$media/config" "$media/logs" "$media/tmp" "$media/sequences" "$media/playlists" "$media/effects" \
    "$media/plugins" "$www" "$run"
[ -f "$media/settings" ] || : > "$media/settings"
# No GPIO here: the board's pins are the file-backed pins TF-1 to TF-20, each
# high while /tmp/GPIO-TF-<n> exists in the daemon's mount namespace.
grep -q '^PinProvider ' "$media/settings" || echo 'PinProvider = "TmpFile"' >> "$media/settings"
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
cat > "$media/config/co-universes.json" <<JSON
{"channelOutputs": [{"type": "universes", "enabled": 1, "interface": "zuvdemo0",
  "startChannel": 1, "channelCount": 150,
  "universes": [{"active": 1, "description": "demo controller", "type": 1, "id": $universe,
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

zuvd_pid=""
olad_pid=""
ola_dir=""
forward_pids=""
# alive <pid>: the process runs (an exited child not yet waited for does not).
alive() {
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
    [ -n "$state" ] && [ "$state" != Z ]
}
seconds_now() {
    cut -d. -f1 /proc/uptime
}
cleanup() {
    trap - INT TERM EXIT
    # The forwarders and olad run in process groups of their own, with the
    # connections they forked.
    for pid in $forward_pids $olad_pid; do
        kill -s TERM -- "-$pid" 2>/dev/null || true
    done
    if [ -n "$zuvd_pid" ]; then
        kill -s TERM "$zuvd_pid" 2>/dev/null || true
    fi
    # The daemon stops in order within seconds; what hangs is killed.
    deadline=$(($(seconds_now) + 20))
    for pid in $forward_pids $olad_pid $zuvd_pid; do
        while alive "$pid" && [ "$(seconds_now)" -lt "$deadline" ]; do
            sleep 0.1
        done
        if alive "$pid"; then
            echo "run-demo.sh: process $pid did not stop in time; killed" >&2
            kill -s KILL -- "-$pid" 2>/dev/null || kill -s KILL "$pid" 2>/dev/null || true
        fi
        wait "$pid" 2>/dev/null || true
    done
    # The connections a forwarder forked live in its process group and may
    # outlast it by a moment: gone too before the demo says it stopped.
    for pid in $forward_pids $olad_pid; do
        while kill -0 -- "-$pid" 2>/dev/null && [ "$(seconds_now)" -lt "$deadline" ]; do
            sleep 0.1
        done
        kill -s KILL -- "-$pid" 2>/dev/null || true
    done
    # What a user started in the demo's namespaces (an MQTT broker, a
    # capture) would otherwise live on in namespaces without a name.
    left=$( (ip netns pids "$show"; ip netns pids "$ctl") 2>/dev/null || true)
    if [ -n "$left" ]; then
        kill -s TERM $left 2>/dev/null || true
        deadline=$(($(seconds_now) + 5))
        for pid in $left; do
            while alive "$pid" && [ "$(seconds_now)" -lt "$deadline" ]; do
                sleep 0.1
            done
            if alive "$pid"; then
                kill -s KILL "$pid" 2>/dev/null || true
            fi
        done
    fi
    ip netns del "$show" 2>/dev/null || true
    ip netns del "$ctl" 2>/dev/null || true
    [ -n "$ola_dir" ] && rm -rf "$ola_dir"
    echo "Demo stopped; namespaces, olad, port forwarding and what ran in the namespaces removed."
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Left over from a run that was killed: no demo of this name runs (the lock
# says so), so nothing uses them.
ip netns del "$show" 2>/dev/null || true
ip netns del "$ctl" 2>/dev/null || true
ip netns add "$show" || fail "could not make the network namespace $show"
ip netns add "$ctl" || fail "could not make the network namespace $ctl"
ip link add zuvdemo0 netns "$show" type veth peer name zuvdemo1 netns "$ctl" ||
    fail "could not link the namespaces $show and $ctl"
ip -n "$show" addr add 10.77.0.1/24 dev zuvdemo0
ip -n "$ctl" addr add 10.77.0.2/24 dev zuvdemo1
for ns in "$show" "$ctl"; do
    ip -n "$ns" link set lo up
done
ip -n "$show" link set zuvdemo0 up
ip -n "$ctl" link set zuvdemo1 up

# olad, OLA's daemon, receives the show as a controller would: only its
# E1.31 plug-in, on the controller's address, with a configuration
# directory of this run's own (olad refuses to run as root).
ola_dir=$(mktemp -d "/tmp/$name-ola.XXXXXX")
for p in artnet dummy espnet ftdidmx gpio karate kinet milinst opendmx openpixelcontrol osc pathport renard \
    sandnet shownet spi stageprofi uartdmx usbdmx usbserial; do
    echo "enabled = false" > "$ola_dir/ola-$p.conf"
done
printf 'enabled = true\ninput_ports = 1\noutput_ports = 0\nip = 10.77.0.2\nignore_preview = true\n' \
    > "$ola_dir/ola-e131.conf"
chown -R nobody:nogroup "$ola_dir"
setsid ip netns exec "$ctl" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    olad -c "$ola_dir" --no-register-with-dns-sd -l 2 > "$demo/olad.log" 2>&1 &
olad_pid=$!
deadline=$(($(seconds_now) + 30))
device=""
while [ -z "$device" ]; do
    alive "$olad_pid" || fail "olad stopped at its start; its log: $demo/olad.log"
    [ "$(seconds_now)" -lt "$deadline" ] || fail "olad did not start within 30 s; its log: $demo/olad.log"
    sleep 0.2
    # "Device 1: E1.31 (DMX over ACN) [10.77.0.2]"
    device=$(ip netns exec "$ctl" ola_dev_info 2>/dev/null | sed -n 's/^Device \([0-9]*\): E1\.31.*/\1/p' | head -n 1)
done
ip netns exec "$ctl" ola_patch -d "$device" -p 0 -i -u "$universe" ||
    fail "could not patch OLA's E1.31 input to universe $universe; olad's log: $demo/olad.log"

# forward <port on this machine> <namespace> <port there> <what it is>: a
# socat listening on 127.0.0.1 that opens a connection in the namespace for
# each one it accepts. Returns once it listens; a port taken stops the demo.
forward() {
    setsid socat TCP-LISTEN:"$1",bind=127.0.0.1,reuseaddr,fork \
        EXEC:"ip netns exec $2 socat STDIO TCP\:127.0.0.1\:$3" 2>> "$demo/forward.log" &
    pid=$!
    forward_pids="$forward_pids $pid"
    deadline=$(($(seconds_now) + 10))
    until ss -Hltnp "sport = :$1" | grep -q "pid=$pid,"; do
        if ! alive "$pid"; then
            fail "cannot forward 127.0.0.1:$1 to $4: the port is taken ($(tail -n 1 "$demo/forward.log")); $5 sets another"
        fi
        [ "$(seconds_now)" -lt "$deadline" ] || fail "cannot forward 127.0.0.1:$1 to $4: socat does not listen"
        sleep 0.1
    done
}
forward "$api_port" "$show" 32322 "the daemon's API" ZUV_DEMO_PORT
forward "$preview_port" "$show" 32328 "the preview stream" ZUV_DEMO_PREVIEW_PORT
forward "$ola_port" "$ctl" 9090 "OLA's web pages" ZUV_DEMO_OLA_PORT

# The frame loop keeps its timing on a busy machine only at a real-time
# priority; a modest one leaves the kernel's own threads above it.
rt=""
if chrt -f "$rt_priority" true 2>/dev/null; then
    rt="chrt -f $rt_priority"
else
    echo "run-demo.sh: real-time priority not permitted here; zuvd runs at normal priority" >&2
fi

echo "Starting zuvd in namespace $show (Ctrl-C stops the show)."
ip netns exec "$show" unshare --mount --propagation private /bin/sh -c '
    set -eu
    build=$1; www=$2; run=$3; demo=$4; rt=$5
    # A private /tmp, but the build and demo directories under it (a clone
    # made there) stay reachable through a handle on the old one.
    exec 3</tmp
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    for dir in "$build" "$demo"; do
        case "$dir" in /tmp/?*)
            top=${dir#/tmp/}; top=${top%%/*}
            if [ ! -d "/tmp/$top" ]; then
                mkdir "/tmp/$top"
                mount --no-canonicalize --rbind "/proc/self/fd/3/$top" "/tmp/$top"
            fi ;;
        esac
    done
    exec 3<&-
    # Overlay models share memory by fixed names.
    mount -t tmpfs -o mode=1777 tmpfs /dev/shm
    mount --bind "$www" "$build/www"
    mount -t tmpfs -o mode=0755 tmpfs /run
    mkdir /run/zuvd
    mount --bind "$run" /run/zuvd
    exec $rt "$build/src/zuvd" -f
' zuvd-demo "$build" "$www" "$run" "$demo" "$rt" &
zuvd_pid=$!

# Playing once the API answers through its forwarding.
deadline=$(($(seconds_now) + 60))
until curl -sf -o /dev/null "http://127.0.0.1:$api_port/zuvd/version"; do
    alive "$zuvd_pid" || fail "zuvd stopped at its start; its log: $media/logs/zuvd.log"
    [ "$(seconds_now)" -lt "$deadline" ] || fail "zuvd does not answer within 60 s; its log: $media/logs/zuvd.log"
    sleep 0.2
done

page="file://$(pwd)/demo/preview.html"
[ "$preview_port" = 32328 ] || page="$page?stream=http://127.0.0.1:$preview_port/"
echo "The show plays: playlist 'demo' ($media/playlists/demo.json), scheduled from $start_time to $end_time."
echo "See it:        open $page in a browser"
echo "Its channels:  http://127.0.0.1:$ola_port/ (OLA: universe $universe, DMX Monitor)"
echo "Ask the daemon: curl -s http://127.0.0.1:$api_port/zuvd/status | jq ."
echo "Command socket: $run/ZUVD    Log: $media/logs/zuvd.log"
echo "Its pins:       nsenter -m -t $zuvd_pid touch /tmp/GPIO-TF-1 (TF-1 to TF-20; config/gpio.json)"
wait "$zuvd_pid" || true
zuvd_pid=""
