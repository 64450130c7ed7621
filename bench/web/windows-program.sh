#!/usr/bin/env bash
# Starts quorvel.exe under Wine for bench/web/web_bench (WEB_BENCH_WINE_RUN set):
# COM1 is the benchmark's pseudo-terminal, the hand-off folder FOLDER/handoff,
# the endpoint on PORT; FOLDER/display gets the Wine display. The process
# becomes Wine's, so that its id is the program's.
#   windows-program.sh PTY PORT FOLDER      start (exec)
#   windows-program.sh --clean              remove the configuration it wrote
# The virtual display has no window manager, and Wine waits up to 2 s for one
# whenever the program hides a window that it leaves to the manager, as the
# close does: a wait that neither Windows nor a desktop with a manager has. So
# Wine manages quorvel.exe's windows itself here, unless WEB_BENCH_WINE_MANAGED=1
# (to see that wait).
set -euo pipefail
wine_run=${WEB_BENCH_WINE_RUN:?wine-run of the Windows build}
exe=${WEB_BENCH_WINE_EXE:?quorvel.exe}
eval "$("$wine_run" --env)"
ini="$WINEPREFIX/drive_c/ProgramData/Quorvel/quorvel.ini"
x11='HKCU\Software\Wine\AppDefaults\quorvel.exe\X11 Driver'
if [ "${1:-}" = --clean ]; then
  rm -f "$ini"
  wine reg delete "$x11" /f >/dev/null 2>&1 || true
  exit 0
fi
pty=$1 port=$2 folder=$3
"$wine_run" --map-com COM1 "$pty"
mkdir -p "$(dirname "$ini")"
handoff="Z:$(echo "$folder/handoff" | tr / '\\')"
printf '[Configura\xe7\xe3o]\r\nPasta=%s\r\nBalan\xe7a=TOL\r\nPorta=1\r\nVelocidade=9600\r\nDivisor=10\r\n[Web]\r\nPorta=%s\r\n' \
  "$handoff" "$port" >"$ini"
echo "$DISPLAY" >"$folder/display"
if [ "${WEB_BENCH_WINE_MANAGED:-0}" = 1 ]; then
  wine reg delete "$x11" /f >/dev/null 2>&1 || true
else
  wine reg add "$x11" /v Managed /d N /f >/dev/null 2>&1
fi
exec wine "$exe"
