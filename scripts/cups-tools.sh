#!/usr/bin/env bash
# Unpacks CUPS's client tools (lp, lpstat, lpadmin, cancel, lpinfo, from
# cups-client) and cups-deviced (from cups) into BUILD_DIR/cups-tools for
# the tests of the CUPS backend.  Both packages conflict with LPRng, which
# the other tests need, so they are fetched and unpacked, not installed;
# they run against the installed libcups2.
#   bash scripts/cups-tools.sh BUILD_DIR
set -euo pipefail
dir=${1:?usage: cups-tools.sh BUILD_DIR}/cups-tools
if [ -x "$dir/usr/bin/lpstat" ] && [ -x "$dir/usr/lib/cups/daemon/cups-deviced" ]; then
  exit 0
fi
mkdir -p "$dir/debs"
(
  cd "$dir/debs"
  # apt's download sandbox user cannot write into a root-only folder.
  chmod 0777 .
  apt-get download cups-client cups >/dev/null 2>&1 || {
    apt-get update -qq && apt-get download cups-client cups >/dev/null
  }
)
for deb in "$dir"/debs/*.deb; do
  dpkg -x "$deb" "$dir"
done
rm -rf "$dir/debs"
echo "CUPS client tools in $dir"
