#!/bin/sh
# Runs run-demo.sh on the build tree as a user would, without a terminal:
# the API answers on this machine's 127.0.0.1, olad in the controller
# namespace receives the show's changing channels, a second start of the same
# demo is refused while it runs, every command line of the README's demo
# sections runs, and after SIGINT nothing of it is left.
# The demo has a name and ports of this run's own, so it runs beside other
# tests and beside a demo a user runs. Needs root.
set -eu
src=${ZUV_SOURCE_DIR:?}
build=${ZUV_BUILD_DIR:?}

name=zuvdt-$$
dir=$(mktemp -d "$build/tests/demo-test.XXXXXX")
log=$dir/demo.log
demo_pid=""

finish() {
    status=$?
    if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
        kill -s INT "$demo_pid" 2>/dev/null || true
        wait_for 30 demo_stopped || kill -s TERM "$demo_pid" 2>/dev/null || true
        wait "$demo_pid" 2>/dev/null || true
    fi
    if [ "$status" -ne 0 ]; then
        echo "--- run-demo.sh's output:"
        cat "$log" 2>/dev/null || true
        echo "--- olad's log:"
        tail -n 30 "$dir/show/olad.log" 2>/dev/null || true
    fi
    rm -rf "$dir"
    rm -f "/run/lock/$name.lock"
    exit "$status"
}
trap finish EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

now() {
    cut -d. -f1 /proc/uptime
}

# wait_for <seconds> <command...>: runs the command until it succeeds, for
# at most that long.
wait_for() {
    limit=$(($(now) + $1))
    shift
    until "$@"; do
        [ "$(now)" -lt "$limit" ] || return 1
        sleep 0.2
    done
}

free_ports=$(python3 -c '
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))')
set -- $free_ports
api_port=$1
preview_port=$2
ola_port=$3

export ZUV_DEMO_NAME=$name ZUV_DEMO_PORT=$api_port ZUV_DEMO_PREVIEW_PORT=$preview_port ZUV_DEMO_OLA_PORT=$ola_port \
    ZUV_DEMO_BUILD=$build ZUV_DEMO_DIR=$dir/show ZUV_DEMO_NO_BUILD=1

# An exited child not yet waited for counts as stopped.
demo_stopped() {
    state=$(sed 's/.*) //' "/proc/$demo_pid/stat" 2>/dev/null | cut -c1)
    [ -z "$state" ] || [ "$state" = Z ]
}

# A simple command, so that the process started is the script itself.
"$src/run-demo.sh" > "$log" 2>&1 &
demo_pid=$!

demo_plays() {
    ! demo_stopped || fail "run-demo.sh stopped"
    grep -q '^The show plays' "$log"
}
wait_for 90 demo_plays || fail "no start of the show within 90 s"

# The API on this machine's loopback, through the forwarding.
api_plays_demo() {
    [ "$(curl -sf --max-time 5 "http://127.0.0.1:$api_port/zuvd/status" | jq -r '.current_playlist.playlist')" = demo ]
}
wait_for 30 api_plays_demo || fail "no playlist 'demo' in the status on 127.0.0.1:$api_port within 30 s"

# olad's HTTP API in the controller namespace, read twice: the show's
# channels arrive and move.
ola_universe() {
    ip netns exec "$name-ctl" curl -sf --max-time 5 "http://127.0.0.1:9090/get_dmx?u=1" | jq -c '.dmx[0:150]'
}
first=""
ola_has_values() {
    first=$(ola_universe)
    [ "$(echo "$first" | jq 'length')" = 150 ] && [ "$(echo "$first" | jq 'add')" != 0 ]
}
wait_for 30 ola_has_values || fail "no channel values in OLA's universe 1 within 30 s"
ola_values_moved() {
    [ "$(ola_universe)" != "$first" ]
}
wait_for 30 ola_values_moved || fail "no change of the values in OLA's universe 1 within 30 s"
# The same olad through its forwarding to this machine.
curl -sf --max-time 5 "http://127.0.0.1:$ola_port/get_dmx?u=1" | jq -e '.dmx | length >= 150' > /dev/null ||
    fail "OLA's web pages do not answer on 127.0.0.1:$ola_port"

# A second start of the same demo is refused and changes nothing.
if "$src/run-demo.sh" > "$dir/second.log" 2>&1; then
    fail "a second run-demo.sh started: $(cat "$dir/second.log")"
fi
grep -q "already running" "$dir/second.log" || fail "the second start does not say why: $(cat "$dir/second.log")"
api_plays_demo || fail "the first demo no longer answers after the second start"

# Every command line of the README's demo sections, as a user pastes them,
# against this demo.
python3 "$src/tests/integration/readme_demo_lines.py" "$src/README.md" "$name" "$api_port" "$preview_port" \
    "$ola_port" "$build" "$dir/show" > "$dir/readme.log" 2>&1 ||
    fail "a command line of the README fails: $(tail -n 40 "$dir/readme.log")"
tail -n 1 "$dir/readme.log"
# They start no process of their own that outlives them; the demo still
# plays the show.
wait_for 30 api_plays_demo || fail "the demo no longer plays after the README's lines"

# The README's example of the one-line status ("s" on the command socket)
# has the fields of the demo's own reply while its sequence plays: mode,
# status, playlist, entry type, sequence, media, entry and number of entries.
example=$(grep -o '`2,1,[^`]*`' "$src/README.md" | head -n 1 | tr -d '`')
[ -n "$example" ] || fail "no example of the one-line status in the README"
zuvd=$(ip netns pids "$name-show" | xargs ps -o pid=,comm= -p | awk '$2 == "zuvd" {print $1}')
reply=""
plays_sequence() {
    reply=$(nsenter -t "$zuvd" -m -n "$build/src/zuv" -s)
    [ "$(echo "$reply" | cut -d, -f5)" = sequence ]
}
wait_for 60 plays_sequence || fail "no status reply naming the sequence within 60 s: $reply"
for field in 1 2 4 5 6 7 8 9; do
    [ "$(echo "$reply" | cut -d, -f$field)" = "$(echo "$example" | cut -d, -f$field)" ] ||
        fail "field $field of the README's status example ($example) is not the demo's ($reply)"
done

# What must be gone after the stop: both namespaces (with the links in them)
# and every process the demo started, listening on its ports or not.
show_ns=$(stat -L -c %i "/run/netns/$name-show")
ctl_ns=$(stat -L -c %i "/run/netns/$name-ctl")
# The processes in them now: a freed namespace's number can be given at once
# to a namespace another test makes, so only these are looked at afterwards.
ns_pids=$(ip netns pids "$name-show"; ip netns pids "$name-ctl")
kill -s INT "$demo_pid"
wait_for 30 demo_stopped || fail "no end of run-demo.sh after SIGINT within 30 s"
wait "$demo_pid" || true
demo_pid=""
grep -q '^Demo stopped' "$log" || fail "run-demo.sh did not clean up"

# One process each for all of /proc: forking per process takes seconds on
# a busy machine.
leftovers() {
    ip netns list | grep -E "^$name-(show|ctl)( |\$)" || true
    for pid in $ns_pids; do
        ls -l "/proc/$pid/ns/net" 2>/dev/null | grep -e "net:\[$show_ns\]" -e "net:\[$ctl_ns\]" || true
    done
    # Bracketed first letters keep grep from finding itself.
    grep -l -a -e "[z]${name#z}" -e "[/]${dir#/}" /proc/[0-9]*/cmdline 2>/dev/null || true
    ss -Hltn "( sport = :$api_port or sport = :$preview_port or sport = :$ola_port )"
    ls -d /tmp/"$name"-* 2>/dev/null || true
}
nothing_left() {
    [ -z "$(leftovers)" ]
}
# Namespaces are freed once their last process has exited; give the kernel
# its moment before saying what is left.
wait_for 10 nothing_left || true
left=$(leftovers)
[ -z "$left" ] || fail "left after the stop: $left"

if grep -q -e 'ERROR: AddressSanitizer' -e 'runtime error:' -e 'ERROR: LeakSanitizer' "$log"; then
    fail "sanitizer report in the daemon's output"
fi
echo "PASS"
