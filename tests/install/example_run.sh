# Sourced by the install tests, after `set -euo pipefail`, with the tests' arguments:
#   BUILD_DIR SOURCE_DIR [EXTRA_CFLAGS]
# Sets build, src, extra (the sanitizer flags of a sanitizer build, which its installed library
# needs), here (this folder) and work (a scratch folder removed at exit with any server left
# running), and gives an installed morvad in a private VDC and runtime directory, the example
# client run against it, and the check that the server leaves nothing behind:
#   start_server MORVAD MORVA WORK FIRST_VDC; expect_example CLIENT...; stop_server
# Each script draws its VDC from 150 numbers of its own from FIRST_VDC on, skipping any whose
# start-up semaphore exists.
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
extra=${3:-}
here=$src/tests/install
work=$(mktemp -d "${TMPDIR:-/tmp}/morva-$(basename "$0" .sh).XXXXXX")
server_pid=
fail() { echo "FAIL: $*" >&2; exit 1; }
start_server() {
  morvad=$1 morva=$2
  run=$3/run
  vdc=
  local i candidate
  for i in $(seq 0 149); do
    candidate=$(( $4 + ($$ + i) % 150 ))
    [ -e "/dev/shm/sem.morva-api-$(printf %03d "$candidate")" ] || { vdc=$candidate; break; }
  done
  [ -n "$vdc" ] || fail "no free VDC from $4 on"
  server_log=$3/morvad.log
  mkdir -p "$run"
  export MORVA_VDC=$vdc MORVA_RUNDIR=$run
  "$morvad" --vdc "$vdc" --rundir "$run" >"$server_log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    "$morva" show tables >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  fail "the installed morvad did not come up: $(tail -3 "$server_log")"
}
expect_example() {
  local client out
  for client in "$@"; do
    out=$("$client" 2>&1) || fail "$client failed: $out $(tail -3 "$server_log")"
    [ "$out" = "2001:db8:e:1::99 matches 2001:db8:e:1::/64 via fe80::2 dev 3" ] || fail "$client said: $out"
  done
  # The example deregistered at its end, which takes its routes out of the RIB.
  "$morva" show route 2001:db8:e::/48 >/dev/null 2>&1 && fail "the example's route outlived it"
  "$morva" show clients | grep -q '^example ' && fail "the example is still registered"
  "$morva" -j show tables | grep -q '"vrf":"default","name":"base"' \
    || fail "the installed morva does not read the installed server"
}
stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || fail "morvad did not stop cleanly"
  server_pid=
  local left
  left=$(find "$run" -mindepth 1 | grep -v '^$' || true)
  [ -z "$left" ] || fail "morvad left behind: $left"
  [ ! -e "/dev/shm/sem.morva-api-$(printf %03d "$vdc")" ] || fail "morvad left its semaphore"
}
kill_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"; wait "$server_pid" || true
  fi
}
cleanup() {
  kill_server
  rm -rf "$work"
}
trap cleanup EXIT
