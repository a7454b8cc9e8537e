#!/usr/bin/env bash
# Installs what the tests need, builds ovnbr (plain; with AddressSanitizer
# and UndefinedBehaviorSanitizer; 32-bit) and runs the whole test suite in
# each of those builds, and the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
ensure_packages cmake ninja-build g++ libgtest-dev libgmock-dev lprng p910nd rlpr socat iproute2 util-linux binutils \
  cups-daemon libcups2-dev g++-multilib googletest \
  cups-ipp-utils cups-filters ghostscript poppler-utils avahi-daemon dbus

jobs=$(nproc)
run_suite() { # build-dir sanitizer target [ctest selection...]; more cmake options in $extra
  local dir=$1 sanitizer=$2 target=$3
  shift 3
  cmake -S . -B "$dir" -G Ninja -DOVNBR_TESTS=ON -DOVNBR_SANITIZE="$sanitizer" ${extra:-} >/dev/null
  bash scripts/cups-tools.sh "$dir" build # CUPS's client tools, beside LPRng
  bash scripts/bsd-lpd.sh "$dir"          # BSD lpd, likewise unpacked
  cmake --build "$dir" -j "$jobs" --target "$target"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 "$@"
}

echo "== plain build =="
run_suite build "" all
bash windows/stage.sh

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_suite build-asan address ovnbr_tests
echo "== ThreadSanitizer build: the tests of threads printing at once, and the gateway's server =="
TSAN_OPTIONS=halt_on_error=1 run_suite build-tsan thread ovnbr_tests \
  -R 'Concurrency|ManyThreads|GatewayServer|ReceiveServer|Gateway\.|Fuzz'
echo "== 32-bit build: the suite on the layout the monitor was written for =="
if how=$(bash scripts/m32-runner.sh); then
  echo "32-bit programs run $how"
  extra=-DOVNBR_M32=ON run_suite build-m32 "" ovnbr_tests
else
  echo "skipping the 32-bit suite: $how"
fi
echo "== the Debian package: built, checked by lintian, installed, printed through CUPS, purged =="
debs=$(mktemp -d)
OVNBR_DEB_OUT=$debs bash scripts/package-test.sh
# The same package's service under systemd, in the test virtual machine.
bash scripts/vm/systemd-test.sh "$(ls "$debs"/ovnbr_*.deb)"
rm -rf "$debs"
