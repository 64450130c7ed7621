#!/usr/bin/env bash
# The test command: installs what is missing, builds everything and runs the
# suite twice: the Linux build, then the Windows build under Wine. Arguments go
# to both ctest runs (for example -R Profile).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default
cmake --build --preset default
ctest --preset default "$@"

cmake --preset windows
cmake --build --preset windows
# A pattern may match Linux tests only; the Windows run then has nothing to do.
# A Windows test that fails is run once more, and both results are in the log:
# now and then Wine fails to start a process, silently, in a fraction of a
# second (once in some thousands of runs), and a test that fails for a reason
# of its own fails the second time too.
if [ $# -gt 0 ]; then
  ctest --preset windows --no-tests=ignore --repeat until-pass:2 "$@"
else
  ctest --preset windows --repeat until-pass:2
fi
