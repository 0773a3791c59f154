#!/usr/bin/env bash
# The installed libraries' symbol tables hold only the documented names: the library's functions
# and data, the message catalogue, the few public objects and the transport calls of the public
# headers.  Platform services and internal helpers stay hidden in the shared library and local in
# the static one.  Usage: check_exports.sh include/morva LIBRARY...
set -euo pipefail
headers=$1
shift
[ $# -gt 0 ] || { echo "usage: check_exports.sh HEADER_DIR LIBRARY..."; exit 2; }
overall=0
for lib in "$@"; do
(
case $lib in
  # A shared library exports its dynamic symbols.  AddressSanitizer adds an __odr_asan.<name>
  # marker beside each exported variable; the marker stands or falls with the name it marks.
  *.so*) symbols=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/^__odr_asan\.//' | sort -u) ;;
  # An archive exports its strong global definitions; the weak ones are instantiations of the
  # standard library's templates, which merge with the client's own and can never clash.
  *.a) symbols=$(nm -g --defined-only "$lib" | awk 'NF == 3 && $2 ~ /^[TDBRGSCI]$/ {print $3}' \
         | sed 's/^__odr_asan\.//' | sort -u) ;;
  *) echo "not a library: $lib"; exit 1 ;;
esac
[ -n "$symbols" ] || { echo "no exported symbols in $lib"; exit 1; }

documented='^(morva_[A-Za-z0-9_]+|msg_error_MORVA_[A-Z0-9_]+|syslog_msg_MORVA_[A-Z0-9_]+|syslog_msg_lib_[A-Z0-9_]+|msg_component_MORVA|syslog_fac_LOG_MORVA|u6tib_state2str|mts_[a-z_]+)$'
undocumented=$(grep -Ev "$documented" <<<"$symbols" || true)
if [ -n "$undocumented" ]; then
  echo "undocumented exports in $lib:"
  echo "$undocumented"
  exit 1
fi

# Every export is declared in a public header: a name that matches the patterns above but is
# declared nowhere a client can see is an internal helper that leaked.  The catalogue declares
# its records through X(NAME, FORM) lines; every other name stands in a header as a word.
[ -d "$headers" ] || { echo "no public header folder $headers"; exit 1; }
words=$(cat "$headers"/*.h | grep -Eo '[A-Za-z_][A-Za-z0-9_]*' | sort -u)
entries=$(cat "$headers"/*.h | grep -Eo 'X\([A-Z0-9_]+, *(SERVER|LIB)\)' | tr -d ' ' | sort -u)
undeclared=()
while read -r name; do
  case $name in
    msg_error_MORVA_*) grep -Eqx "X\(${name#msg_error_MORVA_},(SERVER|LIB)\)" <<<"$entries" ;;
    syslog_msg_MORVA_*) grep -qxF "X(${name#syslog_msg_MORVA_},SERVER)" <<<"$entries" ;;
    syslog_msg_lib_*) grep -qxF "X(${name#syslog_msg_lib_},LIB)" <<<"$entries" ;;
    *) grep -qxF "$name" <<<"$words" ;;
  esac || undeclared+=("$name")
done <<<"$symbols"
if [ ${#undeclared[@]} -gt 0 ]; then
  echo "exported but not in the public header ($headers):"
  printf '%s\n' "${undeclared[@]}"
  exit 1
fi

status=0
count() { grep -Ec "$1" <<<"$symbols" || true; }
expect_count() {
  local pattern=$1 want=$2 got
  got=$(count "$pattern")
  if [ "$got" != "$want" ]; then
    echo "expected $want exports matching $pattern, found $got"
    status=1
  fi
}
expect_count '^msg_error_MORVA_' 85
expect_count '^syslog_msg_MORVA_' 76
expect_count '^syslog_msg_lib_' 9
for name in morva_api morva_clt msg_component_MORVA syslog_fac_LOG_MORVA morva_assert_failed_log \
    morva_api_debug_on morva_api_debug_off morva_should_log_error; do
  grep -qx "$name" <<<"$symbols" || { echo "missing export $name"; status=1; }
done
# A sample of the platform's services, which the library imports and must never re-export.
for name in vess_syslog syslog_msg_rate_limit sdwrap_sys_facility buginf_func cli_get_string \
    sysmgr_getrlimit ksink_get_epid im_is_null0 pc_fib_ipv6_loadshare_hash tarn_acquire_rdlock \
    tsp_should_sched_yield pt_lookup pt_lookup_return_leafs sm_open mts_send; do
  if grep -qx "$name" <<<"$symbols"; then
    echo "platform service $name exported by $lib"
    status=1
  fi
done
exit $status
) || overall=1
done
exit $overall
