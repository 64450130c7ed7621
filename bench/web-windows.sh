#!/usr/bin/env bash
# The web endpoint's benchmarks (bench/web/web_bench, built for Linux) against
# quorvel.exe under Wine: Wine's sockets are the host's, so the Linux clients
# reach the Windows program. Uses the Windows build's own prefix and wineserver;
# not part of the test run, and not to be run beside the Windows tests.
#   bench/web-windows.sh [benchmark options, e.g. --benchmark_filter=Hostile]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build/default --target web_bench quorvel-sim
cmake --build build/windows --target quorvel
export WEB_BENCH_WINE_RUN=$PWD/build/windows/wine-run
export WEB_BENCH_WINE_EXE=$PWD/build/windows/shell/quorvel.exe
trap '"$WEB_BENCH_WINE_RUN" --stop' EXIT
"$WEB_BENCH_WINE_RUN" --start
filter='--benchmark_filter=Throughput|Idle|Hostile|Close'
build/default/bench/web/web_bench "$filter" "$@"
