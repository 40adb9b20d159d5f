#!/bin/bash
# timeline_test.sh SERVER CLOCK_PUSH DATA WORK
# The timeline rows against GStreamer's RECORD server: a live app's pusher (clock_push) with
# the capture clocks apps have; the server logs the pts of every parsed frame. GStreamer's
# jitter buffer (slave mode) re-times packets by their arrival, so its steps wander by about a
# millisecond however exact the RTP timestamps are, and by a few on a loaded machine (exact
# steps are checked against FFmpeg, InteropTimeline.*). Checked rows: every frame arrives with
# a pts, pts never go back or jump, every step is within 10 ms of a frame (the faults these rows
# catch move pts by a frame or more), and audio and video start within a frame of each other.
# 1080p at 20 Mbit/s over TCP is checked in five runs: its key frames (680 kB) must reach the
# server as fast as the link takes them, or the jitter buffer stamps their late arrival (jumps
# of about 0.5 s, then steps down to 5 ms). One row is only reported: a backlog sent at connect
# (receiver 3 s late), which the server takes in as a burst and stamps by that arrival.
set -u
server=$1 push=$2 data=$3 work=$4
. "$(dirname "${BASH_SOURCE[0]}")/server.sh"
mkdir -p "$work" && cd "$work" || exit 1

fails=0
row() {  # row check|report NAME LATE_SEC CLOCK_PUSH_ARGS...
  local kind=$1 name=$2 late=$3; shift 3
  rm -f pts.log server.out server.err push.out push.err
  if [ "$late" = 0 ]; then
    start_server server.out server.err --timeout 60 --pts-log pts.log || { fails=$((fails + 1)); return; }
    "$push" "$@" "rtsp://127.0.0.1:$port/live" >push.out 2>push.err
  else
    # The pusher targets a port the server takes up only $late s later.
    local p; p=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    "$push" "$@" "rtsp://127.0.0.1:$p/live" >push.out 2>push.err &
    local pp=$!
    sleep "$late"
    "$server" --port "$p" --timeout 60 --pts-log pts.log >server.out 2>server.err &
    spid=$!
    wait $pp
  fi
  stop_server 100
  local verdict
  verdict=$(python3 - "$(cat push.out)" <<'PY'
import sys, re
summary = dict(re.findall(r'(\w+)=(\d+)', sys.argv[1]))
v, a = [], []
bad = []
nopts = 0
for line in open('pts.log'):
    kind, pts = line.split()[:2]
    if pts == '-':
        nopts += 1
        continue
    (v if kind == 'v' else a).append(int(pts))
if nopts: bad.append('%d frames without pts' % nopts)
if len(v) != int(summary.get('video_pushed', -1)): bad.append('video %d of %s' % (len(v), summary.get('video_pushed')))
if len(a) != int(summary.get('audio_pushed', -1)): bad.append('audio %d of %s' % (len(a), summary.get('audio_pushed')))
worst = {}
for name, xs, frame_ns in (('video', v, 40e6), ('audio', a, 1024e9 / 44100)):
    t = sorted(xs)
    steps = [y - x for x, y in zip(t, t[1:])]
    off = [s for s in steps if abs(s - frame_ns) > 10e6]
    worst[name] = max((abs(s - frame_ns) for s in steps), default=0) / 1e6
    if off: bad.append('%s: %d of %d steps more than 10 ms off a frame (first %.1f ms)' % (name, len(off), len(steps), off[0] / 1e6))
if v and a and abs(min(v) - min(a)) > 40e6: bad.append('video starts at %.3f s, audio at %.3f s' % (min(v) / 1e9, min(a) / 1e9))
print(('FAIL ' + '; '.join(bad)) if bad else 'ok', '(worst step: video %.2f ms, audio %.2f ms off)' % (worst.get('video', 0), worst.get('audio', 0)))
PY
)
  if [ "$kind" = report ]; then
    echo "$name (reported only): $verdict"
    return
  fi
  echo "$name: $verdict"
  case $verdict in ok*) ;; *) fails=$((fails + 1)); tail -n 3 push.out push.err server.err ;; esac
}

v=$data/clip.h264 a=$data/clip.aac hi=$work/clip_1080p_20m.h264
if [ ! -s "$hi" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25,noise=alls=12:allf=t" -t 3 \
    -c:v libx264 -preset ultrafast -b:v 20M -maxrate 20M -bufsize 20M -g 25 -bf 0 \
    -x264-params ipratio=8:pbratio=1 -bsf:v h264_mp4toannexb -f h264 "$hi.part" && mv "$hi.part" "$hi" ||
    { echo "cannot make the 1080p clip"; exit 1; }
fi
row check "clock from 0" 0 --clock zero -t 4 -i "$v" -a "$a"
row check "clock from 10^6 ms, UDP" 0 --udp --clock offset -t 4 -i "$v" -a "$a"
row check "wall-clock stamps" 0 --clock wall -t 4 -i "$v" -a "$a"
row check "no stamps" 0 --clock none -t 4 -i "$v" -a "$a"
row check "clock reset backwards" 0 --clock reset --at 2 -t 4 -i "$v" -a "$a"
row check "forward jump of 10 s, UDP" 0 --udp --clock jump --at 2 -t 4 -i "$v" -a "$a"
row report "receiver 3 s late" 3 --clock zero -t 5 -i "$v" -a "$a"
for run in 1 2 3 4 5; do
  row check "1080p 20 Mbit/s over TCP, run $run" 0 --clock zero -t 3 -i "$hi" -a "$a"
done
echo "$fails row(s) failed"
[ $fails = 0 ]
