#!/usr/bin/env bash
# Runs a job in the test virtual machine (the image of scripts/vm/image.sh,
# booted by QEMU with its own kernel; every write goes to a throw-away copy
# of the image).  Each PATH is shared over 9p at the same path in the
# guest, so that the job names files as this machine does; the job's output
# is printed here once the machine is off.
#
#   bash scripts/vm/run.sh [--systemd] [--share PATH[:ro]]... SECONDS JOB
# JOB is a bash script, run as root in the guest, from a plain init that
# powers off after it or, with --systemd, as a service once systemd has
# started the system.  SECONDS bound the whole boot.  Exit status: 0 when
# the job ended with 0, 1 when it failed or did not end in time; 2, with
# the reason on standard error, where no machine could be had or it never
# came to the job (not the job's fault).
# OVNBR_VM_MEMORY (MB, default 4096) and OVNBR_VM_CPUS (default: the
# processors this process may use, at most 4) size the machine.
set -euo pipefail
cd "$(dirname "$0")/../.."

unable() { echo "no virtual machine: $*" >&2; exit 2; }
systemd=0
shares=()
while [ $# -gt 2 ]; do
  case $1 in
    --systemd) systemd=1; shift ;;
    --share) shares+=("$2"); shift 2 ;;
    *) break ;;
  esac
done
[ $# = 2 ] || { echo "usage: run.sh [--systemd] [--share PATH[:ro]]... SECONDS JOB" >&2; exit 64; }
limit=$1
job=$2
command -v qemu-system-x86_64 >/dev/null || unable "qemu-system-x86_64 is not installed"
image=$(bash scripts/vm/image.sh | tail -n 1) || exit 2

results=$(mktemp -d /tmp/ovnbr-vm.XXXXXX)
trap 'rm -rf "$results"' EXIT
{
  echo 'export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8'
  echo 'set -u'
  cat "$job"
} >"$results/job"
virtfs=()
: >"$results/mounts"
n=0
for share in ${shares[@]+"${shares[@]}"}; do
  path=${share%:ro}
  mode=rw
  options=""
  [ "$path" != "$share" ] && { mode=ro; options=,readonly=on; }
  echo "s$n $path $mode" >>"$results/mounts"
  virtfs+=(-virtfs "local,path=$path,mount_tag=s$n,security_model=passthrough,id=s$n$options")
  n=$((n + 1))
done

cpus=${OVNBR_VM_CPUS:-$(nproc)}
[ "$cpus" -le 4 ] || cpus=4
init=/usr/local/sbin/ovnbr-vm-init
[ $systemd = 1 ] && init=/lib/systemd/systemd
boot() { # SECONDS ACCELERATOR-OPTIONS...: boots, and waits for the end
  local seconds=$1
  shift
  timeout -k 10 "$seconds" qemu-system-x86_64 -nodefaults -no-user-config "$@" \
    -smp "$cpus" -m "${OVNBR_VM_MEMORY:-4096}" -display none -no-reboot -nic none \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 quiet loglevel=3 panic=-1 init=$init" \
    -drive "file=$image/root.ext4,format=raw,if=virtio,snapshot=on" \
    -virtfs "local,path=$results,mount_tag=results,security_model=passthrough,id=results" \
    ${virtfs[@]+"${virtfs[@]}"} -serial "file:$results/console.log" >"$results/qemu.log" 2>&1
}

# /dev/kvm may be there and still unusable (a nested hypervisor under
# which the kernel never finishes booting): it is used only once a boot
# with it came to the job, a verdict kept beside the image for this
# kernel.  Otherwise QEMU emulates the processor; "qemu64", because "max"
# gives 32-bit Wine processes faults (SMAP) under QEMU 7.
accel=(-accel tcg,thread=multi -cpu qemu64)
verdict=$image/../kvm-$(uname -r)
if [ -w /dev/kvm ] && [ -r /dev/kvm ]; then
  if [ ! -f "$verdict" ]; then
    saved=$(cat "$results/job")
    echo true >"$results/job"
    if boot 30 -accel kvm -cpu host && [ -f "$results/status" ]; then echo yes; else echo no; fi >"$verdict"
    echo "$saved" >"$results/job"
    rm -f "$results/status" "$results/started" "$results/out"
  fi
  [ "$(cat "$verdict")" = yes ] && accel=(-accel kvm -cpu host)
fi

started=$SECONDS
# The job's lines are shown as it writes them (the share is written
# through), so that a long job shows where it is.
boot "$limit" "${accel[@]}" &
machine=$!
tail -n +1 -F --pid=$machine "$results/out" 2>/dev/null || true
wait $machine || true
if [ ! -f "$results/started" ]; then
  tail -n 30 "$results/qemu.log" "$results/console.log" >&2 || true
  unable "the machine ($(IFS=' '; echo "${accel[*]}")) did not come to the job within $limit s"
fi
if [ ! -f "$results/status" ]; then
  echo "the job did not end within $limit s of the boot" >&2
  tail -n 20 "$results/console.log" >&2 || true
  exit 1
fi
echo "(virtual machine: ${accel[1]}, $cpus processors, $((SECONDS - started)) s from boot to power-off)" >&2
[ "$(cat "$results/status")" = 0 ]
