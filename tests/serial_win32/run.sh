#!/usr/bin/env bash
# Runs the Windows serial tests under Wine against simulated scales: starts one
# quorvel-sim per COM port (and a burst line), each on a pseudo-terminal behind
# a link in a temporary folder, maps COM1, COM2 and COM4 to COM9 to those links,
# runs the test program and stops the simulators. The ports and what they carry are listed at the top of
# serial_win32_test.cpp.
#
#   run.sh QUORVEL_SIM WINE_RUN TEST.exe [ARG...]
#
# QUORVEL_SIM is the Linux build's simulator; WINE_RUN is the build's Wine
# launcher (cmake/wine-run.sh behind build/windows/wine-run).
set -euo pipefail

sim=${1:?path of the Linux quorvel-sim}
wine_run=${2:?Wine launcher}
exe=${3:?test program}
shift 3
if [ ! -x "$sim" ]; then
  echo "run.sh: no simulator at $sim: build the Linux tree first (cmake --build build/default --target quorvel-sim)" >&2
  exit 1
fi

dir=$(mktemp -d /tmp/quorvel-serial-win32.XXXXXX)
pids=()
burst=
cleanup() {
  local p
  # A background job of a script ignores SIGINT: the burst line is stopped
  # with SIGTERM.
  kill -TERM "$burst" 2>/dev/null || true
  wait "$burst" 2>/dev/null || true
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

scale() {  # scale N ARG...: a simulator for COMn
  local n=$1
  shift
  "$sim" --link "$dir/com$n" "$@" >/dev/null &
  pids+=($!)
}

scale 1 --brand TOL --weight 12.5 --interval 20
# COM2: a line that sends 64 KiB at once when the test asks, and never drops a
# byte: its writes wait while the line is full.
python3 - "$dir" <<'PY' &
import os, pty, sys, time, tty
folder = sys.argv[1]
master, terminal = pty.openpty()
tty.setraw(terminal)  # held open, so the line stays raw for whoever opens it
os.symlink(os.ttyname(terminal), folder + "/com2")
while not os.path.exists(folder + "/burst"):
    time.sleep(0.02)
data = memoryview(bytes(range(256)) * 256)
while data:
    data = data[os.write(master, data):]
time.sleep(3600)
PY
burst=$!
# A network scale: TOL lines of 12.5 on a loopback TCP port, its address in
# the file "tcp".
"$sim" --tcp 0 --brand TOL --weight 12.5 --interval 20 >"$dir/tcp" &
pids+=($!)
scale 4 --brand Precision --weight 123.4 --interval 20
scale 5 --brand DIG --weight 1500 --interval 20
scale 6 --brand FIL --weight 0.25 --interval 20
scale 7 --brand TOL --weight 12.5 --interval 20
# COM8: a protocol with status bytes and a check byte; COM9: a scale that
# answers only when asked.
scale 8 --brand CONT-3S-CS --weight -3.25 --status net,motion --interval 20
scale 9 --brand ENQ-STX --weight 12.5 --divisor 100

for n in 1 2 4 5 6 7 8 9; do
  for ((t = 0; t < 100; t++)); do
    [ -e "$dir/com$n" ] && break
    sleep 0.05
  done
  [ -e "$dir/com$n" ] || { echo "run.sh: the simulator for COM$n did not start" >&2; exit 1; }
done
for ((t = 0; t < 100; t++)); do
  [ -s "$dir/tcp" ] && break
  sleep 0.05
done
# What "wine-run --map-com" does for one port, for all of them at once: one Wine
# process writes the registry values from which Wine rebuilds its device links
# when it starts, and the links take effect at once for the running Wine.
eval "$("$wine_run" --env)"
{
  printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
  for n in 1 2 4 5 6 7 8 9; do printf '"COM%d"="%s"\r\n' "$n" "$dir/com$n"; done
} >"$dir/ports.reg"
"$wine_run" reg import "Z:${dir//\//\\}\\ports.reg" >/dev/null
for n in 1 2 4 5 6 7 8 9; do ln -sfn "$dir/com$n" "$WINEPREFIX/dosdevices/com$n"; done

rc=0
QUORVEL_TEST_DIR=$dir "$wine_run" "$exe" "$@" || rc=$?
exit "$rc"
