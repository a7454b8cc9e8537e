# Clean-up for the test scripts, sourced by them (bash).  A clean-up runs
# after the result is known and must never change it: what a run started
# is stopped and waited for before its folders go (a scheduler still
# writing its cache would make `rm` fail), every wait is bounded, and
# nothing here returns failure.

# stop_processes PID...: TERM to each, then waits until each has ended;
# those still alive after 10 s get KILL.  Processes that are gone already
# (or ids that name none) are fine.
stop_processes() {
  local pid alive end
  [ $# -gt 0 ] || return 0
  kill "$@" 2>/dev/null || true
  end=$((SECONDS + 10))
  while :; do
    alive=()
    for pid in "$@"; do
      kill -0 "$pid" 2>/dev/null && alive+=("$pid")
    done
    [ ${#alive[@]} -gt 0 ] || break
    if [ $SECONDS -ge $end ]; then
      echo "clean-up: process(es) ${alive[*]} did not end on TERM within 10 s: KILL" >&2
      kill -KILL "${alive[@]}" 2>/dev/null || true
      sleep 0.2
      break
    fi
    sleep 0.1
  done
  # Collect our own children's status, so that none is left a zombie; a
  # process that is not our child (or still unkillable) is not waited for.
  for pid in "$@"; do
    kill -0 "$pid" 2>/dev/null || wait "$pid" 2>/dev/null || true
  done
  return 0
}

# remove_trees PATH...: rm -rf, tried again for up to 5 s while something
# that outlived its parent (a filter cupsd started) still writes there;
# what cannot be removed is named on stderr and left.
remove_trees() {
  [ $# -gt 0 ] || return 0
  for _ in $(seq 50); do
    rm -rf "$@" 2>/dev/null && return 0
    sleep 0.1
  done
  rm -rf "$@" || echo "clean-up: left in place: $*" >&2
  return 0
}
