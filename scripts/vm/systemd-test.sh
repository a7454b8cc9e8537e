#!/usr/bin/env bash
# The package's ovnbr-gateway.service under systemd: the test virtual
# machine (scripts/vm/run.sh) booted with systemd as its init installs the
# package, enables and starts the service, prints through it, reloads it,
# upgrades the package in place and removes it (scripts/vm/systemd-job.sh
# says what each step checks).  The upgrade is the same build with a
# higher version.
#
#   bash scripts/vm/systemd-test.sh [DEB]
# Without DEB, scripts/package-test.sh builds the package (and tests it).
# Ends with "systemd: N passed, M failed"; exit status 0 when none failed,
# also where no virtual machine can be had, which it says.
set -euo pipefail
cd "$(dirname "$0")/../.."
echo "== the package under systemd"
start=$SECONDS
if [ "$(id -u)" -ne 0 ]; then
  echo "systemd: not run: the virtual machine needs root"
  exit 0
fi
work=$(mktemp -d /tmp/ovnbr-systemd.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
if [ -n "${1:-}" ]; then
  cp "$1" "$work/ovnbr.deb"
else
  OVNBR_DEB_OUT=$work bash scripts/package-test.sh >"$work/package.log" 2>&1 ||
    { cat "$work/package.log"; echo "systemd: 0 passed, 1 failed (the package test failed)"; exit 1; }
  mv "$work"/ovnbr_*.deb "$work/ovnbr.deb"
fi
# The upgrade: the same files under a higher version.
mkdir "$work/upgrade"
dpkg-deb -R "$work/ovnbr.deb" "$work/upgrade"
version=$(dpkg-deb -f "$work/ovnbr.deb" Version)
sed -i "s/^Version: .*/Version: $version+1/" "$work/upgrade/DEBIAN/control"
dpkg-deb -b -Zxz "$work/upgrade" "$work/upgrade.deb" >/dev/null
rm -rf "$work/upgrade"

printf 'bash %q %q %q\n' "$PWD/scripts/vm/systemd-job.sh" "$work" "$PWD" >"$work/job"
status=0
bash scripts/vm/run.sh --systemd --share "$work" --share "$PWD:ro" 900 "$work/job" || status=$?
if [ $status = 2 ]; then
  echo "systemd: not run: no virtual machine could be had (above)"
  exit 0
fi
read -r passed failed <"$work/counts" 2>/dev/null || { passed=0 failed=0; }
# A machine that did not reach the job's end is a failure of its own.
if [ ! -f "$work/counts" ] || { [ $status != 0 ] && [ "$failed" = 0 ]; }; then
  echo "FAIL: the job in the virtual machine did not come to its end"
  failed=$((failed + 1))
fi
echo "(the package under systemd: $((SECONDS - start)) s)"
echo "systemd: $passed passed, $failed failed"
[ "$failed" = 0 ]
