#!/usr/bin/env bash
# The port-removal benchmark of the Windows serial layer under Wine: two scale
# simulators on pseudo-terminals mapped to COM8 and COM9 of the build's prefix;
# each is stopped (its pseudo-terminal vanishes) when the benchmark asks.
#   bench/serial/port-removal-windows.sh [BENCHMARK OPTION...]
# BUILD_DIR overrides build/windows, LINUX_BUILD_DIR build/default (for the simulator).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build/windows}
sim=${LINUX_BUILD_DIR:-build/default}/tools/quorvel-sim/quorvel-sim
exe=$build/bench/serial/port_removal_bench.exe
run=$build/wine-run
for f in "$sim" "$exe" "$run"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "port-removal: $f is not built" >&2; exit 1; }
done
. scripts/sim-env.sh
for n in 8 9; do
  (
    "$sim" --link "$work/com$n" --brand TOL --weight 12.5 --interval 20 >/dev/null &
    pid=$!
    while [ ! -e "$work/unplug$n" ]; do sleep 0.05; done
    kill -INT "$pid"
    wait "$pid" || true
  ) &
  track $!
done
for n in 8 9; do
  wait_until 10 test -e "$work/com$n" || { echo "port-removal: no simulator on COM$n" >&2; exit 1; }
  "$run" --map-com "COM$n" "$(readlink -f "$work/com$n")"
done
trap '"$run" --stop; stop_tracked' EXIT
QUORVEL_BENCH_DIR=$work "$run" "$exe" "$@"
