#!/usr/bin/env bash
# Set-up, build and the whole test suite: C++ unit tests and pytest through CTest, then the
# sanitizer build's bad-input tests and a short fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
(cd build && ctest --output-on-failure -j"$(nproc)")
if [ -x scripts/sanitize.sh ]; then scripts/sanitize.sh; fi
