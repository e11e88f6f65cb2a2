#!/usr/bin/env bash
# Set-up, build and the whole test suite: C++ unit tests and pytest through CTest, then the
# sanitizer build's bad-input tests and a short fuzz run. Ends with CTest's summary line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
summary=$(mktemp)
(cd build && ctest --output-on-failure -j"$(nproc)") | tee "$summary"
if [ -x scripts/sanitize.sh ]; then scripts/sanitize.sh; fi
grep -E 'tests passed|tests failed' "$summary" | tail -n 1
rm -f "$summary"
