#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine lacks for building and testing tarvel2onnx.
# Idempotent, and quick when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(build-essential cmake ninja-build git protobuf-compiler libprotobuf-dev libonnx-dev
  python3 python3-dev python3-onnx python3-numpy python3-protobuf python3-pytest pybind11-dev
  libgtest-dev libgmock-dev clang libclang-rt-14-dev nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# onnxruntime for Node.js runs converted models in the tests (version pinned by the lock file).
if [ ! -f tests/ort/node_modules/onnxruntime-node/package.json ] ||
   [ tests/ort/package-lock.json -nt tests/ort/node_modules/.package-lock.json ]; then
  echo "setup: installing onnxruntime-node"
  (cd tests/ort && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
