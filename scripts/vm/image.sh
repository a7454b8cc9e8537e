#!/usr/bin/env bash
# The test virtual machine's image: Debian 12 made by debootstrap (minbase)
# from the mirror this machine's apt uses, with the packages listed in
# scripts/vm/packages, written into an ext4 file by mkfs.ext4 -d (no loop
# device, no boot loader: QEMU is given the image's own kernel and initrd).
# Kept in ${OVNBR_VM_CACHE:-~/.cache/ovnbr-vm}/KEY, KEY a hash of this
# script and the package list: a change to either builds a new image, and
# later runs on the machine use the one built.
#
#   bash scripts/vm/image.sh
# Prints the image's folder (vmlinuz, initrd.img, root.ext4) on its last
# line; exit status 2, with the reason, where no image can be made here.
set -euo pipefail
cd "$(dirname "$0")/../.."

source scripts/packages.sh
cache=${OVNBR_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ovnbr-vm}
key=$(cat scripts/vm/image.sh scripts/vm/packages | sha256sum | cut -c1-16)
image=$cache/$key
unable() { echo "no virtual machine image: $*" >&2; exit 2; }

[ "$(id -u)" = 0 ] || unable "building it needs root (debootstrap, chroot)"
[ "$(dpkg --print-architecture)" = amd64 ] || unable "the image is made for amd64 machines"
if [ -f "$image/done" ]; then
  echo "$image"
  exit 0
fi
ensure_packages --no-install-recommends debootstrap e2fsprogs qemu-system-x86 ||
  unable "debootstrap or QEMU could not be installed"
mkdir -p "$cache" 2>/dev/null || unable "its cache folder $cache cannot be made"
# Several test runs may share the cache: one builds, the others wait.
exec 8>"$cache/.lock"
flock -w 1800 8 || unable "another run has been building it for 30 minutes"
if [ -f "$image/done" ]; then
  echo "$image"
  exit 0
fi

# The mirror apt uses for bookworm, from either format of its sources.
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
  awk '$1 == "deb" && $3 ~ /^bookworm$/ { print $2; exit }' || true)
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '
    /^[[:space:]]*$/ { if (uri && suite) { print uri; exit } uri = ""; suite = 0 }
    /^URIs:/ { uri = $2 }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") suite = 1 }
    END { if (uri && suite) print uri }' | head -n 1 || true)
fi
[ -n "$mirror" ] || unable "apt has no source for bookworm in /etc/apt/sources.list*"

start=$SECONDS
rm -rf "$image"
work=$(mktemp -d "$cache/build.XXXXXX")
root=$work/root
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
echo "== building the virtual machine's image from $mirror (once per package list) ==" >&2
# apt's own list of what to install, without the comments.
packages=$(sed 's/#.*//' scripts/vm/packages | xargs)
if ! debootstrap --variant=minbase --arch=amd64 bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1; then
  tail -n 20 "$work/debootstrap.log" >&2
  unable "debootstrap failed"
fi
# apt inside reads the sources this machine reads (those naming bookworm).
rm -f "$root/etc/apt/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -q bookworm "$f" && cp "$f" "$root/etc/apt/sources.list.d/host-${f##*/}"
done
[ -f /etc/apt/sources.list ] && grep -q bookworm /etc/apt/sources.list &&
  mv "$root/etc/apt/sources.list.d/host-sources.list" "$root/etc/apt/sources.list.d/host.list"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Installing must start no service in the chroot.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
# The initrd only has to find the root on virtio and the 9p shares.
mkdir -p "$root/etc/initramfs-tools/conf.d"
echo MODULES=list >"$root/etc/initramfs-tools/conf.d/ovnbr-vm"
printf '%s\n' virtio_pci virtio_blk ext4 9pnet_virtio 9p >"$root/etc/initramfs-tools/modules"
mount -t proc proc "$root/proc"
in_root() { DEBIAN_FRONTEND=noninteractive LC_ALL=C chroot "$root" "$@"; }
if ! { in_root dpkg --add-architecture i386 &&
  in_root apt-get update -qq &&
  in_root apt-get install -y -qq --no-install-recommends $packages; } >"$work/install.log" 2>&1; then
  tail -n 30 "$work/install.log" >&2
  unable "installing its packages failed"
fi
umount "$root/proc"
rm -f "$root/usr/sbin/policy-rc.d" "$root/etc/resolv.conf"
in_root apt-get clean
rm -rf "$root"/var/lib/apt/lists/*

# The machine's own name resolves (the monitor looks it up for every
# connection); the root file system is the virtio disk.
echo ovnbr-vm >"$root/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 ovnbr-vm\n::1 localhost ip6-localhost\n' >"$root/etc/hosts"
echo '/dev/vda / ext4 rw,errors=remount-ro 0 1' >"$root/etc/fstab"
install -m 0755 /dev/stdin "$root/usr/local/sbin/ovnbr-vm-job" <<'EOF'
#!/bin/sh
# Mounts the shares the host lists in /mnt/results/mounts ("TAG PATH ro|rw"),
# runs /mnt/results/job with its output in /mnt/results/out and its exit status
# in /mnt/results/status, and powers the machine off.
modprobe 9pnet_virtio 2>/dev/null
modprobe 9p 2>/dev/null
mkdir -p /mnt/results
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=mmap results /mnt/results || exit 1
while read -r tag path mode; do
  mkdir -p "$path"
  mount -t 9p -o "trans=virtio,version=9p2000.L,msize=262144,cache=mmap,$mode" "$tag" "$path"
done </mnt/results/mounts
echo started >/mnt/results/started
status=0
bash /mnt/results/job >/mnt/results/out 2>&1 </dev/null || status=$?
echo $status >/mnt/results/status
sync
EOF
install -m 0755 /dev/stdin "$root/usr/local/sbin/ovnbr-vm-init" <<'EOF'
#!/bin/sh
# PID 1 of a plain boot: the file systems a program expects, the job, and
# power off (sysrq: no init system is there to do it).
# (The initrd leaves /proc, /sys and /dev mounted.)
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sys /sys
mountpoint -q /dev || mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mountpoint -q /dev/pts || mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
mount -o remount,rw /
hostname ovnbr-vm
ip link set lo up
/usr/local/sbin/ovnbr-vm-job
sync
echo o >/proc/sysrq-trigger
sleep 60
EOF
# Booted with systemd instead, the job runs as a service once the system is
# up, and powers off after it.  A simple service, not a oneshot: the boot
# is finished while it runs, as the job may wait for.
cat >"$root/etc/systemd/system/ovnbr-vm-job.service" <<'EOF'
[Unit]
Description=the test run's job
After=multi-user.target
[Service]
Type=simple
ExecStart=/usr/local/sbin/ovnbr-vm-job
ExecStopPost=/usr/bin/systemctl --no-block poweroff
StandardOutput=journal+console
[Install]
WantedBy=default.target
EOF
mkdir -p "$root/etc/systemd/system/default.target.wants"
ln -s ../ovnbr-vm-job.service "$root/etc/systemd/system/default.target.wants/ovnbr-vm-job.service"
# What a test boot does not need and would only slow.
for unit in apt-daily.timer apt-daily-upgrade.timer man-db.timer e2scrub_all.timer fstrim.timer \
  getty@tty1.service systemd-timesyncd.service; do
  ln -sf /dev/null "$root/etc/systemd/system/$unit"
done

mkdir -p "$work/image"
cp "$(ls "$root/boot/"vmlinuz-* | tail -n 1)" "$work/image/vmlinuz"
cp "$(ls "$root/boot/"initrd.img-* | tail -n 1)" "$work/image/initrd.img"
# Room for what the runs write (they write into a copy: QEMU's snapshot).
size=$(($(du -sm "$root" | cut -f1) + 1536))
mkfs.ext4 -q -L ovnbr-vm -d "$root" "$work/image/root.ext4" "${size}M" || unable "mkfs.ext4 -d failed"
touch "$work/image/done"
mv "$work/image" "$image"
# Images of earlier package lists go: one is kept.
for old in "$cache"/*/; do
  [ "${old%/}" = "$image" ] || rm -rf "$old"
done
echo "image built in $((SECONDS - start)) s: $image ($(du -sm "$image" | cut -f1) MB)" >&2
echo "$image"
