#!/usr/bin/env bash
# The Windows stage of scripts/test.sh: OVNBRmon.dll for i686 and x86_64
# with mingw-w64, both checked with windows/check-dll.sh; the package
# ovnbr-VERSION-win32.zip and its files; the install media
# ovnbr-VERSION-win9x.iso and .img, read back with Debian's own readers;
# then, under Wine set to report Windows 98, the monitor installed from the
# CD's files in a read-only folder and from the package's INF through
# Wine's setup API, every scenario of windows/run-scenarios.sh on the
# installed DLL and key, and both uninstall sections (windows/wine-run.sh).
# That runs for x86_64, and for i686 where the kernel runs 32-bit programs
# itself (32-bit Wine does not work under user-mode emulation); elsewhere
# the i686 part runs in the test virtual machine (scripts/vm/), and where
# none can be had the i686 DLL gets the static checks alone, and the stage
# says so.
#
#   bash windows/stage.sh
# OVNBR_WINDOWS_VM=1 runs the i686 part in the virtual machine also where
# this kernel could run it.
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
wine_run() { # ARCH FOLDER: install from FOLDER's INF, the scenarios, uninstall
  bash windows/wine-run.sh "$1" "$2" "$media/cd" || failed=$((failed + 1))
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
  # The x86_64 monitor from the zip's WINE64 folder; the i686 one from the
  # CD's files, read-only as on a CD.
  wine_run x86_64 "$package/WINE64"
  why="OVNBR_WINDOWS_VM=1"
  if [ "${OVNBR_WINDOWS_VM:-}" != 1 ] && runs_32bit; then
    # Debian's 32-bit Wine comes from the i386 architecture; a machine that
    # cannot get it says so instead of failing for want of it.
    if { dpkg -s wine32:i386 >/dev/null 2>&1 ||
         { dpkg --add-architecture i386 && apt-get update -qq; }; } &&
       ensure_packages --no-install-recommends wine32:i386; then
      wine_run i686 "$media/cd"
    else
      echo "i686 under Wine: not run: wine32:i386 could not be installed; the i686 DLL had the static checks above (processor and imports)"
    fi
  else
    # Where this kernel cannot run 32-bit Wine (or OVNBR_WINDOWS_VM=1 asks
    # for it), a virtual machine whose kernel can runs the same part, on
    # this tree and the same CD files, shared into it.
    echo "== i686 under Wine in a virtual machine${why:+ ($why)}"
    status=0
    printf 'cd %q && bash windows/wine-run.sh i686 %q %q\n' "$PWD" "$media/cd" "$media/cd" >"$media/vm-job"
    bash scripts/vm/run.sh --share "$PWD" --share "$media/cd:ro" 1200 "$media/vm-job" || status=$?
    case $status in
      0) ;;
      2) echo "i686 under Wine: not run: no virtual machine could run it (above); the i686 DLL had the static checks above (processor and imports)" ;;
      *) failed=$((failed + 1)) ;;
    esac
  fi
fi

echo "== Windows stage: $((SECONDS - start)) s, $failed failed"
[ $failed = 0 ]
