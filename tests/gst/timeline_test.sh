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
# of about 0.5 s, then steps down to 5 ms). B-frames sent in decode order are checked from the
# second second on (below). For the same reason any backlog that reaches the
# server as a burst is recorded wrong (a tenth of a second already moves pts; from about half a
# second on frames come without pts), so a late connection sends none
# (TOVANTA_OPT_CONNECT_BACKLOG_MS): with one-second GOPs it connects in the middle of one and
# video waits for the next key frame pushed; with a key frame in every frame it starts at the
# newest queued one. The back-off of 500 ms makes the late rows connect within half a second of
# the server coming up, wherever that falls in a GOP.
set -u
server=$1 push=$2 data=$3 work=$4
. "$(dirname "${BASH_SOURCE[0]}")/server.sh"
mkdir -p "$work" && cd "$work" || exit 1

fails=0
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

row() {  # row check|report NAME LATE_SEC|away:AT:GAP CLOCK_PUSH_ARGS...
  local kind=$1 name=$2 late=$3; shift 3
  rm -f pts.log server.out server.err push.out push.err
  local reconnect=0
  if [ "$late" = 0 ]; then
    start_server server.out server.err --timeout 60 --pts-log pts.log || { fails=$((fails + 1)); return; }
    "$push" "$@" "rtsp://127.0.0.1:$port/live" >push.out 2>push.err
  elif [[ $late == away:* ]]; then
    # The server goes away AT s into the push and a new one takes the port GAP s later; the
    # new one's pts are checked.
    reconnect=1
    local at gap p; IFS=: read -r _ at gap <<<"$late"
    p=$(free_port)
    "$server" --port "$p" --timeout 60 --pts-log first.log >server1.out 2>server1.err &
    spid=$!
    for _ in $(seq 100); do grep -q '^listening ' server1.out 2>/dev/null && break; sleep 0.1; done
    "$push" "$@" "rtsp://127.0.0.1:$p/live" >push.out 2>push.err &
    local pp=$!
    sleep "$at"
    kill -KILL $spid; wait $spid 2>/dev/null
    sleep "$gap"
    "$server" --port "$p" --timeout 60 --pts-log pts.log >server.out 2>server.err &
    spid=$!
    wait $pp
  else
    # The pusher targets a port the server takes up only $late s later.
    local p; p=$(free_port)
    "$push" "$@" "rtsp://127.0.0.1:$p/live" >push.out 2>push.err &
    local pp=$!
    sleep "$late"
    "$server" --port "$p" --timeout 60 --pts-log pts.log >server.out 2>server.err &
    spid=$!
    wait $pp
  fi
  stop_server 100
  local verdict
  verdict=$(python3 - "$(cat push.out)" "$reconnect" "${SETTLE_SEC:-0}" <<'PY'
import sys, re
summary = dict(re.findall(r'(\w+)=(\d+)', sys.argv[1]))
reconnect = sys.argv[2] == '1'
settle_ns = float(sys.argv[3]) * 1e9
num = lambda k: int(summary.get(k, -1))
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
# What a late connection skipped from its backlog never reaches the server.
want_v, want_a = num('video_pushed') - num('video_skipped'), num('audio_pushed') - num('audio_skipped')
if reconnect:
    # The new server gets what was pushed after the first one went, less the backlog skipped.
    if num('connects') != 2: bad.append('%d connections' % num('connects'))
    if num('video_skipped') <= 0 or num('audio_skipped') <= 0: bad.append('no backlog skipped')
    if len(v) < 25 or len(a) < 40: bad.append('only %d video and %d audio frames after the reconnect' % (len(v), len(a)))
else:
    if len(v) != want_v: bad.append('video %d of %d' % (len(v), want_v))
    if len(a) != want_a: bad.append('audio %d of %d' % (len(a), want_a))
worst = {}
for name, xs, frame_ns in (('video', v, 40e6), ('audio', a, 1024e9 / 44100)):
    t = sorted(xs)
    steps = [y - x for x, y in zip(t, t[1:]) if name == 'audio' or x >= t[0] + settle_ns]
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

v=$data/clip.h264 a=$data/clip.aac hi=$work/clip_1080p_20m.h264 intra=$work/clip_intra.h264
bf=$work/clip_bf2.h264 bfpts=$work/clip_bf2.pts
if [ ! -s "$hi" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25,noise=alls=12:allf=t" -t 3 \
    -c:v libx264 -preset ultrafast -b:v 20M -maxrate 20M -bufsize 20M -g 25 -bf 0 \
    -x264-params ipratio=8:pbratio=1 -bsf:v h264_mp4toannexb -f h264 "$hi.part" && mv "$hi.part" "$hi" ||
    { echo "cannot make the 1080p clip"; exit 1; }
fi
if [ ! -s "$intra" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=640x360:rate=25" -t 8 -c:v libx264 -preset ultrafast \
    -g 1 -bsf:v h264_mp4toannexb -f h264 "$intra.part" && mv "$intra.part" "$intra" ||
    { echo "cannot make the intra clip"; exit 1; }
fi
if [ ! -s "$bf" ] || [ ! -s "$bfpts" ]; then
  # Two B-frames: the elementary stream in decode order, and each frame's presentation time (µs).
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=640x360:rate=25" -t 4 -c:v libx264 -bf 2 -g 25 \
    -f matroska "$bf.mkv" &&
    ffmpeg -nostdin -v error -y -i "$bf.mkv" -c:v copy -bsf:v h264_mp4toannexb -f h264 "$bf" &&
    ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 "$bf.mkv" |
    awk 'NF { printf "%d\n", $1 * 1000000 + 0.5 }' >"$bfpts" ||
    { echo "cannot make the B-frame clip"; rm -f "$bf" "$bfpts"; exit 1; }
fi
row check "clock from 0" 0 --clock zero -t 4 -i "$v" -a "$a"
row check "clock from 10^6 ms, UDP" 0 --udp --clock offset -t 4 -i "$v" -a "$a"
row check "wall-clock stamps" 0 --clock wall -t 4 -i "$v" -a "$a"
row check "no stamps" 0 --clock none -t 4 -i "$v" -a "$a"
row check "clock reset backwards" 0 --clock reset --at 2 -t 4 -i "$v" -a "$a"
row check "forward jump of 10 s, UDP" 0 --udp --clock jump --at 2 -t 4 -i "$v" -a "$a"
row check "receiver 3 s late" 3 --clock zero -t 5 --backoff-ms 500 -i "$v" -a "$a"
row check "receiver 3 s late, every frame a key frame" 3 --clock zero -t 5 --backoff-ms 500 -i "$intra" -a "$a"
row check "reconnect with 2 s of backlog" away:1.5:2 --clock wall -t 7 --backoff-ms 500 -i "$v" -a "$a"
# The jitter buffer learns the skew between arrival and RTP time from its first second of
# packets; frames that arrive in decode order move that second's pts by up to half a frame.
SETTLE_SEC=1 row check "B-frames (-bf 2) in decode order" 0 --clock zero -t 4 --pts "$bfpts" -i "$bf" -a "$a"
for run in 1 2 3 4 5; do
  row check "1080p 20 Mbit/s over TCP, run $run" 0 --clock zero -t 3 -i "$hi" -a "$a"
done
echo "$fails row(s) failed"
[ $fails = 0 ]
