#!/bin/sh
# An IPP Everywhere printer for a test: ippeveprinter on 127.0.0.1:PORT,
# keeping what it prints in DIR/spool.  ippeveprinter stops at once unless
# an Avahi daemon answers, so this runs its own D-Bus system bus and Avahi
# daemon in a private mount namespace (tmpfs on their /run folders), and
# ends them when it is ended (TERM) or when ippeveprinter ends.
# Usage (as root, in the test's network namespace):
#   unshare -m --propagation private sh ippeve-printer.sh DIR PORT
set -u
dir=$1
port=$2
mkdir -p /run/dbus /run/avahi-daemon "$dir/spool"
mount -t tmpfs tmpfs /run/dbus || exit 1
mount -t tmpfs tmpfs /run/avahi-daemon || exit 1
pids=""
alive() {
  for pid in $pids; do kill -0 "$pid" 2>/dev/null && return 0; done
  return 1
}
# The caller removes DIR once this has ended: the printer and the daemons
# are waited for (KILL after 10 s), so that nothing writes there by then.
stop() {
  trap - TERM INT
  if [ -n "$pids" ]; then
    kill $pids 2>/dev/null
    tries=0
    while alive && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
    alive && kill -KILL $pids 2>/dev/null
  fi
  wait
  exit 0
}
trap stop TERM INT
dbus-daemon --system --nofork --nopidfile &
pids="$!"
tries=0
until [ -S /run/dbus/system_bus_socket ] || [ $tries -ge 200 ]; do sleep 0.05; tries=$((tries + 1)); done
avahi-daemon --no-drop-root --no-chroot --no-rlimits &
pids="$pids $!"
tries=0
until avahi-daemon --check 2>/dev/null || [ $tries -ge 200 ]; do sleep 0.05; tries=$((tries + 1)); done
ippeveprinter -p "$port" -d "$dir/spool" -k -f application/pdf,image/pwg-raster,image/urf \
  -n localhost ovnbr-test-printer &
pids="$pids $!"
echo "printer started"
wait $!
stop
