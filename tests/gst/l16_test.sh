#!/bin/bash
# l16_test.sh SERVER PUSH DATA WORK MODE SECONDS
# Publishes H.264 and L16 (tests/data/clip.wav: 16 kHz stereo, swapped to big-endian by the
# tool) in real time to the GStreamer record server over MODE (tcp or udp); the server writes
# the samples rtpL16depay hands out to a raw file. Checks that every 20 ms frame arrived (one
# RTP packet each), that the buffer timestamps step by 20 ms, and that the recording holds the
# source's samples byte for byte.
set -u
server=$1 push=$2 data=$3 work=$4 mode=$5 secs=$6
. "$(dirname "${BASH_SOURCE[0]}")/server.sh"
mkdir -p "$work" && cd "$work" || exit 1
rm -f server.out server.err server.log push.out push.log rec.pcm src.pcm pts.log
for tool in ffmpeg cmp; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is needed"; exit 77; }
done

export GST_DEBUG="*:2" GST_DEBUG_NO_COLOR=1 GST_DEBUG_FILE="$work/server.log"
start_server server.out server.err --timeout $((secs + 40)) --audio l16 --record-audio "$work/rec.pcm" \
  --pts-log "$work/pts.log" || exit 1

flag=; [ "$mode" = udp ] && flag=--udp
timeout -s INT $((secs + 30)) "$push" --quiet --log push.log -t "$secs" $flag \
  -i "$data/clip.h264" -a "$data/clip.wav" "rtsp://127.0.0.1:$port/live" >push.out 2>&1
prc=$?

stop_server 150

sum=$(grep '^tovanta-push: video_pushed=' push.out)
got=$(grep '^video=' server.out)
ap=$(field audio_pushed "$sum") ar=$(field audio "$got")
echo "l16 $mode ${secs}s: pushed audio=$ap (tool exit $prc); received $got"

ok=1
[ "$prc" = 0 ] || { echo "FAIL: tovanta-push exited $prc"; tail -3 push.out; ok=0; }
[ -n "$ap" ] && [ "$ap" -eq $((secs * 50)) ] || { echo "FAIL: pushed $ap L16 frames, not $((secs * 50))"; ok=0; }
[ -n "$ar" ] && [ "$ar" = "$ap" ] || { echo "FAIL: the server received $ar of $ap L16 packets"; ok=0; }

# Buffer timestamps come from the RTP timestamps: 320 samples at 16 kHz, 20 ms apart, within
# the jitter buffer's skew correction (a few ms on a loaded machine; a wrong step is 20 ms).
bad=$(awk '$1 == "a" && $2 != "-" { if (n++ && ($2 - prev < 15000000 || $2 - prev > 25000000)) b++; prev = $2 } END { print b + 0 }' pts.log)
[ "$bad" = 0 ] || { echo "FAIL: $bad audio timestamp steps are off 20 ms"; ok=0; }

ffmpeg -nostdin -v error -i "$data/clip.wav" -t "$secs" -f s16be -y src.pcm
if ! cmp -s rec.pcm src.pcm; then
  echo "FAIL: the recording ($(stat -c %s rec.pcm) bytes) is not the source's samples ($(stat -c %s src.pcm) bytes)"; ok=0
fi

[ $ok = 1 ] && echo "PASS" && exit 0
echo "server log (tail):"; tail -5 server.log
exit 1
