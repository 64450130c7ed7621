#!/usr/bin/env bash
# Starts quorvel.exe under Wine for bench/web/web_bench (WEB_BENCH_WINE_RUN set):
# COM1 is the benchmark's pseudo-terminal, the hand-off folder FOLDER/handoff,
# the endpoint on PORT; FOLDER/display gets the Wine display. The process
# becomes Wine's, so that its id is the program's.
#   windows-program.sh PTY PORT FOLDER      start (exec)
#   windows-program.sh --clean              remove the configuration it wrote
set -euo pipefail
wine_run=${WEB_BENCH_WINE_RUN:?wine-run of the Windows build}
exe=${WEB_BENCH_WINE_EXE:?quorvel.exe}
eval "$("$wine_run" --env)"
ini="$WINEPREFIX/drive_c/ProgramData/Quorvel/quorvel.ini"
if [ "${1:-}" = --clean ]; then
  rm -f "$ini"
  exit 0
fi
pty=$1 port=$2 folder=$3
"$wine_run" --map-com COM1 "$pty"
mkdir -p "$(dirname "$ini")"
handoff="Z:$(echo "$folder/handoff" | tr / '\\')"
printf '[Configura\xe7\xe3o]\r\nPasta=%s\r\nBalan\xe7a=TOL\r\nPorta=1\r\nVelocidade=9600\r\nDivisor=10\r\n[Web]\r\nPorta=%s\r\n' \
  "$handoff" "$port" >"$ini"
echo "$DISPLAY" >"$folder/display"
exec wine "$exe"
