#!/usr/bin/env bash
# Checks a built OVNBRmon.dll with objdump -p: it exports exactly
# InitializeMonitorEx and DllEntryPoint (plain names), DllEntryPoint is the
# loader's entry point, it imports only ANSI functions from the system DLLs
# the monitor uses and the C runtime, and it carries the resources of
# ui/OVNBRmon.rc (bitmap 501, dialogs 400, 401, 500, the string table).
#
#   bash windows/check-dll.sh OBJDUMP OVNBRmon.dll
# Prints the export and import tables; exit status 1 on any difference.
set -euo pipefail
objdump=$1
dll=$2
dump=$("$objdump" -p "$dll")
bad=0
problem() { echo "FAIL: $dll: $*"; bad=1; }

exports=$(awk '/\[Ordinal\/Name Pointer\] Table/{t=1; next} t && /^$/{t=0} t{print $NF}' <<<"$dump" | sort | paste -sd ' ')
[ "$exports" = "DllEntryPoint InitializeMonitorEx" ] || problem "exports '$exports'"

entry=$(awk '/^AddressOfEntryPoint/{print $2}' <<<"$dump")
ordinal=$(awk '/\[Ordinal\/Name Pointer\] Table/{t=1; next} t && /^$/{t=0} t && $NF=="DllEntryPoint"{i=$0; sub(/^[ \t]*\[ */,"",i); sub(/\].*/,"",i); print i}' <<<"$dump")
rva=$(awk -v o="$ordinal" '/Export Address Table -- Ordinal Base/{t=1; next} t && /^$/{t=0} t{i=$0; sub(/^[ \t]*\[ */,"",i); sub(/\].*/,"",i); if (i==o) print $(NF-2)}' <<<"$dump")
if [ -z "$rva" ] || [ $((16#$entry)) -ne $((16#$rva)) ]; then
  problem "entry point $entry is not DllEntryPoint ($rva)"
fi

imports=$(awk '/DLL Name:/{d=toupper($3)} /^\t[0-9a-f]+\t +[0-9]+ +[A-Za-z_]/{print d, $3}' <<<"$dump")
[ -n "$imports" ] || problem "no import table"
while read -r module function; do
  case $module in
    ADVAPI32.DLL | KERNEL32.DLL | USER32.DLL | WSOCK32.DLL | WINSPOOL.DRV | MSVCRT.DLL) ;;
    *) problem "imports $function from $module" ;;
  esac
  # A wide-character import would mean the ANSI build went wrong somewhere.
  [[ $function =~ [a-z0-9]W$ ]] && problem "imports the wide-character $function"
done <<<"$imports"

rsrc=$(sed -n '/The .rsrc Resource Directory section/,$p' <<<"$dump")
for id in 0x0001f5 0x000190 0x000191 0x0001f4 0x000013 0x000014; do
  grep -q "Entry: ID: $id" <<<"$rsrc" || problem "no resource with id $id"
done

echo "$dll: entry point $entry = DllEntryPoint; exports: $exports"
echo "imports:"
awk '{a[$1] = a[$1] " " $2} END {for (m in a) print "  " m ":" a[m]}' <<<"$imports" | sort
exit $bad
