#!/usr/bin/env bash
# The web endpoint's benchmarks (bench/web/web_bench) against the real program
# on a virtual display: the event's delay after the line end, the throughput of
# GET /api/v1/weight against the bare library, and the footprint of 32 event
# streams held open for SOAK_SECONDS (600 for the full soak). Not part of the
# test run.
#   bench/web.sh [SOAK_SECONDS] [BUILD_DIR] [benchmark options, e.g. --benchmark_filter=Latency]
set -euo pipefail
cd "$(dirname "$0")/.."
export WEB_BENCH_SOAK_SECONDS=${1:-20}
bin=${2:-build/default}
shift $(($# < 2 ? $# : 2))
cmake --build "$bin" --target web_bench
. scripts/sim-env.sh
start_xvfb
"$bin/bench/web/web_bench" "$@"
