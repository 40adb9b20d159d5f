#!/bin/bash
# tls_test.sh SERVER PUSH DATA WORK
# RTSPS against the GStreamer record server with a self-signed certificate for "localhost":
# H.264+AAC arrive whole; a wrong host name and an unknown CA fail with the reason; --insecure
# connects and warns; Digest authentication over TLS works and its password is never logged.
set -u
server=$1 push=$2 data=$3 work=$4
. "$(dirname "${BASH_SOURCE[0]}")/server.sh"
mkdir -p "$work" && cd "$work" || exit 1
rm -f ./*.out ./*.log ./*.err

openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost >openssl.log 2>&1 || { echo "openssl req failed"; cat openssl.log; exit 1; }

# tls_server NAME [server args]: a TLS server whose output goes to NAME.server.*.
tls_server() {
  local name=$1; shift
  start_server "$name.server.out" "$name.server.err" --timeout 40 --tls cert.pem key.pem "$@"
}

ok=1
fail() { echo "FAIL [$1]: $2"; ok=0; }

# name url [tool args]: every frame pushed arrives.
expect_delivery() {
  local name=$1 url=$2; shift 2
  timeout -s INT 40 "$push" --quiet --log "$name.log" --fast "$@" -i "$data/clip.h264" -a "$data/clip.aac" \
    "$url" >"$name.out" 2>&1
  local prc=$?
  stop_server
  local sum got vp ap vr ar
  sum=$(grep '^tovanta-push: video_pushed=' "$name.out")
  got=$(grep '^video=' "$name.server.out")
  vp=$(field video_pushed "$sum") ap=$(field audio_pushed "$sum")
  vr=$(field video "$got") ar=$(field audio "$got")
  echo "$name: pushed video=$vp audio=$ap (exit $prc); received $got"
  [ "$prc" = 0 ] || fail "$name" "tovanta-push exited $prc: $(tail -3 "$name.out")"
  [ -n "$vp" ] && [ "$vp" -gt 0 ] && [ "$vr" = "$vp" ] || fail "$name" "video frames received $vr of $vp"
  [ -n "$ap" ] && [ "$ap" -gt 0 ] && [ "$ar" = "$ap" ] || fail "$name" "audio frames received $ar of $ap"
  grep -q "TLS: TLSv1\.[23]" "$name.log" || fail "$name" "no TLS 1.2/1.3 connection in the log"
}

# name url reason [tool args]: the connection is refused for that reason.
expect_refusal() {
  local name=$1 url=$2 reason=$3; shift 3
  timeout -s INT 4 "$push" --log "$name.log" "$@" -t 1 -i "$data/clip.h264" "$url" >"$name.out" 2>&1
  kill -TERM $spid 2>/dev/null
  stop_server
  local got
  got=$(grep '^video=' "$name.server.out")
  echo "$name: $(grep -m1 'TLS connection to' "$name.log"); received $got"
  grep -q "TLS connection to .* failed: $reason" "$name.log" || fail "$name" "no '$reason' in the log"
  # The reason also reaches the caller with PUSH_EVENT_CONNECT_FAILED, which the tool prints.
  grep -q "TLS with .* failed: $reason" "$name.out" || fail "$name" "no '$reason' in the tool's output"
  [ "$(field media "$got")" = 0 ] || fail "$name" "the server set up a media"
}

tls_server verified || exit 1
expect_delivery verified "rtsps://localhost:$port/live" --ca cert.pem

tls_server wronghost || exit 1
expect_refusal wronghost "rtsps://127.0.0.1:$port/live" "certificate verify failed: " --ca cert.pem

tls_server unknownca || exit 1
expect_refusal unknownca "rtsps://localhost:$port/live" "certificate verify failed: "

tls_server insecure || exit 1
expect_delivery insecure "rtsps://127.0.0.1:$port/live" --insecure
grep -q "certificate verification is off" insecure.log || fail insecure "no warning in the log"

tls_server digest --digest 'pub:s3cr@t!x' || exit 1
expect_delivery digest "rtsps://pub:s3cr%40t%21x@localhost:$port/live" --ca cert.pem
grep -q "WWW-Authenticate: Digest" digest.log || fail digest "the server asked for no Digest authentication"
for secret in 's3cr@t!x' 's3cr%40t%21x' "$(printf 'pub:s3cr@t!x' | base64)"; do
  if grep -qF -- "$secret" digest.log digest.out; then fail digest "the password appears in the output"; fi
done

[ $ok = 1 ] && exit 0
echo "logs in $work"
exit 1
