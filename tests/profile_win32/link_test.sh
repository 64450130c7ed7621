#!/usr/bin/env bash
# Unix links met by the Windows writer under Wine, with real user ids: the
# writer (the Windows quorvel-ini) runs as user 61002, another user (61001)
# plants a link to the writer's private file in a sticky folder that everyone
# may write. Wine shows such a link only as the file it leads to, and neither
# its owner nor the sticky bit: the writer refuses every link it cannot prove
# its own or the folder owner's in a folder that everyone may add to (where
# the Linux writers, which see both, follow the writer's own link and any link
# in a folder without the sticky bit), and follows links elsewhere.
#
#   link_test.sh WINE_RUN QUORVEL_INI.exe
#
# Exit 77 when not run as root (acting as other users needs root).
set -euo pipefail

wine_run=${1:?Wine launcher}
ini=${2:?quorvel-ini.exe}
[ "$(id -u)" = 0 ] || { echo "link_test: acting as other users needs root" >&2; exit 77; }

writer=61002
planter=61001

# The run's prefix. Wine runs only in a prefix that its user owns: the
# writer's is the run's, its system files shared by hard links (which the
# writer only reads), the rest its own. A prefix whose time stamp matches
# Wine's is used as it is.
eval "$("$wine_run" --env)"
run_prefix=$WINEPREFIX
prefix="$(dirname "$run_prefix")/prefix-$writer"
base=$(mktemp -d /tmp/quorvel-links.XXXXXX)
as_writer() {
  setpriv --reuid="$writer" --regid="$writer" --clear-groups \
    env -i PATH=/usr/bin:/bin HOME="$prefix" WINEPREFIX="$prefix" WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" "$@"
}
cleanup() {
  as_writer wineserver -k >/dev/null 2>&1 || true
  rm -rf "$base" "$prefix"
}
trap cleanup EXIT

rm -rf "$prefix"
mkdir -p "$prefix/drive_c"
cp -a "$run_prefix"/system.reg "$run_prefix"/user.reg "$run_prefix"/.update-timestamp "$prefix/"
cp -al "$run_prefix/drive_c/windows" "$prefix/drive_c/"
mkdir "$prefix/dosdevices"
ln -s ../drive_c "$prefix/dosdevices/c:"
ln -s / "$prefix/dosdevices/z:"
# Only the folders and the copies become the writer's: a hard link shares its
# owner with the run's file.
find "$prefix" -type d -exec chown "$writer:$writer" {} +
chown -h "$writer:$writer" "$prefix"/*.reg "$prefix/.update-timestamp" "$prefix"/dosdevices/*
# The server, and the services that its first process starts, which keep the
# output they were given for as long as the server runs: on /dev/null.
as_writer wineserver -p30
as_writer wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true

chmod 0755 "$base"
status=0
# name, mode of the folder, owner of the link, what the write must do.
while read -r name mode owner expected; do
  case_dir="$base/$name"
  mkdir -m 0755 "$case_dir"
  home="$case_dir/home"
  mkdir -m 0700 "$home"
  printf '[S]\r\nk=secret\r\n' >"$home/private.ini"
  chmod 0600 "$home/private.ini"
  chown -R "$writer:$writer" "$home"
  mkdir "$case_dir/Pesagem"
  chmod "$mode" "$case_dir/Pesagem"
  ln -s "$home/private.ini" "$case_dir/Pesagem/quorvel.txt"
  chown -h "$owner:$owner" "$case_dir/Pesagem/quorvel.txt"

  rc=0
  as_writer wine "$ini" set S k 2 "Z:${case_dir//\//\\}\\Pesagem\\quorvel.txt" \
    </dev/null >"$base/out" 2>&1 || rc=$?
  out=$(cat "$base/out")
  content=$(od -An -c "$home/private.ini" | tr -s ' ')
  file_mode=$(stat -c %a "$home/private.ini")
  if [ ! -L "$case_dir/Pesagem/quorvel.txt" ]; then
    echo "link_test $name: the link was replaced" >&2
    status=1
  fi
  case "$expected" in
    refused)
      if [ "$rc" != 1 ] || [[ "$out" != *"Permission denied"* ]] ||
        [ "$content" != "$(printf '[S]\r\nk=secret\r\n' | od -An -c | tr -s ' ')" ] ||
        [ "$file_mode" != 600 ]; then
        echo "link_test $name: must be refused; exit $rc, '$out', file $file_mode:$content" >&2
        status=1
      fi
      ;;
    written)
      if [ "$rc" != 0 ] || [ "$content" != "$(printf '[S]\r\nk=2\r\n' | od -An -c | tr -s ' ')" ]; then
        echo "link_test $name: must be written through; exit $rc, '$out', file:$content" >&2
        status=1
      fi
      ;;
  esac
  echo "link_test $name: folder $mode, link of $owner: exit $rc (${expected})"
done <<EOF
planted-in-sticky 1777 $planter refused
writers-own-in-sticky 1777 $writer refused
planted-without-sticky 0777 $planter refused
in-a-folder-only-root-adds-to 0755 0 written
EOF
exit "$status"
