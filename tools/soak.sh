#!/usr/bin/env bash
# Soak run: tovanta-push streams a clip in a loop to FFmpeg listening as the RTSP receiver,
# while the receiver is stopped by a signal and started again every SOAK_INTERVAL seconds.
# Checks that every receiver instance recorded a decodable stream and that the pusher's
# descriptor count and resident memory stay flat; reports the push thread's CPU.
#
#   Usage: tools/soak.sh <build dir>
#   SOAK_RESTARTS   receiver restarts (default 120: one hour at the default interval)
#   SOAK_INTERVAL   seconds each receiver runs (default 30)
#   SOAK_SIGNAL     signal that ends a receiver (default TERM; KILL leaves a cut last packet)
#   SOAK_TRANSPORT  tcp or udp (default tcp)
#   SOAK_VIDEO / SOAK_AUDIO   clips (default tests/data/clip.h264 and clip.aac; SOAK_AUDIO= none)
#   SOAK_RACE_SECONDS  first, pushers against stop/start for this long (default 30; 0 skips)
# Exit status 0 when every check passed, 1 otherwise. Not part of the CI run.
set -euo pipefail

BUILD="$(cd "${1:?usage: tools/soak.sh <build dir>}" && pwd)"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PUSH="$BUILD/tools/tovanta-push"
RESTARTS="${SOAK_RESTARTS:-120}"
INTERVAL="${SOAK_INTERVAL:-30}"
SIGNAL="${SOAK_SIGNAL:-TERM}"
TRANSPORT="${SOAK_TRANSPORT:-tcp}"
VIDEO="${SOAK_VIDEO:-$ROOT/tests/data/clip.h264}"
AUDIO="${SOAK_AUDIO-$ROOT/tests/data/clip.aac}"
OUT="$BUILD/soak"

for tool in ffmpeg ffprobe ss; do
    command -v "$tool" >/dev/null || { echo "soak: $tool is needed (apt-get install ffmpeg iproute2)" >&2; exit 1; }
done
[ -x "$PUSH" ] || { echo "soak: $PUSH is not built" >&2; exit 1; }
[ -s "$VIDEO" ] || { echo "soak: no video clip $VIDEO" >&2; exit 1; }
rm -rf "$OUT"
mkdir -p "$OUT"

RACE_SECONDS="${SOAK_RACE_SECONDS:-30}"
if [ "$RACE_SECONDS" != 0 ]; then
    echo "== soak: pushers against stop/start for ${RACE_SECONDS}s"
    TOVANTA_RACE_SECONDS="$RACE_SECONDS" "$BUILD/tests/session/session_push_race_test" \
        --gtest_brief=1 >"$OUT/race.log" 2>&1 || { echo "soak: race run failed" >&2; tail -20 "$OUT/race.log" >&2; exit 1; }
    grep '^race:' "$OUT/race.log" || true
fi

PORT=""
for _ in $(seq 50); do
    p=$((20000 + RANDOM % 12000))
    if [ -z "$(ss -ltnuH "sport = :$p" 2>/dev/null)" ]; then PORT=$p; break; fi
done
[ -n "$PORT" ] || { echo "soak: no free port found" >&2; exit 1; }
UDP_BASE=$((PORT + 2 - PORT % 2))
URL="rtsp://127.0.0.1:$PORT/soak"

RECV_PID=""
PUSH_PID=""

wait_gone() {  # pid tenths-of-a-second
    local i
    for i in $(seq "$2"); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
    return 1
}

# Quiet: bash reports a job that a signal ended.
stop_receiver() {  # signal
    [ -n "$RECV_PID" ] || return 0
    kill -"$1" "$RECV_PID" || true
    wait_gone "$RECV_PID" 50 || kill -KILL "$RECV_PID" || true
    wait "$RECV_PID" || true
    RECV_PID=""
} 2>/dev/null

cleanup() {
    stop_receiver INT
    if [ -n "$PUSH_PID" ]; then
        kill -INT "$PUSH_PID" 2>/dev/null || true
        wait_gone "$PUSH_PID" 50 || kill -KILL "$PUSH_PID" 2>/dev/null || true
        wait "$PUSH_PID" 2>/dev/null || true
        PUSH_PID=""
    fi
}
trap cleanup EXIT

start_receiver() {  # index
    local rec
    rec="$(printf '%s/rec-%03d.nut' "$OUT" "$1")"
    ffmpeg -nostdin -hide_banner -loglevel info \
        -rtsp_flags listen -listen_timeout 60 -timeout 5000000 -buffer_size 4194304 \
        -min_port "$UDP_BASE" -max_port $((UDP_BASE + 200)) \
        -i "$URL" -map 0 -c copy -f nut -y "$rec" >"${rec%.nut}.log" 2>&1 &
    RECV_PID=$!
    local i
    for i in $(seq 100); do
        [ -n "$(ss -ltnH "sport = :$PORT" 2>/dev/null)" ] && return 0
        kill -0 "$RECV_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "soak: receiver $1 did not start listening" >&2
    cat "${rec%.nut}.log" >&2
    return 1
}

fd_count() { ls "/proc/$PUSH_PID/fd" 2>/dev/null | wc -l; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$PUSH_PID/status" 2>/dev/null || echo 0; }
# CPU ticks of the library's push thread: the pusher's one thread besides its main thread.
push_ticks() {
    local t sum=0
    for t in /proc/"$PUSH_PID"/task/*; do
        [ "${t##*/}" = "$PUSH_PID" ] && continue
        sum=$((sum + $(awk '{print $14 + $15}' "$t/stat" 2>/dev/null || echo 0)))
    done
    echo "$sum"
}

# Packets of each stream and decode problems of one recording.
check_recording() {  # file -> "video audio errors"
    local f="$1" v a e
    v="$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$f" 2>/dev/null | head -1)"
    a="$(ffprobe -v error -select_streams a -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$f" 2>/dev/null | head -1)"
    # A receiver ended by SIGKILL leaves its last packets cut and no trailer: its final second
    # is not judged.
    local limit=()
    if [ "$SIGNAL" = KILL ]; then
        local last
        last="$(ffprobe -v error -show_entries packet=pts_time -of csv=p=0 "$f" 2>/dev/null | sort -g | tail -1)"
        limit=(-t "$(awk -v l="${last:-0}" 'BEGIN {print (l > 1 ? l - 1 : 0)}')")
    fi
    # Timestamp notes of the null muxer (and their repeat counts) are not decode errors.
    e="$(ffmpeg -nostdin -v error -i "$f" "${limit[@]}" -map 0 -f null - 2>&1 |
        grep -vic -e 'monoton' -e 'Last message repeated' -e 'read_timestamp failed' || true)"
    [[ "$v" =~ ^[0-9]+$ ]] || v=0
    [[ "$a" =~ ^[0-9]+$ ]] || a=0
    echo "$v $a ${e:-0}"
}

echo "== soak: $RESTARTS restarts every ${INTERVAL}s ($SIGNAL), $TRANSPORT, $URL"
start_receiver 1
args=(-i "$VIDEO")
[ -n "$AUDIO" ] && args+=(-a "$AUDIO")
[ "$TRANSPORT" = udp ] && args+=(--udp)
"$PUSH" "${args[@]}" --loop -1 --quiet --log "$OUT/library.log" "$URL" >"$OUT/push.out" 2>&1 &
PUSH_PID=$!
HZ="$(getconf CLK_TCK)"
T0="$(date +%s.%N)"
TICKS0="$(push_ticks)"

fail=0
fds=()
rss=()
printf '%8s %8s %8s %7s %6s %9s\n' receiver video audio errors fds rss_kb
for i in $(seq "$RESTARTS"); do
    sleep "$INTERVAL"
    kill -0 "$PUSH_PID" 2>/dev/null || { echo "soak: tovanta-push ended early" >&2; cat "$OUT/push.out" >&2; exit 1; }
    fds+=("$(fd_count)")
    rss+=("$(rss_kb)")
    stop_receiver "$SIGNAL"
    start_receiver $((i + 1))
    read -r v a e <<<"$(check_recording "$(printf '%s/rec-%03d.nut' "$OUT" "$i")")"
    ok=""
    if [ "$v" -eq 0 ] || { [ -n "$AUDIO" ] && [ "$a" -eq 0 ]; } || [ "$e" -ne 0 ]; then ok="  FAIL"; fail=1; fi
    printf '%8d %8d %8d %7d %6d %9d%s\n' "$i" "$v" "$a" "$e" "${fds[-1]}" "${rss[-1]}" "$ok"
done
T1="$(date +%s.%N)"
TICKS1="$(push_ticks)"

# Flat: the last sample within 2 descriptors and 2 MiB (or 10 %) of the second one (the first
# sample still includes warm-up).
base=$(( ${#fds[@]} > 1 ? 1 : 0 ))
fd_growth=$(( fds[-1] - fds[base] ))
rss_growth=$(( rss[-1] - rss[base] ))
rss_limit=$(( rss[base] / 10 > 2048 ? rss[base] / 10 : 2048 ))
cpu="$(awk -v t="$((TICKS1 - TICKS0))" -v hz="$HZ" -v a="$T0" -v b="$T1" 'BEGIN {printf "%.2f", 100 * t / hz / (b - a)}')"
echo "== descriptors ${fds[base]} -> ${fds[-1]} (growth $fd_growth), RSS ${rss[base]} -> ${rss[-1]} KiB (growth $rss_growth)"
echo "== push thread CPU: ${cpu}% of one core over $(awk -v a="$T0" -v b="$T1" 'BEGIN {printf "%.0f", b - a}') s"
echo "== reconnections seen by the library: $(grep -c 'Connect success' "$OUT/library.log" || true)"
[ "$fd_growth" -le 2 ] || { echo "soak: descriptors grew" >&2; fail=1; }
[ "$rss_growth" -le "$rss_limit" ] || { echo "soak: resident memory grew" >&2; fail=1; }
[ "$fail" -eq 0 ] && echo "== soak passed" || echo "== soak FAILED" >&2
exit "$fail"
