#!/usr/bin/env bash
# The web endpoint of the real program seen from Debian's chromium: a simulated
# scale on a pseudo-terminal that sends two weights in turn, the program under a
# virtual X server with [Web] on a free port, and the test page served from two
# other loopback origins, one listed in Origens and one not.
#
#   browser_test.sh QUORVEL QUORVEL_SIM
set -euo pipefail
quorvel=$1 sim=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/sim-env.sh"

finish() {
  local rc=$?
  if [ $rc -ne 0 ]; then
    show_logs
  fi
  stop_tracked
  exit $rc
}
trap finish EXIT
fail() { echo "web browser: $*" >&2; exit 1; }

unset QT_QPA_PLATFORM
start_xvfb

# 1.5 and 2.25, each held for 1.5 s, over and over, in frames with three status
# bytes and a check byte that say: stable, net.
/usr/bin/python3 - "$work/lines" <<'PY'
import sys
frames = b""
for digits in (b"000150", b"000225"):
    frame = b"\x02$! " + digits + b"000000\r"
    check = (0x80 - sum(b & 0x7F for b in frame) % 0x80) % 0x80
    frames += (frame + bytes([check])) * 15
open(sys.argv[1], "wb").write(frames)
PY
start_sim "$sim" --brand CONT-3S-CS --replay "$work/lines" --loop --interval 100

read -r api allowed other < <(free_ports 3)
for port in $allowed $other; do
  /usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$here/site" "$port" \
    >"$work/site-$port.log" 2>&1 &
  track $!
done

mkdir -p "$work/handoff"
write_config CONT-3S-CS "$work/handoff"
write_web_config "$XDG_CONFIG_HOME/quorvel/quorvel.ini" "$api" "http://127.0.0.1:$allowed" 400
"$quorvel" >"$work/quorvel.log" 2>&1 &
track $!

for port in $allowed $other $api; do
  wait_until 15 listening "$port" || fail "nothing listens on port $port"
done
/usr/bin/python3 "$here/browser_test.py" "http://127.0.0.1:$api" \
  "http://127.0.0.1:$allowed" "http://127.0.0.1:$other" "$work/handoff" 1.5 2.25
