#!/usr/bin/env bash
# The installed libraries carry none of the platform's test interface: no call that steers or
# reads the platform for a test (fault injection, message capture, counters, resets).  Only the
# event recorder stays, which the services themselves call on their way.
#   check_no_test_interface.sh src/platform/testing/platform_test.h LIBRARY...
set -euo pipefail
header=$1
shift
entries=$(grep -Eo '^[A-Za-z0-9_:<>]+[ *&]+[a-z_0-9]+\(' "$header" | sed -E 's/.*[ *&]([a-z_0-9]+)\($/\1/' \
  | grep -vx record_lock_event | sort -u)
[ "$(wc -l <<<"$entries")" -gt 30 ] || { echo "too few entry points found in $header"; exit 1; }
status=0
for lib in "$@"; do
  # A library without a symbol table (stripped) would pass unseen: the platform's own names stand
  # in every build's table, local.
  table=$(nm "$lib" 2>/dev/null || true)
  grep -Eq ' [tT] pt_lookup$' <<<"$table" || { echo "$lib has no symbol table to check"; status=1; continue; }
  names=$(nm -C "$lib" 2>/dev/null | grep -Eo 'morva::platform_test::[a-z_0-9]+\(' | sed -E 's/.*::([a-z_0-9]+)\($/\1/' | sort -u)
  found=$(comm -12 <(echo "$entries") <(echo "$names"))
  if [ -n "$found" ]; then
    echo "$lib holds the test interface: $(echo $found)"
    status=1
  fi
done
exit $status
