#!/bin/bash
# vpx_test.sh SERVER PUSH DATA WORK vp8|vp9 udp|tcp
# Publishes the VP8 or VP9 IVF clip in real time to the GStreamer record server, which
# depacketizes it with rtpvp8depay/rtpvp9depay. Every frame must arrive, byte for byte as in
# the file (per-frame MD5 against FFmpeg's framemd5 of the source), key frames where the file
# has them, each frame one frame duration (40 ms) after the one before.
set -u
server=$1 push=$2 data=$3 work=$4 codec=$5 mode=$6
. "$(dirname "${BASH_SOURCE[0]}")/server.sh"
mkdir -p "$work" && cd "$work" || exit 1
rm -f server.out server.err push.out push.log frames.md5 source.md5 received.md5
command -v ffmpeg >/dev/null || { echo "SKIP: no ffmpeg to read the source's frames"; exit 77; }

clip="$data/clip.$codec.ivf"
flags=()
[ "$mode" = udp ] && flags+=(--udp)

start_server server.out server.err --timeout 40 --audio none --video "$codec" --video-md5 frames.md5 || exit 1
timeout -s INT 30 "$push" --quiet --log push.log "${flags[@]}" -i "$clip" "rtsp://127.0.0.1:$port/live" >push.out 2>&1
prc=$?
stop_server 100

ffmpeg -v error -i "$clip" -c copy -f framemd5 - | grep -v '^#' | tr -d ' ' | awk -F, '{print $5, $6}' >source.md5
awk '{print $2, $3}' frames.md5 >received.md5
sum=$(grep '^tovanta-push: video_pushed=' push.out)
got=$(grep '^video=' server.out)
vp=$(field video_pushed "$sum") vr=$(field video "$got") keys=$(field keys "$got")
want=$(wc -l <source.md5)
want_keys=$(ffprobe -v error -show_entries packet=flags -of csv=p=0 "$clip" | grep -c K)
echo "$codec $mode: frames in the file $want ($want_keys key), pushed $vp; received $got"

ok=1
[ "$prc" = 0 ] || { echo "FAIL: tovanta-push exited $prc"; tail -3 push.out; ok=0; }
[ -n "$vp" ] && [ "$vp" = "$want" ] || { echo "FAIL: pushed $vp of $want frames"; ok=0; }
[ -n "$vr" ] && [ "$vr" = "$want" ] || { echo "FAIL: received $vr of $want frames"; ok=0; }
[ "$keys" = "$want_keys" ] || { echo "FAIL: $keys key frames received, the file has $want_keys"; ok=0; }
if ! cmp -s source.md5 received.md5; then
  echo "FAIL: received frames differ from the file's (size md5, file < > received):"
  diff source.md5 received.md5 | head -6
  ok=0
fi
# The depayloader stamps from the RTP timestamps, but the jitter buffer's clock follows arrival
# by a few ms on a loaded machine; a wrong stamp is off by a frame or more.
bad=$(awk 'NR > 1 && $1 != "-" { d = ($1 - p) / 1e6; if (d < 30 || d > 50) n++ } { p = $1 } END { print n + 0 }' frames.md5)
[ "$bad" = 0 ] || { echo "FAIL: $bad frame steps are not 40 ms:"; awk 'NR>1{print ($1-p)/1e6} {p=$1}' frames.md5 | sort -n | uniq -c | head; ok=0; }
if [ $ok = 0 ]; then
  grep -E 'WARN|ERROR' server.err | cut -c1-200 | tail -8
  exit 1
fi
exit 0
