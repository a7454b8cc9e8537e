#!/usr/bin/env bash
# The package's service under systemd, as an admin meets it; run as root
# inside the test virtual machine booted with systemd
# (scripts/vm/systemd-test.sh).  WORK holds ovnbr.deb and its upgrade
# upgrade.deb (a higher version of the same build); TREE is the project
# tree, read-only, for the i686 build of the monitor.  Every job goes from
# a PC (the native program, and the i686 monitor under Wine where the image
# has it) through the gateway into the CUPS queue lp, which prints through
# the package's backend to `ovnbr receive` on the raw port.  Writes
# "PASSED FAILED" into WORK/counts.
#   bash scripts/vm/systemd-job.sh WORK TREE
set -uo pipefail
work=$1
tree=$2
tmp=$(mktemp -d)
passed=0
failed=0
pass() { echo "PASS: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
check() { # DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
within() { # SECONDS COMMAND...: true once COMMAND is, polled for SECONDS
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}
unit=ovnbr-gateway
property() { systemctl show -p "$1" --value "$unit"; }
journal() { journalctl -q -o cat -u "$unit" --no-pager; }
logged() { journal | grep -qF -- "$1"; }
listening_lines() { journal | grep -c 'gateway listening' || true; }
finish() {
  echo "$passed $failed" >"$work/counts"
  exit 0
}
trap finish EXIT

echo "systemd $(systemctl --version | head -n 1 | cut -d' ' -f2): $(timeout 120 systemctl is-system-running --wait)"
apt_get() { DEBIAN_FRONTEND=noninteractive timeout 300 apt-get -y -qq -o Dpkg::Use-Pty=0 "$@" >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log"; return 1; }; }

# ---- installed: neither enabled nor started ----
if ! apt_get install "$work/ovnbr.deb"; then
  fail "apt-get install of the package"
  exit
fi
version=$(dpkg-query -W -f '${Version}' ovnbr)
echo "installed ovnbr $version"
check "installing neither enabled nor started the gateway ($(systemctl is-enabled $unit), $(systemctl is-active $unit))" \
  test "$(systemctl is-enabled $unit)" = disabled -a "$(systemctl is-active $unit)" = inactive
rating=$(systemd-analyze security $unit 2>/dev/null | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
check "systemd-analyze security rates the unit ${rating:-?} (at most 2.0)" \
  awk -v r="${rating:-99}" 'BEGIN { exit !(r <= 2.0) }'

# ---- the printer behind the CUPS queue lp ----
systemctl start cups.service
within 60 sh -c 'lpstat -r 2>/dev/null | grep -q "is running"' || { fail "CUPS did not start"; exit; }
ovnbr port add RAWPRINTER: --address 127.0.0.1 --raw >/dev/null
mkdir "$tmp/inbox"
ovnbr receive --dir "$tmp/inbox" --lpd-port 0 >"$tmp/receive.log" 2>&1 &
receiver=$!
within 30 grep -q '^receiving' "$tmp/receive.log" || { fail "ovnbr receive did not start: $(cat "$tmp/receive.log")"; exit; }
lpadmin -p lp -E -v ovnbr:/RAWPRINTER:
ovnbr port add GATEWAY: --address 127.0.0.1:lp >/dev/null
jobs=0
arrived() { # FILE: the next job at the printer is FILE's bytes
  jobs=$((jobs + 1))
  local folder
  folder=$(printf '%s/inbox/%04d' "$tmp" $jobs)
  within 120 test -f "$folder/raw" && within 30 cmp -s "$1" "$folder/raw"
}
print_native() { # NAME: a job from the native program through the gateway
  head -c 120000 /dev/urandom >"$tmp/$1"
  timeout 120 ovnbr print GATEWAY: "$tmp/$1" --title "$1" --give-up-after 60 >"$tmp/print.log" 2>&1 ||
    { cat "$tmp/print.log"; return 1; }
  arrived "$tmp/$1" && logged "job '$1' of root from 127.0.0.1 (120000 bytes) to queue lp"
}

# ---- enabled and started by the admin ----
systemctl enable --now $unit >/dev/null 2>&1
check "systemctl enable --now started the gateway" within 60 logged 'gateway listening: 127.0.0.1:515 (LPD)'
pid=$(property MainPID)
user=$(ps -o user= -p "$pid" 2>/dev/null || true)
check "the gateway runs as a dynamic user ($user), not root" test -n "$user" -a "$user" != root
check "a job from the native program reached the printer through the gateway and CUPS, and the journal has it" \
  print_native native-first

# ---- the i686 monitor under Wine, as the PC itself prints ----
win=$tree/build-win-i686
if [ -x /usr/lib/wine/wine ] && [ -f "$win/ovnbr_spooler.exe" ] && [ -f "$win/OVNBRmon.dll" ]; then
  mkdir "$tmp/win"
  cp "$win/ovnbr_spooler.exe" "$win/winspool.drv" "$win/spoolss.dll" "$win/OVNBRmon.dll" "$tmp/win/"
  # A prefix the Windows stage made, if there is one: making one takes long
  # under emulation.
  [ -f "$win/installed/wineprefix/system.reg" ] && cp -a "$win/installed/wineprefix" "$tmp/win/wineprefix"
  wine_print() {
    (
      cd "$tmp/win" || exit 1
      export OVNBR_WINE_ARCH=i686 WINEPREFIX=$tmp/win/wineprefix
      source "$tree/windows/wine.sh"
      make_prefix
      export WINEDLLOVERRIDES="winspool.drv,spoolss=n;mscoree,mshtml="
      head -c 90000 /dev/urandom >"$tmp/wine-job"
      timeout 300 xvfb-run -a "$wine" ./ovnbr_spooler.exe print WINE: 1 127.0.0.1 "Z:${tmp//\//\\}\\wine-job" \
        >"$tmp/wine.log" 2>&1
      status=$?
      timeout 30 "$wineserver" -k 2>/dev/null
      [ $status = 0 ] && grep -q '^COMMAND [0-9]* 6 accepted' "$tmp/wine.log"
    ) || { tr -d '\r' <"$tmp/wine.log"; return 1; }
    arrived "$tmp/wine-job" && logged "from 127.0.0.1 (90000 bytes) to queue lp"
  }
  check "a job from the i686 monitor under Wine reached the printer through the gateway" wine_print
else
  echo "the i686 monitor under Wine: not run (no 32-bit Wine in the image, or no i686 build in the tree)"
fi

# ---- reloaded: the same process, the settings read again ----
before=$(listening_lines)
systemctl reload $unit
check "systemctl reload kept the process and read the settings again" \
  within 30 sh -c "[ \"\$(journalctl -q -o cat -u $unit | grep -c 'gateway listening')\" -gt $before ] && \
    [ \"\$(systemctl show -p MainPID --value $unit)\" = $pid ]"
check "after the reload a job still reached the printer" print_native native-reloaded

# ---- upgraded in place: restarted, still enabled ----
if apt_get install "$work/upgrade.deb"; then
  new=$(dpkg-query -W -f '${Version}' ovnbr)
  check "the upgrade to $new restarted the gateway ($(property MainPID), was $pid), still enabled" \
    within 60 sh -c "[ \"\$(systemctl is-active $unit)\" = active ] && \
      [ \"\$(systemctl show -p MainPID --value $unit)\" != $pid ] && \
      [ \"\$(systemctl show -p MainPID --value $unit)\" != 0 ] && \
      [ \"\$(systemctl is-enabled $unit)\" = enabled ]"
  check "the upgraded gateway serves" print_native native-upgraded
else
  fail "apt-get install of the upgrade"
fi

# ---- removed: stopped, no gateway left serving from a deleted program ----
# (Started again should the upgrade have left it stopped: the removal is
# checked on a running gateway.)
systemctl start $unit
pid=$(property MainPID)
if [ "$pid" = 0 ] || [ "$(systemctl is-active $unit)" != active ]; then
  fail "the gateway could not be started before the removal"
else
  lines=$(journal | wc -l)
  if apt_get remove ovnbr; then
    check "apt-get remove stopped the gateway" \
      test "$(systemctl is-active $unit)" != active -a ! -e "/proc/$pid"
    check "the journal has the stop at the removal" \
      sh -c "journalctl -q -o cat -u $unit | tail -n +$((lines + 1)) | grep -q '^Stopped '"
  else
    fail "apt-get remove"
  fi
fi
kill "$receiver" 2>/dev/null
wait "$receiver" 2>/dev/null

# ---- what the gateway told the journal ----
echo "-- journalctl -u $unit"
journal | sed 's/^/   /'
check "the gateway logged no error, and systemd no failure" \
  sh -c "! journalctl -q -o cat -u $unit | grep -q '^ovnbr: \\|Failed with result'"
