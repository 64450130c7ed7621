#!/usr/bin/env bash
# The web endpoint of the real program, on Linux or under Wine, called from
# Linux: a simulated scale changing its weight, [Web] in quorvel.ini, then
# endpoint_check.py from outside; then a port already in use: one "Erro"
# message box at start, and the capture runs on.
#
#   program_test.sh linux QUORVEL QUORVEL_SIM
#   program_test.sh windows QUORVEL_EXE QUORVEL_SIM WINE_RUN
set -euo pipefail
system=$1 quorvel=$2 sim=$3 wine_run=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/sim-env.sh"
step="start"

fail() { echo "web: $*" >&2; exit 1; }
finish() {
  local rc=$?
  [ $rc -eq 0 ] || {
    echo "web: failed at '$step'"
    show_logs
  }
  [ -z "${saved:-}" ] || { if [ -f "$saved" ]; then cp -p "$saved" "$ini"; else rm -f "$ini"; fi; }
  stop_tracked
  exit $rc
}
trap finish EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
origin="http://127.0.0.1:$(free_port)"
mkdir -p "$work/handoff"
handoff="$work/handoff/quorvel.txt"

step="scale simulator and configuration"
start_sim "$sim" --brand TOL --ramp 10:30:10 --interval 1200
if [ "$system" = linux ]; then
  unset QT_QPA_PLATFORM
  start_xvfb
  write_config TOL "$work/handoff"
  ini="$XDG_CONFIG_HOME/quorvel/quorvel.ini"
  run() { "$quorvel" >"$work/quorvel.log" 2>&1 & }
else
  eval "$("$wine_run" --env)"
  [ -n "${DISPLAY:-}" ] || fail "the Wine run has no X server"
  "$wine_run" --map-com COM1 "$(readlink -f "$work/scale")"
  ini="$WINEPREFIX/drive_c/ProgramData/Quorvel/quorvel.ini"
  # The run's prefix is shared: a configuration found there is put back afterwards.
  saved="$work/saved.ini"
  [ -f "$ini" ] && cp -p "$ini" "$saved"
  mkdir -p "$(dirname "$ini")"
  printf '[Configura\xe7\xe3o]\r\nPasta=%s\r\nBalan\xe7a=TOL\r\nPorta=1\r\nVelocidade=9600\r\nDivisor=10\r\n' \
    "Z:$(echo "$work/handoff" | tr / '\\')" >"$ini"
  run() { "$wine_run" "$quorvel" >"$work/quorvel.log" 2>&1 & }
fi
printf '[Web]\r\nPorta=%s\r\nOrigens=https://erp.example.com %s\r\nEstavel=500\r\n' "$port" "$origin" >>"$ini"

listening() { python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null; }
# Closed with the window's own button (Alt+F, "&Fechar"): the program ends with 0
# and the endpoint with it.
stop_program() {
  local wid="" rc=0
  for _ in $(seq 50); do
    wid=$(xdotool search --onlyvisible --name '^Quorvel 1\.1$' 2>/dev/null | head -n1 || true)
    [ -n "$wid" ] && xdotool windowfocus --sync "$wid" 2>/dev/null && break
    sleep 0.2
  done
  [ -n "$wid" ] || fail "no window"
  xdotool key --clearmodifiers alt+f
  wait_until 15 bash -c "! kill -0 $qpid 2>/dev/null" || fail "the program did not end"
  wait "$qpid" || rc=$?
  [ $rc -eq 0 ] || fail "exit code $rc"
  wait_until 10 bash -c "! python3 -c \"import socket; socket.create_connection(('127.0.0.1', $port), 1)\" 2>/dev/null" ||
    fail "the port stays open after the program ended"
}

step="the endpoint from outside"
run
qpid=$!
track $qpid
wait_until 30 listening || fail "nothing listens on $port"
python3 "$here/endpoint_check.py" "$port" "$origin" "$handoff" 10 20 30 || fail "endpoint_check"
if [ "$system" = linux ]; then
  # The descriptors: the soft limit raised to the hard one.
  soft=$(awk '/^Max open files/ {print $4}' /proc/$qpid/limits)
  hard=$(awk '/^Max open files/ {print $5}' /proc/$qpid/limits)
  [ "$soft" = "$hard" ] || fail "open files: soft limit $soft, hard $hard"
fi
step="the close with 50 slow clients connected"
python3 -c "
import socket, time
socks = [socket.create_connection(('127.0.0.1', $port)) for _ in range(50)]
for s in socks: s.send(b'GET /api/v1/weight HTTP/1.1\\r\\nHost: 127.0.0.1')
for _ in range(300):
    for s in socks:
        try: s.send(b'1')
        except OSError: pass
    time.sleep(0.1)" &
crowd=$!
track $crowd
sleep 1
closing=$(python3 -c 'import time; print(time.time())')
stop_program
echo "web: closed with 50 slow clients connected in $(python3 -c "import time; print(round(time.time() - $closing, 2))") s (the window found and closed, the process ended, the port free)"
kill "$crowd" 2>/dev/null || true

step="a port in use: one message box, and the capture runs on"
python3 -c "
import socket, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the last run's TIME_WAIT
s.bind(('127.0.0.1', $port)); s.listen(1); time.sleep(120)" &
holder=$!
track $holder
wait_until 10 listening || fail "the port could not be taken for the test"
rm -f "$handoff"
run
qpid=$!
track $qpid
box=""
find_box() { box=$(xdotool search --onlyvisible --name '^Erro$' 2>/dev/null | head -n1) && [ -n "$box" ]; }
wait_until 30 find_box || fail "no \"Erro\" message box"
[ ! -s "$handoff" ] || fail "the capture ran while the box was open"
xdotool windowfocus --sync "$box" 2>/dev/null || true
sleep 0.3
xdotool key --clearmodifiers Return
wait_until 15 grep -q '^Peso=' "$handoff" || fail "the capture did not run on: $(cat "$handoff" 2>/dev/null)"
! find_box || fail "a second message box"
stop_program
kill "$holder"

# The sign of a DIG frame ("-0005.67"): the endpoint shows the weight below zero
# and says so, and nothing reaches the hand-off file.
step="a negative DIG weight: negative, and nothing handed off"
"$sim" --brand DIG --weight -5.67 --interval 100 --link "$work/scale-dig" >"$work/sim-dig.log" 2>&1 &
track $!
wait_until 10 test -e "$work/scale-dig" || fail "no DIG simulator: $(cat "$work/sim-dig.log")"
port=$(free_port)
if [ "$system" = linux ]; then
  write_config DIG "$work/handoff" "$work/scale-dig"
else
  "$wine_run" --map-com COM1 "$(readlink -f "$work/scale-dig")"
  printf '[Configura\xe7\xe3o]\r\nPasta=%s\r\nBalan\xe7a=DIG\r\nPorta=1\r\nVelocidade=9600\r\nDivisor=10\r\n' \
    "Z:$(echo "$work/handoff" | tr / '\\')" >"$ini"
fi
printf '[Web]\r\nPorta=%s\r\n' "$port" >>"$ini"
rm -f "$handoff"
run
qpid=$!
track $qpid
wait_until 30 listening || fail "nothing listens on $port"
reading() { python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$port/api/v1/weight', timeout=2).read().decode())" 2>/dev/null; }
negative_shown() { reading | grep -q '"weight":-5.67,.*"negative":true'; }
wait_until 15 negative_shown || fail "the endpoint: $(reading)"
sleep 1.5  # three more ticks, each of which would write a positive weight
[ ! -e "$handoff" ] || fail "a negative weight was handed off: $(cat "$handoff")"
stop_program
echo "web: the endpoint of the $system program passed"
