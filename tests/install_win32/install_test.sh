#!/usr/bin/env bash
# Installs Quorvel with its installer under Wine as an administrator would,
# silently, upgrades it over running copies and uninstalls it again: the
# programs, the Start-menu entry, the machine's logon entry and the Add/Remove
# Programs entry come and go, version 1.1.0's logon entry of the installing user
# goes; the settings folder is made and stays with the settings and a hand-off
# file. Also opens the portable zip.
#
#   QUORVEL_VERSION=X.Y.Z install_test.sh WINE_RUN SETUP.exe PORTABLE.zip [with-window]
#
# with-window: the build has quorvel.exe, so the installer has the entries that
# start it, and running copies must be closed or moved aside.
# Wine has no installer contexts or logon sessions: per machine and per user
# differ here only in the registry hive written (HKLM, HKCU).
set -euo pipefail
wine_run=$1 setup=$(readlink -f "$2") portable=$(readlink -f "$3") window=${4:-}
. "$(dirname "$0")/../../scripts/sim-env.sh"
fail() { echo "install: $*" >&2; exit 1; }
step="start"

eval "$("$wine_run" --env)"
export WINEDEBUG=-all
reg() { wine reg "$@" 2>/dev/null; }
run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
user_run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvel'
dir="$WINEPREFIX/drive_c/Program Files/Quorvel"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quorvel"
appdata="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Quorvel"
settings="$appdata/quorvel.ini"
machine="$WINEPREFIX/drive_c/ProgramData/Quorvel"
machine_ini="$machine/quorvel.ini"

# The run's prefix is shared: the user's settings found there are the ones
# checked and left in place; a failed run takes out what it installed.
mine=false
if [ ! -f "$settings" ]; then
  mkdir -p "$appdata"
  printf '[Configura\xe7\xe3o]\r\nPorta=3\r\n' >"$settings"
  mine=true
fi
cp "$settings" "$work/settings.before"
[ -f "$machine_ini" ] && cp -p "$machine_ini" "$work/machine.saved"
cleanup() {
  rm -rf "$dir" "$menu"
  $mine && rm -f "$settings" || true
  if [ -f "$work/machine.saved" ]; then cp -p "$work/machine.saved" "$machine_ini"; else rm -f "$machine_ini"; fi
  reg delete "$user_run_key" /v Quorvel /f >/dev/null || true
  if [ "$1" -ne 0 ]; then
    echo "install: failed at: $step" >&2
    reg delete "$run_key" /v Quorvel /f >/dev/null || true
    reg delete "$uninstall_key" /f >/dev/null || true
  fi
}
trap 'rc=$?; cleanup $rc; stop_tracked; exit $rc' EXIT
rm -rf "$dir" "$menu"

run_value() { reg query "${2:-$run_key}" /v Quorvel | tr -d '\r' | sed -n 's/^ *Quorvel *REG_SZ *//p'; }
user_run_value() { run_value Quorvel "$user_run_key"; }
exe='"C:\Program Files\Quorvel\quorvel.exe"'
# Version 1.1.0 started Quorvel from the installing user's own Run key.
reg add "$user_run_key" /v Quorvel /t REG_SZ /d "$exe" /f >/dev/null

step="portable zip"
mkdir "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$portable")
top=$(basename "$portable" .zip)
zipped=(quorvel-ini.exe quorvel-scan.exe LEIAME.txt)
[ -n "$window" ] && zipped+=(quorvel.exe)
for f in "${zipped[@]}"; do [ -f "$work/zip/$top/$f" ] || fail "the zip lacks $top/$f"; done
[ "$(ls "$work/zip/$top" | wc -l)" -eq "${#zipped[@]}" ] || fail "the zip holds more: $(ls "$work/zip/$top")"
readme="$work/zip/$top/LEIAME.txt"
! grep -qv $'\r$' "$readme" || fail "LEIAME.txt has a line without CR LF"
iconv -f WINDOWS-1252 -t UTF-8 "$readme" | grep -q 'Instalação' || fail "LEIAME.txt is not Windows-1252"

step="silent install without the start at logon"
"$wine_run" "$setup" /S /AUTOSTART=0 || fail "the installer ended with $?"
programs=(quorvel-ini.exe quorvel-scan.exe LEIAME.txt uninstall.exe)
[ -n "$window" ] && programs+=(quorvel.exe)
for f in "${programs[@]}"; do
  [ -f "$dir/$f" ] || fail "no $f in Program Files\\Quorvel: $(ls "$dir" 2>&1)"
done
for f in "${zipped[@]}"; do
  cmp -s "$dir/$f" "$work/zip/$top/$f" || fail "the installed $f is not the zip's"
done
entry=$(reg query "$uninstall_key" | tr -d '\r')
for want in 'DisplayName +REG_SZ +Quorvel$' "DisplayVersion +REG_SZ +${QUORVEL_VERSION//./\\.}\$" \
            'UninstallString +REG_SZ +"C:\\Program Files\\Quorvel\\uninstall\.exe"$'; do
  grep -Eq "$want" <<<"$entry" || fail "the Add/Remove Programs entry lacks /$want/: $entry"
done
[ -d "$machine" ] || fail "no settings folder %ProgramData%\\Quorvel"
if [ -n "$window" ]; then
  # The program's version resource carries the build's one version.
  resources=$(x86_64-w64-mingw32-windres -i "$dir/quorvel.exe" -O rc 2>/dev/null | tr -d '\r')
  v=${QUORVEL_VERSION//./,}
  for want in "FILEVERSION ${v//,/, ?}, ?0" "PRODUCTVERSION ${v//,/, ?}, ?0" \
              "\"ProductVersion\", \"${QUORVEL_VERSION//./\\.}\"" \
              "assemblyIdentity type=\"+win32\"+ name=\"+Quorvel\"+ version=\"+${QUORVEL_VERSION//./\\.}\\.0\""; do
    grep -Eq "$want" <<<"$resources" || fail "quorvel.exe's resources lack /$want/"
  done
fi
[ -z "$(user_run_value)" ] || fail "1.1.0's logon entry of the installing user stayed: '$(user_run_value)'"
if [ -n "$window" ]; then
  [ -f "$menu/Quorvel.lnk" ] || fail "no Start-menu entry: $(ls "$menu" 2>&1)"
  [ -z "$(run_value)" ] || fail "/AUTOSTART=0 made the logon entry '$(run_value)'"

  step="install again, by default"
  "$wine_run" "$setup" /S || fail "the installer ended with $?"
  [ "$(run_value)" = "$exe" ] || fail "the machine's logon entry is '$(run_value)'"
  [ -z "$(user_run_value)" ] || fail "a logon entry in HKCU: '$(user_run_value)'"
fi

# The hand-off file, written by the installed tool into the program's own
# folder, where an old workstation may well keep it.
step="the installed quorvel-scan"
"$wine_run" "$dir/quorvel-scan.exe" --ajuda | grep -q 'quorvel-scan PORTA' || fail "quorvel-scan --ajuda"

step="the installed quorvel-ini"
handoff='C:\Program Files\Quorvel\quorvel.txt'
"$wine_run" "$dir/quorvel-ini.exe" set Pesagem.BALANCA01 Peso 12.5 "$handoff"
[ "$("$wine_run" "$dir/quorvel-ini.exe" get pesagem.balanca01 PESO 0 "$handoff" | tr -d '\r')" = 12.5 ] ||
  fail "get did not read back what set wrote: $(od -c "$dir/quorvel.txt" | head)"
cp "$dir/quorvel.txt" "$work/handoff.before"

# The uninstaller copies itself away and returns at once unless _?= names its
# folder; the argument must reach it unquoted, so a batch file starts it.
uninstall() {
  printf '@"C:\\Program Files\\Quorvel\\uninstall.exe" /S _?=C:\\Program Files\\Quorvel\r\n@exit /b %%errorlevel%%\r\n' \
    >"$work/uninstall.cmd"
  "$wine_run" cmd.exe /c "Z:$(tr / '\\' <<<"$work/uninstall.cmd")"
}

installed_is_new() { cmp -s "$dir/quorvel.exe" "$work/zip/$top/quorvel.exe"; }
# The installed program made different from the new one (a PE file ignores
# bytes past its end), so that the upgrade shows in its bytes.
make_old() { printf 'old' >>"$dir/quorvel.exe"; ! installed_is_new || fail "make_old changed nothing"; }
window_shown() { xdotool search --onlyvisible --name '^Quorvel [0-9]' >/dev/null 2>&1; }
no_window() { ! window_shown; }
# A child that has ended stays a zombie until it is waited for.
running() { local st; st=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $st != Z* ]]; }
ended() { ! running "$1"; }

if [ -n "$window" ]; then
  step="silent upgrade over a copy that cannot close"
  # A port the machine does not have: the copy waits in its error message, and
  # the close it is asked for waits behind it.
  mkdir -p "$machine"
  printf '[Configura\xe7\xe3o]\r\nPorta=98\r\n' >"$machine_ini"
  make_old
  # By its Windows name, as the logon entry and the Start menu start it.
  "$wine_run" 'C:\Program Files\Quorvel\quorvel.exe' >/dev/null 2>&1 &
  stuck=$!
  track $stuck
  wait_until 20 xdotool search --name '^Erro$' >/dev/null 2>&1 || fail "the copy showed no error message"
  rc=0
  "$wine_run" "$setup" /S || rc=$?
  [ $rc -eq 0 ] || fail "the installer ended with $rc over a copy that cannot close"
  installed_is_new || fail "quorvel.exe was not replaced"
  aside=$(cd "$dir" && ls | grep -i '\.tmp$' || true)
  [ -n "$aside" ] || fail "the running file was not moved aside: $(ls "$dir")"
  reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' /v PendingFileRenameOperations |
    grep -qiF "$aside" || fail "$aside is not to be removed at the next restart"
  running $stuck || fail "the copy that could not close was stopped"
  kill $stuck && wait $stuck 2>/dev/null || true
  wait_until 10 bash -c "! xdotool search --name '^Erro$' >/dev/null 2>&1" || true
  rm -f "$dir/$aside"

  step="silent upgrade over a running copy"
  # No port: nothing stands between the copy and its close (the 1.1.0 settings
  # above name COM3).
  printf '[Configura\xe7\xe3o]\r\nPorta=0\r\n' >"$machine_ini"
  make_old
  "$wine_run" 'C:\Program Files\Quorvel\quorvel.exe' >/dev/null 2>&1 &
  qpid=$!
  track $qpid
  wait_until 20 window_shown || fail "the installed quorvel.exe showed no window"
  rc=0
  "$wine_run" "$setup" /S || rc=$?
  [ $rc -eq 0 ] || fail "the installer ended with $rc while quorvel.exe ran"
  installed_is_new || fail "quorvel.exe was not replaced"
  wait_until 10 ended $qpid || fail "the running copy was not closed"
  [ -z "$(cd "$dir" && ls | grep -i '\.tmp$' || true)" ] || fail "a file moved aside although the copy closed"
  # The closed copy comes back, now the new program.
  wait_until 20 window_shown || fail "the closed copy was not started again"

  step="uninstall while Quorvel runs"
  uninstall || fail "the uninstaller ended with $? while quorvel.exe ran"
  wait_until 10 no_window || fail "the running copy was not closed"
  [ ! -f "$dir/quorvel.exe" ] || fail "quorvel.exe stayed"
  rm -f "$machine_ini"
  # Installed again, so that the silent uninstall below finds everything.
  "$wine_run" "$setup" /S || fail "the installer ended with $?"
fi

step="silent uninstall"
uninstall || fail "the uninstaller ended with $?"
# uninstall.exe cannot remove itself while it runs in place.
left=$(cd "$dir" && ls | grep -v '^uninstall\.exe$' | paste -sd' ')
[ "$left" = quorvel.txt ] || fail "left in Program Files\\Quorvel: '$left' (the hand-off file alone expected)"
cmp -s "$dir/quorvel.txt" "$work/handoff.before" || fail "the hand-off file changed"
cmp -s "$settings" "$work/settings.before" || fail "the user's settings changed or went"
[ -d "$machine" ] || fail "the settings folder went"
[ ! -e "$menu" ] || fail "the Start-menu folder is still there: $(ls "$menu")"
[ -z "$(run_value)" ] || fail "the logon entry is still there"
[ -z "$(user_run_value)" ] || fail "a logon entry in HKCU"
! reg query "$uninstall_key" >/dev/null || fail "the Add/Remove Programs entry is still there"

echo "install: $(basename "$setup") installs, runs and uninstalls; $(basename "$portable") unpacks"
