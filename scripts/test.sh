#!/usr/bin/env bash
# Installs what the tests need, builds ovnbr (plain; with AddressSanitizer
# and UndefinedBehaviorSanitizer; 32-bit) and runs the whole test suite in
# each of those builds, and the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
ensure_packages cmake ninja-build g++ libgtest-dev libgmock-dev lprng p910nd socat iproute2 util-linux binutils \
  cups-daemon libcups2-dev g++-multilib googletest

jobs=$(nproc)
run_suite() { # build-dir sanitizer target [ctest selection...]; more cmake options in $extra
  local dir=$1 sanitizer=$2 target=$3
  shift 3
  cmake -S . -B "$dir" -G Ninja -DOVNBR_TESTS=ON -DOVNBR_SANITIZE="$sanitizer" ${extra:-} >/dev/null
  bash scripts/cups-tools.sh "$dir" build # CUPS's client tools, beside LPRng
  cmake --build "$dir" -j "$jobs" --target "$target"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 "$@"
}

# The Windows build: OVNBRmon.dll for i686 and x86_64 with mingw-w64, both
# checked with objdump, and the x86_64 one run under Wine by the test
# spooler against `ovnbr` of the plain build.  Running the i686 DLL would
# need 32-bit Wine (an i386 architecture), which CI does not install.
windows_stage() {
  echo "== Windows build: OVNBRmon.dll (i686, x86_64) and the Wine scenarios =="
  local start=$SECONDS arch
  ensure_packages --no-install-recommends g++-mingw-w64-i686 g++-mingw-w64-x86-64 \
    wine64 xvfb xauth imagemagick socat
  for arch in i686 x86_64; do
    cmake -S . -B "build-win-$arch" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-w64-$arch.cmake" >/dev/null
    cmake --build "build-win-$arch" -j "$jobs"
    bash windows/check-dll.sh "$arch-w64-mingw32-objdump" "build-win-$arch/OVNBRmon.dll"
  done
  if [ "$(id -u)" -eq 0 ]; then
    bash windows/run-scenarios.sh build-win-x86_64 build/ovnbr
  else
    # A network namespace of their own and the reserved source ports.
    echo "skipping the Wine scenarios: they need root"
  fi
  echo "== Windows stage: $((SECONDS - start)) s"
}

echo "== plain build =="
run_suite build "" all
windows_stage

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_suite build-asan address ovnbr_tests
echo "== ThreadSanitizer build: the tests of threads printing at once =="
TSAN_OPTIONS=halt_on_error=1 run_suite build-tsan thread ovnbr_tests -R 'Concurrency|ManyThreads'
echo "== 32-bit build: the suite on the layout the monitor was written for =="
if how=$(bash scripts/m32-runner.sh); then
  echo "32-bit programs run $how"
  extra=-DOVNBR_M32=ON run_suite build-m32 "" ovnbr_tests
else
  echo "skipping the 32-bit suite: $how"
fi
echo "== the Debian package: built, checked by lintian, installed, printed through CUPS, purged =="
bash scripts/package-test.sh
