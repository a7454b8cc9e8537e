#!/bin/sh
# A private CUPS scheduler for a test: cupsd in the foreground on the
# socket DIR/cups.sock, with its configuration, spool, state, logs and
# temporary files in DIR, no web interface and no browsing.  SERVERBIN
# (default /usr/lib/cups, the machine's) gives the backends and filters.
# Clients reach it with CUPS_SERVER=DIR/cups.sock; the caller ends it with
# TERM (the script becomes cupsd, so the caller's $! is cupsd's own id) and
# waits for it to end before removing DIR: cupsd writes its cache there as
# it stops (stop_processes in scripts/cleanup.sh does both).
# Filters run as cupsd's user (lp): they must be able to pass through
# DIR's parents.  Needs root.
#   sh tests/support/private-cupsd.sh DIR [SERVERBIN]
set -eu
dir=$1
serverbin=${2:-/usr/lib/cups}
mkdir -p "$dir/spool" "$dir/cache" "$dir/state" "$dir/tmp"
chmod 0711 "$dir"
# The filters' temporary files (TMPDIR) are written as lp.
chmod 01777 "$dir/tmp"
cat >"$dir/cupsd.conf" <<CONF
Listen $dir/cups.sock
WebInterface No
Browsing No
LogLevel debug
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
cat >"$dir/cups-files.conf" <<CONF
ServerRoot $dir
RequestRoot $dir/spool
CacheDir $dir/cache
StateDir $dir/state
TempDir $dir/tmp
ErrorLog $dir/error_log
AccessLog $dir/access_log
PageLog $dir/page_log
Printcap $dir/printcap
DataDir /usr/share/cups
ServerBin $serverbin
CONF
exec /usr/sbin/cupsd -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf"
