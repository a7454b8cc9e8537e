#!/usr/bin/env bash
# Part of the Windows stage (windows/stage.sh), for one width of Wine: the
# monitor installed from FOLDER's INF through Wine's setup API, every
# scenario of windows/run-scenarios.sh on the installed DLL and key, and both
# uninstall sections; for x86_64 also the CD's files (CD, read-only) as
# Windows 98 meets them.  The stage runs it for i686 on this machine or in
# the test virtual machine (scripts/vm/wine-i686.sh), with the same lines.
#
#   bash windows/wine-run.sh ARCH FOLDER CD
# From the project root, after the plain build (build/ovnbr) and the
# stage's build of build-win-ARCH.  Exit status 0 only when every check
# passed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

arch=$1
folder=$(cd "$2" && pwd) || exit 1
cd_files=$(cd "$3" && pwd) || exit 1
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; }
monitor_key='HKLM\System\CurrentControlSet\Control\Print\Monitors\Ovrane TCP/IP Nimbrel Port'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OvraneNimbrelPort'

# The test spooler and its winspool.drv, without the built DLL beside
# them: the monitor can only come from the installation.
run=$PWD/build-win-$arch/installed
mkdir -p "$run"
cp "build-win-$arch/ovnbr_spooler.exe" "build-win-$arch/winspool.drv" \
  "build-win-$arch/spoolss.dll" "build-win-$arch/ovnbr_text_test.exe" "$run/"
rm -f "$run/OVNBRmon.dll"
export OVNBR_WINE_ARCH=$arch WINEPREFIX=$run/wineprefix
source windows/wine.sh
make_prefix
system=$WINEPREFIX/drive_c/windows/system32
winpath() { echo "Z:$(tr / '\\' <<<"$1")"; }
inf=$(winpath "$folder/OVNBRMON.INF")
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
# What a folder holds, with sizes and dates: an installation from it
# must leave it as it was (a CD cannot be written).
contents() { find "$1" -printf '%P %s %T@ %m\n' | sort; }
same_contents() { [ "$(contents "$1")" = "$2" ]; }
install_from() { # FOLDER: DefaultInstall from its INF, and what it leaves
  local before
  before=$(contents "$1")
  hinf DefaultInstall "$(winpath "$1/OVNBRMON.INF")"
  check "the INF copied OVNBRmon.dll into the system folder" cmp -s "$system/OVNBRmon.dll" "$1/OVNBRMON.DLL"
  check "the INF wrote the monitor's Driver" has_key "$monitor_key" /v Driver
  check "the INF copied itself and README.TXT" \
    test -f "$WINEPREFIX/drive_c/windows/inf/OVNBRMON.INF" -a -f "$WINEPREFIX/drive_c/windows/help/OVNBRMON.TXT"
  check "the INF registered its uninstallation" has_key "$uninstall_key" /v UninstallString
  check "the installation wrote nothing beside the INF" same_contents "$1" "$before"
  # Wine's setupapi gives the copies of read-only files (a CD's all
  # are) the read-only attribute, and then its DelFiles cannot delete
  # them: the stage says so and makes them writable, so that the
  # uninstall sections are checked for what they remove.
  local copies=("$system/OVNBRmon.dll" "$WINEPREFIX/drive_c/windows/inf/OVNBRMON.INF"
    "$WINEPREFIX/drive_c/windows/help/OVNBRMON.TXT")
  if [ -n "$(find "${copies[@]}" -maxdepth 0 ! -perm /222 2>/dev/null)" ]; then
    echo "$arch: the installed copies are read-only like the files they came from; made writable for the uninstall"
    chmod u+w "${copies[@]}"
  fi
}
# What an earlier, interrupted run may have left.
if [ -e "$system/OVNBRmon.dll" ] || has_key "$monitor_key"; then
  echo "removing an earlier installation"
  hinf RemoveAll "$inf"
fi

echo "== $arch: the platform's string functions"
timeout 120 "$wine" "$run/ovnbr_text_test.exe" | tr -d '\r' || bad=1
timeout 60 "$wine" reg add 'HKCU\Software\Wine' /v Version /d win98 /f >/dev/null 2>&1

if [ "$arch" = x86_64 ]; then
  # The CD's INF and i686 DLL as Windows 98 meets them: read-only files
  # in a read-only folder.  Installing and removing them here proves the
  # INF's part; the scenarios need a DLL of Wine's own width.
  echo "== $arch: installing from the CD's files, read-only, in $(winpath "$cd_files")"
  install_from "$cd_files"
  hinf DefaultUninstall "$installed_inf"
  check "DefaultUninstall removed the CD's OVNBRmon.dll and the INF's copy" \
    test ! -e "$system/OVNBRmon.dll" -a ! -e "$WINEPREFIX/drive_c/windows/inf/OVNBRMON.INF"
  hinf RemoveAll "$(winpath "$cd_files/OVNBRMON.INF")"
  check "RemoveAll from the CD left no monitor key" no_key "$monitor_key"
fi
before=$(contents "$folder")

echo "== $arch: installing from $inf"
install_from "$folder"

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
check "nothing was written beside the INF it all ran from" same_contents "$folder" "$before"
timeout 30 "$wineserver" -k || true
exit $bad
