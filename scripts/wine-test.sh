#!/usr/bin/env bash
# ctest's runner for the Windows tree: one test program under wine.
#
# Every process wine starts holds the standard error of the process that
# started it, and wine's headless console host (conhost.exe) can outlive a
# console child that was killed, or ended, while it was still starting. ctest
# reads a test's output until every holder has closed it, so such a host keeps
# the test "running" until its time limit although the program has ended.
# Once the program has ended, the Windows processes still holding this test's
# output are ended here: console hosts at once; anything else, after a grace
# for children that are still going away, with a line naming it and a failed
# test, as a child left running is a fault of the test or of what it tests.
set -u

wine "$@" &
program=$!
trap 'kill -TERM "$program" 2>/dev/null' TERM INT HUP
while :; do
  wait "$program"
  code=$?
  # A trapped signal ends the wait early; the program's own code follows.
  kill -0 "$program" 2>/dev/null || break
done

# The pipes that carry this test's output to ctest (none on a terminal).
patterns=()
for fd in 1 2; do
  target=$(readlink "/proc/$$/fd/$fd" 2>/dev/null) || continue
  if [[ $target =~ ^pipe:\[([0-9]+)\]$ ]]; then patterns+=(-lname "pipe:\\[${BASH_REMATCH[1]}\\]" -o); fi
done
[[ ${#patterns[@]} -eq 0 ]] && exit "$code"
unset 'patterns[-1]'

# Windows processes (a drive-letter command line) holding one of them.
holders() {
  local pid seen=" " name
  for pid in $(find /proc/[0-9]*/fd -maxdepth 1 \( "${patterns[@]}" \) 2>/dev/null | cut -d/ -f3); do
    [[ $seen == *" $pid "* ]] && continue
    seen+="$pid "
    # stderr first: a process gone meanwhile makes the redirection itself fail.
    name=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || continue
    [[ $name =~ ^[A-Za-z]:\\ ]] && printf '%s\t%s\n' "$pid" "$name"
  done
}

deadline=$((SECONDS + 30))
while :; do
  left=()
  while IFS=$'\t' read -r pid name; do
    if [[ ${name,,} == *'\conhost.exe '* ]]; then
      kill -KILL "$pid" 2>/dev/null
    else
      left+=("$pid"$'\t'"$name")
    fi
  done < <(holders)
  [[ ${#left[@]} -eq 0 ]] && exit "$code"
  ((SECONDS < deadline)) || break
  sleep 0.2
done
for entry in "${left[@]}"; do
  echo "wine-test: still running after the test ended, now ended: ${entry#*$'\t'}" >&2
  kill -KILL "${entry%%$'\t'*}" 2>/dev/null
done
exit 1
