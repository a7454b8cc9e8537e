#!/usr/bin/env bash
# Installs what the tests need, builds ovnbr twice (plain, and with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs the whole test
# suite in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
ensure_packages cmake ninja-build g++ libgtest-dev libgmock-dev lprng p910nd socat iproute2 util-linux binutils

jobs=$(nproc)
run_suite() { # build-dir sanitizer
  cmake -S . -B "$1" -G Ninja -DOVNBR_TESTS=ON -DOVNBR_SANITIZE="$2" >/dev/null
  cmake --build "$1" -j "$jobs"
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --timeout 300
}

echo "== plain build =="
run_suite build ""
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_suite build-asan address
