#!/usr/bin/env bash
# Unpacks CUPS's client tools (lp, lpstat, lpadmin, cancel, lpinfo, from
# cups-client) and cups-deviced (from cups) into BUILD_DIR/cups-tools for
# the tests of the CUPS backend.  Both packages conflict with LPRng, which
# the other tests need, so they are fetched and unpacked, not installed;
# they run against the installed libcups2.
#   bash scripts/cups-tools.sh BUILD_DIR [OTHER_BUILD_DIR]
# With OTHER_BUILD_DIR, a copy already unpacked there is copied (apt-get
# takes seconds to start; copying takes none).
set -euo pipefail
dir=${1:?usage: cups-tools.sh BUILD_DIR [OTHER_BUILD_DIR]}/cups-tools
complete() { [ -x "$1/usr/bin/lpstat" ] && [ -x "$1/usr/lib/cups/daemon/cups-deviced" ]; }
complete "$dir" && exit 0
if [ -n "${2:-}" ] && complete "$2/cups-tools"; then
  mkdir -p "$dir" && cp -a "$2/cups-tools/." "$dir/"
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
for deb in "$dir/debs"/*.deb; do
  dpkg -x "$deb" "$dir"
done
rm -rf "$dir/debs"
echo "CUPS client tools in $dir"
