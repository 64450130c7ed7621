#!/usr/bin/env bash
# Profile writes against their floor on Linux and under Wine: the median of a
# few repetitions of each write benchmark of profile_bench (BM_Write, and in
# place BM_WriteInPlace and BM_MoveSectionInPlace) over the median of BM_Floor
# for the same number of sections, in wall time. The repetitions of all of them
# are interleaved, so that a while of busy disk weighs on each alike. The CPU
# times beside them tell the writer's own work from waiting for the disk. Fails when a ratio is over
# LIMIT. Not part of the test run; the machine's load shows in the figures, so
# the load average is printed first.
#   bench/profile-ratios.sh [--build] [linux] [windows]
# Both systems when none is named. REPETITIONS (5), LIMIT (1.5), and the build
# folders LINUX_BUILD (build/default) and WINDOWS_BUILD (build/windows) may be
# set.
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=${REPETITIONS:-5}
limit=${LIMIT:-1.5}
linux_build=${LINUX_BUILD:-build/default}
windows_build=${WINDOWS_BUILD:-build/windows}
build=0
systems=()
for arg in "$@"; do
  case $arg in
    --build) build=1 ;;
    linux | windows) systems+=("$arg") ;;
    *)
      echo "profile-ratios: unknown argument $arg" >&2
      exit 2
      ;;
  esac
done
[ ${#systems[@]} -gt 0 ] || systems=(linux windows)

options=(--benchmark_filter='^BM_(Write|WriteInPlace|MoveSectionInPlace|Floor)/'
  --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true
  --benchmark_enable_random_interleaving=true --benchmark_format=json)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {
  local system=$1
  if [ "$system" = linux ]; then
    [ $build = 0 ] || cmake --build "$linux_build" --target profile_bench >&2
    "$linux_build/bench/profile/profile_bench" "${options[@]}"
  else
    [ $build = 0 ] || cmake --build "$windows_build" --target profile_bench >&2
    "$windows_build/wine-run" "$windows_build/bench/profile/profile_bench.exe" "${options[@]}"
    "$windows_build/wine-run" --stop
  fi
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
for system in "${systems[@]}"; do
  run "$system" >"$work/$system.json" 2>"$work/$system.err" || {
    cat "$work/$system.err" >&2
    echo "profile-ratios: the $system benchmarks failed" >&2
    exit 1
  }
  /usr/bin/python3 - "$system" "$work/$system.json" "$limit" <<'PY' || status=1
import json, sys

system, path, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
with open(path) as f:
    rows = json.load(f)["benchmarks"]
ok = True
for r in rows:
    if r.get("error_occurred"):
        print(f"{system}: {r['name']}: {r.get('error_message', 'failed')}")
        ok = False
scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
median = {r["run_name"]: r for r in rows if r.get("aggregate_name") == "median"}
if not median:  # one repetition: no aggregates
    median = {r["run_name"]: r for r in rows if r.get("run_type") == "iteration"}
for r in median.values():
    r["us"] = float(r["real_time"]) * scale[r["time_unit"]]
    r["cpu_us"] = float(r["cpu_time"]) * scale[r["time_unit"]]
print(f"{system} (median of the repetitions, wall time; floor = read, write a temporary file, flush, rename)")
for write in ("BM_Write", "BM_WriteInPlace", "BM_MoveSectionInPlace"):
    for sections in (1, 100, 1000):
        w, floor = median.get(f"{write}/{sections}"), median.get(f"BM_Floor/{sections}")
        if w is None or floor is None:
            print(f"  {write}/{sections}: missing")
            ok = False
            continue
        ratio = w["us"] / floor["us"]
        sizes = ""
        if "bytes_end" in w:
            sizes = "  file bytes: start {:.0f}, largest {:.0f}, end {:.0f}".format(
                *(float(w[k]) for k in ("bytes_start", "bytes_max", "bytes_end")))
        verdict = "ok" if ratio <= limit else f"OVER {limit}"
        print(f"  {write + '/' + str(sections):<26} {w['us']:9.1f} us  floor {floor['us']:9.1f} us"
              f"  ratio {ratio:5.2f} {verdict}  (CPU {w['cpu_us']:.0f} us, floor's"
              f" {floor['cpu_us']:.0f} us){sizes}")
        ok = ok and ratio <= limit
sys.exit(0 if ok else 1)
PY
done
exit $status
