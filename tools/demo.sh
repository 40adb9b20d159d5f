#!/usr/bin/env bash
# Pushes a short clip with tovanta-push to FFmpeg running as a local RTSP receiver, then shows
# what FFmpeg recorded.   Usage: tools/demo.sh <build dir> [tovanta-push options, e.g. --udp]
# DEMO_VIDEO / DEMO_AUDIO choose other files (DEMO_AUDIO= with nothing sends video only).
set -euo pipefail

BUILD="$(cd "${1:?usage: tools/demo.sh <build dir> [tovanta-push options]}" && pwd)"
shift
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PUSH="$BUILD/tools/tovanta-push"
OUT="$BUILD/demo"
mkdir -p "$OUT"

for tool in ffmpeg ffprobe ss; do
    command -v "$tool" >/dev/null || { echo "demo: $tool is needed (apt-get install ffmpeg iproute2)" >&2; exit 1; }
done
[ -x "$PUSH" ] || { echo "demo: $PUSH is not built" >&2; exit 1; }

clip_or_make() {  # committed clip, or one made with FFmpeg when it is missing
    local committed="$1" made="$2"; shift 2
    if [ -s "$committed" ]; then echo "$committed"; return; fi
    [ -s "$made" ] || ffmpeg -nostdin -v error -y "$@" "$made"
    echo "$made"
}
VIDEO="${DEMO_VIDEO:-$(clip_or_make "$ROOT/tests/data/clip.h264" "$OUT/clip.h264" \
    -f lavfi -i testsrc2=size=640x360:rate=25 -t 10 -c:v libx264 -b:v 400k -g 25 -bf 0 \
    -pix_fmt yuv420p -bsf:v h264_mp4toannexb -f h264)}"
AUDIO="${DEMO_AUDIO-$(clip_or_make "$ROOT/tests/data/clip.aac" "$OUT/clip.aac" \
    -f lavfi -i sine=frequency=440:sample_rate=44100 -t 10 -ac 2 -c:a aac -b:a 64k -f adts)}"

# A free port: one nobody listens on, from a range the kernel does not hand out on its own.
PORT=""
for _ in $(seq 50); do
    p=$((20000 + RANDOM % 12000))
    if [ -z "$(ss -ltnuH "sport = :$p" 2>/dev/null)" ]; then PORT=$p; break; fi
done
[ -n "$PORT" ] || { echo "demo: no free port found" >&2; exit 1; }
UDP_BASE=$((PORT + 2 - PORT % 2))
URL="rtsp://127.0.0.1:$PORT/demo"
REC="$OUT/received.nut"
rm -f "$REC"

FFMPEG_PID=""
stop_receiver() {
    [ -n "$FFMPEG_PID" ] || return 0
    for _ in $(seq 50); do kill -0 "$FFMPEG_PID" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$FFMPEG_PID" 2>/dev/null; then
        kill -INT "$FFMPEG_PID" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$FFMPEG_PID" 2>/dev/null || break; sleep 0.1; done
        kill -0 "$FFMPEG_PID" 2>/dev/null && kill -KILL "$FFMPEG_PID" 2>/dev/null || true
    fi
    wait "$FFMPEG_PID" 2>/dev/null || true
    FFMPEG_PID=""
}
trap stop_receiver EXIT

echo "== receiver: FFmpeg listening on $URL, recording to $REC"
ffmpeg -nostdin -hide_banner -loglevel info \
    -rtsp_flags listen -listen_timeout 30 -timeout 5000000 -buffer_size 4194304 \
    -min_port "$UDP_BASE" -max_port $((UDP_BASE + 40)) \
    -i "$URL" -map 0 -c copy -f nut -y "$REC" >"$OUT/ffmpeg.log" 2>&1 &
FFMPEG_PID=$!
for _ in $(seq 100); do
    [ -n "$(ss -ltnH "sport = :$PORT" 2>/dev/null)" ] && break
    kill -0 "$FFMPEG_PID" 2>/dev/null || { cat "$OUT/ffmpeg.log" >&2; exit 1; }
    sleep 0.1
done

args=(-i "$VIDEO")
[ -n "$AUDIO" ] && args+=(-a "$AUDIO")
args+=("$@" --log "$OUT/library.log" "$URL")
echo "== publisher: tovanta-push ${args[*]}"
push_rc=0
timeout -s INT 120 "$PUSH" "${args[@]}" || push_rc=$?
stop_receiver

echo "== what the receiver got"
if [ ! -s "$REC" ]; then
    echo "demo: nothing was recorded; the receiver said:" >&2
    tail -n 20 "$OUT/ffmpeg.log" >&2
    exit 1
fi
ffprobe -v error -count_packets \
    -show_entries stream=index,codec_type,codec_name,width,height,sample_rate,channels,nb_read_packets \
    -show_entries format=duration -of compact=nk=0 "$REC" |
    sed -e 's/^stream|/  stream  /' -e 's/^format|/  format  /' -e 's/|/  /g'
errors="$(ffmpeg -nostdin -v error -i "$REC" -map 0 -f null - 2>&1 | grep -v -i 'monoton' || true)"
if [ -z "$errors" ]; then
    echo "  decode: no errors"
else
    echo "  decode: $(printf '%s\n' "$errors" | wc -l) error lines, first ones:"
    printf '%s\n' "$errors" | head -n 5 | sed 's/^/    /'
fi
echo "== files: $REC, $OUT/ffmpeg.log (receiver), $OUT/library.log (library log)"
if [ "$push_rc" -ne 0 ] || [ -n "$errors" ]; then exit 1; fi
