#!/bin/bash
# push_test.sh SERVER PUSH DATA WORK udp|tcp SECONDS
# Starts the GStreamer record server, publishes the looped clip for SECONDS in real time and
# checks that the server parsed every video and audio frame the tool pushed, and that AAC
# arrived as raw access units.
set -u
server=$1 push=$2 data=$3 work=$4 mode=$5 secs=$6
. "$(dirname "${BASH_SOURCE[0]}")/server.sh"
mkdir -p "$work" && cd "$work" || exit 1
rm -f server.out server.log push.out push.log

# Each clip is 10 s; --loop counts the extra plays.
loops=$(( (secs + 9) / 10 - 1 ))
flags=()
[ "$mode" = udp ] && flags+=(--udp)

export GST_DEBUG="*:2,rtspclient:4,rtspsessionpool:4,rtspmedia:3,rtspstream:3" GST_DEBUG_NO_COLOR=1
export GST_DEBUG_FILE="$work/server.log"
start_server server.out server.err --timeout $((secs + 40)) || exit 1

timeout -s INT $((secs + 30)) "$push" --quiet --log push.log "${flags[@]}" --loop $loops -t "$secs" \
  -i "$data/clip.h264" -a "$data/clip.aac" "rtsp://127.0.0.1:$port/live" >push.out 2>&1
prc=$?

stop_server 150

sum=$(grep '^tovanta-push: video_pushed=' push.out)
got=$(grep '^video=' server.out)
vp=$(field video_pushed "$sum") ap=$(field audio_pushed "$sum") con=$(field connects "$sum")
vr=$(field video "$got") ar=$(field audio "$got") med=$(field media "$got")
echo "$mode ${secs}s: pushed video=$vp audio=$ap (tool exit $prc, connects=$con); received $got"

# No tolerance: on loopback, with a 4 MiB receive buffer and one stream of 400 kbit/s, the
# server loses nothing by itself, so every missing frame is the publisher's doing.
ok=1
[ -n "$vp" ] && [ "$vp" -ge $((secs * 25 - 1)) ] || { echo "FAIL: the tool pushed too little"; ok=0; }
[ "$prc" = 0 ] || { echo "FAIL: tovanta-push exited $prc"; tail -3 push.out; ok=0; }
[ "$con" = 1 ] && [ "$med" = 1 ] || { echo "FAIL: the publisher connected more than once"; ok=0; }
[ -n "$vr" ] && [ "$vr" = "$vp" ] || { echo "FAIL: video frames received $vr of $vp"; ok=0; }
[ -n "$ar" ] && [ "$ar" = "$ap" ] || { echo "FAIL: audio frames received $ar of $ap"; ok=0; }
# AAC goes as raw access units by default: the depayloader finds no ADTS header to skip.
if grep -q 'Detected ADTS header' server.log; then
  echo "FAIL: AAC access units carry ADTS headers"; grep -m1 'Detected ADTS header' server.log | cut -c1-220; ok=0
fi
if [ $ok = 0 ]; then
  echo "server log ($work/server.log), warnings and session events:"
  grep -E 'WARN|ERROR|timeout|timed out|closed|remove|TEARDOWN' server.log |
    grep -vE 'acquire address from pool|was not prepared|ADTS header' | cut -c1-220 | tail -15
  exit 1
fi
exit 0
