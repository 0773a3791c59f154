#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what landed there, builds the example client
# against that install with pkg-config and with the CMake package, and runs it against the
# installed morvad in a private VDC and runtime directory.  Leaves nothing behind.
#   install_test.sh BUILD_DIR SOURCE_DIR [EXTRA_CFLAGS]
# EXTRA_CFLAGS carries the sanitizer flags of a sanitizer build, whose installed library needs them.
set -euo pipefail
build=$1
src=$2
extra=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/morva-install.XXXXXX")
server_pid=
vdc=$(( 600 + $$ % 300 ))
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"; wait "$server_pid" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in bin/morva sbin/morvad include/morva/morva.h include/morva/layout.h include/morva/records.h \
         include/morva/transport.h include/morva/catalogue.h lib/systemd/system/morvad.service \
         share/man/man1/morva.1 share/man/man8/morvad.8; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
pc=$(find "$prefix" -name morva.pc | head -1)
[ -n "$pc" ] || fail "no morva.pc"
libdir=$(dirname "$(dirname "$pc")")
[ -e "$libdir/libmorva.so" ] || fail "no libmorva.so in $libdir"
[ -e "$libdir/libmorva_platform.so" ] || fail "no libmorva_platform.so in $libdir"
[ -e "$libdir/cmake/morva/morvaConfig.cmake" ] || fail "no CMake package"
grep -q "$prefix/sbin/morvad\|/sbin/morvad" "$prefix/lib/systemd/system/morvad.service" || fail "unit does not start morvad"

# The example, as a user builds it: pkg-config only, nothing from the source tree.
export PKG_CONFIG_PATH=$(dirname "$pc")
cc -std=c11 -Wall -Werror $extra "$src/examples/client.c" $(pkg-config --cflags --libs morva) \
   -Wl,-rpath,"$libdir" -o "$work/client" || fail "the example does not build with pkg-config"
# And through the CMake package.
cmake -S "$src/examples" -B "$work/example-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
   -DCMAKE_BUILD_RPATH="$libdir" -DCMAKE_C_FLAGS="$extra" >/dev/null || fail "the CMake package is not found"
cmake --build "$work/example-build" >/dev/null || fail "the example does not build with the CMake package"

# Run it against the installed server.
run=$work/run
mkdir -p "$run"
export MORVA_VDC=$vdc MORVA_RUNDIR=$run
"$prefix/sbin/morvad" --vdc "$vdc" --rundir "$run" >"$work/morvad.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  "$prefix/bin/morva" show tables >/dev/null 2>&1 && break
  sleep 0.05
done
out=$("$work/client") || fail "the example failed: $out $(tail -3 "$work/morvad.log")"
[ "$out" = "2001:db8:e:1::99 matches 2001:db8:e:1::/64 via fe80::2 dev 3" ] || fail "example said: $out"
"$work/example-build/client" >/dev/null || fail "the CMake-built example failed"
# The example deregistered at its end, which takes its routes out of the RIB.
"$prefix/bin/morva" show route 2001:db8:e::/48 >/dev/null 2>&1 && fail "the example's route outlived it"
"$prefix/bin/morva" show clients | grep -q '^example ' && fail "the example is still registered"
"$prefix/bin/morva" -j show tables | grep -q '"vrf":"default","name":"base"' \
  || fail "the installed morva does not read the installed server"

kill -TERM "$server_pid"
wait "$server_pid" || fail "morvad did not stop cleanly"
server_pid=
left=$(find "$run" -mindepth 1 | grep -v '^$' || true)
[ -z "$left" ] || fail "morvad left behind: $left"
[ ! -e "/dev/shm/sem.morva-api-$(printf %03d "$vdc")" ] || fail "morvad left its semaphore"
echo "install, pkg-config and CMake builds of the example, and its run: ok"
