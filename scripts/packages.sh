# ensure_packages [--no-install-recommends] NAME...: installs the Debian
# packages that are missing, never removing one (several jobs may share the
# machine, so the dpkg lock is waited for).
ensure_packages() {
  local missing=() p apt_options=(-o DPkg::Lock::Timeout=900 --no-remove)
  if [ "${1:-}" = --no-install-recommends ]; then
    apt_options+=(--no-install-recommends)
    shift
  fi
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${apt_options[@]}" "${missing[@]}" >/dev/null
}
