#!/usr/bin/env bash
# The Windows stage of scripts/test.sh: OVNBRmon.dll for i686 and x86_64
# with mingw-w64, both checked with windows/check-dll.sh; the package
# ovnbr-VERSION-win32.zip and its files; the install media
# ovnbr-VERSION-win9x.iso and .img, read back with Debian's own readers;
# then, under Wine set to report Windows 98, the monitor installed from the
# CD's files in a read-only folder and from the package's INF through
# Wine's setup API, every scenario of windows/run-scenarios.sh on the
# installed DLL and key, and both uninstall sections.  That runs for
# x86_64, and for i686 only where the kernel runs 32-bit programs itself
# (32-bit Wine does not work under user-mode emulation): elsewhere the i686
# DLL gets the static checks alone, and the stage says so.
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
  wine64 xvfb xauth imagemagick socat unzip xorriso mtools genisoimage \
  cups-daemon cups-ipp-utils cups-filters ghostscript poppler-utils avahi-daemon dbus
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
media=$(mktemp -d)
source scripts/cleanup.sh
# The read-only copy of the CD below is made writable again to be removed;
# whatever the removal meets, the stage's result stands.
remove_stage_folders() {
  local status=$?
  set +e
  chmod -R u+w "$media" 2>/dev/null
  remove_trees "$package" "$media"
  exit $status
}
trap remove_stage_folders EXIT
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

# ---- the install media ----
# Read back as Windows would read them: the CD's ISO 9660 names (8.3,
# upper case, version ";1") and its Joliet names, the floppy's FAT names;
# each file taken out of the image and compared with the build's.
iso=$(ls build-win-i686/ovnbr-*-win9x.iso)
img=$(ls build-win-i686/ovnbr-*-win9x.img)
expected_iso="${zip%-win32.zip}-win9x.iso"
[ "$iso" = "$expected_iso" ] && [ "$img" = "${expected_iso%.iso}.img" ] ||
  fail "the images are not named as the zip is: $iso $img"
echo "== $iso ($(stat -c %s "$iso") bytes)"
# A listing that fails leaves the names below empty, and those checks fail.
isoinfo -d -i "$iso" | grep -E '^(Volume id|Joliet|Rock Ridge|NO Rock Ridge)' || true
isoinfo -l -i "$iso" || true
echo "== $iso, Joliet"
isoinfo -J -l -i "$iso" || true
echo "== $img ($(stat -c %s "$img") bytes)"
mdir -i "$img" :: || true
built() { # NAME: the build's file of that name
  case $1 in
    OVNBRMON.DLL) echo build-win-i686/OVNBRmon.dll ;;
    *) echo "build-win-i686/package/$1" ;;
  esac
}
files="OVNBRMON.DLL OVNBRMON.INF README.TXT"
mkdir "$media/cd" "$media/floppy"
names=$(isoinfo -f -i "$iso" | sort | paste -sd ' ') || true
joliet=$(isoinfo -J -f -i "$iso" | sort | paste -sd ' ') || true
if [ "$names" = "/OVNBRMON.DLL;1 /OVNBRMON.INF;1 /README.TXT;1" ] &&
  [ "$joliet" = "/OVNBRMON.DLL /OVNBRMON.INF /README.TXT" ]; then
  pass "the CD holds OVNBRMON.DLL, OVNBRMON.INF and README.TXT at its root, in ISO 9660 and Joliet names"
else
  fail "the CD holds '$names', in Joliet '$joliet'"
fi
names=$(mdir -i "$img" -b :: | sort | paste -sd ' ') || true
if [ "$names" = "::/OVNBRMON.DLL ::/OVNBRMON.INF ::/README.TXT" ] &&
  [ "$(stat -c %s "$img")" = 1474560 ] &&
  [ "$(dd if="$img" bs=1 skip=54 count=8 status=none)" = "FAT12   " ]; then
  pass "the floppy is a 1,474,560-byte FAT12 image holding OVNBRMON.DLL, OVNBRMON.INF and README.TXT"
else
  fail "the floppy holds '$names' ($(stat -c %s "$img") bytes)"
fi
for name in $files; do
  if isoinfo -i "$iso" -x "/$name;1" >"$media/cd/$name" && cmp "$media/cd/$name" "$(built "$name")" &&
    mcopy -n -i "$img" "::$name" "$media/floppy/$name" && cmp "$media/floppy/$name" "$(built "$name")"; then
    pass "$name on the CD and on the floppy is the build's"
  else
    fail "$name on the CD or the floppy differs from the build's"
  fi
done
# The same bytes again from the same files, though their own dates change.
cp "$iso" "$img" "$media/"
touch build-win-i686/package/OVNBRMON.DLL build-win-i686/package/OVNBRMON.INF build-win-i686/package/README.TXT
cmake --build build-win-i686 --target win9x_media >/dev/null
if cmp "$iso" "$media/${iso##*/}" && cmp "$img" "$media/${img##*/}"; then
  pass "made again, both images are the same bytes"
else
  fail "made again, the images differ"
fi
# Files that outgrow the floppy stop the build, which says so.
head -c 1500000 /dev/zero >"$media/BIG.DLL"
if out=$(cmake "-DFILES=$media/BIG.DLL;$media/cd/README.TXT" -DISO="$media/big.iso" -DIMG="$media/big.img" \
    -DLABEL=OVNBR -DEPOCH=0 -DXORRISO=xorriso -DMFORMAT=mformat -DMCOPY=mcopy -P windows/media.cmake 2>&1); then
  fail "files of 1.5 MB made a floppy image"
elif grep -q 'no longer fit on one floppy' <<<"$out" && [ ! -e "$media/big.img" ]; then
  pass "files of 1.5 MB make no floppy image, and the build says why"
else
  fail "files of 1.5 MB failed otherwise: $out"
fi
rm -f "$media/BIG.DLL" "$media/big.iso"
# The CD as Windows finds it: files and folder that nothing can write.
chmod a-w "$media/cd"/* "$media/cd"

# ---- under Wine: install, every scenario, uninstall ----
monitor_key='HKLM\System\CurrentControlSet\Control\Print\Monitors\Ovrane TCP/IP Nimbrel Port'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OvraneNimbrelPort'

wine_run() { # ARCH: install from the package, the scenarios, uninstall
  local arch=$1 folder run system
  # The i686 monitor from the CD's files, read-only as on a CD; the x86_64
  # one from the zip's WINE64 folder.
  folder=$media/cd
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
      echo "== $arch: installing from the CD's files, read-only, in $(winpath "$media/cd")"
      install_from "$media/cd"
      hinf DefaultUninstall "$installed_inf"
      check "DefaultUninstall removed the CD's OVNBRmon.dll and the INF's copy" \
        test ! -e "$system/OVNBRmon.dll" -a ! -e "$WINEPREFIX/drive_c/windows/inf/OVNBRMON.INF"
      hinf RemoveAll "$(winpath "$media/cd/OVNBRMON.INF")"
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
