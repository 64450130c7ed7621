#!/usr/bin/env bash
# Installs what Quorvel needs to build, test and run on Debian 12. Only missing
# packages are installed, so a second run costs a second.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev libgtest-dev libgmock-dev libbenchmark-dev
  fonts-wine locales xvfb xauth xdotool x11-apps xclip python3-xlib imagemagick
  # The Windows build: mingw-w64 (64-bit, posix threads), GoogleTest's sources
  # for that target, Wine to run the programs and tests, NSIS for the installer.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  googletest wine wine64 nsis
  # The browser tests of the local web endpoint: Debian's chromium, driven
  # headless through its WebDriver from Debian's python3.
  chromium chromium-driver python3-selenium
  # The local web endpoint's HTTP library (Boost.Beast and Boost.Asio, header-only,
  # for both builds), and curl for its tests.
  libboost1.74-dev curl
  # Network scales: ser2net bridges a pseudo-terminal to TCP in the tests, as a
  # serial device server does.
  ser2net
  # The readers that other software reads the hand-off file with, in the
  # profile tests: PHP, Python's configparser, Free Pascal's IniFiles.
  php-cli python3 fp-compiler fp-units-fcl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Numbers must read and write the same in every locale; the tests check under a
# decimal-comma locale too.
if ! locale -a 2>/dev/null | grep -qi '^pt_BR\.utf-\?8$'; then
  $sudo sed -i 's/^# *\(pt_BR.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  $sudo locale-gen >/dev/null
fi

# Debian source packages for the Windows build, which has no mingw packages of
# them: fetched with apt-get from the source indexes of the very mirrors that
# this machine's apt already uses (its deb lines, read as deb-src), and
# unpacked once under /usr/local/src. apt-get checks the files against the
# signed index. The version is that of BINARY, the Linux package built from the
# same source and installed above, so that both builds use one version and a
# security update of the mirror moves both.
#   debian_source PACKAGE BINARY DEST
debian_source() {
  local package=$1 binary=$2 dest=$3
  [ -d "$dest" ] && return 0
  local version
  version=$(dpkg-query -W -f='${Version}' "$binary")
  echo "setup: fetching the Debian source of $package $version"
  local work
  work=$(mktemp -d)
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src" "$work/sources.list.d"
  : >"$work/sources.list"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"$work/sources.list"
  fi
  local f
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$work/sources.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$work/sources.list.d/$(basename "$f")"
  done
  local apt_src=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/sources.list.d"
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o APT::Sandbox::User=root)
  $sudo apt-get "${apt_src[@]}" -qq update
  (cd "$work/src" && $sudo apt-get "${apt_src[@]}" -qq source --download-only "$package=$version")
  local dsc
  dsc=$(ls "$work/src"/*.dsc)
  (cd "$work/src" && $sudo dpkg-source --no-check -q -x "$dsc" tree >/dev/null)
  $sudo mkdir -p "$(dirname "$dest")"
  # Another set-up may have finished first: keep whichever tree landed.
  $sudo mv -T "$work/src/tree" "$dest" 2>/dev/null || true
  rm -rf "$work"
}

# Google Benchmark for the Windows build, beside GoogleTest's sources.
debian_source benchmark libbenchmark-dev /usr/local/src/benchmark-1.7.1
