#!/usr/bin/env bash
# The example host's "threads:" line against the pool size the library picks
# for MORVAT_THREADS, worked out here from the affinity mask python reports.
set -euo pipefail
: "${BUILD_HOST:?}" "${BUNDLE_DIR:?}"
cpus=$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
default=1
while (( default * 2 <= cpus - 1 )); do default=$(( default * 2 )); done
fail() { echo "FAIL: $*" >&2; exit 1; }
# MORVAT_THREADS value (unset for none), the count expected.
cases=("unset:$default" ":$default" "3:3" "+3:3" "0:$cpus" "abc:$default" "3 :$default" "-2:$default"
  "99999999999999999999:$default")
for c in "${cases[@]}"; do
  value=${c%:*} want=${c##*:}
  if [ "$value" = unset ]; then
    out=$(env -u MORVAT_THREADS "$BUILD_HOST" "$BUNDLE_DIR" 8)
  else
    out=$(MORVAT_THREADS="$value" "$BUILD_HOST" "$BUNDLE_DIR" 8)
  fi
  line=$(grep '^threads: ' <<< "$out") || fail "MORVAT_THREADS '$value': no threads line"
  got=${line#threads: }
  got=${got%% *}
  [ "$got" = "$want" ] || fail "MORVAT_THREADS '$value': the host reports $got threads, the library uses $want"
  run=$(grep '^a\*b=c ' <<< "$out") || fail "MORVAT_THREADS '$value': no proof line"
  [ "$(awk '{print $6}' <<< "$run")" = "$want" ] || fail "MORVAT_THREADS '$value': the run reports other threads"
done
echo "host thread counts match for ${#cases[@]} settings on $cpus CPUs"
