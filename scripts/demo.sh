#!/usr/bin/env bash
# Builds ovnbr and runs `ovnbr demo`.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages cmake ninja-build g++ libcups2-dev
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target ovnbr OVNBRmon
exec ./build/ovnbr demo
