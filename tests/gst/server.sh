# Sourced by the GStreamer tests (which set $server): the record server in the background,
# its port read from its "listening PORT" line, and its end awaited within bounds.
spid= port=

# start_server OUT ERR [server args]: false (and the server gone) when no port shows in 10 s.
start_server() {
  local out=$1 err=$2; shift 2
  "$server" --port 0 "$@" >"$out" 2>"$err" &
  spid=$!
  port=
  for _ in $(seq 100); do
    port=$(awk '/^listening /{print $2}' "$out" 2>/dev/null)
    [ -n "$port" ] && return 0
    kill -0 $spid 2>/dev/null || break
    sleep 0.1
  done
  echo "server did not start:"; head -5 "$err"
  kill $spid 2>/dev/null; wait $spid 2>/dev/null
  return 1
}

# stop_server [TENTHS]: the server ends by itself once the publisher's media is gone; after
# TENTHS tenths of a second (default 100) it is asked to, then made to.
stop_server() {
  for _ in $(seq "${1:-100}"); do kill -0 $spid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $spid 2>/dev/null; then
    kill -TERM $spid
    for _ in $(seq 50); do kill -0 $spid 2>/dev/null || break; sleep 0.1; done
    kill -0 $spid 2>/dev/null && kill -KILL $spid
  fi
  wait $spid 2>/dev/null
}

# field NAME TEXT: the number after "NAME=" in TEXT.
field() { sed -n "s/.*\b$1=\([0-9]*\).*/\1/p" <<<"$2"; }
