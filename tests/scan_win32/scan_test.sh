#!/usr/bin/env bash
# quorvel-scan.exe under Wine against the Linux simulator: every format of the
# table played as a line of one speed on a pseudo-terminal that Wine maps to a
# COM port (Wine sets the pty when the program sets its COM port, so a wrong
# speed gives bytes of no frame), the settings the port had put back after the
# scan, a network scale on loopback, a refused address and an unknown port.
#
#   scan_test.sh WINE_RUN QUORVEL_SCAN_EXE QUORVEL_SIM
set -euo pipefail

wine_run=${1:?Wine launcher}
exe=${2:?quorvel-scan.exe}
sim=${3:?the Linux quorvel-sim}
if [ ! -x "$sim" ]; then
  echo "scan_test.sh: no simulator at $sim: build the Linux tree first" >&2
  exit 1
fi

dir=$(mktemp -d /tmp/quorvel-scan-win32.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

speed_of() {  # the input speed code of the terminal at $1, as termios keeps it
  python3 -c 'import os, sys, termios
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
print(termios.tcgetattr(fd)[4])' "$1"
}

# COMn  format  speed  weight  expected first line(s)  [more simulator options]
rows=(
  "1|Precision|2400|123.4|1. Precision a 2400 bit/s|"
  "2|DIG|4800|12.5|1. DIG a 4800 bit/s|"
  "3|FIL|19200|0.25|1. DIG a 19200 bit/s|"
  "4|TOL|1200|12.5|1. TOL a 1200 bit/s|"
  "5|CONT-3S|4800|-3.25|1. CONT-3S a 4800 bit/s|--status net"
  "6|CONT-3S-CS|2400|7.5|1. CONT-3S-CS a 2400 bit/s|"
  "7|CONT-3S-ST|19200|1500|1. CONT-3S-ST a 19200 bit/s|"
  "8|CONT-3S-ST-CS|1200|2.5|1. CONT-3S-ST-CS a 1200 bit/s|"
  "9|ENQ-STX|2400|12.5|1. ENQ-STX a 2400 bit/s|"
  "10|CONT-EI|4800|12.5|1. CONT-EI a 4800 bit/s|"
  "11|CONT-EI-CR|38400|12.5|1. CONT-EI-CR a 38400 bit/s|"
  "12|TEXTO|19200|12.5|1. TEXTO a 19200 bit/s|"
)

eval "$("$wine_run" --env)"
{
  printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
  for row in "${rows[@]}"; do
    IFS='|' read -r n _ <<<"$row"
    printf '"COM%d"="%s"\r\n' "$n" "$dir/com$n"
  done
} >"$dir/ports.reg"

for row in "${rows[@]}"; do
  IFS='|' read -r n format speed weight _ more <<<"$row"
  # shellcheck disable=SC2086
  "$sim" --brand "$format" --weight "$weight" --interval 50 --baud "$speed" $more \
    --link "$dir/com$n" >/dev/null &
  pids+=($!)
done
for row in "${rows[@]}"; do
  IFS='|' read -r n _ <<<"$row"
  for ((t = 0; t < 100; t++)); do
    [ -e "$dir/com$n" ] && break
    sleep 0.05
  done
done
"$wine_run" reg import "Z:${dir//\//\\}\\ports.reg" >/dev/null
for row in "${rows[@]}"; do
  IFS='|' read -r n _ <<<"$row"
  ln -sfn "$dir/com$n" "$WINEPREFIX/dosdevices/com$n"
  speed_of "$dir/com$n" >"$dir/before$n"
done

# Four scans at a time: each listens for seconds, mostly asleep.
batch=()
for row in "${rows[@]}"; do
  IFS='|' read -r n _ <<<"$row"
  "$wine_run" "$exe" "COM$n" >"$dir/out$n" 2>&1 &
  batch+=($!)
  if [ "${#batch[@]}" -eq 4 ]; then
    wait "${batch[@]}" || true
    batch=()
  fi
done
[ "${#batch[@]}" -eq 0 ] || wait "${batch[@]}" || true

for row in "${rows[@]}"; do
  IFS='|' read -r n format speed weight first _ <<<"$row"
  out=$(tr -d '\r' <"$dir/out$n")
  grep -qF "  $first" <<<"$out" || fail "COM$n ($format): no '$first' in: $out"
  grep -qF "peso $weight" <<<"$out" || fail "COM$n ($format): no weight $weight"
  grep -qF "Balança=$(cut -d' ' -f2 <<<"$first")" <<<"$out" || fail "COM$n: no Balança line"
  grep -qF "Velocidade=$speed" <<<"$out" || fail "COM$n: no Velocidade=$speed"
  [ "$(speed_of "$dir/com$n")" = "$(cat "$dir/before$n")" ] ||
    fail "COM$n: the port's speed was not put back"
done
# One frame shape, two formats: both offered, in the table's order.
grep -qF "2. FIL a 19200 bit/s" "$dir/out3" || fail "FIL not offered after DIG"

# The list, and a port that another program holds (here a second quorvel-scan,
# in --bruto, holding COM4 as the serial layer claims a port): the scan
# reports it and does not take it.
"$wine_run" "$exe" --bruto --velocidade 1200 --segundos 6 --gravar "Z:${dir//\//\\}\\balanca4.bin" COM4 \
  >"$dir/raw4" 2>&1 &
holder=$!
for ((t = 0; t < 100; t++)); do
  grep -q '<fim>' "$dir/raw4" 2>/dev/null && break
  sleep 0.1
done
out=$("$wine_run" "$exe" 2>&1 | tr -d '\r') || true
grep -qE 'COM3 +\\\\\.\\COM3 +livre' <<<"$out" || fail "COM3 not listed as free: $out"
grep -qE 'COM4 +\\\\\.\\COM4 +em uso por outro programa' <<<"$out" || fail "COM4 not listed as held: $out"
rc=0
out=$("$wine_run" "$exe" COM4 2>&1 | tr -d '\r') || rc=$?
grep -qF "está em uso por outro programa" <<<"$out" || fail "held COM4 not reported: $out"
[ "$rc" -eq 1 ] || fail "a held port gave exit code $rc"
wait "$holder" || fail "--bruto ended with $?"
raw=$(tr -d '\r' <"$dir/raw4")
grep -qF '|012.50.|  <fim>' <<<"$raw" || fail "--bruto showed no TOL frame at 1200 bit/s: $raw"
grep -qF 'quorvel-sim --replay' <<<"$raw" || fail "--gravar gave no replay command"
grep -qa $'012.50\r' "$dir/balanca4.bin" || fail "the recording holds no TOL frame"

# A network scale, and an address that refuses.
"$sim" --tcp 0 --brand CONT-EI --weight 12.5 --interval 50 >"$dir/tcp" &
pids+=($!)
for ((t = 0; t < 100; t++)); do
  [ -s "$dir/tcp" ] && break
  sleep 0.05
done
out=$("$wine_run" "$exe" "$(head -1 "$dir/tcp")" 2>&1 | tr -d '\r') || true
grep -qF "1. CONT-EI: " <<<"$out" || fail "network scale not found: $out"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
rc=0
out=$("$wine_run" "$exe" "tcp://127.0.0.1:$port" 2>&1 | tr -d '\r') || rc=$?
grep -qF "não aceita a conexão (erro 10061)" <<<"$out" || fail "refusal not told: $out"
rc=0
"$wine_run" "$exe" "COMX" >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 2 ] || fail "an unknown port name gave exit code $rc"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all scans named their format and speed"
