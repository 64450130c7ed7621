#!/usr/bin/env bash
# Linux and Windows writers on one shared folder: 3 Linux writers (the Linux
# quorvel-ini) and 3 Windows writers (profile_child.exe under Wine) start
# together on each of 30 fresh folders, each writing Ativo=1 and Peso=1..2 into
# a section of its own of quorvel.txt. Before each write a writer checks that
# its last value is still there; at the end every section must hold its last
# value: no value undone, no section vanished.
#
#   cross_test.sh WINE_RUN PROFILE_CHILD.exe QUORVEL_INI CASE
#
# CASE fresh: folders with nothing in them, every writer free to make the lock
# file. CASE linux-reads-lock: the lock file is there, made by the Windows side
# with mode 0644, and the Linux writers run as a user who may only read it (and
# write the profile file). CASE windows-reads-lock: the Windows writers may only
# read the lock file (Wine, run as root, cannot show that: the child is told so
# through its table of Win32 calls). Exit 77 when the Linux tool is not built.
set -euo pipefail

wine_run=${1:?Wine launcher}
child=${2:?profile_child.exe}
ini=${3:?Linux quorvel-ini}
case_name=${4:?case}
if [ ! -x "$ini" ]; then
  echo "cross_test: no Linux quorvel-ini at $ini: build the Linux tree first" \
    "(cmake --build build/default --target quorvel-ini)" >&2
  exit 77
fi

folders=30
count=2
writers=6
linux_user=61001  # no account needed: a numeric user without a group of ours

base=$(mktemp -d /tmp/quorvel-cross.XXXXXX)
trap 'rm -rf "$base"' EXIT
chmod 0755 "$base"
mkdir -m 0777 "$base/barrier"
list=()
for i in $(seq 0 $((folders - 1))); do
  mkdir -m 0777 "$base/f$i" "$base/barrier/$i"
  list+=("$base/f$i")
done

linux_as=()
wine_lock=writable
case "$case_name" in
  fresh) ;;
  linux-reads-lock)
    [ "$(id -u)" = 0 ] || { echo "cross_test: acting as another user needs root" >&2; exit 77; }
    for f in "${list[@]}"; do
      install -m 0644 /dev/null "$f/.quorvel.txt.lock"
      install -m 0666 /dev/null "$f/quorvel.txt"
    done
    linux_as=(setpriv --reuid="$linux_user" --regid="$linux_user" --clear-groups)
    ;;
  windows-reads-lock)
    for f in "${list[@]}"; do install -m 0666 /dev/null "$f/.quorvel.txt.lock"; done
    wine_lock=read-only
    ;;
  *) echo "cross_test: unknown case $case_name" >&2; exit 2 ;;
esac

# Waits until all writers are at folder $1 (see profile_child, waitForRound).
linux_round() {
  local dir="$base/barrier/$1"
  : >"$dir/$2"
  local here end=$((SECONDS + 20))
  while [ "$SECONDS" -lt "$end" ]; do
    here=("$dir"/*)
    [ "${#here[@]}" -ge "$writers" ] && return 0
    sleep 0.001
  done
  return 1
}

# One Linux writer, as profile_child's: exit 3 when a value did not land within
# 6 s (a write in place may wait twice for 2 s: for room, and for an old
# copy), 8 when its last value was undone by another writer, 10 when it lost
# its way.
linux_writer() {
  local id=$1 i=0 f n last late ok file now
  for f in "${list[@]}"; do
    linux_round "$i" "$id" || exit 10
    file="$f/quorvel.txt"
    last="" late=0 n=1
    while [ "$n" -le "$count" ]; do
      if [ -n "$last" ] && [ "$("$ini" get "Pesagem.$id" Peso "" "$file")" != "$last" ]; then
        echo "$id: Peso=$last undone in $file" >&2
        exit 8
      fi
      # Both values in one write, as the capture writes them.
      ok=1
      if "$ini" set "Pesagem.$id" Ativo=1 "Peso=$n" "$file" 2>/dev/null; then last=$n; else ok=0; fi
      now=${EPOCHREALTIME/./}
      if [ "$ok" = 1 ]; then
        n=$((n + 1)) late=0
      elif [ "$late" = 0 ]; then
        late=$now
      elif [ $((now - late)) -gt 6000000 ]; then
        echo "$id: Peso=$n lost in $file" >&2
        exit 3
      fi
      sleep 0.01
    done
    i=$((i + 1))
  done
}

started=$SECONDS
windows_list=()
for f in "${list[@]}"; do windows_list+=("Z:${f//\//\\}"); done
windows_barrier="Z:${base//\//\\}\\barrier,$writers"

pids=()
for w in 1 2 3; do
  "$wine_run" "$child" rounds "Pesagem.WIN$w" "$count" "$windows_barrier" "$wine_lock" \
    "${windows_list[@]}" &
  pids+=($!)
done
export -f linux_writer linux_round
export base writers count ini
for w in 1 2 3; do
  # shellcheck disable=SC2016
  "${linux_as[@]}" env list="${list[*]}" bash -c 'list=($list); linux_writer "$0"' "LNX$w" &
  pids+=($!)
done
# A writer that fails leaves the others waiting for it at the next folder:
# the first failure ends them all.
status=0
for _ in "${pids[@]}"; do
  rc=0
  wait -n || rc=$?
  if [ "$rc" != 0 ]; then
    echo "cross_test: a writer ended with $rc (3: a write lost, 8: a value undone)" >&2
    status=1
    kill "${pids[@]}" 2>/dev/null || true
    break
  fi
done
wait 2>/dev/null || true

# The Windows profile functions' reading rules matter not here: every file was
# written by these writers alone.
read -r undone vanished < <(python3 - "$count" "${list[@]}" <<'PY'
import sys
count, folders = sys.argv[1], sys.argv[2:]
undone = vanished = 0
for folder in folders:
    sections, current = {}, None
    with open(folder + "/quorvel.txt", "rb") as f:
        for line in f.read().decode("latin-1").splitlines():
            line = line.strip()
            if line.startswith("["):
                current = sections.setdefault(line[1:line.index("]")], {})
            elif "=" in line and current is not None:
                k, v = line.split("=", 1)
                current.setdefault(k.strip(), v.strip())
    for id in ("WIN1", "WIN2", "WIN3", "LNX1", "LNX2", "LNX3"):
        s = sections.get("Pesagem." + id)
        if s is None:
            vanished += 1
            print(f"section Pesagem.{id} vanished from {folder}", file=sys.stderr)
        elif s.get("Peso") != count or s.get("Ativo") != "1":
            undone += 1
            print(f"Pesagem.{id} holds {s} in {folder}", file=sys.stderr)
print(undone, vanished)
PY
)
# The readers that other software reads the file with, on files that Windows
# and Linux writers made: a last change by a Linux writer tidies what the
# others left (a Windows writer's stamps are of another clock: the tool waits
# for them, as it waits for its own), and then PHP's parse_ini_file, Python's
# configparser, a hand-rolled reader and Free Pascal's TIniFile and
# TMemIniFile (where the Linux tree built it) read every section's last value.
readers_dir=$(cd "$(dirname "$0")/../profile/readers" && pwd)
fpc_reader=$(dirname "$ini")/../../tests/profile/ini_reader_fpc/ini_reader
ids=(WIN1 WIN2 WIN3 LNX1 LNX2 LNX3)
sections=$(printf 'Pesagem.%s,' "${ids[@]}")
sections=${sections%,}
want=""
for id in "${ids[@]}"; do want+="Pesagem.$id==$count "; done
wrong_reads=0
for f in "${list[@]:0:3}"; do
  "${linux_as[@]}" "$ini" set Pesagem.END Peso 1 "$f/quorvel.txt" || status=1
  readers=()
  [ -x /usr/bin/php ] && readers+=("/usr/bin/php $readers_dir/ini_reader.php $sections")
  [ -x /usr/bin/python3 ] && readers+=("/usr/bin/python3 $readers_dir/ini_reader.py $sections")
  readers+=("awk -v sections=$sections -f $readers_dir/ini_reader.awk")
  if [ -x "$fpc_reader" ]; then
    readers+=("$fpc_reader tinifile $sections" "$fpc_reader tmeminifile $sections")
  fi
  for r in "${readers[@]}"; do
    got=$($r "$f/quorvel.txt" | cut -f2,3 | tr '\t\n' '= ')
    if [ "$got" != "$want" ]; then
      echo "cross_test: ${r%% *} read '$got' in $f/quorvel.txt, not '$want'" >&2
      wrong_reads=$((wrong_reads + 1))
    fi
  done
done
[ "$wrong_reads" = 0 ] || status=1

for f in "${list[@]}"; do
  leftover=$(find "$f" -name '.quorvel.txt.*' ! -name '.quorvel.txt.lock' | wc -l)
  [ "$leftover" = 0 ] || { echo "cross_test: temporary files left in $f" >&2; status=1; }
done
echo "cross_test $case_name: $folders folders, $writers writers, $((SECONDS - started)) s:" \
  "$undone undone values, $vanished vanished sections, $wrong_reads readers wrong"
[ "$undone" = 0 ] && [ "$vanished" = 0 ] && exit "$status"
exit 1
