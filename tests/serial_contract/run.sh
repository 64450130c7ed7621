#!/usr/bin/env bash
# Runs the serial contract of the Windows build under Wine: COM1 is a
# pseudo-terminal behind a link in a temporary folder, whose far end a relay
# serves through files there (adapters_win32.cpp lists them); then the test
# program, and the relay is stopped.
#
#   run.sh WINE_RUN TEST.exe [ARG...]
set -euo pipefail

wine_run=${1:?Wine launcher}
exe=${2:?test program}
shift 2

dir=$(mktemp -d /tmp/quorvel-serial-contract.XXXXXX)
relay=
cleanup() {
  # A background job of a script ignores SIGINT: the relay is stopped with SIGTERM.
  [ -n "$relay" ] && { kill -TERM "$relay" 2>/dev/null || true; wait "$relay" 2>/dev/null || true; }
  rm -rf "$dir"
}
trap cleanup EXIT

python3 - "$dir" <<'PY' &
import os, pty, select, sys, time, tty
folder = sys.argv[1]
link = folder + "/com1"
def plug():
    master, terminal = pty.openpty()
    tty.setraw(terminal)  # held open, so the line stays raw for whoever opens it
    os.set_blocking(master, False)
    os.symlink(os.ttyname(terminal), link)
    return master, terminal
line = plug()
pending = b""
deadline = time.monotonic() + 600  # never outlives a hung run
while time.monotonic() < deadline:
    if os.path.exists(folder + "/unplug") and line:
        os.remove(link)
        os.close(line[0]); os.close(line[1])
        line, pending = None, b""
        os.remove(folder + "/unplug")
    if os.path.exists(folder + "/plug") and not line:
        line = plug()
        os.remove(folder + "/plug")
    if line and not pending and os.path.exists(folder + "/out"):
        with open(folder + "/out", "rb") as f:
            pending = f.read()
        os.remove(folder + "/out")
    if line:
        try:
            if pending:
                pending = pending[os.write(line[0], pending):]
        except OSError:  # the line is full: later
            pass
        try:
            data = os.read(line[0], 65536)
            with open(folder + "/in", "ab") as f:
                f.write(data)
        except OSError:  # nothing to read
            pass
    select.select([line[0]] if line else [], [], [], 0.005)
PY
relay=$!
for ((t = 0; t < 100; t++)); do
  [ -e "$dir/com1" ] && break
  sleep 0.05
done
[ -e "$dir/com1" ] || { echo "run.sh: the relay for COM1 did not start" >&2; exit 1; }
"$wine_run" --map-com COM1 "$dir/com1"

rc=0
QUORVEL_TEST_DIR=$dir "$wine_run" "$exe" "$@" || rc=$?
exit "$rc"
