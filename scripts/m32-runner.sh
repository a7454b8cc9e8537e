#!/usr/bin/env bash
# Makes sure this machine can run 32-bit x86 programs, for the 32-bit suite.
# Prints how they run ("natively", or "under qemu-i386-static (binfmt_misc)")
# and exits 0; or prints why they cannot and exits 1.
#
# A kernel built without 32-bit support refuses them ("Exec format error").
# There the programs run under Debian's user-mode emulator, registered with
# the kernel's binfmt_misc for the i386 ELF header with the F flag (the
# kernel keeps the emulator open, so it is found inside any mount namespace).
# The registration belongs to the whole machine: an existing one is used as
# it is, and one made here is left in place for later runs.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The probe prints the program the kernel really runs: relative to a
# descriptor of /proc, an emulator passes the question through unanswered.
cat >"$work/probe.c" <<'PROBE'
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
int main(void)
{
    char exe[4096] = "";
    int proc = open("/proc", O_RDONLY | O_DIRECTORY);
    ssize_t n = proc >= 0 ? readlinkat(proc, "self/exe", exe, sizeof exe - 1) : -1;
    if (n > 0)
        exe[n] = '\0';
    puts(exe);
    return sizeof(void *) == 4 ? 0 : 1;
}
PROBE
if ! gcc -m32 "$work/probe.c" -o "$work/probe" 2>"$work/err"; then
  echo "gcc -m32 cannot build a program: $(head -1 "$work/err")"
  exit 1
fi
runs() { "$work/probe" >"$work/exe" 2>"$work/err"; }
how() {
  case $(cat "$work/exe") in
    *qemu-i386*) echo "under $(basename "$(cat "$work/exe")") (binfmt_misc)" ;;
    *) echo natively ;;
  esac
}
if runs; then
  how
  exit 0
fi
native_error=$(head -1 "$work/err")

binfmt=/proc/sys/fs/binfmt_misc
ensure_packages --no-install-recommends qemu-user-static >/dev/null ||
  { echo "the kernel cannot run them ($native_error) and qemu-user-static could not be installed"; exit 1; }
if [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt" 2>"$work/err" ||
    { echo "the kernel cannot run them ($native_error) and binfmt_misc cannot be mounted: $(head -1 "$work/err")"; exit 1; }
fi
if [ ! -e "$binfmt/qemu-i386" ]; then
  # The i386 ELF header: class 32-bit, little-endian, type executable or
  # shared object (the mask lets ET_EXEC and ET_DYN both match), machine 3.
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  printf '%s' ":qemu-i386:M::$magic:$mask:/usr/bin/qemu-i386-static:F" >"$binfmt/register" 2>"$work/err" ||
    { echo "the kernel cannot run them ($native_error) and qemu-i386 could not be registered: $(head -1 "$work/err")"; exit 1; }
fi
if runs; then
  how
  exit 0
fi
echo "the kernel cannot run them ($native_error), not even under qemu-i386-static: $(head -1 "$work/err")"
exit 1
