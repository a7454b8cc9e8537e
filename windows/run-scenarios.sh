#!/usr/bin/env bash
# The Wine scenarios of the Windows build: OVNBRmon.dll, driven by the
# test spooler (windows/spooler) with its own winspool.drv, against
# receivers on the Linux side (`ovnbr receive`, built natively, a refusing
# LPD server made with socat, and `ovnbr gateway` in front of a private CUPS
# scheduler whose queue is an IPP Everywhere printer played by
# ippeveprinter).  The native program's build folder is expected to hold
# CUPS's client tools (scripts/cups-tools.sh), as the plain build's does.
#
#   bash windows/run-scenarios.sh WIN_BUILD_DIR OVNBR [SHOT_DIR]
#
# WIN_BUILD_DIR holds OVNBRmon.dll, winspool.drv and ovnbr_spooler.exe (the
# x86_64 build, or i686 with OVNBR_WINE_ARCH=i686); OVNBR is the native
# program; screenshots of the dialogs go to SHOT_DIR (default:
# WIN_BUILD_DIR/shots).  The Wine prefix lives in WIN_BUILD_DIR/wineprefix.
# With OVNBR_SPOOLER_INSTALLED=1 the test spooler uses the monitor that the
# INF installed in that prefix (windows/stage.sh), and a first scenario
# checks that it is the one loaded, on a Wine reporting Windows 98.
# Everything runs in a network namespace of its own (loopback only) and
# under Xvfb; every wait is bounded.  Exit status 0 only when every scenario
# passed.
set -euo pipefail

win=$(cd "$1" && pwd)
ovnbr=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
shots=${3:-$win/shots}
mkdir -p "$shots"
shots=$(cd "$shots" && pwd)

export WINEPREFIX=$win/wineprefix
source "$(dirname "$0")/wine.sh"
# Our winspool.drv and spoolss.dll replace Wine's for the whole process; no
# Mono or Gecko installers in a fresh prefix.
export WINEDLLOVERRIDES="winspool.drv,spoolss=n;mscoree,mshtml="

if [ "${OVNBR_WIN_INNER:-}" != 1 ]; then
  # The monitor looks up this machine's own name for every connection: where
  # it does not resolve, every print would end in "Cannot print(Network
  # Error)" with nothing to say why.
  if ! getent hosts "$(hostname)" >/dev/null; then
    echo "FAIL: this machine's own name '$(hostname)' does not resolve (add it to /etc/hosts): the monitor looks it up for every connection"
    exit 1
  fi
  make_prefix
  # The original installation has the spool folder; a fresh prefix lacks it.
  mkdir -p "$WINEPREFIX/drive_c/windows/Spool/Printers"
  # Wine makes a program's sockets in its wineserver: a server still alive
  # from an earlier command (an install, a reg query) would make them in
  # this machine's network instead of the private one below, and own a
  # display that is gone.  The scenarios start a server of their own.
  timeout 30 "$wineserver" -k 2>/dev/null || true
  timeout 60 "$wineserver" -w || true
  status=0
  OVNBR_WIN_INNER=1 timeout 600 unshare -n xvfb-run -a -s "-screen 0 1024x768x24" \
    bash "$0" "$@" || status=$?
  timeout 30 "$wineserver" -k || true # only this prefix's server
  exit $status
fi

ip link set lo up
project=$(cd "$(dirname "$0")/.." && pwd)
cd "$win"
source "$project/scripts/cleanup.sh"
work=$(mktemp -d)
pids=()
# The scheduler, the printer and the servers write into $work until they
# have ended; the scenarios' result stands whatever the clean-up meets.
cleanup() {
  local status=$?
  set +e
  stop_processes "${pids[@]}"
  remove_trees "$work"
  exit $status
}
trap cleanup EXIT

passed=0
failed=0
pass() { echo "PASS: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

spool() { # args...: runs the test spooler, output (without Windows line ends) in $work/out
  timeout 120 "$wine" ./ovnbr_spooler.exe "$@" 2>&1 | stdbuf -oL tr -d '\r' >"$work/out"
  return "${PIPESTATUS[0]}"
}

texts() { grep '^TEXT ' "$work/out" | cut -c6- | paste -sd '|' || true; }

start_receiver() { # DIR: `ovnbr receive` on 515 and 9100, bounded wait for it to listen
  "$ovnbr" receive --dir "$1" >"$work/receive.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    grep -q '^receiving' "$work/receive.log" && return 0
    sleep 0.1
  done
  echo "ovnbr receive did not start:"; cat "$work/receive.log"; return 1
}

stop_receiver() {
  kill "${pids[-1]}" 2>/dev/null || true
  wait "${pids[-1]}" 2>/dev/null || true
  unset 'pids[-1]'
}

# ---- the installed monitor: loaded from the system folder, Windows 98 ----
if [ "${OVNBR_SPOOLER_INSTALLED:-}" = 1 ]; then
  if spool enumports ONE:; then
    loaded=$(sed -n 's/^LOADED //p' "$work/out")
    version=$(sed -n 's/^WINDOWS //p' "$work/out")
    if [ "${loaded,,}" = 'c:\windows\system32\ovnbrmon.dll' ] && [ "$version" = "1 4.10" ]; then
      pass "the installed monitor: $loaded, loaded on Windows 4.10 (98)"
    else
      fail "the installed monitor: loaded '$loaded', Windows '$version' (want 1 4.10)"
      cat "$work/out"
    fi
  else
    fail "the installed monitor: the test spooler failed"; cat "$work/out"
  fi
fi

head -c 150000 /dev/urandom >"$work/job.bin"
job='Z:'$(echo "$work/job.bin" | tr / '\\')

# ---- a job of each protocol at level 2 ----
start_receiver "$work/inbox"
declare -A expect=(
  [1]='Sending...|Sending...|Deleting...'
  [2]='Deleting...'
  [3]='Deleting...')
declare -A name=([1]='LPD with byte count' [2]='LPD streamed' [3]='raw TCP')
n=0
for protocol in 1 2 3; do
  extra=()
  # The streamed job also meets a spooler still setting the printer up.
  [ $protocol = 2 ] && extra=(--refuse-open 2)
  if ! spool print "P$protocol:" $protocol 127.0.0.1 "$job" "${extra[@]}"; then
    fail "${name[$protocol]}: the test spooler failed"; cat "$work/out"; continue
  fi
  n=$((n + 1))
  folder=$(printf '%s/inbox/%04d' "$work" $n)
  data=$(ls "$folder"/df* "$folder"/raw 2>/dev/null | head -1 || true)
  problems=""
  [ -n "$data" ] && cmp -s "$data" "$work/job.bin" || problems+=" bytes differ or missing;"
  [ "$(texts)" = "${expect[$protocol]}" ] || problems+=" texts '$(texts)';"
  grep -q '^SPOOLFILE' "$work/out" && problems+=" temporary files left;"
  [ $protocol = 2 ] && ! grep -q '^OPEN_REFUSALS 2$' "$work/out" && problems+=" OpenPrinterA refusals not met;"
  grep -q '^COMMAND [0-9]* 6 accepted$' "$work/out" || problems+=" not reported sent to the printer;"
  if [ -z "$problems" ]; then
    pass "${name[$protocol]}: $(stat -c %s "$data") bytes identical, texts $(texts)"
  else
    fail "${name[$protocol]}:$problems"; cat "$work/out"
  fi
done
stop_receiver

# ---- a refusing LPD server, then one that accepts ----
# The refuser answers the receive-job command with 1 (refused) once and
# exits; the monitor shows its retry text and waits 3 s (real time) before
# it tries again, by which time `ovnbr receive` listens instead.
timeout 30 socat -T 10 TCP-LISTEN:515,bind=127.0.0.1,reuseaddr \
  SYSTEM:'head -c 1 >/dev/null; printf "\\001"; echo refused >&2' 2>"$work/refuser.log" &
refuser=$!
sleep 0.3
spool print RETRY: 1 127.0.0.1 "$job" &
spooler=$!
start=$(date +%s%3N)
wait $refuser || true
start_receiver "$work/inbox2"
wait $spooler && ok=1 || ok=0
elapsed=$(($(date +%s%3N) - start)) # ms
data=$(ls "$work"/inbox2/0001/df* 2>/dev/null | head -1 || true)
want='Sending...|Sending...|Sending...|Sending...|Sending...|Deleting...'
if [ $ok = 1 ] && grep -q refused "$work/refuser.log" && [ -n "$data" ] &&
  cmp -s "$data" "$work/job.bin" && [ "$(texts)" = "$want" ] &&
  [ "$elapsed" -ge 2500 ] && ! grep -q '^SPOOLFILE' "$work/out"; then
  pass "refused, retried, then accepted after $elapsed ms: texts $(texts)"
else
  fail "refusing then accepting server (ok=$ok, $elapsed ms, texts $(texts))"
  cat "$work/out" "$work/refuser.log"
fi
stop_receiver

# ---- a job deleted during a wait ----
# Nothing listens on 515: the monitor shows the network error and waits;
# the test spooler marks the job deleting as soon as that text appears.
if spool print GONE: 1 127.0.0.1 "$job" --delete-on 'Cannot print(Network Error)'; then
  ms=$(sed -n 's/^ENDED_AFTER_DELETE_MS //p' "$work/out")
  if grep -q '^DELETED' "$work/out" && [ -n "$ms" ] && [ "$ms" -lt 2000 ] &&
    ! grep -q '^SPOOLFILE' "$work/out"; then
    pass "deleted during the wait: EndDocPort returned ${ms} ms later, no temporary file; texts $(texts)"
  else
    fail "deleted during the wait"; cat "$work/out"
  fi
else
  fail "deleted during the wait: the test spooler failed"; cat "$work/out"
fi

# ---- through `ovnbr gateway` to a driverless CUPS queue ----
# The real way a PC prints to CUPS: a PostScript document from the monitor
# through a counted LPD port to `ovnbr gateway`, which gives it to a
# private CUPS scheduler; the queue is a driverless IPP Everywhere printer
# (ippeveprinter), so CUPS's own filters render the document, and the PDF
# the printer keeps must hold its text.  The test spooler's LPD queue name
# is "lp": the gateway maps it to the CUPS queue "eve".
tools=$(dirname "$ovnbr")/cups-tools/usr
cups_tool() { # NAME ARGS...: a CUPS client tool, the build's unpacked copy or the machine's
  local name=$1 path
  shift
  for path in "$tools/bin/$name" "$tools/sbin/$name" "/usr/bin/$name" "/usr/sbin/$name"; do
    [ -x "$path" ] && { timeout 60 "$path" "$@"; return; }
  done
  echo "CUPS's $name is missing: run 'bash scripts/cups-tools.sh $(dirname "$ovnbr")'" >&2
  return 127
}
wait_for() { # SECONDS COMMAND...: true once COMMAND is, polled every 0.1 s for SECONDS at most
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
says() { grep -q -- "$2" "$1" 2>/dev/null; }
# The text of every PDF the printer kept, one file's after the other.
printed() { for pdf in "$work/eve/spool"/*.pdf; do [ -f "$pdf" ] && pdftotext "$pdf" - 2>/dev/null; done; true; }
prints() { printed | grep -qF -- "$1"; }
page() { # FILE TEXT: a one-page PostScript document showing TEXT
  printf '%%!PS-Adobe-3.0\n/Helvetica findfont 20 scalefont setfont\n72 700 moveto (%s) show\nshowpage\n' \
    "$2" >"$1"
}
gateway_ready() {
  local program
  for program in /usr/sbin/cupsd /usr/sbin/ippeveprinter /usr/bin/pdftotext /usr/lib/cups/filter/gstopdf \
    /usr/sbin/avahi-daemon /usr/bin/dbus-daemon; do
    [ -x "$program" ] || { echo "$program is missing (Debian packages cups-daemon, cups-ipp-utils," \
      "cups-filters, ghostscript, poppler-utils, avahi-daemon, dbus)"; return 1; }
  done
  # Filters run as lp, and pass through this folder to the scheduler's.
  chmod 0711 "$work"
  mkdir "$work/eve"
  unshare -m --propagation private sh "$project/tests/support/ippeve-printer.sh" "$work/eve" 8631 \
    >"$work/printer.log" 2>&1 &
  pids+=($!)
  wait_for 30 says "$work/printer.log" 'printer started' && wait_for 30 listening 8631 ||
    { echo "ippeveprinter did not start:"; cat "$work/printer.log"; return 1; }
  sh "$project/tests/support/private-cupsd.sh" "$work/cups" >"$work/cupsd.out" 2>&1 &
  pids+=($!)
  export CUPS_SERVER=$work/cups/cups.sock
  wait_for 30 eval 'cups_tool lpstat -r 2>/dev/null | grep -q "is running"' ||
    { echo "cupsd did not start:"; cat "$work/cupsd.out"; return 1; }
  cups_tool lpadmin -p eve -E -v ipp://localhost:8631/ipp/print -m everywhere || return 1
  : >"$work/gateway.conf"
  "$ovnbr" gateway --config "$work/gateway.conf" --queue lp=eve >"$work/gateway.log" 2>&1 &
  pids+=($!)
  wait_for 30 says "$work/gateway.log" 'gateway listening' ||
    { echo "ovnbr gateway did not start:"; cat "$work/gateway.log"; return 1; }
}
if ! gateway_ready >"$work/setup.log" 2>&1; then
  fail "the gateway scenarios: setup failed"; cat "$work/setup.log"
else
  text='Printed from Wine through the ovnbr gateway'
  page "$work/page.ps" "$text"
  ps='Z:'$(echo "$work/page.ps" | tr / '\\')
  if spool print EVE: 1 127.0.0.1 "$ps"; then
    # The printer writes its PDF as the job comes: read until the text is
    # there, or the time is up.
    wait_for 90 prints "$text" || true
    got=$(printed | tr -s '\n\f' ' ' | sed 's/ *$//')
    problems=""
    prints "$text" || problems+=" the printer's PDFs read '$got';"
    [ "$(texts)" = 'Sending...|Sending...|Deleting...' ] || problems+=" texts '$(texts)';"
    grep -q '^COMMAND [0-9]* 6 accepted$' "$work/out" || problems+=" not reported sent to the printer;"
    grep -q '^SPOOLFILE' "$work/out" && problems+=" temporary files left;"
    says "$work/gateway.log" "from 127.0.0.1 ($(stat -c %s "$work/page.ps") bytes) to queue lp" ||
      problems+=" the gateway logged no whole job;"
    if [ -z "$problems" ]; then
      pass "PostScript through a counted port, ovnbr gateway and CUPS to an IPP Everywhere printer: pdftotext reads '$got'"
    else
      fail "through ovnbr gateway to an IPP Everywhere printer:$problems"
      cat "$work/out" "$work/gateway.log"; cups_tool lpstat -l -o -W all || true
    fi
  else
    fail "through ovnbr gateway to an IPP Everywhere printer: the test spooler failed"
    cat "$work/out" "$work/gateway.log"
  fi

  # ---- the CUPS queue rejecting jobs, then accepting them ----
  # The gateway refuses the job at its receive-job command; the monitor
  # keeps it, shows "Sending..." (a refusal is no network error) and tries
  # again 3 s later, and again until the queue takes it.
  text='Held on the PC until CUPS accepted jobs again'
  page "$work/held.ps" "$text"
  ps='Z:'$(echo "$work/held.ps" | tr / '\\')
  if cups_tool cupsreject eve; then
    spool print HELD: 1 127.0.0.1 "$ps" &
    spooler=$!
    problems=""
    if wait_for 60 says "$work/gateway.log" "refused a job for queue 'lp' from 127.0.0.1"; then
      kill -0 $spooler 2>/dev/null || problems+=" the job ended at the refusal;"
      grep -q '^TEXT Deleting' "$work/out" && problems+=" the job was given up at the refusal;"
      waited=$(texts)
    else
      problems+=" the gateway logged no refusal;"
    fi
    cups_tool cupsaccept eve || problems+=" cupsaccept failed;"
    wait $spooler || problems+=" the test spooler failed;"
    wait_for 90 prints "$text" || problems+=" the printer's PDFs lack '$text';"
    refusals=$(grep -c "refused a job for queue 'lp'" "$work/gateway.log" || true)
    [[ "$(texts)" =~ ^(Sending\.\.\.\|){5,}Deleting\.\.\.$ ]] || problems+=" texts '$(texts)';"
    grep -q '^COMMAND [0-9]* 6 accepted$' "$work/out" || problems+=" not reported sent to the printer;"
    grep -q '^SPOOLFILE' "$work/out" && problems+=" temporary files left;"
    # The delivery came after the last refusal.
    [ "$(grep -n 'refused a job\|to queue lp$' "$work/gateway.log" | tail -n 1 | grep -c 'to queue lp$')" = 1 ] ||
      problems+=" the gateway's log ends in a refusal;"
    if [ -z "$problems" ]; then
      pass "queue rejecting jobs: refused $refusals time(s) ($(grep -m1 "refused a job for queue 'lp'" "$work/gateway.log" | sed 's/.*: //')), texts while held $waited; after cupsaccept delivered and printed, texts $(texts)"
    else
      fail "queue rejecting jobs, then accepting:$problems"
      cat "$work/out" "$work/gateway.log"
    fi
  else
    fail "cupsreject eve failed"
  fi
fi
unset CUPS_SERVER

# ---- EnumPorts at both levels ----
if spool enumports ONE: TWO:; then
  want='PORT1 ONE:|PORT1 TWO:|PORT2 ONE:|Ovrane TCP/IP Nimbrel Monitor|Ovrane TCP/IP Nimbrel Port|1|PORT2 TWO:|Ovrane TCP/IP Nimbrel Monitor|Ovrane TCP/IP Nimbrel Port|1|SPOOLER LPT1:|SPOOLER COM1:|SPOOLER FILE:|SPOOLER ONE:|SPOOLER TWO:'
  got=$(grep -E '^(PORT|SPOOLER)' "$work/out" | paste -sd '|')
  if [ "$got" = "$want" ]; then pass "EnumPorts levels 1 and 2"; else fail "EnumPorts: $got"; fi
else
  fail "EnumPorts: the test spooler failed"; cat "$work/out"
fi

# ---- the dialogs, driven by messages, with screenshots ----
rm -f shot-*.done
spool dialogs &
spooler=$!
seen=0
for _ in $(seq 1800); do # at most 180 s
  while read -r _ id x y w h; do
    import -window root -crop "${w}x${h}+${x}+${y}" +repage "$shots/dialog-$id.png" &&
      echo "screenshot: $shots/dialog-$id.png (${w}x${h})"
    touch "shot-$id.done"
    seen=$((seen + 1))
  done < <(grep '^SHOT ' "$work/out" | tail -n +$((seen + 1)))
  kill -0 $spooler 2>/dev/null || break
  sleep 0.1
done
wait $spooler && ok=1 || ok=0
cat "$work/out" | grep -v '^SHOT' | sed 's/^/  /'
message=$(sed -n 's/^MESSAGEBOX //p' "$work/out")
help=$(sed -n 's/^HELPBOX //p' "$work/out")
want_help='No help file is installed for this dialog.||Its help is the text file C:\windows\HELP\OVNBRMON.TXT, which the installation copied from README.TXT.'
if [ $ok = 1 ] && [ "$seen" -ge 4 ] && [ "$message" = "Input error.  Please input again." ] &&
  [ "$help" = "$want_help" ]; then
  pass "AddPort (Raw), ConfigurePort (LPR), DeletePort through the dialogs; refused name: '$message'; help: '$help'"
else
  fail "dialogs (ok=$ok, screenshots $seen, message '$message', help '$help')"
fi

echo "== Wine scenarios: $passed passed, $failed failed"
[ $failed = 0 ]
