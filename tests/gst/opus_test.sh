#!/bin/bash
# opus_test.sh SERVER PUSH DATA WORK SECONDS
# Publishes H.264 and Ogg Opus in real time to the GStreamer record server, which writes the
# Opus packets it depacketized to an Ogg file; checks that every packet arrived, that their
# timestamps step by exactly 960 (20 ms at 48 kHz), and that the file decodes to the source's
# samples (the recording has no pre-skip, so the source's 312 samples of encoder delay lead).
set -u
server=$1 push=$2 data=$3 work=$4 secs=$5
. "$(dirname "${BASH_SOURCE[0]}")/server.sh"
mkdir -p "$work" && cd "$work" || exit 1
rm -f server.out server.err server.log push.out push.log rec.ogg rec.pcm src.pcm
for tool in ffmpeg ffprobe cmp; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is needed"; exit 77; }
done

export GST_DEBUG="*:2" GST_DEBUG_NO_COLOR=1 GST_DEBUG_FILE="$work/server.log"
start_server server.out server.err --timeout $((secs + 40)) --audio opus --record-audio "$work/rec.ogg" || exit 1

timeout -s INT $((secs + 30)) "$push" --quiet --log push.log -t "$secs" \
  -i "$data/clip.h264" -a "$data/clip.opus" "rtsp://127.0.0.1:$port/live" >push.out 2>&1
prc=$?

stop_server 150

sum=$(grep '^tovanta-push: video_pushed=' push.out)
got=$(grep '^video=' server.out)
ap=$(field audio_pushed "$sum") ar=$(field audio "$got")
echo "opus ${secs}s: pushed audio=$ap (tool exit $prc); received $got"

ok=1
[ "$prc" = 0 ] || { echo "FAIL: tovanta-push exited $prc"; tail -3 push.out; ok=0; }
[ -n "$ap" ] && [ "$ap" -eq $((secs * 50)) ] || { echo "FAIL: pushed $ap Opus packets, not $((secs * 50))"; ok=0; }
[ -n "$ar" ] && [ "$ar" = "$ap" ] || { echo "FAIL: the server parsed $ar of $ap Opus packets"; ok=0; }

pts=$(ffprobe -v error -select_streams a -show_entries packet=pts -of csv=p=0 rec.ogg)
n=$(wc -l <<<"$pts")
[ "$n" = "$ap" ] || { echo "FAIL: the recording holds $n packets"; ok=0; }
bad=$(awk 'NR > 1 && $1 - prev != 960 { n++ } { prev = $1 } END { print n + 0 }' <<<"$pts")
[ "$bad" = 0 ] || { echo "FAIL: $bad of $((n - 1)) pts steps are not 960"; ok=0; }

ffmpeg -nostdin -v error -i rec.ogg -f s16le -y rec.pcm && ffmpeg -nostdin -v error -i "$data/clip.opus" -f s16le -y src.pcm
lead=$((312 * 2 * 2))
len=$(( $(stat -c %s rec.pcm) - lead ))
if [ "$len" -le 0 ] || ! cmp -s -i "$lead:0" -n "$len" rec.pcm src.pcm; then
  echo "FAIL: the recording does not decode to the source's samples"; ok=0
fi

[ $ok = 1 ] && echo "PASS" && exit 0
echo "server log (tail):"; tail -5 server.log
exit 1
