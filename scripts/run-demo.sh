#!/usr/bin/env bash
# Runs Quorvel against the bundled scale simulator, so that weighing can be seen
# working without a scale, with its local web endpoint on (port 8787 when free).
# Everything lives in a temporary folder: the configuration, the simulated port
# and the hand-off file. Ctrl+C stops it all.
#
#   scripts/run-demo.sh [--windows] [--tcp] [--brand NAME]
#   scripts/run-demo.sh --scan [--brand NAME] [--speed BPS]
#
# NAME is any built-in format (docs/scales.md): TOL (the default), DIG, FIL,
# Precision, CONT-3S, CONT-3S-CS, CONT-3S-ST, CONT-3S-ST-CS, ENQ-STX, CONT-EI,
# CONT-EI-CR or TEXTO.
#
# --windows runs the Windows build under Wine, in a Wine prefix of the demo's
# own, with the simulator's pseudo-terminal as COM1. --tcp makes the scale a
# network one: the simulator serves its lines on a loopback TCP port, and COM1
# is tcp://127.0.0.1:PORT in [Portas].
#
# --scan runs quorvel-scan instead, as a technician would on a workstation
# whose scale is unknown: the simulator plays the scale (CONT-3S-CS unless
# --brand says otherwise) on a line of BPS bit/s (4800 unless --speed says
# otherwise; bytes sent at any other speed arrive as noise), COM1 is its
# pseudo-terminal, and the scan names the format and the speed.
set -euo pipefail
cd "$(dirname "$0")/.."
brand=TOL
windows=false
tcp=false
scan=false
speed=4800
while [ $# -gt 0 ]; do
  case "$1" in
    --brand) brand="${2:?--brand needs a value}"; branded=true; shift 2 ;;
    --windows) windows=true; shift ;;
    --tcp) tcp=true; shift ;;
    --scan) scan=true; shift ;;
    --speed) speed="${2:?--speed needs a value}"; shift 2 ;;
    *) echo "usage: scripts/run-demo.sh [--windows] [--tcp] [--brand NAME] | --scan [--brand NAME] [--speed BPS]" >&2; exit 2 ;;
  esac
done

scripts/setup.sh
if $scan; then
  ${branded:-false} || brand=CONT-3S-CS
  cmake --preset default >/dev/null
  cmake --build --preset default --target quorvel-scan quorvel-sim
  bin=build/default
  . scripts/sim-env.sh
  trap 'stop_tracked; echo "demo: stopped; removed $work"' EXIT
  start_sim "$bin/tools/quorvel-sim/quorvel-sim" --brand "$brand" --weight 12.5 --interval 100 \
    --baud "$speed"
  write_config "" "$work/handoff"
  echo "demo: a $brand scale at $speed bit/s on COM1 ($work/scale); running quorvel-scan COM1"
  "$bin/tools/quorvel-scan/quorvel-scan" COM1 || true
  exit 0
fi
if $windows; then
  exec scripts/run-demo-windows.sh "$brand" "$tcp"
fi
cmake --preset default >/dev/null
cmake --build --preset default --target quorvel quorvel-sim quorvel-ini
bin=build/default

. scripts/sim-env.sh
trap 'exit 0' INT TERM
trap 'stop_tracked; echo; echo "demo: stopped; removed $work"' EXIT

# A weight that moves: a ramp from 0 to 25 kg in steps of 0.5.
scale="$work/scale"
$tcp && starter=start_tcp_sim || starter=start_sim
$starter "$bin/tools/quorvel-sim/quorvel-sim" --brand "$brand" --ramp 0:25:0.5 --interval 300
mkdir -p "$work/handoff"
write_config "$brand" "$work/handoff" "$scale"
read -r web < <(free_ports 1 8787)
write_web_config "$XDG_CONFIG_HOME/quorvel/quorvel.ini" "$web"
virtual=false
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  start_xvfb
  virtual=true
  echo "demo: no display here; Quorvel runs on the virtual display $DISPLAY"
fi

"$bin/shell/quorvel" &
quorvel=$!
track $quorvel

if $virtual; then
  show_window $quorvel 10
fi

handoff="$work/handoff/quorvel.txt"
echo "demo: scale simulator ($brand) on $(head -n1 "$work/sim.log"), COM1=$scale"
echo "demo: configuration $XDG_CONFIG_HOME/quorvel/quorvel.ini"
echo "demo: Web: http://127.0.0.1:$web/ (the status page; the reading at /api/v1/weight, events at /api/v1/events)"
echo "demo: hand-off file $handoff; its section follows (Ctrl+C to stop)"
follow_handoff "$handoff" $quorvel
echo "demo: Quorvel has ended"
