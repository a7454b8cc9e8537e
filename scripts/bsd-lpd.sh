#!/usr/bin/env bash
# Unpacks BSD lpd (Debian's lpr) into BUILD_DIR/bsd-lpd for the tests that
# send jobs to it.  lpr conflicts with LPRng, which the other tests need, so
# it is fetched and unpacked, not installed.
#   bash scripts/bsd-lpd.sh BUILD_DIR
set -euo pipefail
dir=${1:?usage: bsd-lpd.sh BUILD_DIR}/bsd-lpd
[ -x "$dir/usr/sbin/lpd" ] && exit 0
mkdir -p "$dir/debs"
(
  cd "$dir/debs"
  # apt's download sandbox user cannot write into a root-only folder.
  chmod 0777 .
  apt-get download lpr >/dev/null 2>&1 || {
    apt-get update -qq && apt-get download lpr >/dev/null
  }
)
for deb in "$dir/debs"/*.deb; do
  dpkg -x "$deb" "$dir"
done
rm -rf "$dir/debs"
echo "BSD lpd in $dir"
