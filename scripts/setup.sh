#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine lacks for building and testing tarvel2onnx.
# Idempotent, and quick when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(build-essential cmake ninja-build git protobuf-compiler libprotobuf-dev libonnx-dev
  python3 python3-dev python3-onnx python3-numpy python3-protobuf python3-pytest pybind11-dev
  libgtest-dev libgmock-dev clang libclang-rt-14-dev)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js (with npm) may come from another packaging than Debian's; install it only when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# onnxruntime for Node.js runs converted models in the tests (version pinned by the lock file).
wanted=$(sed -n 's/.*"onnxruntime-node": *"\([^"]*\)".*/\1/p' tests/ort/package.json)
installed=$(sed -n 's/^  "version": *"\([^"]*\)".*/\1/p' \
  tests/ort/node_modules/onnxruntime-node/package.json 2>/dev/null || true)
if [ "$wanted" != "$installed" ]; then
  echo "setup: installing onnxruntime-node"
  (cd tests/ort && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
