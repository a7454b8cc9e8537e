#!/usr/bin/env bash
# The Debian package as a user meets it: builds it from the tree with
# dpkg-buildpackage, checks it with lintian, installs it with apt-get,
# prints one job through a private CUPS scheduler with the installed
# backend to `ovnbr receive`, removes it (root's machine stays) and purges
# it (nothing stays).  Needs root.  Leaves the machine as it found it, also
# when a step fails: what the package would replace is moved aside first
# and put back at the end.
#   bash scripts/package-test.sh [DEB]
# With DEB (a package built before), the build is left out.  With
# OVNBR_DEB_OUT=DIR the package is also copied into DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/cleanup.sh
start=$SECONDS

if [ "$(id -u)" -ne 0 ]; then
  echo "package test skipped: installing a package needs root"
  exit 0
fi
ensure_packages --no-install-recommends debhelper lintian man-db dpkg-dev fakeroot cmake g++ \
  libcups2-dev cups-daemon util-linux binutils
if dpkg-query -W -f '${db:Status-Status}' ovnbr 2>/dev/null | grep -qv not-installed; then
  echo "package test: the package ovnbr is on this machine already; the test would remove it" >&2
  exit 1
fi

# One run at a time on the machine: the test owns /var/lib/ovnbr and the
# backend while it runs.  The lock is taken on /var/tmp itself, which
# leaves no file behind.
exec 9</var/tmp
flock -w 3600 9 || { echo "package test: another run goes on (lock on /var/tmp)" >&2; exit 1; }

work=$(mktemp -d /tmp/ovnbr-package.XXXXXX)
chmod 0755 "$work"
installed=0
holder="" cupsd="" receiver="" gateway=""
# What the package installs over, or purges, that was here before.
keep=(/var/lib/ovnbr /usr/lib/cups/backend/ovnbr)

cleanup() {
  local status=$?
  set +e
  # Unquoted: the ones not running are empty.
  stop_processes $gateway $receiver $cupsd $holder
  if [ "$installed" = 1 ] && dpkg-query -W ovnbr >/dev/null 2>&1; then
    apt-get purge -y -qq -o DPkg::Lock::Timeout=900 ovnbr >/dev/null
  fi
  local i
  for i in "${!keep[@]}"; do
    if [ -e "$work/kept/$i" ] || [ -L "$work/kept/$i" ]; then
      rm -rf "${keep[$i]}"
      mv "$work/kept/$i" "${keep[$i]}"
    fi
  done
  remove_trees "$work"
  [ "$status" -eq 0 ] || echo "package test FAILED (status $status) after $((SECONDS - start)) s" >&2
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "package test: $*" >&2
  exit 1
}

mkdir "$work/kept"
for i in "${!keep[@]}"; do
  if [ -e "${keep[$i]}" ] || [ -L "${keep[$i]}" ]; then
    echo "moving ${keep[$i]} aside until the test ends"
    mv "${keep[$i]}" "$work/kept/$i"
  fi
done

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
deb=$work/ovnbr_${version}_$(dpkg --print-architecture).deb
if [ -n "${1:-}" ]; then
  cp "$1" "$deb"
  echo "== the package $1 =="
else
  echo "== building the package from the tree =="
  mkdir "$work/src"
  # The tree as a clone has it: tracked and new files, no build folders.
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/src"
  else
    tar --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$work/src" -xf -
  fi
  ccache_path=""
  [ -d /usr/lib/ccache ] && ccache_path=/usr/lib/ccache:
  if ! (cd "$work/src" && PATH="$ccache_path$PATH" DEB_BUILD_OPTIONS="parallel=$(nproc)" \
    dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log"
    fail "dpkg-buildpackage failed"
  fi
  [ -f "$deb" ] || fail "no $deb"
  echo "built $(basename "$deb") in $((SECONDS - start)) s"
fi
# Kept for the tests that follow (scripts/vm/systemd-test.sh).
[ -z "${OVNBR_DEB_OUT:-}" ] || cp "$deb" "$OVNBR_DEB_OUT/"
dpkg -c "$deb"
dpkg -I "$deb" | sed -n '/Depends\|Recommends/p'

echo "== run paths =="
# The loader reads an empty run-path entry as the current folder: a
# program run as root from a folder others can write would load their
# library.
mkdir "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
elves=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
  elves=$((elves + 1))
  path=$(readelf -d "$file" | sed -n 's/.*Library r[a-z]*path: \[\(.*\)\]$/\1/p')
  case ":$path:" in
    ::) ;;
    *::*) fail "${file#"$work/unpacked"} has the run path '$path': an empty entry is the current folder" ;;
  esac
done < <(find "$work/unpacked" -type f -print0)
[ "$elves" -ge 3 ] || fail "only $elves ELF files in the package"
echo "$elves programs and libraries, no empty run-path entry"

echo "== lintian =="
lintian --fail-on error,warning --display-info "$deb"
echo "lintian: no error, no warning"

echo "== installing =="
installed=1
(cd "$work" && apt-get install -y -qq -o DPkg::Lock::Timeout=900 --no-remove "./$(basename "$deb")") \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install failed"; }
[ "$(command -v ovnbr)" = /usr/bin/ovnbr ] || fail "ovnbr is not /usr/bin/ovnbr"
shown=$(env -u LD_LIBRARY_PATH ovnbr --version)
[ "$shown" = "ovnbr $version" ] || fail "ovnbr --version says '$shown', the package is $version"
echo "$shown"
man --warnings -P cat -l /usr/share/man/man1/ovnbr.1.gz >"$work/man.txt" 2>"$work/man.err"
[ ! -s "$work/man.err" ] || { cat "$work/man.err"; fail "the manual page has faults"; }
grep -q 'cups install' "$work/man.txt" || fail "man -l shows no command list"
echo "man -l: $(wc -l <"$work/man.txt") lines, no warning"
[ "$(stat -c '%a %U:%G' /usr/lib/cups/backend/ovnbr)" = "700 root:root" ] ||
  fail "the backend is $(stat -c '%a %U:%G' /usr/lib/cups/backend/ovnbr), not 700 root:root"
[ "$(stat -c '%a %U:%G' /var/lib/ovnbr)" = "755 root:root" ] ||
  fail "/var/lib/ovnbr is $(stat -c '%a %U:%G' /var/lib/ovnbr), not 755 root:root"

echo "== the gateway's service and settings =="
unit=$(dpkg -L ovnbr | grep 'systemd/system/ovnbr-gateway\.service$') ||
  fail "the package has no ovnbr-gateway.service"
# Checks the unit as systemd would load it, with the paths it names.
systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify $unit failed"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "systemd-analyze verify $unit has remarks"; }
echo "systemd-analyze verify $unit: no remark"
# Installed, not enabled: it would take port 515 from any other LPD server.
if [ -n "$(find /etc/systemd/system -name ovnbr-gateway.service 2>/dev/null)" ]; then
  fail "installing enabled ovnbr-gateway.service"
fi
# A conffile: an upgrade keeps the user's edits.
dpkg-query -W -f '${Conffiles}\n' ovnbr | grep -q '^ /etc/ovnbr/gateway\.conf [0-9a-f]\{32\}$' ||
  fail "/etc/ovnbr/gateway.conf is not a conffile of the package: $(dpkg-query -W -f '${Conffiles}' ovnbr)"
echo "/etc/ovnbr/gateway.conf is a conffile; the unit is not enabled"

echo "== one job through a private CUPS scheduler with the installed backend =="
# A network of its own, so that the loopback printer's ports 515 and 9100
# meet no one else's; cupsd and the printer run in it.
unshare --net sleep 100000 &
holder=$!
for _ in $(seq 100); do
  [ "$(readlink "/proc/$holder/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.05
done
# (nsenter named directly where $! must be the program's own process id:
# nsenter becomes the program.)
net=--net=/proc/$holder/ns/net
nsenter "$net" ip link set lo up
bash scripts/cups-tools.sh "$work" >/dev/null
tools=$work/cups-tools/usr
cups=$work/cups
export CUPS_SERVER=$cups/cups.sock
# ServerBin is the machine's: the backend CUPS runs is the package's.
nsenter "$net" sh tests/support/private-cupsd.sh "$cups" /usr/lib/cups >"$work/cupsd.out" 2>&1 &
cupsd=$!
mkdir "$work/inbox"
nsenter "$net" ovnbr receive --dir "$work/inbox" --jobs 1 >"$work/receive.log" 2>&1 &
receiver=$!
ovnbr port add PACKAGE: --address 127.0.0.1:lp
for _ in $(seq 200); do
  "$tools/bin/lpstat" -r 2>/dev/null | grep -q 'is running' && break
  sleep 0.1
done
"$tools/sbin/lpadmin" -p package -E -v ovnbr:/PACKAGE:
head -c 300000 /dev/urandom >"$work/document"
"$tools/bin/lp" -d package -o raw -t "package test" "$work/document"
# `ovnbr receive --jobs 1` ends once the job is stored.
for _ in $(seq 1200); do
  kill -0 "$receiver" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$receiver" 2>/dev/null; then
  grep -i 'ovnbr\|job' "$cups/error_log" | tail -n 30
  fail "no job reached the loopback printer within 120 s"
fi
wait "$receiver" || fail "ovnbr receive failed: $(cat "$work/receive.log")"
receiver=""
received=$(find "$work/inbox" -type f -name 'df*')
[ "$(echo "$received" | wc -l)" = 1 ] || fail "expected one data file, got: $received"
cmp "$work/document" "$received" || fail "the job arrived changed"
for _ in $(seq 300); do
  [ -n "$("$tools/bin/lpstat" -W completed -o package)" ] && break
  sleep 0.1
done
[ -n "$("$tools/bin/lpstat" -W completed -o package)" ] || fail "CUPS did not complete the job"
echo "the job arrived byte-identical ($(stat -c %s "$received") bytes) and CUPS completed it"

echo "== the gateway as its unit runs it: no root, only the right to bind port 515 =="
# The unit's command line, run as a user that is not root (systemd's
# DynamicUser is a user of that kind) with the capabilities the unit
# grants: it binds 127.0.0.1:515 by the installed settings' defaults and
# submits an LPD job into the private scheduler, whose queue prints it
# through the package's backend to the loopback printer's raw port (the
# gateway has its LPD port).
setting() { sed -n "s/^$1=//p" "$unit"; }
command=$(setting ExecStart)
[ "$command" = "/usr/bin/ovnbr gateway --config /etc/ovnbr/gateway.conf" ] ||
  fail "the unit runs '$command'; the test runs /usr/bin/ovnbr gateway --config /etc/ovnbr/gateway.conf"
[ "$(setting DynamicUser)" = yes ] && [ "$(setting NoNewPrivileges)" = yes ] && [ -z "$(setting User)" ] ||
  fail "the unit does not run as a dynamic user without new privileges"
# CAP_NET_BIND_SERVICE as setpriv names it: net_bind_service.
capabilities() { setting "$1" | tr 'A-Z ' 'a-z\n' | sed -n 's/^cap_\(.*\)/+\1/p' | paste -sd, -; }
ambient=$(capabilities AmbientCapabilities)
bounding=$(capabilities CapabilityBoundingSet)
echo "the unit's capabilities: ambient ${ambient:-none}, bounding set ${bounding:-none}"
ovnbr port add RAWPRINTER: --address 127.0.0.1 --raw
"$tools/sbin/lpadmin" -p gatewayed -E -v ovnbr:/RAWPRINTER:
mkdir "$work/inbox2"
nsenter "$net" ovnbr receive --dir "$work/inbox2" --lpd-port 0 --jobs 1 >"$work/receive2.log" 2>&1 &
receiver=$!
nsenter "$net" setpriv --reuid=nobody --regid=nogroup --clear-groups \
  --inh-caps="-all${ambient:+,$ambient}" --ambient-caps="-all${ambient:+,$ambient}" \
  --bounding-set="-all${bounding:+,$bounding}" --no-new-privs \
  $command >"$work/gateway.log" 2>&1 &
gateway=$!
for _ in $(seq 300); do
  grep -q 'gateway listening' "$work/gateway.log" && break
  kill -0 "$gateway" 2>/dev/null || break
  sleep 0.1
done
grep -q 'gateway listening: 127.0.0.1:515 (LPD)' "$work/gateway.log" ||
  fail "the gateway did not listen on 127.0.0.1:515 as nobody: $(cat "$work/gateway.log")"
[ "$(stat -c %U "/proc/$gateway")" = nobody ] || fail "the gateway runs as $(stat -c %U "/proc/$gateway")"
ovnbr port add GATEWAY: --address 127.0.0.1:gatewayed
head -c 200000 /dev/urandom >"$work/gateway-document"
nsenter "$net" timeout 120 ovnbr print GATEWAY: "$work/gateway-document" --title "through the gateway" \
  --give-up-after 60 >"$work/gateway-print.log" 2>&1 ||
  fail "the gateway did not take the job: $(cat "$work/gateway-print.log" "$work/gateway.log")"
# The monitor's print ends once the gateway acknowledged the job, which it
# does only when CUPS has the whole document.
listed=$("$tools/bin/lpstat" -W all -o gatewayed)
grep -q '^gatewayed-[0-9]* *root ' <<<"$listed" || fail "CUPS has no job of root in gatewayed: '$listed'"
for _ in $(seq 1200); do
  kill -0 "$receiver" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$receiver" 2>/dev/null && fail "the gateway's job did not reach the loopback printer within 120 s"
wait "$receiver" || fail "ovnbr receive failed: $(cat "$work/receive2.log")"
receiver=""
received=$(find "$work/inbox2" -type f -name raw)
[ "$(echo "$received" | wc -l)" = 1 ] || fail "expected one data file from the gateway, got: $received"
cmp "$work/gateway-document" "$received" || fail "the gateway's job arrived changed"
kill "$gateway"
status=0
wait "$gateway" || status=$?
gateway=""
[ "$status" = 143 ] || fail "the gateway ended with status $status on SIGTERM (the unit counts 143 a success)"
echo "the gateway, run as nobody with CAP_NET_BIND_SERVICE alone, put the job into CUPS, which printed it byte-identical ($(stat -c %s "$work/gateway-document") bytes); SIGTERM ended it with 143"
"$tools/sbin/lpadmin" -x gatewayed
ovnbr port delete GATEWAY:
ovnbr port delete RAWPRINTER:
stop_processes "$cupsd" "$holder"
cupsd="" holder=""

echo "== remove keeps root's machine, purge leaves nothing =="
apt-get remove -y -qq -o DPkg::Lock::Timeout=900 ovnbr >/dev/null
[ -f /var/lib/ovnbr/registry.reg ] || fail "apt-get remove took /var/lib/ovnbr"
[ ! -e /usr/bin/ovnbr ] && [ ! -e /usr/lib/cups/backend/ovnbr ] || fail "apt-get remove left the program"
apt-get purge -y -qq -o DPkg::Lock::Timeout=900 ovnbr >/dev/null
installed=0
if dpkg -L ovnbr >/dev/null 2>&1; then fail "dpkg still knows ovnbr"; fi
for path in /usr/bin/ovnbr /usr/lib/cups/backend/ovnbr /var/lib/ovnbr \
  "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/ovnbr" /usr/share/doc/ovnbr \
  /usr/share/man/man1/ovnbr.1.gz; do
  [ ! -e "$path" ] || fail "$path is left after purging"
done
echo "purged: dpkg -L ovnbr knows nothing, the program, backend, module, docs and /var/lib/ovnbr are gone"
echo "== package test passed in $((SECONDS - start)) s"
