#!/usr/bin/env bash
# Set-up, build, then generate the bundled example framework model and convert it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
/usr/bin/python3 examples/run_example.py
