#!/usr/bin/env bash
# The Windows stage of scripts/test.sh: OVNBRmon.dll for i686 and x86_64
# with mingw-w64, both checked with windows/check-dll.sh; the package
# ovnbr-VERSION-win32.zip and its files; then, under Wine set to report
# Windows 98, the monitor installed from the package's INF through Wine's
# setup API, every scenario of windows/run-scenarios.sh on the installed
# DLL and key, and both uninstall sections.  That runs for x86_64, and for
# i686 only where the kernel runs 32-bit programs itself (32-bit Wine does
# not work under user-mode emulation): elsewhere the i686 DLL gets the
# static checks alone, and the stage says so.
#
#   bash windows/stage.sh
# From the project root, after the plain build (build/ovnbr).  Exit status
# 0 only when every check passed.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
echo "== Windows build: OVNBRmon.dll (i686, x86_64), the package and the Wine scenarios =="
start=$SECONDS
ensure_packages --no-install-recommends g++-mingw-w64-i686 g++-mingw-w64-x86-64 \
  wine64 xvfb xauth imagemagick socat unzip
jobs=$(nproc)
failed=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

# ---- the builds and the static checks ----
build() { # ARCH [cmake options...]
  local arch=$1
  shift
  cmake -S . -B "build-win-$arch" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-w64-$arch.cmake" "$@" >/dev/null
  cmake --build "build-win-$arch" -j "$jobs"
  bash windows/check-dll.sh "$arch-w64-mingw32-objdump" "build-win-$arch/OVNBRmon.dll" || failed=$((failed + 1))
}
build x86_64
# The i686 build makes the zip, with the x86_64 DLL in its WINE64 folder.
build i686 -DOVNBR_WIN64_DLL="$PWD/build-win-x86_64/OVNBRmon.dll"

# ---- the package ----
zip=$(ls build-win-i686/ovnbr-*-win32.zip)
echo "== $zip"
unzip -l "$zip"
package=$(mktemp -d)
trap 'rm -rf "$package"' EXIT
unzip -q "$zip" -d "$package"
names=$(cd "$package" && find . -type f | sed 's|^\./||' | sort | paste -sd ' ')
if [ "$names" = "OVNBRMON.DLL OVNBRMON.INF README.TXT WINE64/OVNBRMON.DLL WINE64/OVNBRMON.INF WINE64/README.TXT" ] &&
  cmp -s "$package/OVNBRMON.DLL" build-win-i686/OVNBRmon.dll &&
  cmp -s "$package/WINE64/OVNBRMON.DLL" build-win-x86_64/OVNBRmon.dll; then
  pass "the zip holds the i686 DLL, the INF and README.TXT, and the x86_64 DLL in WINE64"
else
  fail "the zip holds '$names' (or DLLs other than the builds')"
fi
for text in OVNBRMON.INF README.TXT WINE64/OVNBRMON.INF WINE64/README.TXT; do
  # Plain ASCII, every line ended by CR LF.
  if LC_ALL=C grep -q '[^[:print:][:space:]]' "$package/$text" ||
    [ "$(grep -c $'\r$' "$package/$text")" != "$(wc -l <"$package/$text")" ]; then
    fail "$text is not plain ASCII with DOS line ends"
  fi
done
grep -q '^Signature="\$CHICAGO\$"' <(tr -d '\r' <"$package/OVNBRMON.INF") ||
  fail "OVNBRMON.INF is not in the Windows 95 dialect"

# ---- under Wine: install, every scenario, uninstall ----
monitor_key='HKLM\System\CurrentControlSet\Control\Print\Monitors\Ovrane TCP/IP Nimbrel Port'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OvraneNimbrelPort'

wine_run() { # ARCH: install from the package, the scenarios, uninstall
  local arch=$1 folder run system
  folder=$package
  [ "$arch" = x86_64 ] && folder=$package/WINE64
  # The test spooler and its winspool.drv, without the built DLL beside
  # them: the monitor can only come from the installation.
  run=$PWD/build-win-$arch/installed
  mkdir -p "$run"
  cp "build-win-$arch/ovnbr_spooler.exe" "build-win-$arch/winspool.drv" \
    "build-win-$arch/spoolss.dll" "build-win-$arch/ovnbr_text_test.exe" "$run/"
  rm -f "$run/OVNBRmon.dll"
  (
    export OVNBR_WINE_ARCH=$arch WINEPREFIX=$run/wineprefix
    source windows/wine.sh
    make_prefix
    system=$WINEPREFIX/drive_c/windows/system32
    inf='Z:'$(tr / '\\' <<<"$folder/OVNBRMON.INF")
    installed_inf='C:\windows\inf\OVNBRMON.INF'
    hinf() { timeout 120 "$wine" rundll32 setupapi,InstallHinfSection "$1" 128 "$2"; timeout 60 "$wineserver" -w; }
    has_key() { timeout 60 "$wine" reg query "$@" >/dev/null 2>&1; }
    no_key() { ! has_key "$@"; }
    bad=0
    check() { # DESCRIPTION CONDITION...
      local what=$1
      shift
      if "$@"; then pass "$arch: $what"; else fail "$arch: $what"; bad=1; fi
    }
    # What an earlier, interrupted run may have left.
    if [ -e "$system/OVNBRmon.dll" ] || has_key "$monitor_key"; then
      echo "removing an earlier installation"
      hinf RemoveAll "$inf"
    fi

    echo "== $arch: the platform's string functions"
    timeout 120 "$wine" "$run/ovnbr_text_test.exe" | tr -d '\r' || bad=1
    timeout 60 "$wine" reg add 'HKCU\Software\Wine' /v Version /d win98 /f >/dev/null 2>&1

    echo "== $arch: installing from $inf"
    hinf DefaultInstall "$inf"
    check "the INF copied OVNBRmon.dll into the system folder" cmp -s "$system/OVNBRmon.dll" "$folder/OVNBRMON.DLL"
    check "the INF wrote the monitor's Driver" has_key "$monitor_key" /v Driver
    check "the INF copied itself and README.TXT" \
      test -f "$WINEPREFIX/drive_c/windows/inf/OVNBRMON.INF" -a -f "$WINEPREFIX/drive_c/windows/help/OVNBRMON.TXT"
    check "the INF registered its uninstallation" has_key "$uninstall_key" /v UninstallString

    echo "== $arch: the scenarios on the installed monitor"
    OVNBR_SPOOLER_INSTALLED=1 bash windows/run-scenarios.sh "$run" build/ovnbr || bad=1

    echo "== $arch: DefaultUninstall (the ports' settings stay)"
    hinf DefaultUninstall "$installed_inf"
    check "DefaultUninstall removed OVNBRmon.dll, the INF and OVNBRMON.TXT" \
      test ! -e "$system/OVNBRmon.dll" -a ! -e "$WINEPREFIX/drive_c/windows/inf/OVNBRMON.INF" \
      -a ! -e "$WINEPREFIX/drive_c/windows/help/OVNBRMON.TXT"
    check "DefaultUninstall removed Driver" no_key "$monitor_key" /v Driver
    check "DefaultUninstall removed the uninstallation entry" no_key "$uninstall_key"
    check "DefaultUninstall kept the ports' settings" has_key "$monitor_key\\Config"

    echo "== $arch: RemoveAll from the package's INF"
    hinf RemoveAll "$inf"
    check "RemoveAll left no DLL" test ! -e "$system/OVNBRmon.dll"
    check "RemoveAll left no monitor key" no_key "$monitor_key"
    timeout 30 "$wineserver" -k || true
    exit $bad
  ) || failed=$((failed + 1))
}

# Whether the kernel itself runs a 32-bit x86 program: one that only a
# binfmt_misc emulator (qemu-i386) runs does not count.
runs_32bit() {
  local probe status handler
  for handler in /proc/sys/fs/binfmt_misc/*; do
    if grep -qs '^enabled' "$handler" && grep -qs 'qemu-i386' "$handler"; then
      why="32-bit programs run here only under qemu-i386 (binfmt_misc), where 32-bit Wine does not work"
      return 1
    fi
  done
  probe=$(mktemp -d)
  printf 'void _start(void){ __asm__ volatile("movl $1,%%eax; movl $7,%%ebx; int $0x80"); }\n' >"$probe/p.c"
  status=0
  { gcc -m32 -nostdlib -static -o "$probe/p" "$probe/p.c" && "$probe/p"; } >/dev/null 2>&1 || status=$?
  rm -rf "$probe"
  [ $status = 7 ] && return 0
  why="the kernel does not run 32-bit programs"
  return 1
}

if [ "$(id -u)" -ne 0 ]; then
  # A network namespace of their own and the reserved source ports.
  echo "skipping the Wine scenarios: they need root"
else
  wine_run x86_64
  if runs_32bit; then
    # Debian's 32-bit Wine comes from the i386 architecture; a machine that
    # cannot get it says so instead of failing for want of it.
    if { dpkg -s wine32:i386 >/dev/null 2>&1 ||
         { dpkg --add-architecture i386 && apt-get update -qq; }; } &&
       ensure_packages --no-install-recommends wine32:i386; then
      wine_run i686
    else
      echo "i686 under Wine: not run: wine32:i386 could not be installed; the i686 DLL had the static checks above (processor and imports)"
    fi
  else
    echo "i686 under Wine: not run: $why; the i686 DLL had the static checks above (processor and imports)"
  fi
fi

echo "== Windows stage: $((SECONDS - start)) s, $failed failed"
[ $failed = 0 ]
