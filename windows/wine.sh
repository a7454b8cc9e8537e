# Sourced by windows/stage.sh and windows/run-scenarios.sh: the Wine
# programs for OVNBR_WINE_ARCH (x86_64, the default, or i686) and the
# making of a prefix.  Sets $wine and $wineserver and exports WINESERVER and
# WINEDEBUG; WINEPREFIX is the caller's.
if [ "${OVNBR_WINE_ARCH:-x86_64}" = i686 ]; then
  # Debian's wine32 (i386): its loader, also without the "wine" wrapper.
  wine=/usr/lib/wine/wine
  export WINEARCH=win32
else
  # Debian's wine64 package keeps its loader out of PATH unless the "wine"
  # wrapper package is installed too.
  wine=$(command -v wine64 || true)
  [ -n "$wine" ] || wine=/usr/lib/wine/wine64
fi
wineserver=$(command -v wineserver || true)
if [ -z "$wineserver" ]; then
  for wineserver in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver32; do
    [ -x "$wineserver" ] && break
  done
fi
export WINESERVER=$wineserver WINEDEBUG=-all

# make_prefix: a new prefix in $WINEPREFIX unless one is there, and the
# settings the scenarios need.
make_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== making the Wine prefix $WINEPREFIX"
    WINEDLLOVERRIDES="mscoree,mshtml=" timeout 180 "$wine" wineboot -i >/dev/null 2>&1
    # No window manager under Xvfb: Wine draws the captions and frames
    # itself, so that the screenshots show them.
    timeout 60 "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
    timeout 60 "$wineserver" -w
  fi
}
