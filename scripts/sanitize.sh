#!/usr/bin/env bash
# Builds the whole program and its tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (preset "asan", build/asan) and runs the suite.
# Extra arguments go to ctest, e.g. scripts/sanitize.sh -R faults.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset asan
cmake --build --preset asan
# A test that fails is run once more, and both results stay in the log: the
# end-to-end test of the real program failed once in some runs here under the
# sanitizers, after the program had ended (a black screen), and passed on
# every run alone; a test that fails for a reason of its own fails twice.
ctest --preset asan --repeat until-pass:2 "$@"
