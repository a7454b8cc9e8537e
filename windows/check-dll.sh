#!/usr/bin/env bash
# Checks a built OVNBRmon.dll with objdump: it exports exactly
# InitializeMonitorEx and DllEntryPoint (plain names), DllEntryPoint is the
# loader's entry point, it imports only ANSI functions and only from the
# five system DLLs every Windows 95 has (KERNEL32, USER32, ADVAPI32,
# WSOCK32, WINSPOOL.DRV: no C runtime), and it carries the resources of
# ui/OVNBRmon.rc (bitmap 501, dialogs 400, 401, 500, the string table).
# The 32-bit DLL is also disassembled: every instruction must be one the
# 486 has (the processor it is built for, docs/windows.md).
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
    ADVAPI32.DLL | KERNEL32.DLL | USER32.DLL | WSOCK32.DLL | WINSPOOL.DRV) ;;
    *) problem "imports $function from $module" ;;
  esac
  # A wide-character import would mean the ANSI build went wrong somewhere.
  [[ $function =~ [a-z0-9]W$ ]] && problem "imports the wide-character $function"
done <<<"$imports"

rsrc=$(sed -n '/The .rsrc Resource Directory section/,$p' <<<"$dump")
for id in 0x0001f5 0x000190 0x000191 0x0001f4 0x000013 0x000014; do
  grep -q "Entry: ID: $id" <<<"$rsrc" || problem "no resource with id $id"
done

# The 486's instructions, as objdump writes them (AT&T syntax): an
# allowlist, so that nothing a later compiler or library brings (CMOVcc,
# FCMOVcc, FCOMI, the multi-byte NOP, CPUID, RDTSC, CMPXCHG8B, MMX, SSE and
# all later) passes unseen.  UD2 and PAUSE are left out as well, although
# older processors fault on the one and ignore the other as intended.
if grep -q 'file format pei-i386' <<<"$dump"; then
  later=$("$objdump" -d --no-show-raw-insn "$dll" | awk '
    BEGIN {
      n = split("aaa aad aam aas adc add and arpl bound bsf bsr bswap bt btc btr bts call " \
        "cbtw cwtl cwtd cltd clc cld cli clts cmc cmp cmps cmpxchg daa das dec div enter hlt " \
        "idiv imul in inc ins int int3 into invd invlpg iret lcall ljmp lret jcxz jecxz jmp " \
        "lahf lar lds lea leave les lfs lgdt lgs lidt lldt lmsw lods loop loope loopne loopz " \
        "loopnz lsl lss ltr mov movs movsbw movsbl movswl movzbw movzbl movzwl mul neg nop " \
        "not or out outs pop popa popf push pusha pushf rcl rcr ret rol ror sahf sal sar " \
        "sbb scas sgdt shl shld shr shrd sidt sldt smsw stc std sti stos str sub test verr " \
        "verw wait fwait wbinvd xadd xchg xlat xor " \
        "f2xm1 fabs fadd faddp fbld fbstp fchs fclex fnclex fcom fcomp fcompp fcos fdecstp " \
        "fdiv fdivp fdivr fdivrp ffree fiadd ficom ficomp fidiv fidivr fild fimul fincstp " \
        "finit fninit fist fistp fisub fisubr fld fld1 fldcw fldenv fldl2e fldl2t fldlg2 " \
        "fldln2 fldpi fldz fmul fmulp fnop fpatan fprem fprem1 fptan frndint frstor fsave " \
        "fnsave fscale fsin fsincos fsqrt fst fstcw fnstcw fstenv fnstenv fstp fstsw fnstsw " \
        "fsub fsubp fsubr fsubrp ftst fucom fucomp fucompp fxam fxch fxtract fyl2x fyl2xp1", w, " ")
      for (i = 1; i <= n; i++) ok[w[i]] = 1
      n = split("o no b nb c nc ae nae e z ne nz be nbe a na s ns p np pe po l nl ge nge le nle g ng", cc, " ")
      for (i = 1; i <= n; i++) { ok["j" cc[i]] = 1; ok["set" cc[i]] = 1 }
      n = split("lock rep repz repnz repe repne data16 addr16 cs ds es ss fs gs", p, " ")
      for (i = 1; i <= n; i++) prefix[p[i]] = 1
    }
    /^[0-9a-f]+ <.*>:$/ { fn = $2; next }
    # The constructor and destructor lists are data the linker puts in .text.
    fn == "<__CTOR_LIST__>:" || fn == "<__DTOR_LIST__>:" { next }
    {
      if (split($0, f, "\t") < 2 || f[2] == "") next
      text = f[2]
      nw = split(text, word, " ")
      i = 1
      while (i < nw && (word[i] in prefix)) i++
      m = word[i]
      operands = ""
      for (j = i + 1; j <= nw; j++) operands = operands " " word[j]
      known = (m in ok)
      if (!known && m ~ /^f/) {            # x87 operand sizes: s, l, t, ll, q
        b = m; sub(/(ll|[slqt])$/, "", b); known = (b in ok)
      } else if (!known) {                  # integer operand sizes: b, w, l
        b = m; sub(/[bwl]$/, "", b); known = (b in ok)
      }
      # A NOP with an operand is the multi-byte NOP of the Pentium Pro on.
      if (m ~ /^nop/ && operands != "") known = 0
      if (operands ~ /%(x|y|z)?mm[0-9]|%k[0-7]/) known = 0
      if (!known) print "  " f[1] " " fn " " text
    }')
  if [ -n "$later" ]; then
    problem "$(wc -l <<<"$later") instructions the 486 lacks, for example:"
    head -20 <<<"$later"
  fi
fi

echo "$dll: entry point $entry = DllEntryPoint; exports: $exports"
echo "imports:"
awk '{a[$1] = a[$1] " " $2} END {for (m in a) print "  " m ":" a[m]}' <<<"$imports" | sort
exit $bad
